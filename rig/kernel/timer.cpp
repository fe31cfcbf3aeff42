/*
 * timer.cpp - kernel timers on the rig's clock.
 *
 * An armed timer sits in one list (linked through its TimerListEntry) with
 * its due time in DueTime as interrupt time. The clock stops at the earliest
 * due time and expires every timer that is due: the timer is signalled,
 * its DPC queued, and a periodic timer armed again one period later.
 * Timers are dispatcher objects, so their state is under the dispatcher's
 * lock.
 */
#include "rig/kernel/ke_private.h"

static LIST_ENTRY ArmedTimers = {&ArmedTimers, &ArmedTimers};

/* Periods are given in milliseconds. */
static const LONGLONG UNITS_PER_MS = 10000;

static bool IsArmed(PKTIMER Timer) { return Timer->TimerListEntry.Flink != NULL; }

static void Disarm(PKTIMER Timer)
{
  RemoveEntryList(&Timer->TimerListEntry);
  Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = NULL;
}

RIG_EXPORT VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
  Timer->Header.Type = Type == SynchronizationTimer ? OBJECT_TIMER_SYNCHRONIZATION : OBJECT_TIMER_NOTIFICATION;
  Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
  Timer->Header.SignalState = 0;
  InitializeListHead(&Timer->Header.WaitListHead);
  Timer->DueTime.QuadPart = 0;
  Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = NULL;
  Timer->Dpc = NULL;
  Timer->Processor = 0;
  Timer->Period = 0;
}

RIG_EXPORT VOID NTAPI KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

RIG_EXPORT BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
  if (Period < 0) {
    RigBugCheck("KeSetTimerEx of %p with a negative period %ld", Timer, (long)Period);
    return FALSE;
  }
  LONGLONG due = DispatcherDeadline(DueTime.QuadPart);
  DispatcherLock();
  bool wasArmed = IsArmed(Timer);
  if (wasArmed)
    Disarm(Timer);
  Timer->Header.SignalState = 0;
  Timer->DueTime.QuadPart = (ULONGLONG)due;
  Timer->Period = (ULONG)Period;
  Timer->Dpc = Dpc;
  InsertTailList(&ArmedTimers, &Timer->TimerListEntry);
  DispatcherUnlock();
  return wasArmed ? TRUE : FALSE;
}

RIG_EXPORT BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
  return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

RIG_EXPORT BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer)
{
  DispatcherLock();
  bool wasArmed = IsArmed(Timer);
  if (wasArmed)
    Disarm(Timer);
  DispatcherUnlock();
  return wasArmed ? TRUE : FALSE;
}

RIG_EXPORT BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState != 0 ? TRUE : FALSE; }

LONGLONG TimerNextDue(void)
{
  LONGLONG next = -1;
  DispatcherLock();
  for (LIST_ENTRY *e = ArmedTimers.Flink; e != &ArmedTimers; e = e->Flink) {
    LONGLONG due = (LONGLONG)CONTAINING_RECORD(e, KTIMER, TimerListEntry)->DueTime.QuadPart;
    if (next < 0 || due < next)
      next = due;
  }
  DispatcherUnlock();
  return next;
}

/* Takes the first due timer off the list (re-arming a periodic one) and
 * answers its DPC through Dpc; false when none is due. */
static bool ExpireOne(LONGLONG Now, PKDPC *Dpc)
{
  for (LIST_ENTRY *e = ArmedTimers.Flink; e != &ArmedTimers; e = e->Flink) {
    PKTIMER timer = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
    LONGLONG due = (LONGLONG)timer->DueTime.QuadPart;
    if (due > Now)
      continue;
    Disarm(timer);
    timer->Header.SignalState = 1;
    *Dpc = timer->Dpc;
    if (timer->Period != 0) {
      LONGLONG period = (LONGLONG)timer->Period * UNITS_PER_MS;
      while (due <= Now)
        due += period;
      timer->DueTime.QuadPart = (ULONGLONG)due;
      InsertTailList(&ArmedTimers, &timer->TimerListEntry);
    }
    return true;
  }
  return false;
}

void TimersExpire(LONGLONG Now)
{
  LARGE_INTEGER systemTime;
  systemTime.QuadPart = Now + ClockSystemTimeBase();
  for (;;) {
    PKDPC dpc = NULL;
    DispatcherLock();
    bool expired = ExpireOne(Now, &dpc);
    if (expired)
      DispatcherWakeAll();
    DispatcherUnlock();
    if (!expired)
      return;
    if (dpc != NULL)
      KeInsertQueueDpc(dpc, (PVOID)(ULONG_PTR)systemTime.LowPart, (PVOID)(ULONG_PTR)systemTime.HighPart);
  }
}

void TimersReset(void)
{
  DispatcherLock();
  while (!IsListEmpty(&ArmedTimers))
    Disarm(CONTAINING_RECORD(ArmedTimers.Flink, KTIMER, TimerListEntry));
  DispatcherUnlock();
}
