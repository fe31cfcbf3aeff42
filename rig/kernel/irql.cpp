/*
 * irql.cpp - the interrupt request level of each host thread.
 *
 * Every host thread starts at PASSIVE_LEVEL. Raising only records the new
 * level; lowering is where deferred work becomes runnable, so it samples the
 * interrupt lines and, below DISPATCH_LEVEL, drains the DPC queue.
 */
#include "rig/kernel/ke_private.h"

static thread_local KeThreadState ThisThread;

KeThreadState *KeThisThread(void) { return &ThisThread; }

PKTHREAD KeThreadToken(void) { return reinterpret_cast<PKTHREAD>(&ThisThread); }

KIRQL KeIrqlSetRaw(KIRQL NewIrql)
{
  KIRQL old = ThisThread.Irql;
  ThisThread.Irql = NewIrql;
  return old;
}

void KeServicePending(void)
{
  InterruptsSample(false);
  if (ThisThread.Irql < DISPATCH_LEVEL)
    DpcDrain();
}

void KeIrqlLower(KIRQL NewIrql)
{
  if (NewIrql < DISPATCH_LEVEL && ThisThread.SpinLocksHeld > 0)
    RigBugCheck("IRQL lowered to %u while the thread holds %ld spin lock(s)", NewIrql, (long)ThisThread.SpinLocksHeld);
  ThisThread.Irql = NewIrql;
  KeServicePending();
}

RIG_EXPORT KIRQL NTAPI RigGetCurrentIrql(VOID) { return ThisThread.Irql; }

RIG_EXPORT KIRQL NTAPI RigRaiseIrql(KIRQL NewIrql)
{
  KIRQL old = ThisThread.Irql;
  if (NewIrql < old) {
    RigBugCheck("KeRaiseIrql to %u below the current IRQL %u", NewIrql, old);
    return old;
  }
  ThisThread.Irql = NewIrql;
  return old;
}

RIG_EXPORT VOID NTAPI RigLowerIrql(KIRQL NewIrql)
{
  if (NewIrql > ThisThread.Irql) {
    RigBugCheck("KeLowerIrql to %u above the current IRQL %u", NewIrql, ThisThread.Irql);
    return;
  }
  KeIrqlLower(NewIrql);
}

RIG_EXPORT VOID NTAPI RigPagedCodeCheck(VOID)
{
  if (ThisThread.Irql > APC_LEVEL)
    RigBugCheck("pageable code called at IRQL %u", ThisThread.Irql);
}
