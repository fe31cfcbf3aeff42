/*
 * machine_process.cpp - starting and stopping vkmachine and vkprobe for a
 * test, and the machine's own requests over its pipe. Waits are bounded
 * only so that a broken machine fails the test instead of hanging it.
 */
#include "rig/hosts/vkmachine/tests/machine_process.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "rig/bridge/pipe_message.h"
#include "rig/bridge/pipe_protocol.h"

#ifndef VK_MACHINE_DIR
#define VK_MACHINE_DIR NULL
#endif

namespace {

const DWORD START_WAIT_MS = 60000;
const DWORD END_WAIT_MS = 60000;
const DWORD POLL_MS = 20;
const ULONG TAG_SHARED_AUDIO = 'tCOI';
/* What a request that got no answer reports. */
const LONG STATUS_UNSUCCESSFUL_CODE = (LONG)0xC0000001;

std::wstring OwnDir(void)
{
  wchar_t path[MAX_PATH];
  DWORD chars = GetModuleFileNameW(NULL, path, MAX_PATH);
  std::wstring dir(path, chars);
  return dir.substr(0, dir.find_last_of(L'\\') + 1);
}

/* The machine is 64-bit: a 32-bit test takes it, and the 64-bit programs
 * beside it, from the 64-bit tree. */
std::wstring MachineDir(void)
{
  const char *dir = VK_MACHINE_DIR;
  return dir == NULL ? OwnDir() : HostFolder(dir);
}

std::wstring MachineExe(void) { return MachineDir() + L"vkmachine.exe"; }

} // namespace

/* A job that ends every process started here when this program ends: a
 * test that fails before it stops its machine or its programs must not
 * leave them running (with its output open, which keeps ctest waiting
 * until the test's time-out). NULL when there is none. */
static HANDLE ProgramJob(void)
{
  static HANDLE job = [] {
    HANDLE made = CreateJobObjectW(NULL, NULL);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (made != NULL && !SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
      CloseHandle(made);
      made = NULL;
    }
    return made;
  }();
  return job;
}

BOOL CreateKeptProcess(const std::wstring &Exe, std::vector<wchar_t> *Text, BOOL InheritHandles, STARTUPINFOW *Startup,
                       PROCESS_INFORMATION *Info, const wchar_t *Directory)
{
  if (!CreateProcessW(Exe.c_str(), Text->data(), NULL, NULL, InheritHandles, CREATE_SUSPENDED, NULL, Directory, Startup,
                      Info))
    return FALSE;
  if (ProgramJob() != NULL)
    AssignProcessToJobObject(ProgramJob(), Info->hProcess);
  ResumeThread(Info->hThread);
  return TRUE;
}

namespace {

HANDLE Launch(const std::wstring &Exe, const std::wstring &Arguments, const wchar_t *Desktop = NULL)
{
  std::wstring line = L"\"" + Exe + L"\" " + Arguments;
  std::vector<wchar_t> text(line.begin(), line.end());
  text.push_back(0);
  std::vector<wchar_t> desktop;
  if (Desktop != NULL)
    desktop.assign(Desktop, Desktop + wcslen(Desktop) + 1);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.lpDesktop = Desktop != NULL ? desktop.data() : NULL;
  PROCESS_INFORMATION info = {};
  if (!CreateKeptProcess(Exe, &text, FALSE, &startup, &info))
    return NULL;
  CloseHandle(info.hThread);
  return info.hProcess;
}

/* Through kernel32's own CreateFileW: this program's imports of the name
 * lead to the bridge, which would make this program a caller of the
 * machine. */
HANDLE Connect(const std::wstring &Pipe)
{
  static PipeOpenRoutine open = reinterpret_cast<PipeOpenRoutine>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateFileW")));
  return PipeConnect(Pipe.c_str(), open);
}

/* One request of the machine on a connection of its own. */
bool Exchange(MachineProcess *M, const PipeRequest &Request, PipeAnswer *Answer, const void *Data = NULL,
              ULONG DataBytes = 0)
{
  HANDLE pipe = Connect(M->Pipe);
  if (pipe == NULL)
    return false;
  std::vector<BYTE> message;
  bool answered = PipeMessageWrite(pipe, &Request, sizeof(Request), Data, DataBytes) &&
                  PipeMessageRead(pipe, &message, sizeof(PipeAnswer)) && message.size() == sizeof(PipeAnswer);
  CloseHandle(pipe);
  if (answered)
    memcpy(Answer, message.data(), sizeof(*Answer));
  return answered;
}

/* A program beside this one, to its end: its exit code (~0u: it did not
 * start or end). */
DWORD RunToEnd(const wchar_t *Program, const wchar_t *Arguments)
{
  HANDLE program = Launch(OwnDir() + Program, Arguments);
  return program != NULL ? ProgramEnd(program) : ~0u;
}

} // namespace

bool MachineAsk(MachineProcess *M, ULONG Op, ULONG Code, ULONG *Count, ULONG64 *Value)
{
  PipeRequest request = {};
  request.Op = Op;
  request.Code = Code;
  PipeAnswer answer = {};
  if (!Exchange(M, request, &answer))
    return false;
  if (Count != NULL)
    *Count = answer.Count;
  if (Value != NULL)
    *Value = answer.Value;
  return answer.Status >= 0;
}

bool MachineStart(MachineProcess *M, ULONG Cards, bool VirtualClock, const wchar_t *Options)
{
  wchar_t name[64];
  /* Process ids come round again: the tick keeps a machine left over
   * from an earlier run off this pipe. */
  swprintf(name, 64, L"vkmachine_test_%lu_%lu", (unsigned long)GetCurrentProcessId(), (unsigned long)GetTickCount());
  M->Pipe = PipeMachineName(name);
  SetEnvironmentVariableW(PIPE_NAME_VARIABLE, name);
  wchar_t arguments[256];
  swprintf(arguments, 256, L"--clock %ls --cards %lu --pipe %ls %ls", VirtualClock ? L"virtual" : L"real",
           (unsigned long)Cards, name, Options);
  M->Process = Launch(MachineExe(), arguments);
  if (M->Process == NULL) {
    fprintf(stderr, "vkmachine could not be started (error %lu)\n", (unsigned long)GetLastError());
    return false;
  }
  for (DWORD waited = 0; waited < START_WAIT_MS; waited += POLL_MS) {
    ULONG64 instance = 0;
    /* The machine that answers must be the one started here. */
    if (MachineAsk(M, PipeOpHello, 0, NULL, &instance)) {
      DWORD answered = (DWORD)(instance >> 32), started = GetProcessId(M->Process);
      if (answered != started)
        fprintf(stderr, "process %lu answered on %ls, not the machine started (process %lu)\n", (unsigned long)answered,
                M->Pipe.c_str(), (unsigned long)started);
      return answered == started;
    }
    if (WaitForSingleObject(M->Process, POLL_MS) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(M->Process, &code);
      fprintf(stderr, "vkmachine ended before it served its pipe (exit code %lu)\n", (unsigned long)code);
      return false;
    }
  }
  fprintf(stderr, "vkmachine did not serve its pipe within %lu ms\n", (unsigned long)START_WAIT_MS);
  return false;
}

DWORD MachineStop(MachineProcess *M)
{
  if (M->Process == NULL)
    return ~0u;
  MachineAsk(M, PipeOpShutdown, 0, NULL, NULL);
  DWORD code = ~0u;
  if (WaitForSingleObject(M->Process, END_WAIT_MS) == WAIT_OBJECT_0)
    GetExitCodeProcess(M->Process, &code);
  else
    TerminateProcess(M->Process, 1);
  CloseHandle(M->Process);
  M->Process = NULL;
  return code;
}

ULONG MachineCallers(MachineProcess *M)
{
  ULONG count = ~0u;
  MachineAsk(M, PipeOpCallers, 0, &count, NULL);
  return count;
}

LONGLONG MachineClockNow(MachineProcess *M)
{
  ULONG64 now = 0;
  MachineAsk(M, PipeOpClockNow, 0, NULL, &now);
  return (LONGLONG)now;
}

bool MachineClockAdvance(MachineProcess *M, LONGLONG Delta)
{
  PipeRequest request = {};
  request.Op = PipeOpClockAdvance;
  request.Value = (ULONG64)Delta;
  PipeAnswer answer = {};
  return Exchange(M, request, &answer) && answer.Status >= 0;
}

ULONG MachineCardRate(MachineProcess *M, ULONG Index)
{
  ULONG rate = 0;
  MachineAsk(M, PipeOpCardRate, Index, &rate, NULL);
  return rate;
}

bool MachineCardMidiIn(MachineProcess *M, ULONG Index, const BYTE *Bytes, ULONG Count)
{
  PipeRequest request = {};
  request.Op = PipeOpCardMidiIn;
  request.Code = Index;
  PipeAnswer answer = {};
  return Exchange(M, request, &answer, Bytes, Count) && answer.Status >= 0;
}

LONG MachineCardPnp(MachineProcess *M, ULONG Index, ULONG Action)
{
  PipeRequest request = {};
  request.Op = PipeOpCardPnp;
  request.Code = Index;
  request.Value = Action;
  PipeAnswer answer = {};
  if (!Exchange(M, request, &answer))
    return STATUS_UNSUCCESSFUL_CODE;
  return answer.Status;
}

LONG MachinePower(MachineProcess *M, ULONG SystemState)
{
  PipeRequest request = {};
  request.Op = PipeOpPower;
  request.Code = SystemState;
  PipeAnswer answer = {};
  return Exchange(M, request, &answer) ? answer.Status : STATUS_UNSUCCESSFUL_CODE;
}

bool MachineCardVolume(MachineProcess *M, ULONG Index, ULONG Mode, ULONG Left, ULONG Right)
{
  PipeRequest request = {};
  request.Op = PipeOpCardVolume;
  request.Code = Index;
  const ULONG params[4] = {0, Mode, Left, Right};
  PipeAnswer answer = {};
  return Exchange(M, request, &answer, params, sizeof params) && answer.Status >= 0;
}

ULONG MachineSharedBlocks(MachineProcess *M)
{
  ULONG count = ~0u;
  MachineAsk(M, PipeOpPoolBlocks, TAG_SHARED_AUDIO, &count, NULL);
  return count;
}

bool MachineWaitCallers(MachineProcess *M, ULONG Callers)
{
  for (DWORD waited = 0; waited < END_WAIT_MS; waited += POLL_MS) {
    if (MachineCallers(M) == Callers)
      return true;
    Sleep(POLL_MS);
  }
  return false;
}

HANDLE StartStreaming(const wchar_t *Program, const wchar_t *Arguments)
{
  char name[64];
  snprintf(name, sizeof(name), "vkmachine_test_ready_%lu", (unsigned long)GetCurrentProcessId());
  HANDLE ready = CreateEventA(NULL, TRUE, FALSE, name);
  if (ready == NULL)
    return NULL;
  std::wstring arguments = std::wstring(Arguments) + L" --ready ";
  for (const char *p = name; *p != 0; p++)
    arguments += (wchar_t)*p;
  HANDLE program = Launch(OwnDir() + Program, arguments);
  HANDLE ends[2] = {ready, program};
  bool streaming = program != NULL && WaitForMultipleObjects(2, ends, FALSE, START_WAIT_MS) == WAIT_OBJECT_0;
  CloseHandle(ready);
  if (!streaming && program != NULL) {
    TerminateProcess(program, 1);
    CloseHandle(program);
    return NULL;
  }
  return program;
}

HANDLE ProgramStart(const wchar_t *Program, const wchar_t *Arguments) { return Launch(OwnDir() + Program, Arguments); }

std::wstring HostFolder(const char *Folder)
{
  std::wstring wide;
  for (const char *p = Folder; *p != 0; p++)
    wide += (*p == '/') ? L'\\' : (wchar_t)*p;
  return L"Z:" + wide + L"\\";
}

HANDLE ProgramStartOn(const std::wstring &Folder, const wchar_t *Program, const wchar_t *Arguments,
                      const wchar_t *Desktop)
{
  return Launch((Folder.empty() ? OwnDir() : Folder) + Program, Arguments, Desktop);
}

HANDLE MachineProgramStart(const wchar_t *Program, const wchar_t *Arguments)
{
  return Launch(MachineDir() + Program, Arguments);
}

HANDLE ProbeStartStreaming(void) { return StartStreaming(L"vkprobe.exe", L"--stream 0"); }

DWORD ProgramEnd(HANDLE Program)
{
  DWORD code = ~0u;
  if (WaitForSingleObject(Program, END_WAIT_MS) == WAIT_OBJECT_0)
    GetExitCodeProcess(Program, &code);
  else
    TerminateProcess(Program, 1);
  CloseHandle(Program);
  return code;
}

void ProgramKill(HANDLE Program)
{
  TerminateProcess(Program, 9);
  WaitForSingleObject(Program, INFINITE);
  CloseHandle(Program);
}

DWORD ProbeRun(const wchar_t *Arguments) { return RunToEnd(L"vkprobe.exe", Arguments); }

DWORD VkplayRun(const wchar_t *Arguments) { return RunToEnd(L"vkplay.exe", Arguments); }

DWORD VkksRun(const wchar_t *Arguments) { return RunToEnd(L"vkks.exe", Arguments); }

DWORD InstallRun(const wchar_t *Arguments) { return RunToEnd(L"vkinstall.exe", Arguments); }
DWORD VkplayRunReporting(const wchar_t *Arguments, std::string *Output)
{
  Output->clear();
  wchar_t dir[MAX_PATH], path[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  if (GetTempFileNameW(dir, L"vkp", 0, path) == 0)
    return ~0u;
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), NULL, TRUE};
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE)
    return ~0u;
  std::wstring exe = OwnDir() + L"vkplay.exe";
  std::wstring line = L"\"" + exe + L"\" " + Arguments;
  std::vector<wchar_t> text(line.begin(), line.end());
  text.push_back(0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = file;
  startup.hStdError = file;
  PROCESS_INFORMATION info = {};
  BOOL started = CreateKeptProcess(exe, &text, TRUE, &startup, &info);
  CloseHandle(file);
  DWORD code = ~0u;
  if (started) {
    CloseHandle(info.hThread);
    code = ProgramEnd(info.hProcess);
  }
  FILE *in = _wfopen(path, L"rb");
  if (in != NULL) {
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), in)) != 0)
      Output->append(chunk, got);
    fclose(in);
  }
  DeleteFileW(path);
  return code;
}
