/*
 * dpc.cpp - the processor's one DPC queue.
 *
 * A DPC runs at DISPATCH_LEVEL on the first thread that finds the queue
 * non-empty while its IRQL is below DISPATCH_LEVEL: the thread that queued
 * it at PASSIVE_LEVEL, the thread that lowers its IRQL, or the thread that
 * steps the clock. One thread at a time drains the queue, so DPCs never run
 * concurrently with each other, as on one processor.
 *
 * A queued DPC carries a marker in its DpcData; queuing it again while it
 * is still queued does nothing and answers FALSE.
 */
#include "rig/kernel/ke_private.h"

/* The kernel's object type of a DPC. */
static const UCHAR OBJECT_DPC = 19;

static HostLock DpcLock;
static LIST_ENTRY DpcQueue = {&DpcQueue, &DpcQueue};
static volatile LONG DpcDraining;
/* DPCs in the queue, changed under DpcLock: read alone, it lets the
 * lowering of an IRQL with nothing queued (nearly every one) return at
 * once. A DPC queued meanwhile is run by the thread that queued it. */
static volatile LONG DpcQueued;

static PKDPC PopDpc(void)
{
  PKDPC dpc = NULL;
  HostLockEnter(&DpcLock);
  if (!IsListEmpty(&DpcQueue)) {
    dpc = CONTAINING_RECORD(RemoveHeadList(&DpcQueue), KDPC, DpcListEntry);
    dpc->DpcData = NULL;
    InterlockedDecrement(&DpcQueued);
  }
  HostLockLeave(&DpcLock);
  return dpc;
}

static bool QueueEmpty(void) { return InterlockedCompareExchange(&DpcQueued, 0, 0) == 0; }

static void RunDpc(PKDPC Dpc, PKDEFERRED_ROUTINE Routine, PVOID Context, PVOID Arg1, PVOID Arg2)
{
  KIRQL old = KeIrqlSetRaw(DISPATCH_LEVEL);
  TraceStage(TraceDpc);
  Routine(Dpc, Context, Arg1, Arg2);
  KeThreadState *t = KeThisThread();
  if (t->Irql != DISPATCH_LEVEL)
    RigBugCheck("DPC routine %p returned at IRQL %u", (void *)Routine, t->Irql);
  if (t->SpinLocksHeld > 0)
    RigBugCheck("DPC routine %p returned holding %ld spin lock(s)", (void *)Routine, (long)t->SpinLocksHeld);
  KeIrqlSetRaw(old);
}

void DpcDrain(void)
{
  if (KeThisThread()->Irql >= DISPATCH_LEVEL || DpcQueued == 0)
    return;
  for (;;) {
    if (InterlockedCompareExchange(&DpcDraining, 1, 0) != 0)
      return; /* the draining thread will find what was queued */
    for (;;) {
      HostLockEnter(&DpcLock);
      PKDPC dpc = NULL;
      PKDEFERRED_ROUTINE routine = NULL;
      PVOID context = NULL, arg1 = NULL, arg2 = NULL;
      if (!IsListEmpty(&DpcQueue)) {
        dpc = CONTAINING_RECORD(RemoveHeadList(&DpcQueue), KDPC, DpcListEntry);
        dpc->DpcData = NULL;
        InterlockedDecrement(&DpcQueued);
        routine = dpc->DeferredRoutine;
        context = dpc->DeferredContext;
        arg1 = dpc->SystemArgument1;
        arg2 = dpc->SystemArgument2;
      }
      HostLockLeave(&DpcLock);
      if (dpc == NULL)
        break;
      RunDpc(dpc, routine, context, arg1, arg2);
    }
    InterlockedExchange(&DpcDraining, 0);
    /* Something queued between the last look and the release is ours. */
    if (QueueEmpty())
      return;
  }
}

void DpcReset(void)
{
  while (PopDpc() != NULL) {
  }
}

RIG_EXPORT VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
  Dpc->Type = OBJECT_DPC;
  Dpc->Importance = MediumImportance;
  Dpc->Number = 0;
  Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = NULL;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = Dpc->SystemArgument2 = NULL;
  Dpc->DpcData = NULL;
}

RIG_EXPORT VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance)
{
  Dpc->Importance = (UCHAR)Importance;
}

RIG_EXPORT BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
  HostLockEnter(&DpcLock);
  if (Dpc->DpcData != NULL) {
    HostLockLeave(&DpcLock);
    return FALSE;
  }
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  Dpc->DpcData = &DpcQueue;
  if (Dpc->Importance == HighImportance)
    InsertHeadList(&DpcQueue, &Dpc->DpcListEntry);
  else
    InsertTailList(&DpcQueue, &Dpc->DpcListEntry);
  InterlockedIncrement(&DpcQueued);
  HostLockLeave(&DpcLock);
  DpcDrain();
  return TRUE;
}

RIG_EXPORT BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc)
{
  HostLockEnter(&DpcLock);
  bool queued = Dpc->DpcData != NULL;
  if (queued) {
    RemoveEntryList(&Dpc->DpcListEntry);
    Dpc->DpcData = NULL;
    InterlockedDecrement(&DpcQueued);
  }
  HostLockLeave(&DpcLock);
  return queued ? TRUE : FALSE;
}

RIG_EXPORT VOID NTAPI KeFlushQueuedDpcs(VOID)
{
  KIRQL irql = KeThisThread()->Irql;
  if (irql != PASSIVE_LEVEL) {
    RigBugCheck("KeFlushQueuedDpcs at IRQL %u (must be PASSIVE_LEVEL)", irql);
    return;
  }
  DpcDrain();
  while (DpcDraining != 0 || !QueueEmpty()) {
    HostYield();
    DpcDrain();
  }
}
