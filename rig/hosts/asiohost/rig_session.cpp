/*
 * rig_session.cpp - the test host on the rig's machine.
 */
#include <windows.h>

#include "rig/hosts/asiohost/rig_session.h"

#include "devaccess/device_commands.h"
#include "asio/asio_interface.h"
#include "rig/kernel/rig_reg.h"
#include "rig/kernel/rig_verifier.h"
#include "rig/machine/machine.h"
#include "vk_ids.h"
#include "tests/support/vkdrv_machine.h"

#include <string>

/* The clock moves in steps of 10 microseconds while a test looks for a
 * period's end: far below the shortest period (48 frames at 96 kHz). */
static const LONGLONG PERIOD_SEARCH_STEP = 100;

/* Buffer sizes that tell the cards apart while they are identified. */
static const uint32_t IDENTIFY_FRAMES = 64;
static const uint32_t IDENTIFY_FRAMES_STEP = 32;

static std::string BesideProgram(const char *Name)
{
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(NULL, path, sizeof(path));
  std::string folder(path, length);
  return folder.substr(0, folder.rfind('\\') + 1) + Name;
}

/* The device list numbers the cards in the order the system enumerates
 * them, which need not be the machine's: each card of the list gets a
 * buffer size of its own for a moment, and the machine's card whose
 * engines run with it is that card. */
static bool FindMachineCards(RigSession *S)
{
  for (ULONG d = 0; d < S->CardCount; d++) {
    uint32_t frames = IDENTIFY_FRAMES + IDENTIFY_FRAMES_STEP * d;
    SelectDevice(S->Cards, (int32_t)d);
    if (!SetLatency(S->Cards, frames, 0))
      return false;
  }
  for (ULONG d = 0; d < S->CardCount; d++) {
    uint32_t frames = IDENTIFY_FRAMES + IDENTIFY_FRAMES_STEP * d;
    ULONG found = S->CardCount;
    for (ULONG m = 0; m < S->CardCount; m++) {
      CardEngineView view;
      CardEngineInfo(MachineCard(S->Pc, m), CARD_ENGINE_PLAY12, &view);
      if (view.PeriodFrames == frames)
        found = m;
    }
    if (found == S->CardCount)
      return false;
    S->MachineIndex[d] = found;
  }
  return true;
}

bool RigSessionBoot(RigSession *S, RigClockMode Mode, const char *DriverDll)
{
  return RigSessionBootCards(S, Mode, DriverDll, 1);
}

/* What follows the machine's boot: the driver loaded, the cards opened
 * and identified, card 0's status block mapped. */
static bool OpenSession(RigSession *S, const char *DriverDll, ULONG Cards)
{
  S->DriverModule = LoadLibraryA(BesideProgram(DriverDll).c_str());
  if (S->DriverModule == NULL)
    return false;
  S->Cards = CreateDeviceList();
  if (Cards > RIG_SESSION_MAX_CARDS || S->Cards == NULL || EnsureOpen(S->Cards) != (int)Cards || !FindMachineCards(S))
    return false;
  SelectDevice(S->Cards, 0);
  MapStatusBlock(S->Cards, MAP_REQUEST_MAP, &S->Mapping, &S->Status);
  return S->Status != NULL;
}

bool RigSessionBootCards(RigSession *S, RigClockMode Mode, const char *DriverDll, ULONG Cards)
{
  *S = RigSession();
  S->CardCount = Cards;
  return VkdrvMachineBoot(Cards, Mode, &S->Pc) && OpenSession(S, DriverDll, Cards);
}

bool RigSessionBootInstalled(RigSession *S, RigClockMode Mode, const char *DriverDll)
{
  *S = RigSession();
  S->CardCount = 1;
  return VkMachineBootInstalled(1, Mode, &S->Pc) && OpenSession(S, DriverDll, 1);
}

void RigSessionShutdown(RigSession *S, unsigned *BugChecks)
{
  if (S->Cards != NULL) {
    if (S->Status != NULL) {
      SelectDevice(S->Cards, 0);
      MapStatusBlock(S->Cards, MAP_REQUEST_UNMAP, &S->Mapping, &S->Status);
    }
    CloseAllDevices(S->Cards);
    DeleteDeviceList(S->Cards);
  }
  if (S->Pc != NULL)
    MachineShutdown(S->Pc);
  char records[8][RIG_BUGCHECK_TEXT_CHARS];
  unsigned checks = RigVerifierTake(records, 8);
  if (BugChecks != NULL)
    *BugChecks = checks;
  *S = RigSession();
}

Card *RigSessionCard(RigSession *S) { return RigSessionCardAt(S, 0); }

Card *RigSessionCardAt(RigSession *S, ULONG Index) { return MachineCard(S->Pc, S->MachineIndex[Index]); }

typedef HRESULT(STDAPICALLTYPE *GetClassObjectRoutine)(REFCLSID, REFIID, void **);

HRESULT RigSessionCreateDriver(RigSession *S, IASIO **Driver)
{
  *Driver = NULL;
  GetClassObjectRoutine getClassObject = reinterpret_cast<GetClassObjectRoutine>(
      reinterpret_cast<void *>(GetProcAddress(S->DriverModule, "DllGetClassObject")));
  if (getClassObject == NULL)
    return E_NOINTERFACE;
  IClassFactory *factory = NULL;
  HRESULT result = getClassObject(CLSID_AsioDriver, IID_IClassFactory, (void **)&factory);
  if (FAILED(result))
    return result;
  result = factory->CreateInstance(NULL, CLSID_AsioDriver, (void **)Driver);
  factory->Release();
  return result;
}

bool RigSessionSetFrames(RigSession *S, uint32_t Frames)
{
  for (ULONG card = 0; card < S->CardCount; card++) {
    SelectDevice(S->Cards, (int32_t)card);
    if (!SetLatency(S->Cards, Frames, 0) || GetLatency(S->Cards) != Frames)
      return false;
  }
  return true;
}

bool RigSessionSetMixer(RigSession *S, uint32_t Rate, bool Loopback)
{
  for (ULONG card = 0; card < S->CardCount; card++) {
    MixerRecord record;
    SelectDevice(S->Cards, (int)card);
    if (!ReadMixerState(S->Cards, &record))
      return false;
    record.SampleRate = (int32_t)Rate;
    record.Input12Source = Loopback ? 3 : 0;
    record.DigitalInLoopback = Loopback ? 1 : 0;
    record.DigitalOutSource = 0;
    if (!WriteMixerState(S->Cards, &record))
      return false;
  }
  return S->Status->SampleRate == Rate;
}

uint64_t RigSessionPeriods(RigSession *S)
{
  CardEngineView view;
  CardEngineInfo(RigSessionCard(S), CARD_ENGINE_PLAY12, &view);
  return view.PeriodEvents;
}

void RigSessionNextPeriod(RigSession *S)
{
  uint64_t before = RigSessionPeriods(S);
  while (RigSessionPeriods(S) == before)
    RigClockAdvance(PERIOD_SEARCH_STEP);
}
