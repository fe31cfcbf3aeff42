/*
 * pipe_lane.cpp - the program's end of a lane: a section and two events
 * of its own making, named for the process and a count, and the
 * connection that the machine serves the lane on. The wait for an answer
 * spins a little first (see PipeLaneBlock) and then also watches the
 * machine's process, so a machine that ends does not leave the program
 * waiting.
 */
#include "rig/bridge/pipe_lane.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "rig/bridge/bridge.h"
#include "rig/bridge/pipe_message.h"

struct PipeLane {
  HANDLE Pipe;
  HANDLE Section;
  PipeLaneBlock *Block;
  HANDLE Ask;
  HANDLE Answered;
  HANDLE Machine;
  bool Broken;
};

namespace {

volatile LONG Lanes;
/* Names tried before a lane is given up (the pipe then serves). */
const int LANE_NAME_ATTEMPTS = 64;
/* How long the program spins for an answer before it sleeps: a wake-up of
 * the machine's lane thread and the work of a period's request, which a
 * sleep would lengthen by a wake-up of its own. */
const LONGLONG ANSWER_SPIN_US = 500;

bool AnswerSpun(const PipeLaneBlock *Block, LONG Number)
{
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  LONGLONG end = now.QuadPart + frequency.QuadPart * ANSWER_SPIN_US / 1000000;
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (Block->AnsweredNumber == Number)
        return true;
      YieldProcessor();
    }
    QueryPerformanceCounter(&now);
    if (now.QuadPart >= end)
      return false;
  }
}

/* The answer to request Number; false when the machine went away. */
bool AwaitAnswer(PipeLane *L, LONG Number)
{
  PipeLaneBlock *b = L->Block;
  if (AnswerSpun(b, Number))
    return true;
  InterlockedExchange(&b->AnswerAwaited, 1);
  HANDLE waits[2] = {L->Answered, L->Machine};
  bool answered = true;
  while (b->AnsweredNumber != Number) {
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      answered = false;
      break;
    }
  }
  InterlockedExchange(&b->AnswerAwaited, 0);
  return answered;
}

void CloseIf(HANDLE Handle)
{
  if (Handle != NULL)
    BridgeRealCalls().CloseHandle(Handle);
}

void Free(PipeLane *L)
{
  if (L->Block != NULL)
    UnmapViewOfFile(L->Block);
  CloseIf(L->Section);
  CloseIf(L->Ask);
  CloseIf(L->Answered);
  CloseIf(L->Machine);
  CloseIf(L->Pipe);
  delete L;
}

/* Makes the lane's section and events under a name of its own. Every
 * module of a program that links the bridge counts its lanes from one (a
 * host and the ASIO driver it loads), so a name may already be taken: a
 * lane on objects that another lane uses would share its block and events,
 * and one of two requests would take the other's wake-up and answer. A
 * name of which any object already exists is given up for the next. */
bool MakeObjects(PipeLane *L, std::wstring *Base)
{
  for (int attempt = 0; attempt < LANE_NAME_ATTEMPTS; attempt++) {
    wchar_t name[96];
    swprintf(name, 96, L"%ls%lu_%ld", PIPE_LANE_PREFIX, (unsigned long)GetCurrentProcessId(),
             InterlockedIncrement(&Lanes));
    std::wstring base = name;
    bool taken = false;
    L->Section = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(PipeLaneBlock), name);
    taken |= L->Section != NULL && GetLastError() == ERROR_ALREADY_EXISTS;
    L->Ask = CreateEventW(NULL, FALSE, FALSE, (base + PIPE_LANE_ASK_SUFFIX).c_str());
    taken |= L->Ask != NULL && GetLastError() == ERROR_ALREADY_EXISTS;
    L->Answered = CreateEventW(NULL, FALSE, FALSE, (base + PIPE_LANE_ANSWER_SUFFIX).c_str());
    taken |= L->Answered != NULL && GetLastError() == ERROR_ALREADY_EXISTS;
    if (!taken) {
      *Base = base;
      return L->Section != NULL && L->Ask != NULL && L->Answered != NULL;
    }
    CloseIf(L->Section);
    CloseIf(L->Ask);
    CloseIf(L->Answered);
    L->Section = L->Ask = L->Answered = NULL;
  }
  return false;
}

} // namespace

bool PipeLaneFits(ULONG InputBytes, ULONG OutputBytes)
{
  return InputBytes <= PIPE_LANE_DATA && OutputBytes <= PIPE_LANE_DATA;
}

PipeLane *PipeLaneOpen(HANDLE Pipe, ULONG64 Instance)
{
  PipeLane *l = new PipeLane();
  l->Pipe = Pipe;
  std::wstring base;
  bool made = MakeObjects(l, &base);
  /* The machine's instance begins with its process id. */
  l->Machine = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)(Instance >> 32));
  if (made)
    l->Block = static_cast<PipeLaneBlock *>(MapViewOfFile(l->Section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (l->Block == NULL || l->Machine == NULL) {
    Free(l);
    return NULL;
  }
  PipeRequest request = {};
  request.Op = PipeOpLane;
  ULONG bytes = (ULONG)((base.size() + 1) * sizeof(wchar_t));
  std::vector<BYTE> message;
  bool taken = PipeMessageWrite(Pipe, &request, sizeof(request), base.c_str(), bytes) &&
               PipeMessageRead(Pipe, &message, sizeof(PipeAnswer)) && message.size() == sizeof(PipeAnswer) &&
               reinterpret_cast<const PipeAnswer *>(message.data())->Status >= 0;
  if (!taken) {
    Free(l);
    return NULL;
  }
  return l;
}

bool PipeLaneExchange(PipeLane *L, const PipeRequest &Request, const void *Data, ULONG DataBytes, PipeAnswer *Answer,
                      std::vector<BYTE> *AnswerData)
{
  if (L->Broken || DataBytes > PIPE_LANE_DATA)
    return false;
  PipeLaneBlock *b = L->Block;
  b->Request = Request;
  b->DataBytes = DataBytes;
  if (DataBytes != 0)
    memcpy(b->Data, Data, DataBytes);
  LONG number = b->AskedNumber + 1;
  InterlockedExchange(&b->AskedNumber, number);
  if (InterlockedCompareExchange(&b->AskAwaited, 0, 0) != 0)
    SetEvent(L->Ask);
  if (!AwaitAnswer(L, number)) {
    L->Broken = true;
    return false;
  }
  *Answer = b->Answer;
  ULONG bytes = b->DataBytes;
  if (bytes > PIPE_LANE_DATA) {
    L->Broken = true;
    return false;
  }
  if (AnswerData != NULL)
    AnswerData->assign(b->Data, b->Data + bytes);
  return true;
}

bool PipeLaneAlive(PipeLane *L)
{
  DWORD available = 0;
  return !L->Broken && WaitForSingleObject(L->Machine, 0) == WAIT_TIMEOUT &&
         PeekNamedPipe(L->Pipe, NULL, 0, NULL, &available, NULL) != FALSE;
}

void PipeLaneClose(PipeLane *L)
{
  L->Block->Closing = 1;
  SetEvent(L->Ask);
  Free(L);
}
