/*
 * vklive_bench.cpp - not a test: the live path of the main job, timed
 * stage by stage. vkmachine runs in a process of its own with its clock
 * following real time; this program is the ASIO host, in another process,
 * as vkplay is. For a while at each buffer size it streams four inputs and
 * four outputs at 48000 Hz, calling outputReady in every switch, and then
 * matches its own times with the machine's timing record:
 *
 *   irq>dpc     the card's period end (when it was due) to the DPC's start
 *   dpc>event   the DPC's start to the setting of the host's event
 *   event>wake  the event to the host's buffer switch
 *   wake>sent   the switch to its outputReady request leaving the host
 *   sent>recv   the request reaching the machine
 *   recv>mixed  the request's work in the machine (the ASIO outputs mixed)
 *   mixed>back  its answer reaching the host
 *   request     outputReady's whole round trip, as the host sees it
 *
 * each as its median, 99th percentile and worst, in microseconds, and the
 * periods the card ended, the switches the host got and the periods
 * without a switch of their own, counted from start's return to the call
 * of stop (a period that ends inside start may get no switch: the driver
 * starts its thread on a fresh event), and the periods inside start. First it measures the floor: a plain
 * event ping-pong between this process and a copy of it (one event each
 * way), and it prints the ratio of the request's median round trip to the
 * floor's median.
 *
 *   vklive_bench [seconds] [frames ...]     default 10 s at 48 64 128 256
 *   vklive_bench --pong EVENT EVENT         (the floor's other process)
 */
#include <windows.h>
#include <objbase.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "rig/bridge/pipe_message.h"
#include "rig/hosts/asiohost/asio_host.h"
#include "rig/hosts/asiohost/asio_stream.h"
#include "rig/hosts/vkmachine/loopback_card.h"
#include "rig/hosts/vkmachine/tests/machine_process.h"
#include "rig/kernel/rig_trace.h"
#include "vk_ioctl.h"
#include "vk_ids.h"

namespace {

const uint32_t RATE = 48000;
const DWORD PONG_WAIT_MS = 5000;
const int FLOOR_ROUNDS = 20000;
const char DRIVER_DLL[] = "vkasio_rig.dll";

int32_t Signal(size_t Output, uint64_t Frame) { return (int32_t)(((Frame + 1) & 0x0FFFFFFF) * 4 + Output); }

/* The Wine server writes the prefix's registry out, when it has changed,
 * at its next periodic save (every 30 s), and serves no program while it
 * writes (tens of milliseconds for this prefix): a save in the middle of
 * a measurement stalls the machine and the host alike. So after changing
 * the registry the benchmark waits for that save. */
const DWORD REGISTRY_SAVE_WAIT_MS = 35000;

ULONGLONG FileTimeUnits(const FILETIME &Time) { return ((ULONGLONG)Time.dwHighDateTime << 32) | Time.dwLowDateTime; }

/* The prefix's registry file: its folder is in WINECONFIGDIR
 * ("\??\Z:\..."); false when it is not known. */
bool RegistryFile(std::wstring *Path)
{
  wchar_t folder[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"WINECONFIGDIR", folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return false;
  std::wstring f = folder;
  if (f.compare(0, 4, L"\\??\\") == 0)
    f = f.substr(4);
  *Path = f + L"\\system.reg";
  return true;
}

ULONGLONG LastWritten(const std::wstring &Path)
{
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Path.c_str(), GetFileExInfoStandard, &data))
    return 0;
  return FileTimeUnits(data.ftLastWriteTime);
}

void AwaitRegistrySave(ULONGLONG Before)
{
  std::wstring path;
  if (!RegistryFile(&path) || LastWritten(path) == 0)
    return;
  printf("registry: waiting for the Wine server to save it (it serves no program while it does)\n");
  fflush(stdout);
  DWORD start = GetTickCount();
  while (LastWritten(path) <= Before && GetTickCount() - start < REGISTRY_SAVE_WAIT_MS)
    Sleep(100);
}

std::string BesideProgram(const char *Name)
{
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(NULL, path, sizeof(path));
  std::string folder(path, length);
  return folder.substr(0, folder.rfind('\\') + 1) + Name;
}

/* Host performance counter as 100-ns units, the record's clock. */
LONGLONG Units(LONGLONG Counter)
{
  static LARGE_INTEGER frequency;
  if (frequency.QuadPart == 0)
    QueryPerformanceFrequency(&frequency);
  return Counter / frequency.QuadPart * 10000000 + Counter % frequency.QuadPart * 10000000 / frequency.QuadPart;
}

LONGLONG NowUnits(void)
{
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return Units(now.QuadPart);
}

struct Spread {
  size_t Count = 0;
  double Median = 0, P99 = 0, Worst = 0; /* microseconds */
};

Spread SpreadOf(std::vector<LONGLONG> Units100ns)
{
  Spread s;
  s.Count = Units100ns.size();
  if (Units100ns.empty())
    return s;
  std::sort(Units100ns.begin(), Units100ns.end());
  s.Median = (double)Units100ns[Units100ns.size() / 2] / 10.0;
  s.P99 = (double)Units100ns[Units100ns.size() * 99 / 100] / 10.0;
  s.Worst = (double)Units100ns.back() / 10.0;
  return s;
}

/* ---- The floor: one event each way between two processes. ---- */

int Pong(const char *Ping, const char *Back)
{
  HANDLE ping = OpenEventA(SYNCHRONIZE, FALSE, Ping);
  HANDLE back = OpenEventA(EVENT_MODIFY_STATE, FALSE, Back);
  if (ping == NULL || back == NULL)
    return 1;
  while (WaitForSingleObject(ping, PONG_WAIT_MS) == WAIT_OBJECT_0)
    SetEvent(back);
  return 0;
}

Spread MeasureFloor(void)
{
  char ping[64], back[64];
  snprintf(ping, sizeof(ping), "vklive_bench_ping_%lu", (unsigned long)GetCurrentProcessId());
  snprintf(back, sizeof(back), "vklive_bench_back_%lu", (unsigned long)GetCurrentProcessId());
  HANDLE pingEvent = CreateEventA(NULL, FALSE, FALSE, ping);
  HANDLE backEvent = CreateEventA(NULL, FALSE, FALSE, back);
  std::string line = "\"" + BesideProgram("vklive_bench.exe") + "\" --pong " + ping + " " + back;
  std::vector<char> text(line.begin(), line.end());
  text.push_back(0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  std::vector<LONGLONG> rounds;
  if (CreateProcessA(NULL, text.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info)) {
    rounds.reserve(FLOOR_ROUNDS);
    for (int i = 0; i < FLOOR_ROUNDS; i++) {
      LONGLONG sent = NowUnits();
      SetEvent(pingEvent);
      if (WaitForSingleObject(backEvent, PONG_WAIT_MS) != WAIT_OBJECT_0)
        break;
      rounds.push_back(NowUnits() - sent);
    }
    WaitForSingleObject(info.hProcess, 2 * PONG_WAIT_MS);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  CloseHandle(pingEvent);
  CloseHandle(backEvent);
  /* The first rounds wait for the other process to start. */
  if (rounds.size() > 100)
    rounds.erase(rounds.begin(), rounds.begin() + 100);
  return SpreadOf(rounds);
}

/* ---- The stream, matched with the machine's record. ---- */

enum Stage {
  IrqToDpc,
  DpcToEvent,
  EventToWake,
  WakeToSent,
  SentToReceived,
  ReceivedToMixed,
  MixedToBack,
  Request,
  STAGES
};
const char *const STAGE_NAMES[STAGES] = {"irq>dpc",   "dpc>event",  "event>wake", "wake>sent",
                                         "sent>recv", "recv>mixed", "mixed>back", "request"};

struct Figures {
  LONG64 Periods = 0;
  LONG Switches = 0;
  /* From start's return to the call of stop. */
  LONG64 StreamedPeriods = 0;
  LONG StreamedSwitches = 0;
  uint32_t StallMax = 0;
  size_t StallsAbove1 = 0;
  /* Interrupts and switches more than 1.5 periods after the one before:
   * when into the run (100-ns units from its first interrupt) and the gap. */
  std::vector<std::pair<LONGLONG, LONGLONG>> RaiseGapsAt, SwitchGapsAt;
  Spread Stages[STAGES];
};

void Match(const RigTraceShared *T, LONGLONG PeriodUnits, LONG64 FirstPeriod, LONG64 FirstRequest, const HostStream &S,
           LONG Switches, Figures *F)
{
  std::vector<LONGLONG> stage[STAGES];
  LONG64 periods = T->Periods, requests = T->Requests;
  const LONGLONG start = T->Period[(ULONG64)FirstPeriod % RIG_TRACE_ENTRIES].Raised, late = PeriodUnits * 3 / 2;
  for (LONG64 p = FirstPeriod; p < periods; p++) {
    const RigTracePeriod &r = T->Period[(ULONG64)p % RIG_TRACE_ENTRIES];
    if (p > FirstPeriod) {
      LONGLONG gap = r.Raised - T->Period[(ULONG64)(p - 1) % RIG_TRACE_ENTRIES].Raised;
      if (gap > late)
        F->RaiseGapsAt.push_back({r.Raised - start, gap});
    }
    if (r.Dpc != 0)
      stage[IrqToDpc].push_back(r.Dpc - r.Raised);
    if (r.EventSet != 0 && r.Dpc != 0)
      stage[DpcToEvent].push_back(r.EventSet - r.Dpc);
  }
  LONG64 p = FirstPeriod, q = FirstRequest;
  size_t noted = std::min((size_t)Switches, S.Switches.size());
  for (size_t k = 0; k < noted; k++) {
    const HostSwitch &w = S.Switches[k];
    LONGLONG entered = Units(w.Entered), sent = Units(w.ReadySent), done = Units(w.Done);
    LONGLONG gap = k > 0 ? entered - Units(S.Switches[k - 1].Entered) : 0;
    if (gap > late)
      F->SwitchGapsAt.push_back({entered - start, gap});
    /* The period whose event this switch answers: the last one raised before it. */
    while (p + 1 < periods && T->Period[(ULONG64)(p + 1) % RIG_TRACE_ENTRIES].Raised <= entered)
      p++;
    const RigTracePeriod &r = T->Period[(ULONG64)p % RIG_TRACE_ENTRIES];
    if (r.EventSet != 0 && r.EventSet <= entered)
      stage[EventToWake].push_back(entered - r.EventSet);
    stage[WakeToSent].push_back(sent - entered);
    /* Its output ready: the panel command the machine got while it was under way. */
    while (q < requests && T->Request[(ULONG64)q % RIG_TRACE_ENTRIES].Received < sent)
      q++;
    if (q < requests) {
      const RigTraceRequest &a = T->Request[(ULONG64)q % RIG_TRACE_ENTRIES];
      if (a.Code == IOCTL_PANEL_COMMAND && a.Answered != 0 && a.Answered <= done) {
        stage[SentToReceived].push_back(a.Received - sent);
        stage[ReceivedToMixed].push_back(a.Answered - a.Received);
        stage[MixedToBack].push_back(done - a.Answered);
        stage[Request].push_back(done - sent);
        q++;
      }
    }
  }
  for (int s = 0; s < STAGES; s++)
    F->Stages[s] = SpreadOf(stage[s]);
}

/* The longest of the gaps, worst first, as "at S s: G ms". */
void PrintWorstGaps(const char *What, std::vector<std::pair<LONGLONG, LONGLONG>> Gaps)
{
  if (Gaps.empty())
    return;
  std::sort(Gaps.begin(), Gaps.end(), [](const auto &A, const auto &B) { return A.second > B.second; });
  printf("  longest gaps between %s:", What);
  for (size_t i = 0; i < Gaps.size() && i < 6; i++)
    printf(" %.1f ms at %.2f s;", (double)Gaps[i].second / 10000.0, (double)Gaps[i].first / 1e7);
  printf("\n");
}

/* A cheap device-control request (the buffer size) from this thread while
 * nothing streams: the request path alone. */
Spread MeasureIdleRequests(CardView *C)
{
  std::vector<LONGLONG> rounds;
  for (int i = 0; i < FLOOR_ROUNDS / 10; i++) {
    LONGLONG sent = NowUnits();
    GetLatency(C->List);
    rounds.push_back(NowUnits() - sent);
  }
  return SpreadOf(rounds);
}

const char *RunSize(const RigTraceShared *T, long Frames, DWORD Seconds, const CLSID &ClassId, Figures *F)
{
  CardView card;
  if (!CardOpen(&card, RATE, (uint32_t)Frames)) {
    CardClose(&card);
    return "the card could not be set up";
  }
  IASIO *driver = NULL;
  if (FAILED(HostCreateDriver(ClassId, &driver))) {
    CardClose(&card);
    return "the driver could not be created";
  }
  const char *failed = NULL;
  HostStream stream{};
  HostStreamConfig c = {};
  HostStreamAddChannels(&c, 4, 4);
  c.Signal = Signal;
  c.CallOutputReady = true;
  c.SupportsTimeInfo = true;
  size_t frames = (size_t)(Seconds + 2) * RATE;
  c.SwitchRoom = frames / (size_t)Frames + 16;
  c.RecordFrames = frames;
  c.StallCounter = &card.Status->AsioStallCount;
  if (driver->init(NULL) != ASIOTrue)
    failed = "init failed";
  else if (HostStreamCreate(&stream, driver, c, Frames) != ASE_OK)
    failed = "createBuffers failed";
  LONG64 firstPeriod = T->Periods, firstRequest = T->Requests;
  if (failed == NULL && driver->start() != ASE_OK)
    failed = "start failed";
  if (failed == NULL) {
    LONG64 streamedFrom = T->Periods;
    LONG switchedFrom = HostStreamSwitchCount(&stream);
    Sleep(Seconds * 1000);
    F->StreamedPeriods = T->Periods - streamedFrom;
    F->StreamedSwitches = HostStreamSwitchCount(&stream) - switchedFrom;
    driver->stop();
    F->Periods = T->Periods - firstPeriod;
    F->Switches = HostStreamSwitchCount(&stream);
    for (LONG k = 0; k < F->Switches && (size_t)k < stream.Switches.size(); k++) {
      uint32_t s = stream.Switches[(size_t)k].StallCount;
      F->StallMax = std::max(F->StallMax, s);
      F->StallsAbove1 += s > 1;
    }
    if (F->Periods > (LONG64)RIG_TRACE_ENTRIES)
      failed = "more periods than the record holds (fewer seconds)";
    else
      Match(T, (LONGLONG)Frames * 10000000 / RATE, firstPeriod, firstRequest, stream, F->Switches, F);
  }
  HostStreamClose(&stream);
  driver->Release();
  CardClose(&card);
  return failed;
}

int Bench(DWORD Seconds, const std::vector<long> &Sizes)
{
  Spread floor = MeasureFloor();
  printf("floor: cross-process event ping-pong, %zu rounds: median %.1f us, p99 %.1f us, worst %.1f us\n", floor.Count,
         floor.Median, floor.P99, floor.Worst);
  MachineProcess machine = {};
  if (!MachineStart(&machine)) {
    fprintf(stderr, "vklive_bench: vkmachine did not come up\n");
    return 1;
  }
  HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, PipeTraceName(machine.Pipe).c_str());
  const RigTraceShared *trace =
      section != NULL ? static_cast<const RigTraceShared *>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0)) : NULL;
  CLSID classId;
  int result = 0;
  {
    CardView card;
    if (CardOpen(&card, RATE, 0)) {
      Spread idle = MeasureIdleRequests(&card);
      printf("request: a device-control request while nothing streams, %zu rounds: median %.1f us, p99 %.1f us, "
             "worst %.1f us (%.2f times the floor)\n",
             idle.Count, idle.Median, idle.P99, idle.Worst, floor.Median > 0 ? idle.Median / floor.Median : 0.0);
    }
    CardClose(&card);
  }
  if (trace == NULL || trace->Magic != RIG_TRACE_MAGIC) {
    fprintf(stderr, "vklive_bench: the machine keeps no timing record\n");
    result = 1;
  } else {
    bool registered = HostFindDriver(ASIO_DRIVER_NAME, &classId);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG before = FileTimeUnits(now);
    if (!HostRegisterDriver(ASIO_DRIVER_NAME, CLSID_AsioDriver, BesideProgram(DRIVER_DLL).c_str()) ||
        !HostFindDriver(ASIO_DRIVER_NAME, &classId)) {
      fprintf(stderr, "vklive_bench: the ASIO driver could not be registered\n");
      result = 1;
    } else if (!registered) {
      AwaitRegistrySave(before);
    }
  }
  for (size_t i = 0; result == 0 && i < Sizes.size(); i++) {
    long n = Sizes[i];
    Figures f;
    const char *failed = RunSize(trace, n, Seconds, classId, &f);
    if (failed != NULL) {
      printf("N=%ld: %s\n", n, failed);
      continue;
    }
    /* A switch of the period that ended just before the count began may
     * come after it. */
    LONG64 missed = f.StreamedPeriods - f.StreamedSwitches;
    printf("N=%ld (%.2f ms a period), %lu s: %lld periods, %ld switches, %lld without a switch of their own "
           "(%.3f%%); stall counter up to %u, %zu switches found it above 1; %zu interrupts came over 1.5 periods "
           "after the one before; %lld periods, %ld switches in all with start and stop\n",
           n, 1000.0 * n / RATE, (unsigned long)Seconds, (long long)f.StreamedPeriods, (long)f.StreamedSwitches,
           (long long)(missed > 0 ? missed : 0),
           f.StreamedPeriods > 0 ? 100.0 * (double)(missed > 0 ? missed : 0) / (double)f.StreamedPeriods : 0.0,
           f.StallMax, f.StallsAbove1, f.RaiseGapsAt.size(), (long long)f.Periods, (long)f.Switches);
    printf("  %-11s %8s %10s %10s %10s\n", "stage", "count", "median us", "p99 us", "worst us");
    for (int s = 0; s < STAGES; s++)
      printf("  %-11s %8zu %10.1f %10.1f %10.1f\n", STAGE_NAMES[s], f.Stages[s].Count, f.Stages[s].Median,
             f.Stages[s].P99, f.Stages[s].Worst);
    PrintWorstGaps("interrupts", f.RaiseGapsAt);
    PrintWorstGaps("switches", f.SwitchGapsAt);
    if (floor.Median > 0 && f.Stages[Request].Count != 0)
      printf("  request round trip / floor: %.2f (median %.1f us / %.1f us)\n", f.Stages[Request].Median / floor.Median,
             f.Stages[Request].Median, floor.Median);
    fflush(stdout);
  }
  HostUnregisterDriver(ASIO_DRIVER_NAME, CLSID_AsioDriver);
  if (trace != NULL)
    UnmapViewOfFile(trace);
  if (section != NULL)
    CloseHandle(section);
  DWORD stopped = MachineStop(&machine);
  if (stopped != 0) {
    printf("vkmachine ended with %lu\n", (unsigned long)stopped);
    result = 1;
  }
  return result;
}

} // namespace

int main(int argc, char **argv)
{
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc == 4 && strcmp(argv[1], "--pong") == 0)
    return Pong(argv[2], argv[3]);
  DWORD seconds = argc > 1 ? (DWORD)atoi(argv[1]) : 10;
  std::vector<long> sizes;
  for (int i = 2; i < argc; i++)
    sizes.push_back(atol(argv[i]));
  if (sizes.empty())
    sizes = {48, 64, 128, 256};
  CoInitialize(NULL);
  int result = Bench(seconds, sizes);
  CoUninitialize();
  return result;
}
