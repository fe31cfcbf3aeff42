/*
 * interrupt.cpp - interrupt lines, interrupt objects and the delivery of
 * service routines.
 *
 * Lines are numbered as the vectors that drivers connect to. A line is
 * level-sensitive and may be shared: while it is asserted, every routine
 * connected to it is called in turn, at its DIRQL and holding its spin lock,
 * until one claims the interrupt; a claimed line that stays asserted is
 * served again at once. A pass that nobody claims is counted and ends the
 * delivery until the line is set again or a routine is connected. A line
 * connected as Latched is served once per rising edge.
 *
 * Delivery happens on the thread that reaches a sampling point (a clock
 * step, an IRQL drop, the end of a register access, the setting of a line)
 * with its IRQL below the line's DIRQL, never inside a device's own
 * callback. A clock step waits for a delivery under way on another thread
 * (which never waits for the stepping thread), so that no step passes an
 * interrupt by; the other sampling points leave it to that thread. Setting a line takes no lock, since devices set
 * lines from register accesses made under an interrupt's spin lock.
 */
#include <stdlib.h>

#include <vector>

#include "rig/kernel/ke_private.h"

/* Claimed passes in a row on a line that stays asserted before the rig
 * calls it a storm. */
static const ULONG STORM_LIMIT = 10000;
static const ULONG INTERRUPT_MAGIC = 0x746e4952; /* "RInt" */

struct RigInterrupt {
  ULONG Magic;
  ULONG Line;
  KIRQL Irql;
  KIRQL SynchronizeIrql;
  KINTERRUPT_MODE Mode;
  BOOLEAN Shared;
  PKSERVICE_ROUTINE ServiceRoutine;
  PVOID ServiceContext;
  PKSPIN_LOCK Lock;
  KSPIN_LOCK OwnLock;
};

struct InterruptLine {
  std::vector<RigInterrupt *> Connected; /* under LinesLock */
  volatile KIRQL Irql;                   /* highest DIRQL connected */
  volatile LONG Asserted;
  volatile LONG EdgePending;
  volatile LONG Generation;      /* counts every setting of the line */
  volatile LONG QuietGeneration; /* generation at the last unclaimed pass */
  volatile ULONG Unclaimed;
};

static InterruptLine Lines[RIG_INTERRUPT_LINES];
static HostRecursiveLock LinesLock;
/* A bit per line that may have work; a hint, confirmed under LinesLock. */
static volatile LONG64 WorkMask;

static RigInterrupt *FromObject(PKINTERRUPT Interrupt)
{
  RigInterrupt *i = reinterpret_cast<RigInterrupt *>(Interrupt);
  if (i == NULL || i->Magic != INTERRUPT_MAGIC) {
    RigBugCheck("%p is not a connected interrupt object", Interrupt);
    return NULL;
  }
  return i;
}

static bool LineIsLatched(const InterruptLine *Line)
{
  return !Line->Connected.empty() && Line->Connected[0]->Mode == Latched;
}

static bool LineHasWork(const InterruptLine *Line)
{
  if (Line->Connected.empty())
    return false;
  if (LineIsLatched(Line))
    return Line->EdgePending != 0;
  return Line->Asserted != 0 && Line->QuietGeneration != Line->Generation;
}

/* One pass over the line's routines; true when one claimed it. */
static bool ServeOnce(InterruptLine *Line)
{
  TraceStage(TraceServiced);
  for (RigInterrupt *i : Line->Connected) {
    KIRQL old = KeIrqlSetRaw(i->Irql);
    KeSpinLockTakeRaw(i->Lock);
    BOOLEAN claimed = i->ServiceRoutine(reinterpret_cast<PKINTERRUPT>(i), i->ServiceContext);
    KeSpinLockGiveRaw(i->Lock);
    KeIrqlSetRaw(old);
    if (claimed)
      return true;
  }
  return false;
}

static void ServeLine(ULONG Number)
{
  InterruptLine *line = &Lines[Number];
  if (LineIsLatched(line)) {
    line->EdgePending = 0;
    if (!ServeOnce(line))
      line->Unclaimed++;
    return;
  }
  for (ULONG passes = 0; LineHasWork(line); passes++) {
    if (passes == STORM_LIMIT) {
      RigBugCheck("interrupt storm on line %lu: it stays asserted although its routines claim it",
                  (unsigned long)Number);
      line->QuietGeneration = line->Generation;
      return;
    }
    LONG generation = line->Generation;
    if (!ServeOnce(line)) {
      line->Unclaimed++;
      line->QuietGeneration = generation;
      return;
    }
  }
}

/* The line with work and the highest DIRQL above the thread's IRQL. */
static LONG PickLine(KIRQL Irql)
{
  LONG best = -1;
  for (ULONG n = 0; n < RIG_INTERRUPT_LINES; n++) {
    if ((WorkMask & (1LL << n)) == 0)
      continue;
    InterruptLine *line = &Lines[n];
    if (!LineHasWork(line)) {
      InterlockedAnd64(&WorkMask, ~(1LL << n));
      if (LineHasWork(line)) /* set again meanwhile */
        InterlockedOr64(&WorkMask, 1LL << n);
      continue;
    }
    if (line->Irql > Irql && (best < 0 || line->Irql > Lines[best].Irql))
      best = (LONG)n;
  }
  return best;
}

/* Whether a line may need service above the given IRQL (a hint). */
static bool WorkAbove(KIRQL Irql)
{
  if (WorkMask == 0)
    return false;
  for (ULONG n = 0; n < RIG_INTERRUPT_LINES; n++)
    if ((WorkMask & (1LL << n)) != 0 && Lines[n].Irql > Irql)
      return true;
  return false;
}

void InterruptsSample(bool WaitForLines)
{
  KeThreadState *t = KeThisThread();
  if (t->DeviceDepth > 0)
    return;
  while (WorkAbove(t->Irql)) {
    if (WaitForLines)
      HostRecursiveEnter(&LinesLock);
    else if (!HostRecursiveTryEnter(&LinesLock))
      return; /* the thread that holds it serves the lines, and looks again after */
    for (;;) {
      LONG n = PickLine(t->Irql);
      if (n < 0)
        break;
      ServeLine((ULONG)n);
    }
    HostRecursiveLeave(&LinesLock);
  }
}

static void LineRecomputeIrql(InterruptLine *Line)
{
  KIRQL irql = 0;
  for (RigInterrupt *i : Line->Connected)
    if (i->Irql > irql)
      irql = i->Irql;
  Line->Irql = irql;
}

RIG_EXPORT void RigInterruptLineSet(ULONG Line, BOOLEAN Asserted)
{
  if (Line >= RIG_INTERRUPT_LINES) {
    RigBugCheck("interrupt line %lu does not exist", (unsigned long)Line);
    return;
  }
  InterruptLine *line = &Lines[Line];
  InterlockedIncrement(&line->Generation);
  LONG was = InterlockedExchange(&line->Asserted, Asserted ? 1 : 0);
  if (Asserted) {
    if (!was) {
      line->EdgePending = 1;
      TraceInterruptRaised();
    }
    InterlockedOr64(&WorkMask, 1LL << Line);
  }
  if (KeThisThread()->DeviceDepth == 0)
    KeServicePending();
}

RIG_EXPORT ULONG RigInterruptUnclaimedCount(ULONG Line)
{
  return Line < RIG_INTERRUPT_LINES ? Lines[Line].Unclaimed : 0;
}

RIG_EXPORT ULONG RigInterruptConnectedCount(ULONG Line)
{
  if (Line >= RIG_INTERRUPT_LINES)
    return 0;
  HostRecursiveEnter(&LinesLock);
  ULONG count = (ULONG)Lines[Line].Connected.size();
  HostRecursiveLeave(&LinesLock);
  return count;
}

static bool MayShare(const InterruptLine *Line, BOOLEAN ShareVector, KINTERRUPT_MODE Mode)
{
  if (Line->Connected.empty())
    return true;
  if (!ShareVector)
    return false;
  for (RigInterrupt *i : Line->Connected)
    if (!i->Shared || i->Mode != Mode)
      return false;
  return true;
}

RIG_EXPORT NTSTATUS NTAPI IoConnectInterrupt(PKINTERRUPT *InterruptObject, PKSERVICE_ROUTINE ServiceRoutine,
                                             PVOID ServiceContext, PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql,
                                             KIRQL SynchronizeIrql, KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector,
                                             KAFFINITY ProcessorEnableMask, BOOLEAN FloatingSave)
{
  (void)FloatingSave;
  if (InterruptObject == NULL)
    return STATUS_INVALID_PARAMETER;
  *InterruptObject = NULL;
  if (ServiceRoutine == NULL || Vector >= RIG_INTERRUPT_LINES || Irql <= DISPATCH_LEVEL || Irql > HIGH_LEVEL ||
      SynchronizeIrql < Irql || SynchronizeIrql > HIGH_LEVEL || ProcessorEnableMask == 0)
    return STATUS_INVALID_PARAMETER;
  RigInterrupt *i = static_cast<RigInterrupt *>(calloc(1, sizeof(RigInterrupt)));
  if (i == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  i->Magic = INTERRUPT_MAGIC;
  i->Line = Vector;
  i->Irql = Irql;
  i->SynchronizeIrql = SynchronizeIrql;
  i->Mode = InterruptMode;
  i->Shared = ShareVector;
  i->ServiceRoutine = ServiceRoutine;
  i->ServiceContext = ServiceContext;
  i->Lock = SpinLock != NULL ? SpinLock : &i->OwnLock;
  HostRecursiveEnter(&LinesLock);
  InterruptLine *line = &Lines[Vector];
  if (!MayShare(line, ShareVector, InterruptMode)) {
    HostRecursiveLeave(&LinesLock);
    free(i);
    return STATUS_INVALID_PARAMETER;
  }
  line->Connected.push_back(i);
  LineRecomputeIrql(line);
  line->QuietGeneration = line->Generation - 1; /* a new routine may claim it */
  if (line->Asserted)
    InterlockedOr64(&WorkMask, 1LL << Vector);
  HostRecursiveLeave(&LinesLock);
  *InterruptObject = reinterpret_cast<PKINTERRUPT>(i);
  KeServicePending();
  return STATUS_SUCCESS;
}

static bool LineRemove(InterruptLine *Line, RigInterrupt *Interrupt)
{
  for (size_t n = 0; n < Line->Connected.size(); n++) {
    if (Line->Connected[n] == Interrupt) {
      Line->Connected.erase(Line->Connected.begin() + n);
      LineRecomputeIrql(Line);
      return true;
    }
  }
  return false;
}

RIG_EXPORT VOID NTAPI IoDisconnectInterrupt(PKINTERRUPT InterruptObject)
{
  RigInterrupt *i = reinterpret_cast<RigInterrupt *>(InterruptObject);
  bool found = false;
  /* Waits for a delivery in progress, which holds the same lock. */
  HostRecursiveEnter(&LinesLock);
  for (ULONG n = 0; n < RIG_INTERRUPT_LINES && !found; n++)
    found = LineRemove(&Lines[n], i);
  HostRecursiveLeave(&LinesLock);
  if (!found) {
    RigBugCheck("IoDisconnectInterrupt of %p, which is not connected", InterruptObject);
    return;
  }
  i->Magic = 0;
  free(i);
}

RIG_EXPORT BOOLEAN NTAPI KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                                                PVOID SynchronizeContext)
{
  RigInterrupt *i = FromObject(Interrupt);
  if (i == NULL)
    return FALSE;
  KIRQL old = KeThisThread()->Irql;
  if (old > i->SynchronizeIrql) {
    RigBugCheck("KeSynchronizeExecution at IRQL %u above the interrupt's %u", old, i->SynchronizeIrql);
    return FALSE;
  }
  KeIrqlSetRaw(i->SynchronizeIrql);
  KeSpinLockTakeRaw(i->Lock);
  BOOLEAN result = SynchronizeRoutine(SynchronizeContext);
  KeSpinLockGiveRaw(i->Lock);
  KeIrqlLower(old);
  return result;
}

RIG_EXPORT KIRQL NTAPI KeAcquireInterruptSpinLock(PKINTERRUPT Interrupt)
{
  RigInterrupt *i = FromObject(Interrupt);
  KIRQL old = KeThisThread()->Irql;
  if (i == NULL)
    return old;
  if (old > i->SynchronizeIrql) {
    RigBugCheck("KeAcquireInterruptSpinLock at IRQL %u above the interrupt's %u", old, i->SynchronizeIrql);
    return old;
  }
  KeIrqlSetRaw(i->SynchronizeIrql);
  KeSpinLockTakeRaw(i->Lock);
  return old;
}

RIG_EXPORT VOID NTAPI KeReleaseInterruptSpinLock(PKINTERRUPT Interrupt, KIRQL OldIrql)
{
  RigInterrupt *i = FromObject(Interrupt);
  if (i == NULL)
    return;
  KeSpinLockGiveRaw(i->Lock);
  KeIrqlLower(OldIrql);
}

void InterruptsReset(void)
{
  HostRecursiveEnter(&LinesLock);
  for (ULONG n = 0; n < RIG_INTERRUPT_LINES; n++) {
    InterruptLine *line = &Lines[n];
    for (RigInterrupt *i : line->Connected) {
      i->Magic = 0;
      free(i);
    }
    line->Connected.clear();
    line->Irql = 0;
    line->Asserted = line->EdgePending = 0;
    line->Generation = line->QuietGeneration = 0;
    line->Unclaimed = 0;
  }
  WorkMask = 0;
  HostRecursiveLeave(&LinesLock);
}
