/*
 * dispatcher.cpp - events, mutexes, fast mutexes and the waits on them.
 *
 * The objects keep their state in the kernel's own DISPATCHER_HEADER
 * (SignalState, and OwnerThread for a mutex). One lock guards every
 * object's state, and one condition wakes all waiting threads whenever any
 * state changes or the clock moves; each waiter then checks its own objects
 * again. That is simple and sufficient for a machine of a few threads.
 *
 * A timed wait expires when the rig's clock reaches its deadline. In
 * virtual time the clock also stops at every waiter's deadline and does not
 * go on before the waiter has left its wait.
 */
#include <vector>

#include "rig/kernel/ke_private.h"
#include "rig/kernel/event_forward.h"

static HostLock DispLock;
static HostCondition DispChanged;
/* Deadlines of the threads now in a timed wait (under DispLock). */
static std::vector<LONGLONG> WaitDeadlines;
/* Threads now blocked in a wait on objects or a fast mutex, timed or not
 * (under DispLock). */
static ULONG BlockedWaits;

void DispatcherLock(void) { HostLockEnter(&DispLock); }
void DispatcherUnlock(void) { HostLockLeave(&DispLock); }
void DispatcherWakeAll(void) { HostConditionWakeAll(&DispChanged); }

LONGLONG DispatcherDeadline(LONGLONG Timeout)
{
  if (Timeout < 0)
    return ClockNow() - Timeout;
  return Timeout - ClockSystemTimeBase();
}

static void DeadlineRemove(LONGLONG Deadline)
{
  for (size_t i = 0; i < WaitDeadlines.size(); i++) {
    if (WaitDeadlines[i] == Deadline) {
      WaitDeadlines.erase(WaitDeadlines.begin() + i);
      return;
    }
  }
}

LONGLONG DispatcherNextDeadline(void)
{
  LONGLONG next = -1;
  DispatcherLock();
  for (LONGLONG d : WaitDeadlines)
    if (next < 0 || d < next)
      next = d;
  DispatcherUnlock();
  return next;
}

RIG_EXPORT ULONG RigClockTimedWaits(void)
{
  DispatcherLock();
  ULONG count = (ULONG)WaitDeadlines.size();
  DispatcherUnlock();
  return count;
}

RIG_EXPORT ULONG RigKeBlockedWaits(void)
{
  DispatcherLock();
  ULONG count = BlockedWaits;
  DispatcherUnlock();
  return count;
}

static bool DeadlineReachedBy(LONGLONG Now)
{
  for (LONGLONG d : WaitDeadlines)
    if (d <= Now)
      return true;
  return false;
}

void DispatcherTimeReached(LONGLONG Now)
{
  DispatcherLock();
  DispatcherWakeAll();
  while (ClockIsVirtual() && DeadlineReachedBy(Now))
    HostConditionWait(&DispChanged, &DispLock, HOST_INFINITE);
  DispatcherUnlock();
}

/* Object states (under DispLock). */

static DISPATCHER_HEADER *HeaderOf(PVOID Object) { return static_cast<DISPATCHER_HEADER *>(Object); }

static bool IsSignalled(PVOID Object)
{
  DISPATCHER_HEADER *h = HeaderOf(Object);
  if (h->Type == OBJECT_MUTANT)
    return h->SignalState > 0 || static_cast<PKMUTANT>(Object)->OwnerThread == KeThreadToken();
  return h->SignalState > 0;
}

/* What a satisfied wait does to the object. */
static void Consume(PVOID Object)
{
  DISPATCHER_HEADER *h = HeaderOf(Object);
  switch (h->Type) {
  case OBJECT_EVENT_SYNCHRONIZATION:
  case OBJECT_TIMER_SYNCHRONIZATION:
    h->SignalState = 0;
    break;
  case OBJECT_MUTANT:
    h->SignalState--;
    static_cast<PKMUTANT>(Object)->OwnerThread = KeThreadToken();
    break;
  default:
    break;
  }
}

/* STATUS_WAIT_0 + index when the wait is satisfied, else STATUS_PENDING. */
static NTSTATUS TrySatisfy(ULONG Count, PVOID *Objects, WAIT_TYPE WaitType)
{
  if (WaitType == WaitAny) {
    for (ULONG i = 0; i < Count; i++) {
      if (IsSignalled(Objects[i])) {
        Consume(Objects[i]);
        return STATUS_WAIT_0 + i;
      }
    }
    return STATUS_PENDING;
  }
  for (ULONG i = 0; i < Count; i++)
    if (!IsSignalled(Objects[i]))
      return STATUS_PENDING;
  for (ULONG i = 0; i < Count; i++)
    Consume(Objects[i]);
  return STATUS_WAIT_0;
}

/* The verifier's rules for a wait that may block. */
static bool WaitAllowed(PLARGE_INTEGER Timeout)
{
  if (Timeout != NULL && Timeout->QuadPart == 0)
    return true;
  KeThreadState *t = KeThisThread();
  if (t->SpinLocksHeld > 0) {
    RigBugCheck("wait with a time-out while the thread holds %ld spin lock(s)", (long)t->SpinLocksHeld);
    return false;
  }
  if (t->Irql >= DISPATCH_LEVEL) {
    RigBugCheck("wait with a time-out at IRQL %u (DISPATCH_LEVEL or above)", t->Irql);
    return false;
  }
  return true;
}

/* Host milliseconds to sleep before looking again (real time only). */
static uint32_t SleepSlice(bool Timed, LONGLONG Deadline)
{
  if (!Timed || ClockIsVirtual())
    return HOST_INFINITE;
  LONGLONG left = Deadline - ClockNow();
  return left <= 10000 ? 1 : (uint32_t)((left + 9999) / 10000);
}

static NTSTATUS WaitObjects(ULONG Count, PVOID *Objects, WAIT_TYPE WaitType, PLARGE_INTEGER Timeout)
{
  if (!WaitAllowed(Timeout))
    return STATUS_TIMEOUT;
  bool timed = Timeout != NULL;
  LONGLONG deadline = timed ? DispatcherDeadline(Timeout->QuadPart) : 0;
  DispatcherLock();
  NTSTATUS status = TrySatisfy(Count, Objects, WaitType);
  bool registered = false;
  bool blocked = status == STATUS_PENDING;
  if (blocked)
    BlockedWaits++;
  while (status == STATUS_PENDING) {
    if (timed && ClockNow() >= deadline) {
      status = STATUS_TIMEOUT;
      break;
    }
    if (timed && !registered) {
      WaitDeadlines.push_back(deadline);
      registered = true;
    }
    HostConditionWait(&DispChanged, &DispLock, SleepSlice(timed, deadline));
    status = TrySatisfy(Count, Objects, WaitType);
  }
  if (blocked)
    BlockedWaits--;
  if (registered) {
    DeadlineRemove(deadline);
    DispatcherWakeAll(); /* the clock may be waiting for this wait to end */
  }
  DispatcherUnlock();
  return status;
}

RIG_EXPORT NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
  (void)WaitReason;
  (void)WaitMode;
  (void)Alertable;
  return WaitObjects(1, &Object, WaitAny, Timeout);
}

RIG_EXPORT NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                   KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                   PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray)
{
  (void)WaitReason;
  (void)WaitMode;
  (void)Alertable;
  if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == NULL)) {
    RigBugCheck("KeWaitForMultipleObjects with %lu objects and %s wait block array", (unsigned long)Count,
                WaitBlockArray ? "a" : "no");
    return STATUS_INVALID_PARAMETER;
  }
  return WaitObjects(Count, Object, WaitType, Timeout);
}

RIG_EXPORT NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
  (void)WaitMode;
  (void)Alertable;
  if (Interval == NULL || !WaitAllowed(Interval))
    return STATUS_SUCCESS;
  LONGLONG deadline = DispatcherDeadline(Interval->QuadPart);
  if (ClockIsVirtual()) {
    /* Nothing else would move virtual time for a sleeping thread. */
    ClockAdvanceTo(deadline, true);
    return STATUS_SUCCESS;
  }
  DispatcherLock();
  while (ClockNow() < deadline)
    HostConditionWait(&DispChanged, &DispLock, SleepSlice(true, deadline));
  DispatcherUnlock();
  return STATUS_SUCCESS;
}

/* Events. */

RIG_EXPORT VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
  Event->Header.Type = Type == SynchronizationEvent ? OBJECT_EVENT_SYNCHRONIZATION : OBJECT_EVENT_NOTIFICATION;
  Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
  Event->Header.SignalState = State ? 1 : 0;
  InitializeListHead(&Event->Header.WaitListHead);
}

RIG_EXPORT LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
  (void)Increment;
  (void)Wait;
  DispatcherLock();
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 1;
  DispatcherWakeAll();
  DispatcherUnlock();
  EventForwardSet(Event);
  return previous;
}

RIG_EXPORT LONG NTAPI KeResetEvent(PRKEVENT Event)
{
  DispatcherLock();
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  DispatcherUnlock();
  EventForwardReset(Event);
  return previous;
}

RIG_EXPORT VOID NTAPI KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

RIG_EXPORT LONG NTAPI KeReadStateEvent(PRKEVENT Event) { return Event->Header.SignalState; }

/* Mutexes: SignalState 1 when free, 1 - n while its owner holds it n times. */

RIG_EXPORT VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
  (void)Level;
  Mutex->Header.Type = OBJECT_MUTANT;
  Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
  Mutex->Header.SignalState = 1;
  InitializeListHead(&Mutex->Header.WaitListHead);
  Mutex->OwnerThread = NULL;
  Mutex->Abandoned = FALSE;
  Mutex->ApcDisable = 1;
}

RIG_EXPORT LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
  (void)Wait;
  DispatcherLock();
  if (Mutex->OwnerThread != KeThreadToken()) {
    DispatcherUnlock();
    RigBugCheck("KeReleaseMutex of %p by a thread that does not own it", Mutex);
    return 0;
  }
  LONG previous = Mutex->Header.SignalState;
  if (++Mutex->Header.SignalState == 1) {
    Mutex->OwnerThread = NULL;
    DispatcherWakeAll();
  }
  DispatcherUnlock();
  return previous;
}

RIG_EXPORT LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex) { return Mutex->Header.SignalState; }

/* Fast mutexes: Count holds FM_LOCK_BIT while free; not recursive; the
 * holder runs at APC_LEVEL. */

RIG_EXPORT VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
  KIRQL irql = KeThisThread()->Irql;
  if (irql > APC_LEVEL) {
    RigBugCheck("ExAcquireFastMutex of %p at IRQL %u (above APC_LEVEL)", FastMutex, irql);
    return;
  }
  if (FastMutex->Owner == KeThreadToken()) {
    RigBugCheck("fast mutex %p acquired again by the thread that holds it", FastMutex);
    return;
  }
  KIRQL old = KeIrqlSetRaw(APC_LEVEL);
  DispatcherLock();
  bool blocked = (FastMutex->Count & FM_LOCK_BIT) == 0;
  if (blocked)
    BlockedWaits++;
  while ((FastMutex->Count & FM_LOCK_BIT) == 0) {
    FastMutex->Contention++;
    HostConditionWait(&DispChanged, &DispLock, HOST_INFINITE);
  }
  if (blocked)
    BlockedWaits--;
  FastMutex->Count &= ~FM_LOCK_BIT;
  FastMutex->Owner = KeThreadToken();
  FastMutex->OldIrql = old;
  DispatcherUnlock();
}

RIG_EXPORT BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
  KIRQL irql = KeThisThread()->Irql;
  if (irql > APC_LEVEL) {
    RigBugCheck("ExTryToAcquireFastMutex of %p at IRQL %u (above APC_LEVEL)", FastMutex, irql);
    return FALSE;
  }
  DispatcherLock();
  bool free = (FastMutex->Count & FM_LOCK_BIT) != 0;
  if (free) {
    FastMutex->Count &= ~FM_LOCK_BIT;
    FastMutex->Owner = KeThreadToken();
    FastMutex->OldIrql = KeIrqlSetRaw(APC_LEVEL);
  }
  DispatcherUnlock();
  return free ? TRUE : FALSE;
}

RIG_EXPORT VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
  if (FastMutex->Owner != KeThreadToken()) {
    RigBugCheck("ExReleaseFastMutex of %p by a thread that does not own it", FastMutex);
    return;
  }
  if (KeThisThread()->Irql != APC_LEVEL) {
    RigBugCheck("ExReleaseFastMutex of %p at IRQL %u (must be APC_LEVEL)", FastMutex, KeThisThread()->Irql);
    return;
  }
  DispatcherLock();
  KIRQL old = (KIRQL)FastMutex->OldIrql;
  FastMutex->Owner = NULL;
  FastMutex->Count |= FM_LOCK_BIT;
  DispatcherWakeAll();
  DispatcherUnlock();
  KeIrqlLower(old);
}
