/*
 * workitem.cpp - work items (IoAllocateWorkItem, IoQueueWorkItem,
 * IoFreeWorkItem): routines that a driver hands to a system thread so that
 * they run at PASSIVE_LEVEL, one after another, in the order queued.
 *
 * A queued item holds a reference on its device object until its routine
 * has returned, so that the driver cannot be unloaded under it. They run
 * on a worker thread of their own (worker.h).
 */
#include "rig/kernel/pnp_private.h"

#include "rig/kernel/boot.h"
#include "rig/kernel/host.h"
#include "rig/kernel/pool.h"
#include "rig/kernel/rig_verifier.h"
#include "rig/kernel/worker.h"

static const ULONG TAG_WORK_ITEM = 'IWoI';

struct _IO_WORKITEM {
  PDEVICE_OBJECT Device;
  PIO_WORKITEM_ROUTINE Routine;
  PVOID Context;
  bool Queued;
};

static RigWorker Worker;
static HostLock ItemLock; /* the items' Queued flags */

static void RunItem(PIO_WORKITEM Item)
{
  HostLockEnter(&ItemLock);
  PDEVICE_OBJECT device = Item->Device;
  PIO_WORKITEM_ROUTINE routine = Item->Routine;
  PVOID context = Item->Context;
  /* The routine may free the item or queue it again. */
  Item->Queued = false;
  HostLockLeave(&ItemLock);
  routine(device, context);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: work item routine %p returned at IRQL %u", (void *)routine,
                KeGetCurrentIrql());
  ObDereferenceObject(device);
}

static void WorkItemsBoot(void)
{
  if (!WorkerStart(&Worker))
    RigBugCheck("PHASE1_INITIALIZATION_FAILED: no thread for work items");
}

/* What was queued still runs before the drivers are unloaded. */
static void WorkItemsShutdown(void) { WorkerStop(&Worker); }

void WorkQueuePassive(std::function<void()> Job) { WorkerPost(&Worker, Job); }

static BootHook WorkItemHook = {WorkItemsBoot, WorkItemsShutdown, NULL};
static struct WorkItemHookRegistration {
  WorkItemHookRegistration() { BootHookRegister(&WorkItemHook); }
} WorkItemHookRegistered;

RIG_EXPORT PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: IoAllocateWorkItem at IRQL %u", KeGetCurrentIrql());
    return NULL;
  }
  PIO_WORKITEM item =
      static_cast<PIO_WORKITEM>(PoolAllocateKernel(NonPagedPool, sizeof(struct _IO_WORKITEM), TAG_WORK_ITEM));
  if (item == NULL)
    return NULL;
  *item = _IO_WORKITEM{DeviceObject, NULL, NULL, false};
  return item;
}

RIG_EXPORT VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                      WORK_QUEUE_TYPE QueueType, PVOID Context)
{
  (void)QueueType; /* one system thread serves every queue */
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: IoQueueWorkItem at IRQL %u", KeGetCurrentIrql());
    return;
  }
  HostLockEnter(&ItemLock);
  bool twice = IoWorkItem->Queued;
  if (!twice) {
    ObReferenceObject(IoWorkItem->Device);
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    IoWorkItem->Queued = true;
  }
  HostLockLeave(&ItemLock);
  if (!twice)
    WorkerPost(&Worker, [IoWorkItem]() { RunItem(IoWorkItem); });
  if (twice)
    RigBugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION: work item %p queued while still queued", (void *)IoWorkItem);
}

RIG_EXPORT VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
  HostLockEnter(&ItemLock);
  bool queued = IoWorkItem->Queued;
  HostLockLeave(&ItemLock);
  if (queued) {
    RigBugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION: work item %p freed while queued", (void *)IoWorkItem);
    return;
  }
  PoolFreeKernel(IoWorkItem);
}
