/*
 * transport_pipe.cpp - the transport to the emulated PC running as a
 * program of its own (vkmachine): each call is one request and one answer
 * on the machine's named pipe.
 *
 * A call takes an idle connection or opens a new one, so threads of the
 * program do not wait for each other's requests. Every connection greets
 * the machine first; a machine other than the one of the current session
 * (it was restarted) starts a new session, which the transport's
 * generation shows, so handles and the caller of the old one are dropped.
 * The pipe is opened with the platform's own CreateFileW: the program's
 * imports of that name lead to the bridge.
 *
 * Device-control requests that fit a lane (pipe_lane.h) go on one: the
 * ASIO driver sends one every buffer period, and a pipe message costs
 * several times what a lane's two events do. Lanes are pooled as the
 * connections are and belong to the session in the same way.
 */
#include "rig/bridge/bridge.h"

#include <string.h>

#include "rig/bridge/pipe_lane.h"
#include "rig/bridge/pipe_message.h"
#include "rig/bridge/pipe_protocol.h"

namespace {

const LONG STATUS_OK = 0;
const LONG STATUS_PIPE_BROKEN_CODE = (LONG)0xC000014B;
const LONG STATUS_INVALID_PARAMETER_CODE = (LONG)0xC000000D;

struct Session {
  ULONG Generation; /* 0: no machine reached yet */
  ULONG64 Instance; /* the machine's answer to the greeting */
  std::vector<HANDLE> Idle;
  std::vector<PipeLane *> IdleLanes;
  bool LanesRefused; /* the machine took no lane: the pipe serves all */
  HANDLE Machine;    /* its process (to wait on), NULL when it could not be opened */
};

SRWLOCK Lock = SRWLOCK_INIT;
Session Current;
/* How long a look at the machine's process stays good, and when the last
 * one found it there (performance counter; 0: look again). The look is a
 * Wine server request: a streaming program that looked at every buffer
 * period would wait on the server in most periods' requests. */
const LONGLONG GONE_CHECK_US = 20000;
LONGLONG LastLook;
ULONG Sessions;

void Disconnect(HANDLE Pipe) { BridgeRealCalls().CloseHandle(Pipe); }

/* One request and its answer on Pipe; false when the pipe broke. */
bool Exchange(HANDLE Pipe, const PipeRequest &Request, const void *Data, ULONG DataBytes, PipeAnswer *Answer,
              std::vector<BYTE> *AnswerData)
{
  if (!PipeMessageWrite(Pipe, &Request, sizeof(Request), Data, DataBytes))
    return false;
  std::vector<BYTE> message;
  if (!PipeMessageRead(Pipe, &message, sizeof(PipeAnswer) + PIPE_MAX_DATA) || message.size() < sizeof(PipeAnswer))
    return false;
  memcpy(Answer, message.data(), sizeof(PipeAnswer));
  if (AnswerData != NULL)
    AnswerData->assign(message.begin() + sizeof(PipeAnswer), message.end());
  return true;
}

/* A new connection, greeted; NULL when no machine answers. */
HANDLE Connect(ULONG64 *Instance)
{
  HANDLE pipe = PipeConnect(PipeMachineName(NULL).c_str(), BridgeRealCalls().CreateFileW);
  if (pipe == NULL)
    return NULL;
  PipeRequest hello = {};
  hello.Op = PipeOpHello;
  PipeAnswer answer = {};
  if (!Exchange(pipe, hello, NULL, 0, &answer, NULL)) {
    Disconnect(pipe);
    return NULL;
  }
  *Instance = answer.Value;
  return pipe;
}

/* Closes the session's idle connections and lanes. Called with the lock
 * held. */
void DropIdle(void)
{
  for (HANDLE idle : Current.Idle)
    Disconnect(idle);
  Current.Idle.clear();
  for (PipeLane *lane : Current.IdleLanes)
    PipeLaneClose(lane);
  Current.IdleLanes.clear();
}

/* Makes Instance the current session's machine; a different one starts a
 * new session. Called with the lock held. */
void Adopt(ULONG64 Instance)
{
  if (Current.Generation != 0 && Current.Instance == Instance)
    return;
  DropIdle();
  Current.LanesRefused = false;
  if (Current.Machine != NULL)
    BridgeRealCalls().CloseHandle(Current.Machine);
  /* The machine's instance begins with its process id. */
  Current.Machine = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)(Instance >> 32));
  LastLook = 0;
  Current.Instance = Instance;
  Current.Generation = ++Sessions;
}

/* A connection to the session's machine, or NULL. */
HANDLE Take(ULONG *Generation)
{
  AcquireSRWLockExclusive(&Lock);
  if (!Current.Idle.empty()) {
    HANDLE pipe = Current.Idle.back();
    Current.Idle.pop_back();
    *Generation = Current.Generation;
    ReleaseSRWLockExclusive(&Lock);
    return pipe;
  }
  ReleaseSRWLockExclusive(&Lock);
  ULONG64 instance = 0;
  HANDLE pipe = Connect(&instance);
  if (pipe == NULL)
    return NULL;
  AcquireSRWLockExclusive(&Lock);
  Adopt(instance);
  *Generation = Current.Generation;
  ReleaseSRWLockExclusive(&Lock);
  return pipe;
}

void Give(HANDLE Pipe, ULONG Generation, bool Healthy)
{
  AcquireSRWLockExclusive(&Lock);
  bool keep = Healthy && Generation == Current.Generation;
  if (keep)
    Current.Idle.push_back(Pipe);
  /* A broken pipe means the machine went away: the next connection will
   * tell whether it is the same one. */
  if (!Healthy && Generation == Current.Generation)
    Current.Generation = 0;
  ReleaseSRWLockExclusive(&Lock);
  if (!keep)
    Disconnect(Pipe);
}

/* One call to the machine; STATUS_PIPE_BROKEN when it cannot be reached. */
LONG Call(const PipeRequest &Request, const void *Data, ULONG DataBytes, PipeAnswer *Answer,
          std::vector<BYTE> *AnswerData)
{
  ULONG generation = 0;
  HANDLE pipe = Take(&generation);
  if (pipe == NULL)
    return STATUS_PIPE_BROKEN_CODE;
  bool healthy = Exchange(pipe, Request, Data, DataBytes, Answer, AnswerData);
  Give(pipe, generation, healthy);
  return healthy ? Answer->Status : STATUS_PIPE_BROKEN_CODE;
}

/* A lane to the session's machine, or NULL when none can be had. */
PipeLane *TakeLane(ULONG *Generation)
{
  AcquireSRWLockExclusive(&Lock);
  if (Current.LanesRefused && Current.Generation != 0) {
    ReleaseSRWLockExclusive(&Lock);
    return NULL;
  }
  if (!Current.IdleLanes.empty()) {
    PipeLane *lane = Current.IdleLanes.back();
    Current.IdleLanes.pop_back();
    *Generation = Current.Generation;
    ReleaseSRWLockExclusive(&Lock);
    return lane;
  }
  ReleaseSRWLockExclusive(&Lock);
  ULONG64 instance = 0;
  HANDLE pipe = Connect(&instance);
  if (pipe == NULL)
    return NULL;
  PipeLane *lane = PipeLaneOpen(pipe, instance);
  AcquireSRWLockExclusive(&Lock);
  Adopt(instance);
  if (lane == NULL) {
    Current.LanesRefused = true;
    ReleaseSRWLockExclusive(&Lock);
    return NULL;
  }
  *Generation = Current.Generation;
  ReleaseSRWLockExclusive(&Lock);
  return lane;
}

void GiveLane(PipeLane *Lane, ULONG Generation, bool Healthy)
{
  AcquireSRWLockExclusive(&Lock);
  bool keep = Healthy && Generation == Current.Generation;
  if (keep)
    Current.IdleLanes.push_back(Lane);
  if (!Healthy && Generation == Current.Generation)
    Current.Generation = 0;
  ReleaseSRWLockExclusive(&Lock);
  if (!keep)
    PipeLaneClose(Lane);
}

/* A device-control request on a lane; false when no lane could be had, so
 * that the pipe takes the request. */
bool CallLane(const PipeRequest &Request, const void *Data, ULONG DataBytes, PipeAnswer *Answer,
              std::vector<BYTE> *AnswerData, LONG *Status)
{
  ULONG generation = 0;
  PipeLane *lane = TakeLane(&generation);
  if (lane == NULL)
    return false;
  bool healthy = PipeLaneExchange(lane, Request, Data, DataBytes, Answer, AnswerData);
  GiveLane(lane, generation, healthy);
  *Status = healthy ? Answer->Status : STATUS_PIPE_BROKEN_CODE;
  return true;
}

ULONG64 CallerToken(void *Process) { return (ULONG64)(ULONG_PTR)Process; }

/* Whether the machine still holds the other end. */
bool Alive(HANDLE Pipe)
{
  DWORD available = 0;
  return PeekNamedPipe(Pipe, NULL, 0, NULL, &available, NULL) != FALSE;
}

/* Whether the session's machine has gone: its process tells, at the cost
 * of one wait that does not block (else an idle connection, which costs
 * more; with none idle, other threads' calls will tell). A device request
 * asks several times on its way, so an answer is taken as good for a
 * moment: a machine that ends within it fails the request that reaches it
 * (its pipe or lane breaks), and a new one takes longer to come up (its
 * process alone, some 50 ms). A program that ends its life as a caller
 * looks again at its next request. Called with the lock held. */

bool MachineGone(void)
{
  if (Current.Generation == 0)
    return false;
  if (Current.Machine != NULL) {
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0)
      QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (LastLook != 0 && (now.QuadPart - LastLook) * 1000000 / frequency.QuadPart < GONE_CHECK_US)
      return false;
    bool gone = WaitForSingleObject(Current.Machine, 0) != WAIT_TIMEOUT;
    LastLook = gone ? 0 : now.QuadPart;
    return gone;
  }
  return (!Current.Idle.empty() && !Alive(Current.Idle.back())) ||
         (!Current.IdleLanes.empty() && !PipeLaneAlive(Current.IdleLanes.back()));
}

/* The session, unless its machine has gone since the last call. */
ULONG PipeGeneration(void)
{
  AcquireSRWLockExclusive(&Lock);
  bool gone = MachineGone();
  if (gone) {
    DropIdle();
    Current.Generation = 0;
  }
  ULONG generation = Current.Generation;
  ReleaseSRWLockExclusive(&Lock);
  if (generation != 0)
    return generation;
  ULONG taken = 0;
  HANDLE pipe = Take(&taken);
  if (pipe == NULL)
    return 0;
  Give(pipe, taken, true);
  return taken;
}

void *PipeProcessOpen(void)
{
  PipeRequest request = {};
  request.Op = PipeOpProcessOpen;
  request.ProcessId = GetCurrentProcessId();
  request.Is32Bit = sizeof(void *) == 4 ? 1 : 0;
  PipeAnswer answer = {};
  if (Call(request, NULL, 0, &answer, NULL) != STATUS_OK)
    return NULL;
  /* Tokens are small numbers, so they fit a pointer of either build. */
  return (void *)(ULONG_PTR)answer.Value;
}

void PipeProcessExit(void *Process)
{
  PipeRequest request = {};
  request.Op = PipeOpProcessExit;
  request.Caller = CallerToken(Process);
  PipeAnswer answer = {};
  Call(request, NULL, 0, &answer, NULL);
  /* Often the machine is stopped next, and another started at once. */
  AcquireSRWLockExclusive(&Lock);
  LastLook = 0;
  ReleaseSRWLockExclusive(&Lock);
}

LONG PipeInterfaces(const GUID *Class, wchar_t *Paths, ULONG Chars, ULONG *Needed)
{
  PipeRequest request = {};
  request.Op = PipeOpInterfaces;
  request.Class = *Class;
  request.Bytes = Chars;
  PipeAnswer answer = {};
  std::vector<BYTE> data;
  LONG status = Call(request, NULL, 0, &answer, &data);
  if (status == STATUS_PIPE_BROKEN_CODE)
    return status;
  *Needed = answer.Count;
  if (status == STATUS_OK) {
    if (data.size() > (size_t)Chars * sizeof(wchar_t))
      return STATUS_INVALID_PARAMETER_CODE;
    memcpy(Paths, data.data(), data.size());
  }
  return status;
}

LONG PipeOpen(void *Process, const wchar_t *Path, ULONG Access, ULONG64 *Handle)
{
  PipeRequest request = {};
  request.Op = PipeOpOpen;
  request.Caller = CallerToken(Process);
  request.Access = Access;
  PipeAnswer answer = {};
  ULONG bytes = (ULONG)((wcslen(Path) + 1) * sizeof(wchar_t));
  LONG status = Call(request, Path, bytes, &answer, NULL);
  if (status == STATUS_OK)
    *Handle = answer.Value;
  return status;
}

LONG PipeControl(void *Process, ULONG64 Handle, ULONG Code, const void *Input, ULONG InputBytes, void *Output,
                 ULONG OutputBytes, ULONG *Returned)
{
  *Returned = 0;
  if (InputBytes > PIPE_MAX_DATA || OutputBytes > PIPE_MAX_DATA)
    return STATUS_INVALID_PARAMETER_CODE;
  PipeRequest request = {};
  request.Op = PipeOpControl;
  request.Caller = CallerToken(Process);
  request.Handle = Handle;
  request.Code = Code;
  request.Bytes = OutputBytes;
  PipeAnswer answer = {};
  std::vector<BYTE> data;
  ULONG sent = Input != NULL ? InputBytes : 0;
  LONG status = 0;
  if (!PipeLaneFits(sent, OutputBytes) || !CallLane(request, Input, sent, &answer, &data, &status))
    status = Call(request, Input, sent, &answer, &data);
  if (status < 0)
    return status;
  /* The output is written only by a request that did not fail. */
  if (data.size() > OutputBytes)
    return STATUS_INVALID_PARAMETER_CODE;
  if (!data.empty())
    memcpy(Output, data.data(), data.size());
  *Returned = answer.Count;
  return status;
}

LONG PipeClose(void *Process, ULONG64 Handle)
{
  PipeRequest request = {};
  request.Op = PipeOpClose;
  request.Caller = CallerToken(Process);
  request.Handle = Handle;
  PipeAnswer answer = {};
  return Call(request, NULL, 0, &answer, NULL);
}

LONG PipeControlNeither(void *Process, ULONG64 Handle, ULONG Code, ULONG64 Input, ULONG InputBytes, ULONG64 Output,
                        ULONG OutputBytes, ULONG *Returned)
{
  *Returned = 0;
  PipeRequest request = {};
  request.Op = PipeOpControlNeither;
  request.Caller = CallerToken(Process);
  request.Handle = Handle;
  request.Code = Code;
  PipeNeither buffers = {Input, Output, InputBytes, OutputBytes};
  PipeAnswer answer = {};
  LONG status = Call(request, &buffers, sizeof(buffers), &answer, NULL);
  /* A warning (a size query's STATUS_BUFFER_OVERFLOW) carries a count too. */
  *Returned = answer.Count;
  return status;
}

LONG PipeOpenRelated(void *Process, ULONG64 Parent, const void *Name, ULONG NameBytes, ULONG Access, ULONG64 *Handle)
{
  *Handle = 0;
  if (NameBytes == 0 || NameBytes > PIPE_MAX_DATA)
    return STATUS_INVALID_PARAMETER_CODE;
  PipeRequest request = {};
  request.Op = PipeOpOpenRelated;
  request.Caller = CallerToken(Process);
  request.Handle = Parent;
  request.Access = Access;
  PipeAnswer answer = {};
  LONG status = Call(request, Name, NameBytes, &answer, NULL);
  if (status == STATUS_OK)
    *Handle = answer.Value;
  return status;
}

const BridgeTransport PIPE = {PipeGeneration, PipeProcessOpen, PipeProcessExit,    PipeInterfaces, PipeOpen,
                              PipeControl,    PipeClose,       PipeControlNeither, PipeOpenRelated};

} // namespace

const BridgeTransport *BridgePipeTransport(void) { return &PIPE; }
