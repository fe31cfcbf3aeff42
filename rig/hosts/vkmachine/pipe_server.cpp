/*
 * pipe_server.cpp - the machine's side of the pipe: a listening thread
 * that hands every connection to a thread of its own, and the dispatch of
 * one request to the rig's kernel on that thread, as the caller's request.
 *
 * Whatever a message says is checked before it is used: its length, the
 * path's terminator, the sizes asked for, and that a caller token belongs
 * to the process at the other end of the pipe.
 */
#include "rig/hosts/vkmachine/pipe_server.h"

#include <string.h>
#include <string>
#include <vector>

#include "rig/bridge/pipe_message.h"
#include "rig/bridge/pipe_protocol.h"
#include "rig/hosts/vkmachine/callers.h"
#include "controller_interface.h"
#include "rig/kernel/rig_ke.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_pool.h"
#include "rig/kernel/rig_trace.h"
#include "rig/kernel/rig_user.h"
#include "rig/machine/machine.h"
#include "vk_ids.h"

namespace {

const LONG STATUS_OK = 0;
const LONG STATUS_UNSUCCESSFUL_CODE = (LONG)0xC0000001;
const LONG STATUS_INVALID_PARAMETER_CODE = (LONG)0xC000000D;
const LONG STATUS_ACCESS_DENIED_CODE = (LONG)0xC0000022;
const LONG STATUS_INVALID_HANDLE_CODE = (LONG)0xC0000008;
const LONG STATUS_NOT_SUPPORTED_CODE = (LONG)0xC00000BB;
const LONG STATUS_DEVICE_NOT_READY_CODE = (LONG)0xC00000A3;
const DWORD PIPE_BUFFER_BYTES = 64 * 1024;

struct Server {
  std::wstring Name;
  HANDLE Shutdown;
  Machine *Pc;
  HANDLE Listener;
  SRWLOCK Lock;
  CONDITION_VARIABLE Idle;
  bool Serving;
  ULONG InFlight;
  ULONG64 Instance;
};

Server The = {L"", NULL, NULL, NULL, SRWLOCK_INIT, CONDITION_VARIABLE_INIT, false, 0, 0};

/* Lets one request reach the kernel, unless the machine is stopping. */
bool Admit(void)
{
  AcquireSRWLockExclusive(&The.Lock);
  bool serving = The.Serving;
  if (serving)
    The.InFlight++;
  ReleaseSRWLockExclusive(&The.Lock);
  return serving;
}

void Release(void)
{
  AcquireSRWLockExclusive(&The.Lock);
  The.InFlight--;
  ReleaseSRWLockExclusive(&The.Lock);
  WakeAllConditionVariable(&The.Idle);
}

/* What one connection knows of its client. */
struct Connection {
  HANDLE Pipe;
  ULONG ClientId; /* 0 when the platform does not tell */
};

struct Reply {
  PipeAnswer Answer;
  std::vector<BYTE> Data;
};

void OpenCaller(const Connection &C, const PipeRequest &R, Reply *Out)
{
  if (C.ClientId != 0 && C.ClientId != R.ProcessId) {
    Out->Answer.Status = STATUS_ACCESS_DENIED_CODE;
    return;
  }
  Out->Answer.Value = CallersOpen(R.ProcessId, R.Is32Bit != 0 ? TRUE : FALSE);
  Out->Answer.Status = Out->Answer.Value != 0 ? STATUS_OK : STATUS_UNSUCCESSFUL_CODE;
}

void Interfaces(const PipeRequest &R, Reply *Out)
{
  ULONG chars = R.Bytes;
  if (chars > PIPE_MAX_DATA / sizeof(wchar_t)) {
    Out->Answer.Status = STATUS_INVALID_PARAMETER_CODE;
    return;
  }
  std::vector<wchar_t> paths(chars);
  ULONG needed = 0;
  Out->Answer.Status = RigUserInterfaces(&R.Class, chars != 0 ? paths.data() : NULL, chars, &needed);
  Out->Answer.Count = needed;
  if (Out->Answer.Status == STATUS_OK && needed <= chars) {
    const BYTE *bytes = reinterpret_cast<const BYTE *>(paths.data());
    Out->Data.assign(bytes, bytes + (size_t)needed * sizeof(wchar_t));
  }
}

/* The path of an open request: whole characters ending with a NUL. */
bool PathOf(const BYTE *Data, ULONG Bytes, std::wstring *Path)
{
  if (Bytes < sizeof(wchar_t) || Bytes % sizeof(wchar_t) != 0)
    return false;
  std::vector<wchar_t> chars(Bytes / sizeof(wchar_t));
  memcpy(chars.data(), Data, Bytes);
  if (chars.back() != 0)
    return false;
  Path->assign(chars.data());
  return true;
}

void CallerRequest(const Connection &C, const PipeRequest &R, const BYTE *Data, ULONG DataBytes, Reply *Out)
{
  RigUserProcess *process = CallersEnter(R.Caller, C.ClientId);
  if (process == NULL) {
    Out->Answer.Status = STATUS_INVALID_HANDLE_CODE;
    return;
  }
  switch (R.Op) {
  case PipeOpOpen: {
    std::wstring path;
    if (!PathOf(Data, DataBytes, &path)) {
      Out->Answer.Status = STATUS_INVALID_PARAMETER_CODE;
      break;
    }
    ULONG64 handle = 0;
    Out->Answer.Status = RigUserOpen(process, path.c_str(), R.Access, &handle);
    Out->Answer.Value = handle;
    break;
  }
  case PipeOpControl: {
    if (R.Bytes > PIPE_MAX_DATA) {
      Out->Answer.Status = STATUS_INVALID_PARAMETER_CODE;
      break;
    }
    std::vector<BYTE> output(R.Bytes);
    ULONG returned = 0;
    LONG64 traced = RigTraceRequestReceived(R.Code);
    Out->Answer.Status = RigUserDeviceControl(process, R.Handle, R.Code, DataBytes != 0 ? Data : NULL, DataBytes,
                                              R.Bytes != 0 ? output.data() : NULL, R.Bytes, &returned);
    RigTraceRequestAnswered(traced);
    Out->Answer.Count = returned;
    if (Out->Answer.Status >= 0)
      Out->Data.assign(output.begin(), output.begin() + (returned < R.Bytes ? returned : R.Bytes));
    break;
  }
  case PipeOpClose:
    Out->Answer.Status = RigUserClose(process, R.Handle);
    break;
  case PipeOpControlNeither: {
    PipeNeither buffers;
    if (DataBytes != sizeof(buffers)) {
      Out->Answer.Status = STATUS_INVALID_PARAMETER_CODE;
      break;
    }
    memcpy(&buffers, Data, sizeof(buffers));
    ULONG returned = 0;
    Out->Answer.Status = RigUserDeviceControlNeither(process, R.Handle, R.Code, buffers.Input, buffers.InputBytes,
                                                     buffers.Output, buffers.OutputBytes, &returned);
    Out->Answer.Count = returned;
    break;
  }
  case PipeOpOpenRelated: {
    ULONG64 handle = 0;
    Out->Answer.Status = RigUserOpenRelated(process, R.Handle, Data, DataBytes, R.Access, &handle);
    Out->Answer.Value = handle;
    break;
  }
  default:
    Out->Answer.Status = STATUS_NOT_SUPPORTED_CODE;
    break;
  }
  CallersLeave(R.Caller);
}

void Clock(const PipeRequest &R, Reply *Out)
{
  if (R.Op == PipeOpClockAdvance) {
    if (RigClockGetMode() != RigClockVirtual || (LONGLONG)R.Value < 0) {
      Out->Answer.Status = STATUS_NOT_SUPPORTED_CODE;
      return;
    }
    RigClockAdvance((LONGLONG)R.Value);
  }
  Out->Answer.Value = (ULONG64)RigClockNow();
}

/* What a program asks of one of the machine's cards. The MIDI input takes
 * the bytes one per MIDI byte time, after those still on their way. */
void CardRequest(const PipeRequest &R, const BYTE *Data, ULONG DataBytes, Reply *Out)
{
  Card *card = MachineCard(The.Pc, R.Code);
  if (card == NULL) {
    Out->Answer.Status = STATUS_INVALID_PARAMETER_CODE;
    return;
  }
  if (R.Op == PipeOpCardRate)
    Out->Answer.Count = CardSampleRate(card);
  else
    CardInjectMidiReceive(card, Data, DataBytes);
}

/* A restart as a rebalance makes it of a card whose child stacks are
 * stopped first and started again after it; the first failure's status. */
LONG RestartCard(RigPnpDevice *Card)
{
  std::vector<RigPnpDevice *> stopped;
  LONG status = 0;
  for (ULONG i = 0; i < RigPnpChildCount(Card) && status >= 0; i++) {
    RigPnpDevice *child = RigPnpChild(Card, i);
    if (RigPnpGetState(child) != RigPnpStarted)
      continue;
    status = RigPnpQueryStop(child);
    if (status >= 0)
      status = RigPnpStop(child);
    if (status >= 0)
      stopped.push_back(child);
  }
  if (status >= 0)
    status = RigPnpRebalance(Card);
  for (RigPnpDevice *child : stopped) {
    LONG started = RigPnpStart(child);
    if (status >= 0)
      status = started;
  }
  return status;
}

void CardPnp(const PipeRequest &R, Reply *Out)
{
  RigPnpDevice *card = MachineCardDevice(The.Pc, R.Code);
  if (card == NULL) {
    Out->Answer.Status = STATUS_INVALID_PARAMETER_CODE;
    return;
  }
  switch (R.Value) {
  case PipeCardRemove:
    Out->Answer.Status = RigPnpRemove(card, 0);
    break;
  case PipeCardStart:
    Out->Answer.Status = RigPnpStart(card);
    RigPnpSettle();
    break;
  case PipeCardRestart:
    Out->Answer.Status = RestartCard(card);
    break;
  default:
    Out->Answer.Status = STATUS_NOT_SUPPORTED_CODE;
    break;
  }
}

/* The machine sleeps or wakes as a whole. */
void Power(const PipeRequest &R, Reply *Out)
{
  if (R.Code == PowerSystemWorking)
    Out->Answer.Status = MachineWake(The.Pc);
  else if (R.Code > PowerSystemWorking && R.Code <= PowerSystemHibernate)
    Out->Answer.Status = MachineSleep(The.Pc, (SYSTEM_POWER_STATE)R.Code);
  else
    Out->Answer.Status = STATUS_INVALID_PARAMETER_CODE;
}

/* The master volume as the WDM driver sets it: the direct call through
 * the interface that the card's child device hands out. */
LONG CardVolume(ULONG Index, const BYTE *Data, ULONG DataBytes)
{
  RigPnpDevice *card = MachineCardDevice(The.Pc, Index);
  if (card == NULL || DataBytes != sizeof(CtlVolumeParams) || RigPnpChildCount(card) == 0)
    return STATUS_INVALID_PARAMETER_CODE;
  ControllerInterface link = {};
  LONG status = RigPnpQueryInterface(RigPnpChild(card, 0), &GUID_DEVINTERFACE_CONTROLLER, sizeof link,
                                     CONTROLLER_INTERFACE_VERSION, reinterpret_cast<struct _INTERFACE *>(&link), NULL);
  if (status < 0)
    return status;
  CtlVolumeParams params;
  memcpy(&params, Data, sizeof params);
  link.CommandRoutine(link.CommandContext, CTLIF_SET_VOLUME, &params);
  link.InterfaceDereference(link.Context);
  return 0;
}

void Dispatch(const Connection &C, const PipeRequest &R, const BYTE *Data, ULONG DataBytes, Reply *Out)
{
  switch (R.Op) {
  case PipeOpHello:
    Out->Answer.Value = The.Instance;
    return;
  case PipeOpShutdown:
    SetEvent(The.Shutdown);
    return;
  case PipeOpCallers:
    Out->Answer.Count = CallersLive();
    return;
  default:
    break;
  }
  if (!Admit()) {
    Out->Answer.Status = STATUS_DEVICE_NOT_READY_CODE;
    return;
  }
  switch (R.Op) {
  case PipeOpProcessOpen:
    OpenCaller(C, R, Out);
    break;
  case PipeOpProcessExit:
    CallersExit(R.Caller);
    break;
  case PipeOpInterfaces:
    Interfaces(R, Out);
    break;
  case PipeOpOpen:
  case PipeOpControl:
  case PipeOpClose:
  case PipeOpControlNeither:
  case PipeOpOpenRelated:
    CallerRequest(C, R, Data, DataBytes, Out);
    break;
  case PipeOpPoolBlocks:
    Out->Answer.Count = RigPoolBlocksInUse(R.Code, NULL);
    break;
  case PipeOpClockAdvance:
  case PipeOpClockNow:
    Clock(R, Out);
    break;
  case PipeOpCardRate:
  case PipeOpCardMidiIn:
    CardRequest(R, Data, DataBytes, Out);
    break;
  case PipeOpCardPnp:
    CardPnp(R, Out);
    break;
  case PipeOpPower:
    Power(R, Out);
    break;
  case PipeOpCardVolume:
    Out->Answer.Status = CardVolume(R.Code, Data, DataBytes);
    break;
  default:
    Out->Answer.Status = STATUS_NOT_SUPPORTED_CODE;
    break;
  }
  Release();
}

/* The machine's end of a program's lane (pipe_protocol.h). */
struct LaneEnd {
  HANDLE Section;
  PipeLaneBlock *Block;
  HANDLE Ask;
  HANDLE Answered;
  HANDLE Client;
};

void LaneEndClose(LaneEnd *L)
{
  if (L->Block != NULL)
    UnmapViewOfFile(L->Block);
  for (HANDLE h : {L->Section, L->Ask, L->Answered, L->Client})
    if (h != NULL)
      CloseHandle(h);
  *L = LaneEnd();
}

/* Opens the lane that a PipeOpLane request names; false when it cannot be
 * had (the client's process unknown, or objects missing). */
bool LaneEndOpen(const Connection &C, const BYTE *Data, ULONG DataBytes, LaneEnd *L)
{
  *L = LaneEnd();
  std::wstring name;
  if (C.ClientId == 0 || !PathOf(Data, DataBytes, &name))
    return false;
  L->Section = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  L->Ask = OpenEventW(SYNCHRONIZE, FALSE, (name + PIPE_LANE_ASK_SUFFIX).c_str());
  L->Answered = OpenEventW(EVENT_MODIFY_STATE, FALSE, (name + PIPE_LANE_ANSWER_SUFFIX).c_str());
  L->Client = OpenProcess(SYNCHRONIZE, FALSE, C.ClientId);
  if (L->Section != NULL)
    L->Block =
        static_cast<PipeLaneBlock *>(MapViewOfFile(L->Section, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(PipeLaneBlock)));
  if (L->Block == NULL || L->Ask == NULL || L->Answered == NULL || L->Client == NULL) {
    LaneEndClose(L);
    return false;
  }
  return true;
}

/* Between two requests of a lane that is in use, the machine's thread
 * sleeps this long at a time and looks again: a host sleep, which the Wine
 * server has no part in. */
const LONGLONG LANE_POLL_UNITS = 500; /* 100-ns units: 50 us */

/* The number of the request that the program has asked last, read with a
 * full barrier before the request itself is read. */
LONG AskedNow(PipeLaneBlock *Block) { return InterlockedCompareExchange(&Block->AskedNumber, 0, 0); }

/* Waits until the program asks something other than Served or closes the
 * lane: polls while the lane was in use within PIPE_LANE_QUIET_MS, then
 * sleeps on the ask event (and the program's process). False when the
 * lane is over. */
bool AwaitRequest(LaneEnd *L, LONG Served, ULONGLONG LastRequestMs)
{
  PipeLaneBlock *b = L->Block;
  HANDLE waits[2] = {L->Ask, L->Client};
  for (;;) {
    if (b->Closing != 0)
      return false;
    if (AskedNow(b) != Served)
      return true;
    if (GetTickCount64() - LastRequestMs < PIPE_LANE_QUIET_MS) {
      /* Awake anyway: it serves the card's period in time if the clock's
       * thread has lost its processor for a while. */
      RigClockCatchUp();
      RigHostNap(LANE_POLL_UNITS);
      continue;
    }
    InterlockedExchange(&b->AskAwaited, 1);
    bool asked = AskedNow(b) != Served || b->Closing != 0;
    bool woken = asked || WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
    InterlockedExchange(&b->AskAwaited, 0);
    if (!woken)
      return false;
  }
}

/* Serves the lane until the program closes it or ends. The block is the
 * program's to write at any time: the request is copied out and checked
 * before it is used. */
void ServeLane(const Connection &C, LaneEnd *L)
{
  std::vector<BYTE> data(PIPE_LANE_DATA);
  /* The program made the block zeroed and may have asked its first
   * request (number 1) already, before this thread came here. */
  LONG served = 0;
  ULONGLONG lastRequestMs = 0;
  while (AwaitRequest(L, served, lastRequestMs)) {
    LONG number = AskedNow(L->Block);
    PipeRequest request = L->Block->Request;
    ULONG bytes = L->Block->DataBytes;
    Reply reply = {};
    if (bytes > PIPE_LANE_DATA || request.Op != PipeOpControl) {
      reply.Answer.Status = STATUS_INVALID_PARAMETER_CODE;
    } else {
      memcpy(data.data(), L->Block->Data, bytes);
      Dispatch(C, request, data.data(), bytes, &reply);
    }
    if (reply.Data.size() > PIPE_LANE_DATA) {
      reply.Answer.Status = STATUS_INVALID_PARAMETER_CODE;
      reply.Data.clear();
    }
    L->Block->Answer = reply.Answer;
    L->Block->DataBytes = (ULONG)reply.Data.size();
    if (!reply.Data.empty())
      memcpy(L->Block->Data, reply.Data.data(), reply.Data.size());
    InterlockedExchange(&L->Block->AnsweredNumber, number);
    if (InterlockedCompareExchange(&L->Block->AnswerAwaited, 0, 0) != 0)
      SetEvent(L->Answered);
    served = number;
    lastRequestMs = GetTickCount64();
  }
}

DWORD WINAPI Serve(void *Context)
{
  Connection c = {static_cast<HANDLE>(Context), 0};
  ULONG client = 0;
  if (GetNamedPipeClientProcessId(c.Pipe, &client))
    c.ClientId = client;
  std::vector<BYTE> message;
  while (PipeMessageRead(c.Pipe, &message, sizeof(PipeRequest) + PIPE_MAX_DATA)) {
    Reply reply = {};
    if (message.size() < sizeof(PipeRequest)) {
      reply.Answer.Status = STATUS_INVALID_PARAMETER_CODE;
    } else {
      PipeRequest request;
      memcpy(&request, message.data(), sizeof(request));
      const BYTE *data = message.data() + sizeof(request);
      ULONG bytes = (ULONG)(message.size() - sizeof(request));
      if (request.Op == PipeOpLane) {
        /* The connection serves the lane from here on, then ends. */
        LaneEnd lane;
        bool opened = LaneEndOpen(c, data, bytes, &lane);
        reply.Answer.Status = opened ? STATUS_OK : STATUS_UNSUCCESSFUL_CODE;
        if (PipeMessageWrite(c.Pipe, &reply.Answer, sizeof(reply.Answer), NULL, 0) && opened)
          ServeLane(c, &lane);
        LaneEndClose(&lane);
        break;
      }
      Dispatch(c, request, data, bytes, &reply);
    }
    if (!PipeMessageWrite(c.Pipe, &reply.Answer, sizeof(reply.Answer), reply.Data.data(), (ULONG)reply.Data.size()))
      break;
  }
  CloseHandle(c.Pipe);
  return 0;
}

HANDLE NewInstance(bool First)
{
  DWORD open = PIPE_ACCESS_DUPLEX | (First ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return CreateNamedPipeW(The.Name.c_str(), open, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, NULL);
}

DWORD WINAPI Listen(void *Context)
{
  HANDLE pipe = static_cast<HANDLE>(Context);
  for (;;) {
    bool connected = ConnectNamedPipe(pipe, NULL) || GetLastError() == ERROR_PIPE_CONNECTED;
    /* The next instance comes before this one is handed on: otherwise its
     * connection could end and close it first, leaving the name with no
     * instance, and a client coming then would find no machine instead of
     * a busy pipe to wait for. */
    HANDLE next = NewInstance(false);
    if (connected) {
      HANDLE thread = CreateThread(NULL, 0, Serve, pipe, 0, NULL);
      if (thread != NULL)
        CloseHandle(thread);
      else
        CloseHandle(pipe);
    } else {
      CloseHandle(pipe);
    }
    if (next == INVALID_HANDLE_VALUE)
      return 1;
    pipe = next;
  }
}

} // namespace

bool PipeServerStart(const wchar_t *Name, HANDLE Shutdown, Machine *M)
{
  The.Name = Name;
  The.Shutdown = Shutdown;
  The.Pc = M;
  The.Instance = ((ULONG64)GetCurrentProcessId() << 32) | (ULONG)GetTickCount();
  HANDLE first = NewInstance(true);
  if (first == INVALID_HANDLE_VALUE)
    return false;
  The.Serving = true;
  The.Listener = CreateThread(NULL, 0, Listen, first, 0, NULL);
  if (The.Listener == NULL) {
    CloseHandle(first);
    The.Serving = false;
    return false;
  }
  return true;
}

void PipeServerStop(void)
{
  AcquireSRWLockExclusive(&The.Lock);
  The.Serving = false;
  while (The.InFlight != 0)
    SleepConditionVariableSRW(&The.Idle, &The.Lock, INFINITE, 0);
  ReleaseSRWLockExclusive(&The.Lock);
}
