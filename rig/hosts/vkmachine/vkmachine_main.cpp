/*
 * vkmachine_main.cpp - vkmachine.exe, the emulated PC as a program: it
 * boots the machine with the card, starts the controller driver on it (and
 * the audio driver on its child when that driver is built), serves
 * user-mode programs in other processes over its named pipe until asked to
 * shut down, then shuts the machine down, so that the drivers' unload
 * checks run.
 *
 *   vkmachine [--pipe NAME] [--clock real|virtual] [--cards N]
 *             [--registry FILE] [--echo] [--cable]
 *                                            runs the machine
 *   vkmachine --wait SECONDS [--pipe NAME]   waits for a machine to answer
 *   vkmachine --stop [--pipe NAME]           asks a machine to shut down
 *   vkmachine --sleep [--pipe NAME]          puts a machine to sleep (S3)
 *                                            and wakes it again
 *
 * --cable: a patch cable from card 0's analog outputs 3/4 back into its
 * analog inputs 3/4, so that what a program plays on them can be heard
 * back by a program that records them.
 *
 * The pipe's name comes from --pipe, else from VKMACHINE_PIPE, else the
 * default. Exit code 0 when the machine ran and shut down cleanly; a bug
 * check in the machine ends it with the kernel's own code.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "rig/bridge/pipe_message.h"
#include "rig/card/card.h"
#include "rig/bridge/pipe_protocol.h"
#include "rig/hosts/vkmachine/callers.h"
#include "rig/hosts/vkmachine/pipe_server.h"
#include "rig/kernel/rig_dbg.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_pool.h"
#include "rig/kernel/rig_reg.h"
#include "rig/kernel/rig_trace.h"
#include "rig/machine/machine.h"

namespace {

const wchar_t CHILD_DRIVER[] = L"vkwdm.dll";
/* The controller's tag of the buffer it shares with an ASIO host. */
const ULONG TAG_SHARED_AUDIO = 'tCOI';
const int EXIT_USAGE = 2;
const int EXIT_NO_MACHINE = 3;
const int EXIT_BOOT_FAILED = 4;
const DWORD POLL_MS = 50;

struct Options {
  std::wstring Pipe;
  RigClockMode Clock = RigClockRealTime;
  ULONG Cards = 1;
  std::wstring Registry;
  bool Echo = false;
  bool Cable = false;
  bool Stop = false;
  bool Sleep = false;
  int WaitSeconds = -1;
};

bool ParseOptions(int Count, wchar_t **Args, Options *O)
{
  O->Pipe = PipeMachineName(NULL);
  for (int i = 1; i < Count; i++) {
    const wchar_t *a = Args[i];
    bool hasValue = i + 1 < Count;
    if (wcscmp(a, L"--pipe") == 0 && hasValue)
      O->Pipe = PipeMachineName(Args[++i]);
    else if (wcscmp(a, L"--clock") == 0 && hasValue) {
      const wchar_t *mode = Args[++i];
      if (wcscmp(mode, L"real") == 0)
        O->Clock = RigClockRealTime;
      else if (wcscmp(mode, L"virtual") == 0)
        O->Clock = RigClockVirtual;
      else
        return false;
    } else if (wcscmp(a, L"--cards") == 0 && hasValue) {
      O->Cards = (ULONG)wcstoul(Args[++i], NULL, 10);
      if (O->Cards > MACHINE_MAX_CARDS)
        return false;
    } else if (wcscmp(a, L"--registry") == 0 && hasValue)
      O->Registry = Args[++i];
    else if (wcscmp(a, L"--echo") == 0)
      O->Echo = true;
    else if (wcscmp(a, L"--cable") == 0)
      O->Cable = true;
    else if (wcscmp(a, L"--stop") == 0)
      O->Stop = true;
    else if (wcscmp(a, L"--sleep") == 0)
      O->Sleep = true;
    else if (wcscmp(a, L"--wait") == 0 && hasValue)
      O->WaitSeconds = _wtoi(Args[++i]);
    else
      return false;
  }
  return true;
}

/* One request to a running machine; false when none answers. *Status
 * (when asked) gets the status of its answer. */
bool AskMachine(const std::wstring &Pipe, ULONG Op, ULONG Code = 0, LONG *Status = NULL)
{
  HANDLE pipe = PipeConnect(Pipe.c_str(), CreateFileW);
  if (pipe == NULL)
    return false;
  PipeRequest request = {};
  request.Op = Op;
  request.Code = Code;
  std::vector<BYTE> answer;
  bool answered = PipeMessageWrite(pipe, &request, sizeof(request), NULL, 0) &&
                  PipeMessageRead(pipe, &answer, sizeof(PipeAnswer)) && answer.size() == sizeof(PipeAnswer);
  CloseHandle(pipe);
  if (answered && Status != NULL)
    *Status = reinterpret_cast<const PipeAnswer *>(answer.data())->Status;
  return answered;
}

/* A sleep in S3 and the wake after it; 0 when both succeeded. */
int SleepAndWake(const Options &O)
{
  LONG slept = -1, woke = -1;
  if (!AskMachine(O.Pipe, PipeOpPower, PowerSystemSleeping3, &slept) ||
      !AskMachine(O.Pipe, PipeOpPower, PowerSystemWorking, &woke))
    return EXIT_NO_MACHINE;
  printf("vkmachine: sleep 0x%08lx, wake 0x%08lx\n", (unsigned long)slept, (unsigned long)woke);
  return slept >= 0 && woke >= 0 ? 0 : 1;
}

int WaitForMachine(const Options &O)
{
  DWORD deadline = GetTickCount() + (DWORD)O.WaitSeconds * 1000;
  for (;;) {
    if (AskMachine(O.Pipe, PipeOpHello))
      return 0;
    if ((LONG)(GetTickCount() - deadline) >= 0)
      return EXIT_NO_MACHINE;
    Sleep(POLL_MS);
  }
}

bool ChildDriverBuilt(void)
{
  wchar_t path[MAX_PATH];
  DWORD chars = GetModuleFileNameW(NULL, path, MAX_PATH);
  if (chars == 0 || chars >= MAX_PATH)
    return false;
  wchar_t *slash = wcsrchr(path, L'\\');
  if (slash == NULL || (size_t)(slash + 1 - path) + wcslen(CHILD_DRIVER) >= MAX_PATH)
    return false;
  wcscpy(slash + 1, CHILD_DRIVER);
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

/* Outputs 3/4 of card 0 into its inputs 3/4, each a frame later. */
void PlugCable(Machine *M)
{
  Card *card = MachineCard(M, 0);
  for (unsigned side = 0; side < 2; side++) {
    CardSignal cable = {};
    cable.Kind = CARD_SIGNAL_CABLE;
    cable.Output = CARD_OUT_3 + side;
    CardSetSource(card, CARD_IN_3 + side, &cable);
  }
  printf("vkmachine: card 0: a cable from outputs 3/4 into inputs 3/4\n");
}

const char *ClockName(RigClockMode Mode) { return Mode == RigClockVirtual ? "virtual" : "real time"; }

void ReportCards(Machine *M, bool Child)
{
  for (ULONG i = 0; i < MachineCardCount(M); i++) {
    RigPnpDevice *card = MachineCardDevice(M, i);
    bool started = RigPnpGetState(card) == RigPnpStarted;
    printf("vkmachine: card %lu (%ls): %s\n", (unsigned long)i, MachineCardHardwareId(M, i),
           started ? "started by vkdrv" : "NOT started");
    if (started && RigPnpChildCount(card) != 0)
      printf("vkmachine: card %lu child device: %s\n", (unsigned long)i,
             RigPnpGetState(RigPnpChild(card, 0)) == RigPnpStarted ? "started by vkwdm"
             : Child                                               ? "NOT started"
                                                                   : "present (no audio driver built)");
  }
}

/* Keeps the program's images (its own, the drivers', the platform's) and
 * mapped files in memory, as a PC keeps its kernel and drivers: the host
 * may drop file pages that have not been used for a while, and a period's
 * first use of such a page waits for the disk. Anonymous memory needs no
 * lock on a host without swap and is not counted. The regions that could
 * not be locked, or 0. */
ULONG KeepImagesResident(void)
{
  ULONG failed = 0;
  MEMORY_BASIC_INFORMATION region;
  for (const BYTE *at = NULL; VirtualQuery(at, &region, sizeof(region)) == sizeof(region);
       at = static_cast<const BYTE *>(region.BaseAddress) + region.RegionSize) {
    bool file = region.Type == MEM_IMAGE || region.Type == MEM_MAPPED;
    bool usable = region.State == MEM_COMMIT && !(region.Protect & (PAGE_GUARD | PAGE_NOACCESS));
    if (file && usable && !VirtualLock(region.BaseAddress, region.RegionSize))
      failed++;
  }
  return failed;
}

int RunMachine(const Options &O)
{
  if (!O.Registry.empty() && RigRegistryUseStore(O.Registry.c_str()) < 0)
    fprintf(stderr, "vkmachine: the registry store %ls cannot be used; the registry starts empty\n",
            O.Registry.c_str());
  RigDebugEcho(O.Echo ? TRUE : FALSE);
  bool child = ChildDriverBuilt();
  MachineConfig config = {};
  config.Cards = O.Cards;
  config.Clock = O.Clock;
  /* The drivers are bound as the package's installation data says. */
  config.Installed = true;
  Machine *machine = NULL;
  LONG status = MachineBoot(&config, &machine);
  if (status < 0) {
    fprintf(stderr, "vkmachine: the machine did not boot: 0x%08lx\n", (unsigned long)status);
    return EXIT_BOOT_FAILED;
  }
  printf("vkmachine: booted with %lu card(s), %s clock\n", (unsigned long)O.Cards, ClockName(O.Clock));
  ReportCards(machine, child);
  if (O.Cable)
    PlugCable(machine);
  if (O.Clock == RigClockRealTime) {
    ULONG failed = KeepImagesResident();
    if (failed != 0)
      fprintf(stderr, "vkmachine: %lu regions of its images could not be kept in memory\n", (unsigned long)failed);
    /* Its timing record, for whoever measures the live machine. */
    if (!RigTraceShare(PipeTraceName(O.Pipe).c_str()))
      fprintf(stderr, "vkmachine: no timing record (its section cannot be made)\n");
  }
  HANDLE shutdown = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (shutdown == NULL || !PipeServerStart(O.Pipe.c_str(), shutdown, machine)) {
    fprintf(stderr, "vkmachine: cannot serve %ls (is another machine running?)\n", O.Pipe.c_str());
    MachineShutdown(machine);
    return EXIT_BOOT_FAILED;
  }
  printf("vkmachine: serving %ls\n", O.Pipe.c_str());
  fflush(stdout);
  WaitForSingleObject(shutdown, INFINITE);

  PipeServerStop();
  CallersShutdown();
  printf("vkmachine: shutting down; pool blocks under the shared audio buffer's tag: %lu\n",
         (unsigned long)RigPoolBlocksInUse(TAG_SHARED_AUDIO, NULL));
  fflush(stdout);
  /* The drivers unload here: whatever they leave in pool stops the machine
   * with a bug check. */
  MachineShutdown(machine);
  printf("vkmachine: shut down cleanly\n");
  return 0;
}

} // namespace

int main(void)
{
  setvbuf(stdout, NULL, _IOLBF, 0);
  int count = 0;
  wchar_t **args = CommandLineToArgvW(GetCommandLineW(), &count);
  Options options;
  if (args == NULL || !ParseOptions(count, args, &options)) {
    fprintf(stderr, "usage: vkmachine [--pipe NAME] [--clock real|virtual] [--cards N] [--registry FILE] [--echo]\n"
                    "                 [--cable]\n"
                    "       vkmachine --wait SECONDS [--pipe NAME]\n"
                    "       vkmachine --stop [--pipe NAME]\n"
                    "       vkmachine --sleep [--pipe NAME]\n");
    return EXIT_USAGE;
  }
  if (options.Stop)
    return AskMachine(options.Pipe, PipeOpShutdown) ? 0 : EXIT_NO_MACHINE;
  if (options.Sleep)
    return SleepAndWake(options);
  if (options.WaitSeconds >= 0)
    return WaitForMachine(options);
  return RunMachine(options);
}
