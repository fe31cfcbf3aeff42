/*
 * irql.cpp - the interrupt request level of each host thread.
 *
 * Every host thread starts at PASSIVE_LEVEL. Raising only records the new
 * level; lowering is where deferred work becomes runnable, so it samples the
 * interrupt lines and, below DISPATCH_LEVEL, drains the DPC queue.
 */
#include "rig/kernel/ke_private.h"

/* The state's storage, made and freed with its thread; the slot finds it
 * quickly (see HostThreadSlot). */
static thread_local KeThreadState ThreadState;
static HostThreadSlot ThreadStateSlot;

KeThreadState *KeThisThread(void)
{
  KeThreadState *state = static_cast<KeThreadState *>(HostThreadSlotGet(&ThreadStateSlot));
  if (state == NULL) {
    state = &ThreadState;
    HostThreadSlotSet(&ThreadStateSlot, state);
  }
  return state;
}

PKTHREAD KeThreadToken(void) { return reinterpret_cast<PKTHREAD>(KeThisThread()); }

KIRQL KeIrqlSetRaw(KIRQL NewIrql)
{
  KeThreadState *t = KeThisThread();
  KIRQL old = t->Irql;
  t->Irql = NewIrql;
  return old;
}

void KeServicePending(void)
{
  InterruptsSample(false);
  if (KeThisThread()->Irql < DISPATCH_LEVEL)
    DpcDrain();
}

void KeIrqlLower(KIRQL NewIrql)
{
  KeThreadState *t = KeThisThread();
  if (NewIrql < DISPATCH_LEVEL && t->SpinLocksHeld > 0)
    RigBugCheck("IRQL lowered to %u while the thread holds %ld spin lock(s)", NewIrql, (long)t->SpinLocksHeld);
  t->Irql = NewIrql;
  KeServicePending();
}

RIG_EXPORT KIRQL NTAPI RigGetCurrentIrql(VOID) { return KeThisThread()->Irql; }

RIG_EXPORT KIRQL NTAPI RigRaiseIrql(KIRQL NewIrql)
{
  KeThreadState *t = KeThisThread();
  KIRQL old = t->Irql;
  if (NewIrql < old) {
    RigBugCheck("KeRaiseIrql to %u below the current IRQL %u", NewIrql, old);
    return old;
  }
  t->Irql = NewIrql;
  return old;
}

RIG_EXPORT VOID NTAPI RigLowerIrql(KIRQL NewIrql)
{
  KeThreadState *t = KeThisThread();
  if (NewIrql > t->Irql) {
    RigBugCheck("KeLowerIrql to %u above the current IRQL %u", NewIrql, t->Irql);
    return;
  }
  KeIrqlLower(NewIrql);
}

RIG_EXPORT VOID NTAPI RigPagedCodeCheck(VOID)
{
  KIRQL irql = KeThisThread()->Irql;
  if (irql > APC_LEVEL)
    RigBugCheck("pageable code called at IRQL %u", irql);
}
