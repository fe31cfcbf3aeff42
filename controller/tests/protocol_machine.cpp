/*
 * protocol_machine.cpp - the machine side of the protocol tests (see
 * protocol_machine.h).
 *
 * The WDM control stand-in is a small driver of the test's own on a bare
 * PCI function: it registers the WDM control interface as the WDM driver
 * does, so that the controller finds it and sends it every new rate.
 */
#include "ddk.h"
#include "rig/prelude/rig_inline.h"

#include "controller/tests/protocol_machine.h"

#include "controller/card_adapter.h"
#include "controller/device_extensions.h"
#include "controller/hw/hw_controller.h"
#include "controller/vkdrv.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_ke.h"
#include "rig/kernel/rig_pci.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_pool.h"
#include "rig/kernel/rig_reg.h"
#include "rig/kernel/rig_verifier.h"
#include "rig/machine/machine.h"
#include "vk_ids.h"
#include "vk_ioctl.h"
#include "controller_interface.h"
#include "tests/support/vkdrv_machine.h"

#include <string.h>

#include <condition_variable>
#include <mutex>

namespace {

const LONGLONG TICKS_PER_SECOND = 10000000;
const ULONG REQUEST_WAIT_MS = 20000;
const UCHAR STAND_IN_SLOT = 12;
const wchar_t MIXER_VALUE_NAME[] = L"MixerVL44Qvo";
const ULONG TEST_TAG = 'tseT';

/* Every tag the controller allocates under. */
const ULONG DriverTags[] = {
    CARD_ADAPTER_TAG,    HW_CONTROLLER_TAG, CODEC_DEVICE_TAG, DPC_OBJECT_TAG,
    REGISTRY_BUFFER_TAG, SHARED_AUDIO_TAG,  CHILD_DMA_TAG,    PNP_POWER_TAG,
};

struct StandIn {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<ULONG> Rates;
  bool Hold = false;
  std::vector<PIRP> Held;
};

Machine *M;
StandIn *Wdm;
PDRIVER_OBJECT StandInDriver;
PDEVICE_OBJECT StandInPdo, StandInDevice;
UNICODE_STRING StandInLink;

NTSTATUS Complete(PIRP Irp, NTSTATUS Status)
{
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

NTSTATUS NTAPI StandInPass(PDEVICE_OBJECT, PIRP Irp) { return Complete(Irp, STATUS_SUCCESS); }

NTSTATUS NTAPI StandInControl(PDEVICE_OBJECT, PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_WDM_COMMAND ||
      stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(WdmRateCommand))
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
  ULONG rate = ((WdmRateCommand *)Irp->AssociatedIrp.SystemBuffer)->SampleRate;
  std::unique_lock<std::mutex> hold(Wdm->Lock);
  Wdm->Rates.push_back(rate);
  Irp->IoStatus.Information = 0;
  if (!Wdm->Hold) {
    hold.unlock();
    return Complete(Irp, STATUS_SUCCESS);
  }
  IoMarkIrpPending(Irp);
  Wdm->Held.push_back(Irp);
  Wdm->Changed.notify_all();
  return STATUS_PENDING;
}

VOID NTAPI StandInUnload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI StandInEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
  Driver->MajorFunction[IRP_MJ_CREATE] = StandInPass;
  Driver->MajorFunction[IRP_MJ_CLEANUP] = StandInPass;
  Driver->MajorFunction[IRP_MJ_CLOSE] = StandInPass;
  Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = StandInControl;
  Driver->DriverUnload = StandInUnload;
  return STATUS_SUCCESS;
}

/* The stand-in's bus device: an identity in configuration space and
 * nothing else. */
ULONG BareConfigRead(void *, ULONG Offset, ULONG Width)
{
  const ULONG identity = 0x5A5B1AF4u;
  if (Offset >= sizeof(identity))
    return 0;
  ULONG value = identity >> (8 * Offset);
  return Width >= 4 ? value : value & ((1u << (8 * Width)) - 1);
}
void BareConfigWrite(void *, ULONG, ULONG, ULONG) {}
ULONG BareMemoryRead(void *, ULONG, ULONG) { return 0; }
void BareMemoryWrite(void *, ULONG, ULONG, ULONG) {}
void BarePower(void *, ULONG) {}
const RigPciFunctionOps BareOps = {BareConfigRead, BareConfigWrite, BareMemoryRead, BareMemoryWrite, BarePower};

bool InstallStandIn(std::string *Error)
{
  Wdm = new StandIn();
  if (RigLoadDriverEntry(StandInEntry, L"vkwdmstandin", &StandInDriver) < 0) {
    *Error = "the WDM stand-in did not load";
    return false;
  }
  RigPciFunctionConfig config = {};
  config.Ops = &BareOps;
  config.Device = STAND_IN_SLOT;
  RigPciFunction *function = RigPciAddFunction(&config);
  if (function == NULL) {
    *Error = "no PCI function for the WDM stand-in";
    return false;
  }
  RigPnpSettle();
  StandInPdo = RigPciFunctionPdo(function);
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, VK_WDM_CONTROL_REFERENCE);
  if (StandInPdo == NULL ||
      IoCreateDevice(StandInDriver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &StandInDevice) != STATUS_SUCCESS ||
      IoAttachDeviceToDeviceStack(StandInDevice, StandInPdo) == NULL ||
      IoRegisterDeviceInterface(StandInPdo, &GUID_DEVINTERFACE_WDM_CONTROL, &reference, &StandInLink) !=
          STATUS_SUCCESS ||
      IoSetDeviceInterfaceState(&StandInLink, TRUE) != STATUS_SUCCESS) {
    *Error = "the WDM stand-in's device did not come up";
    return false;
  }
  StandInDevice->Flags &= ~DO_DEVICE_INITIALIZING;
  return true;
}

void RemoveStandIn()
{
  ProtocolWdmHold(false);
  if (StandInLink.Buffer != NULL) {
    IoSetDeviceInterfaceState(&StandInLink, FALSE);
    RtlFreeUnicodeString(&StandInLink);
    StandInLink.Buffer = NULL;
  }
  if (StandInDevice != NULL) {
    IoDetachDevice(StandInPdo);
    IoDeleteDevice(StandInDevice);
    StandInDevice = NULL;
  }
  delete Wdm;
  Wdm = NULL;
}

/* The controller's device on card 0's stack, or NULL. */
PDEVICE_OBJECT CardFdo(ULONG Index = 0)
{
  PDRIVER_OBJECT driver = RigDriverFind(L"vkdrv");
  PDEVICE_OBJECT pdo = RigPciFunctionPdo(MachineCardFunction(M, Index));
  if (driver == NULL || pdo == NULL || pdo->AttachedDevice == NULL || pdo->AttachedDevice->DriverObject != driver)
    return NULL;
  return pdo->AttachedDevice;
}

PDEVICE_OBJECT CardChild()
{
  PDEVICE_OBJECT fdo = CardFdo();
  if (fdo == NULL)
    return NULL;
  FdoExtension *ext = FdoExtensionOf(fdo);
  return ext->ChildCount > 0 ? ext->ChildPdos[0] : NULL;
}

CardAdapter *Adapter(ULONG Index = 0)
{
  PDEVICE_OBJECT fdo = CardFdo(Index);
  return fdo != NULL ? FdoExtensionOf(fdo)->Adapter : NULL;
}

std::vector<std::string> TakeBugChecks()
{
  std::vector<std::string> out;
  char texts[16][RIG_BUGCHECK_TEXT_CHARS];
  for (unsigned n; (n = RigVerifierTake(texts, 16)) != 0;)
    for (unsigned i = 0; i < n; i++)
      out.push_back(texts[i]);
  return out;
}

} // namespace

bool ProtocolMachineBoot(std::string *Error, ULONG Cards)
{
  if (!VkdrvMachineBoot(Cards, RigClockVirtual, &M, Error))
    return false;
  RigVerifierRecord(1);
  if (Adapter() == NULL) {
    *Error = "the controller did not start on the card";
    return false;
  }
  return InstallStandIn(Error);
}

std::vector<std::string> ProtocolMachineShutdown()
{
  if (M == NULL)
    return {};
  RemoveStandIn();
  for (ULONG i = 0; i < MachineCardCount(M); i++) {
    RigPnpDevice *card = ProtocolCardNode(i);
    if (card != NULL && RigPnpGetState(card) != RigPnpRemoved && RigPnpGetState(card) != RigPnpDeleted)
      RigPnpRemove(card, 0);
  }
  MachineShutdown(M);
  M = NULL;
  std::vector<std::string> checks = TakeBugChecks();
  RigVerifierRecord(0);
  return checks;
}

Card *ProtocolCard() { return MachineCard(M, 0); }

RigPnpDevice *ProtocolCardNode(ULONG Index) { return MachineCardDevice(M, Index); }

void ProtocolRunPeriods(unsigned Count)
{
  Card *card = ProtocolCard();
  CardEngineView view;
  CardEngineInfo(card, CARD_ENGINE_PLAY12, &view);
  uint64_t n = view.PeriodFrames;
  uint64_t target = (view.Frames / n + Count) * n + n / 2;
  for (; view.Frames < target; CardEngineInfo(card, CARD_ENGINE_PLAY12, &view)) {
    LONGLONG ticks = (LONGLONG)((target - view.Frames) * TICKS_PER_SECOND / CardSampleRate(card));
    RigClockAdvance(ticks > 0 ? ticks : 1);
  }
}

void ProtocolRunPartOfPeriod()
{
  Card *card = ProtocolCard();
  CardEngineView view;
  CardEngineInfo(card, CARD_ENGINE_PLAY12, &view);
  RigClockAdvance((LONGLONG)(view.PeriodFrames / 4) * TICKS_PER_SECOND / CardSampleRate(card));
}

bool ProtocolView(ControllerView *View)
{
  memset(View, 0, sizeof(*View));
  CardAdapter *adapter = Adapter();
  View->HasAdapter = adapter != NULL;
  if (adapter == NULL)
    return false;
  HwController *hw = adapter->Hardware;
  View->BufferFrames = hw->EngineHalfBytes / FRAME_BYTES;
  View->ClockRate = hw->ClockRate;
  View->PlaybackHalf = adapter->Engine.PlaybackHalf;
  memcpy(View->OpenMasks, adapter->Engine.OpenMasks, sizeof(View->OpenMasks));
  memcpy(&View->Stored, &hw->StoredRecord, sizeof(View->Stored));
  View->Status = adapter->StatusBlockAddress;
  View->EventSet[EVENT_SLOT_PANEL] = adapter->Engine.EventSlots[EVENT_SLOT_PANEL] != NULL;
  View->EventSet[EVENT_SLOT_ASIO] = adapter->Engine.EventSlots[EVENT_SLOT_ASIO] != NULL;
  return true;
}

bool ProtocolSavedRecord(MixerRecord *Record)
{
  wchar_t path[512];
  if (RigIoDeviceKeyPath(RigPciFunctionPdo(MachineCardFunction(M, 0)), PLUGPLAY_REGKEY_DRIVER, path, 512) < 0)
    return false;
  ULONG type = 0, bytes = 0;
  return RigRegistryQueryValue(path, MIXER_VALUE_NAME, &type, Record, sizeof(*Record), &bytes) >= 0 &&
         bytes == sizeof(*Record);
}

bool ProtocolAsioHalf(ULONG Capture, ULONG Channel, ULONG Half, EngineHalf *Out, ULONG Card)
{
  CardAdapter *adapter = Adapter(Card);
  if (adapter == NULL)
    return false;
  PeriodEngine *engine = &adapter->Engine;
  KIRQL irql;
  KeAcquireSpinLock(EngineLockOf(engine), &irql);
  const ClientBufferEntry &entry = engine->ClientBufferTable[ClientBufferIndex(CLIENT_ASIO, Capture, Channel, Half)];
  Out->Address = entry.Address;
  Out->Stride = entry.Stride;
  Out->Span = entry.Span;
  KeReleaseSpinLock(EngineLockOf(engine), irql);
  return true;
}

LONG ProtocolRawControl(bool Child, ULONG Code, void *Block, ULONG InputBytes, ULONG OutputBytes,
                        ULONG_PTR *Information)
{
  *Information = 0;
  PDEVICE_OBJECT device = Child ? CardChild() : CardFdo();
  if (device == NULL)
    return STATUS_NO_SUCH_DEVICE;
  ULONG bytes = InputBytes > OutputBytes ? InputBytes : OutputBytes;
  void *system = ExAllocatePoolWithTag(NonPagedPool, bytes != 0 ? bytes : 1, TEST_TAG);
  if (system == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  memset(system, 0, bytes);
  memcpy(system, Block, InputBytes);

  RigIoRequest *request = RigIoRequestCreate(device, IRP_MJ_DEVICE_CONTROL, 0, NULL);
  PIRP irp = RigIoRequestIrp(request);
  irp->RequestorMode = UserMode;
  irp->AssociatedIrp.SystemBuffer = system;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->Parameters.DeviceIoControl.IoControlCode = Code;
  stack->Parameters.DeviceIoControl.InputBufferLength = InputBytes;
  stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBytes;
  RigIoRequestSend(request);
  LONG status = RigIoRequestWait(request, REQUEST_WAIT_MS);
  if (status != STATUS_TIMEOUT) {
    status = RigIoRequestStatus(request, Information);
    if (!NT_ERROR(status))
      memcpy(Block, system, *Information < OutputBytes ? *Information : OutputBytes);
    RigIoRequestFree(request);
  }
  ExFreePoolWithTag(system, TEST_TAG);
  return status;
}

std::vector<ULONG> ProtocolWdmRates()
{
  std::lock_guard<std::mutex> hold(Wdm->Lock);
  return Wdm->Rates;
}

void ProtocolWdmHold(bool Hold)
{
  {
    std::lock_guard<std::mutex> hold(Wdm->Lock);
    Wdm->Hold = Hold;
  }
  if (!Hold)
    ProtocolWdmRelease();
}

bool ProtocolWdmWaitHeld()
{
  std::unique_lock<std::mutex> hold(Wdm->Lock);
  return Wdm->Changed.wait_for(hold, std::chrono::seconds(10), [] { return !Wdm->Held.empty(); });
}

void ProtocolWdmRelease()
{
  std::vector<PIRP> held;
  {
    std::lock_guard<std::mutex> hold(Wdm->Lock);
    held.swap(Wdm->Held);
  }
  for (PIRP irp : held)
    Complete(irp, STATUS_SUCCESS);
}

bool ProtocolDriverLoaded() { return RigDriverFind(L"vkdrv") != NULL; }

ULONG ProtocolSharedPoolBlocks() { return RigPoolBlocksInUse(SHARED_AUDIO_TAG, NULL); }

ULONG ProtocolAdapterBlocks() { return RigPoolBlocksInUse(CARD_ADAPTER_TAG, NULL); }

ULONG ProtocolDriverPoolBlocks()
{
  ULONG blocks = 0;
  for (ULONG tag : DriverTags)
    blocks += RigPoolBlocksInUse(tag, NULL);
  return blocks;
}

void ProtocolFailSharedAllocations(ULONG Skip, ULONG Count) { RigPoolFailAllocations(SHARED_AUDIO_TAG, Skip, Count); }

void ProtocolDirtyPool(ULONG Pages)
{
  void *block = ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)Pages * PAGE_SIZE, TEST_TAG);
  if (block == NULL)
    return;
  memset(block, 0xAB, (SIZE_T)Pages * PAGE_SIZE);
  ExFreePoolWithTag(block, TEST_TAG);
}

unsigned long long ProtocolKernelAddress() { return (unsigned long long)MmUserProbeAddress + PAGE_SIZE; }

bool ProtocolDirectCall(ULONG Code, void *Params)
{
  RigPnpDevice *child = RigPnpFromPdo(CardChild());
  if (child == NULL)
    return false;
  ControllerInterface record = {};
  if (RigPnpQueryInterface(child, &GUID_DEVINTERFACE_CONTROLLER, sizeof(record), 1,
                           reinterpret_cast<PINTERFACE>(&record), NULL) != STATUS_SUCCESS)
    return false;
  /* The card must stay free to stop and go. */
  record.InterfaceDereference(record.Context);
  record.CommandRoutine(record.CommandContext, Code, Params);
  return true;
}
