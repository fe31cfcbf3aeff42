/*
 * callers.cpp - the machine's callers: a table of records by token, a
 * watcher thread per caller that waits for its process to end, and the
 * retirement that hands the caller's exit to the kernel once no request of
 * it is under way.
 */
#include "rig/hosts/vkmachine/callers.h"

#include <map>

#include "rig/kernel/rig_user.h"

namespace {

/* What the kernel needs of a caller's process, and the right to wait for it. */
const DWORD CALLER_ACCESS = PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION | PROCESS_DUP_HANDLE |
                            PROCESS_QUERY_INFORMATION | SYNCHRONIZE;

struct Caller {
  ULONG64 Token;
  RigUserProcess *Rig;
  ULONG ProcessId;
  HANDLE Process; /* ours, to watch */
  HANDLE Leaving; /* set when the program says it leaves, or at shutdown */
  HANDLE Watcher;
  ULONG Busy;    /* requests under way */
  bool Retiring; /* no new request is let in */
  bool Retired;  /* the kernel has had the exit */
  bool Detach;   /* let go at shutdown while it still runs */
};

SRWLOCK Lock = SRWLOCK_INIT;
CONDITION_VARIABLE Changed = CONDITION_VARIABLE_INIT;
std::map<ULONG64, Caller *> Table;
ULONG64 NextToken = 1;

/* Waits for the caller's requests to drain, then gives the kernel its
 * exit; a second retirer waits for the first. */
void Retire(Caller *C)
{
  AcquireSRWLockExclusive(&Lock);
  if (C->Retiring) {
    while (!C->Retired)
      SleepConditionVariableSRW(&Changed, &Lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&Lock);
    return;
  }
  C->Retiring = true;
  while (C->Busy != 0)
    SleepConditionVariableSRW(&Changed, &Lock, INFINITE, 0);
  bool detach = C->Detach && WaitForSingleObject(C->Process, 0) != WAIT_OBJECT_0;
  ReleaseSRWLockExclusive(&Lock);
  if (detach)
    RigUserProcessDetach(C->Rig);
  else
    RigUserProcessExit(C->Rig);
  AcquireSRWLockExclusive(&Lock);
  C->Retired = true;
  ReleaseSRWLockExclusive(&Lock);
  WakeAllConditionVariable(&Changed);
}

void Free(Caller *C)
{
  if (C->Watcher != NULL)
    CloseHandle(C->Watcher);
  CloseHandle(C->Leaving);
  CloseHandle(C->Process);
  delete C;
}

/* Waits for the caller's end, retires it and takes it out of the table. */
DWORD WINAPI Watch(void *Context)
{
  Caller *c = static_cast<Caller *>(Context);
  HANDLE ends[2] = {c->Process, c->Leaving};
  WaitForMultipleObjects(2, ends, FALSE, INFINITE);
  Retire(c);
  AcquireSRWLockExclusive(&Lock);
  Table.erase(c->Token);
  ReleaseSRWLockExclusive(&Lock);
  Free(c);
  WakeAllConditionVariable(&Changed);
  return 0;
}

Caller *Find(ULONG64 Token)
{
  auto found = Table.find(Token);
  return found != Table.end() ? found->second : NULL;
}

} // namespace

ULONG64 CallersOpen(ULONG ProcessId, BOOLEAN Is32Bit)
{
  HANDLE process = OpenProcess(CALLER_ACCESS, FALSE, ProcessId);
  if (process == NULL)
    return 0;
  Caller *c = new Caller();
  c->Process = process;
  c->ProcessId = ProcessId;
  c->Leaving = CreateEventW(NULL, TRUE, FALSE, NULL);
  /* The kernel takes a handle of its own. */
  c->Rig = c->Leaving != NULL ? RigUserProcessOpen(process, ProcessId, Is32Bit) : NULL;
  if (c->Rig == NULL) {
    if (c->Leaving != NULL)
      CloseHandle(c->Leaving);
    CloseHandle(process);
    delete c;
    return 0;
  }
  AcquireSRWLockExclusive(&Lock);
  c->Token = NextToken++;
  Table[c->Token] = c;
  ReleaseSRWLockExclusive(&Lock);
  /* The watcher frees the record: it starts once the record is whole. */
  c->Watcher = CreateThread(NULL, 0, Watch, c, CREATE_SUSPENDED, NULL);
  if (c->Watcher == NULL) {
    Retire(c);
    AcquireSRWLockExclusive(&Lock);
    Table.erase(c->Token);
    ReleaseSRWLockExclusive(&Lock);
    Free(c);
    return 0;
  }
  ULONG64 token = c->Token;
  ResumeThread(c->Watcher);
  return token;
}

RigUserProcess *CallersEnter(ULONG64 Token, ULONG ClientId)
{
  AcquireSRWLockExclusive(&Lock);
  Caller *c = Find(Token);
  RigUserProcess *rig = NULL;
  if (c != NULL && !c->Retiring && (ClientId == 0 || ClientId == c->ProcessId)) {
    c->Busy++;
    rig = c->Rig;
  }
  ReleaseSRWLockExclusive(&Lock);
  return rig;
}

void CallersLeave(ULONG64 Token)
{
  AcquireSRWLockExclusive(&Lock);
  Caller *c = Find(Token);
  if (c != NULL && c->Busy != 0)
    c->Busy--;
  ReleaseSRWLockExclusive(&Lock);
  WakeAllConditionVariable(&Changed);
}

void CallersExit(ULONG64 Token)
{
  AcquireSRWLockExclusive(&Lock);
  Caller *c = Find(Token);
  if (c != NULL)
    SetEvent(c->Leaving);
  /* The watcher retires it; wait until it is out of the table. */
  while (c != NULL && Find(Token) == c)
    SleepConditionVariableSRW(&Changed, &Lock, INFINITE, 0);
  ReleaseSRWLockExclusive(&Lock);
}

ULONG CallersLive(void)
{
  AcquireSRWLockShared(&Lock);
  ULONG live = 0;
  for (auto &entry : Table)
    if (!entry.second->Retired)
      live++;
  ReleaseSRWLockShared(&Lock);
  return live;
}

void CallersShutdown(void)
{
  AcquireSRWLockExclusive(&Lock);
  for (auto &entry : Table) {
    entry.second->Detach = true;
    SetEvent(entry.second->Leaving);
  }
  while (!Table.empty())
    SleepConditionVariableSRW(&Changed, &Lock, INFINITE, 0);
  ReleaseSRWLockExclusive(&Lock);
}
