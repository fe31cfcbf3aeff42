/*
 * clock.cpp - the rig's clock (interrupt time, in 100-ns units from boot),
 * the processor stall and the kernel's time queries.
 *
 * Virtual mode: time moves only when something advances it (a test, a
 * processor stall, a thread's delay). The thread that advances it steps
 * from event to event: at each step every clock client (device) is brought
 * to that time, the interrupt lines are sampled, due timers expire, DPCs
 * run when the IRQL allows, and threads whose timed waits end are let go.
 * Only one thread steps at a time. A stall at raised IRQL never waits for
 * the stepping thread (which may be waiting for a lock the staller holds):
 * its time passes at once and the stepping thread brings the devices up to
 * it.
 *
 * Real time mode: time follows the host's clock, a stall busy-waits, and a
 * rig thread steps the machine continuously.
 */
#include <limits.h>

#include <vector>

#include "rig/kernel/ke_private.h"

/* Virtual time starts on 2024-01-01 00:00 UTC (system time). */
static const LONGLONG VIRTUAL_BOOT_SYSTEM_TIME = 133485408000000000LL;
/* The length of a clock tick that the kernel reports: 15.625 ms. */
static const ULONG TIME_INCREMENT = 156250;
/* Counts of the performance counter per second. */
static const LONGLONG PERFORMANCE_FREQUENCY = 10000000;
static const LONGLONG UNITS_PER_US = 10;
static const LONGLONG UNITS_PER_MS = 10000;

static HostRecursiveLock StepLock;
static volatile LONGLONG Now;       /* virtual time as threads see it */
static volatile LONGLONG Requested; /* the furthest time asked for */
static volatile LONGLONG Processed; /* the machine has been stepped to here */
static volatile LONG Mode = RigClockVirtual;
static LONGLONG SystemTimeBase = VIRTUAL_BOOT_SYSTEM_TIME;
static LONGLONG RealOrigin; /* host time at interrupt time 0, real time mode */

static HostLock ClientsLock;
static std::vector<const RigClockClient *> Clients;

static void *RealTimeThread;
static volatile LONG RealTimeStop;

static void AtomicMax(volatile LONGLONG *Value, LONGLONG Candidate)
{
  LONGLONG seen = *Value;
  while (seen < Candidate) {
    LONGLONG was = InterlockedCompareExchange64(Value, Candidate, seen);
    if (was == seen)
      return;
    seen = was;
  }
}

bool ClockIsVirtual(void) { return Mode == RigClockVirtual; }

LONGLONG ClockNow(void)
{
  if (Mode == RigClockRealTime)
    return HostMonotonicNow() - RealOrigin;
  return Now;
}

LONGLONG ClockStepHostTime(void) { return Mode == RigClockRealTime ? Processed + RealOrigin : Processed; }

LONGLONG ClockSystemTimeBase(void) { return SystemTimeBase; }

static std::vector<const RigClockClient *> ClientsCopy(void)
{
  HostLockEnter(&ClientsLock);
  std::vector<const RigClockClient *> copy = Clients;
  HostLockLeave(&ClientsLock);
  return copy;
}

static void Earliest(LONGLONG *Next, LONGLONG Candidate)
{
  if (Candidate >= 0 && Candidate < *Next)
    *Next = Candidate;
}

/* The next time at which a device or a timer has something to do. */
static LONGLONG NextDue(void)
{
  LONGLONG next = LLONG_MAX;
  std::vector<const RigClockClient *> clients = ClientsCopy();
  DeviceEnter();
  for (const RigClockClient *c : clients)
    Earliest(&next, c->NextEvent(c->Context));
  DeviceLeave();
  Earliest(&next, TimerNextDue());
  return next;
}

/* The next time at which something happens, no later than Goal. */
static LONGLONG NextStop(LONGLONG Goal)
{
  LONGLONG next = Goal;
  Earliest(&next, NextDue());
  if (ClockIsVirtual())
    Earliest(&next, DispatcherNextDeadline());
  /* What is already due happens at the next step. */
  if (next <= Processed)
    next = Processed + 1;
  return next;
}

static void StepTo(LONGLONG Time)
{
  Processed = Time;
  AtomicMax(&Now, Time);
  std::vector<const RigClockClient *> clients = ClientsCopy();
  DeviceEnter();
  for (const RigClockClient *c : clients)
    c->AdvanceTo(c->Context, Time);
  DeviceLeave();
  InterruptsSample(true);
  if (KeThisThread()->Irql < DISPATCH_LEVEL)
    DpcDrain();
  TimersExpire(Time);
  DispatcherTimeReached(Time);
}

/* Steps up to what was requested, or only to Limit when this is a nested
 * advance (a stall inside an ISR or DPC that runs at a step). */
static void ProcessSteps(LONGLONG Limit)
{
  for (;;) {
    LONGLONG goal = Requested < Limit ? Requested : Limit;
    if (Processed >= goal)
      return;
    StepTo(NextStop(goal));
  }
}

void ClockAdvanceTo(LONGLONG Target, bool MayBlock)
{
  AtomicMax(&Requested, Target);
  if (MayBlock) {
    HostRecursiveEnter(&StepLock);
  } else if (!HostRecursiveTryEnter(&StepLock)) {
    AtomicMax(&Now, Target);
    return;
  }
  bool nested = StepLock.Depth > 1;
  ProcessSteps(nested ? Target : LLONG_MAX);
  HostRecursiveLeave(&StepLock);
  if (nested)
    return;
  /* Time asked for by a staller after the last look is ours to step. */
  while (Requested > Processed && HostRecursiveTryEnter(&StepLock)) {
    ProcessSteps(LLONG_MAX);
    HostRecursiveLeave(&StepLock);
  }
}

/* Real time mode. */

/* The longest the stepping thread sleeps: a register access on another
 * thread may start something that is due sooner than what it last saw. */
static const LONGLONG REAL_TIME_MAX_SLEEP = UNITS_PER_MS;
/* The least it sleeps when it must, and the rounds it may run without. */
static const LONGLONG REAL_TIME_MIN_SLEEP = 50 * UNITS_PER_US;
static const ULONG REAL_TIME_BUSY_ROUNDS = 64;
/* A host sleep ends this late or later (the timer's slack, the wake-up of
 * a virtual processor): the last stretch before an event falls due is
 * spun instead, so that a period's interrupt is served when it is due and
 * not a sleep's lateness after. Only a due event is spun for, never the
 * longest sleep of an idle machine. */
static const LONGLONG REAL_TIME_SPIN = 200 * UNITS_PER_US;

/* What the stepping thread last found due next (LLONG_MAX: nothing), and
 * how late that may be served before another thread of the machine that
 * is awake steps it instead (RigClockCatchUp): the host may take the
 * stepping thread's processor away for milliseconds. */
static volatile LONGLONG NextDueSeen = LLONG_MAX;
static const LONGLONG REAL_TIME_CATCH_UP_LATE = 500 * UNITS_PER_US;

static void SpinUntil(LONGLONG Time)
{
  while (ClockNow() < Time && RealTimeStop == 0)
    YieldProcessor();
}

/* The machine's processor: steps the devices to the host's time, serves
 * their interrupts and runs the DPCs, then waits until the next event is
 * due, so that an interrupt is served when it falls due rather than at the
 * next round of a fixed sleep. */
static unsigned long RealTimeLoop(void *Context)
{
  (void)Context;
  HostThreadMakeRealTime(L"vkrig-clock");
  ULONG busy = 0;
  while (RealTimeStop == 0) {
    LONGLONG now = ClockNow();
    AtomicMax(&Requested, now);
    HostRecursiveEnter(&StepLock);
    ProcessSteps(now);
    LONGLONG next = NextDue();
    LONGLONG stepped = Processed;
    NextDueSeen = next;
    HostRecursiveLeave(&StepLock);
    LONGLONG untilDue = next == LLONG_MAX ? LLONG_MAX : next - ClockNow();
    /* Something that says it is due at a time already stepped past will
     * not go away by stepping again; and a run of rounds with no sleep at
     * all would starve the machine's other threads at a real-time priority. */
    if (next <= stepped || ++busy >= REAL_TIME_BUSY_ROUNDS) {
      busy = 0;
      HostSleepUnits(REAL_TIME_MIN_SLEEP);
    } else if (untilDue <= 0) {
      HostYield();
    } else if (untilDue <= REAL_TIME_SPIN) {
      busy = 0;
      SpinUntil(next);
    } else {
      busy = 0;
      LONGLONG sleep = untilDue == LLONG_MAX ? REAL_TIME_MAX_SLEEP : untilDue - REAL_TIME_SPIN;
      sleep = sleep > REAL_TIME_MAX_SLEEP ? REAL_TIME_MAX_SLEEP : sleep;
      HostSleepUnits(sleep > REAL_TIME_MIN_SLEEP ? sleep : REAL_TIME_MIN_SLEEP);
    }
  }
  return 0;
}

/* Whether the stepping thread is late by more than it may be at Now. */
static bool ClockThreadLate(LONGLONG Now)
{
  LONGLONG due = NextDueSeen;
  return due != LLONG_MAX && Now - due >= REAL_TIME_CATCH_UP_LATE;
}

RIG_EXPORT void RigClockCatchUp(void)
{
  if (Mode != RigClockRealTime)
    return;
  LONGLONG now = ClockNow();
  KeThreadState *t = KeThisThread();
  if (!ClockThreadLate(now) || t->Irql != PASSIVE_LEVEL || t->SpinLocksHeld != 0 || !HostRecursiveTryEnter(&StepLock))
    return;
  /* Looked at again under the lock: the clock's thread may have stopped. */
  if (ClockThreadLate(now)) {
    AtomicMax(&Requested, now);
    ProcessSteps(now);
    NextDueSeen = NextDue();
  }
  HostRecursiveLeave(&StepLock);
}

RIG_EXPORT void RigHostNap(LONGLONG Units) { HostSleepUnits(Units); }

void ClockStopRealTime(void)
{
  if (RealTimeThread == NULL)
    return;
  RealTimeStop = 1;
  HostThreadJoin(RealTimeThread);
  HostHandleClose(RealTimeThread);
  RealTimeThread = NULL;
  RealTimeStop = 0;
  /* No other thread steps for it from here on. */
  HostRecursiveEnter(&StepLock);
  NextDueSeen = LLONG_MAX;
  HostRecursiveLeave(&StepLock);
}

RIG_EXPORT void RigClockSetMode(RigClockMode NewMode)
{
  if (NewMode == Mode)
    return;
  if (NewMode == RigClockRealTime) {
    HostRecursiveEnter(&StepLock);
    RealOrigin = HostMonotonicNow() - Now;
    SystemTimeBase = HostSystemTimeNow() - Now;
    Mode = RigClockRealTime;
    HostRecursiveLeave(&StepLock);
    RealTimeThread = HostThreadStart(RealTimeLoop, NULL);
  } else {
    ClockStopRealTime();
    HostRecursiveEnter(&StepLock);
    LONGLONG now = ClockNow();
    Now = Requested = Processed = now;
    Mode = RigClockVirtual;
    HostRecursiveLeave(&StepLock);
  }
  DispatcherTimeReached(ClockNow());
}

RIG_EXPORT RigClockMode RigClockGetMode(void) { return (RigClockMode)Mode; }

RIG_EXPORT LONGLONG RigClockNow(void) { return ClockNow(); }

RIG_EXPORT void RigClockAdvance(LONGLONG Delta)
{
  if (Delta <= 0)
    return;
  if (Mode == RigClockRealTime) {
    HostSleep((uint32_t)((Delta + UNITS_PER_MS - 1) / UNITS_PER_MS));
    return;
  }
  ClockAdvanceTo(ClockNow() + Delta, true);
}

RIG_EXPORT void RigClockAddClient(const RigClockClient *Client)
{
  HostLockEnter(&ClientsLock);
  Clients.push_back(Client);
  HostLockLeave(&ClientsLock);
}

RIG_EXPORT void RigClockRemoveClient(const RigClockClient *Client)
{
  /* Not while a step is advancing it. */
  HostRecursiveEnter(&StepLock);
  HostLockEnter(&ClientsLock);
  for (size_t i = 0; i < Clients.size(); i++) {
    if (Clients[i] == Client) {
      Clients.erase(Clients.begin() + i);
      break;
    }
  }
  HostLockLeave(&ClientsLock);
  HostRecursiveLeave(&StepLock);
}

void ClockReset(void)
{
  ClockStopRealTime();
  HostRecursiveEnter(&StepLock);
  Mode = RigClockVirtual;
  Now = Requested = Processed = 0;
  SystemTimeBase = VIRTUAL_BOOT_SYSTEM_TIME;
  HostLockEnter(&ClientsLock);
  Clients.clear();
  HostLockLeave(&ClientsLock);
  HostRecursiveLeave(&StepLock);
}

/* The kernel's services. */

RIG_EXPORT VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds)
{
  LONGLONG span = (LONGLONG)MicroSeconds * UNITS_PER_US;
  if (Mode == RigClockRealTime) {
    LONGLONG end = HostMonotonicNow() + span;
    while (HostMonotonicNow() < end)
      YieldProcessor();
    return;
  }
  KeThreadState *t = KeThisThread();
  ClockAdvanceTo(ClockNow() + span, t->Irql < DISPATCH_LEVEL && t->SpinLocksHeld == 0);
}

RIG_EXPORT VOID NTAPI RigQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
  CurrentTime->QuadPart = ClockNow() + SystemTimeBase;
}

RIG_EXPORT VOID NTAPI RigQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = ClockNow() / TIME_INCREMENT; }

RIG_EXPORT ULONGLONG NTAPI RigQueryInterruptTime(VOID) { return (ULONGLONG)ClockNow(); }

RIG_EXPORT LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
  if (PerformanceFrequency != NULL)
    PerformanceFrequency->QuadPart = PERFORMANCE_FREQUENCY;
  LARGE_INTEGER counter;
  counter.QuadPart = ClockNow();
  return counter;
}

RIG_EXPORT ULONG NTAPI KeQueryTimeIncrement(VOID) { return TIME_INCREMENT; }
