/*
 * power.cpp - the power manager: PoCallDriver, PoRequestPowerIrp with its
 * completion callback, PoStartNextPowerIrp, PoSetPowerState, and the system
 * power transitions of rig_power.h.
 *
 * Where a request is delivered follows the top device of its stack (for a
 * request that the manager makes) or the device it is passed to (for
 * PoCallDriver): a device that sets DO_POWER_PAGABLE gets it at
 * PASSIVE_LEVEL, handed to the manager's own thread when the caller runs
 * higher; requests that the manager makes for other stacks are delivered at
 * DISPATCH_LEVEL, the level such drivers must be ready for.
 *
 * A device request that a driver asks for is always sent from the
 * manager's thread, after PoRequestPowerIrp has returned, so that its
 * callback never runs inside the driver's call. Drivers ask for one from
 * the completion routine of a system request that the callback then
 * completes; that may happen before the routine has returned, which the
 * I/O manager allows a routine that keeps the IRP (irp.cpp).
 */
#include "rig/kernel/pnp_private.h"

#include <map>

#include "rig/kernel/host.h"
#include "rig/kernel/iomgr.h"
#include "rig/kernel/pool.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_power.h"
#include "rig/kernel/rig_verifier.h"
#include "rig/kernel/worker.h"

static const ULONG TAG_POWER = 'rwoP';

/* ---- Delivery at PASSIVE_LEVEL through the manager's thread ---- */

static RigWorker Worker;

/* AtDispatch: for a stack that is not pageable. */
static void Enqueue(PDEVICE_OBJECT Device, PIRP Irp, bool AtDispatch)
{
  WorkerPost(&Worker, [Device, Irp, AtDispatch]() {
    KIRQL old = PASSIVE_LEVEL;
    if (AtDispatch)
      KeRaiseIrql(DISPATCH_LEVEL, &old);
    IofCallDriver(Device, Irp);
    if (AtDispatch)
      KeLowerIrql(old);
  });
}

static bool Pageable(PDEVICE_OBJECT Device) { return (Device->Flags & DO_POWER_PAGABLE) != 0; }

void PowerBoot(void)
{
  if (!WorkerStart(&Worker))
    RigBugCheck("POWER_MANAGER_INITIALIZATION_FAILED: no thread for the power manager");
}

/* Recorded device power states, and the system's. */
static HostLock StateLock;
static std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> DeviceStates;
static SYSTEM_POWER_STATE SystemState = PowerSystemWorking;

void PowerShutdown(void)
{
  WorkerStop(&Worker);
  HostLockEnter(&StateLock);
  DeviceStates.clear();
  SystemState = PowerSystemWorking;
  HostLockLeave(&StateLock);
  RigPowerFailRequests(0, 0);
}

/* ---- Kernel exports ---- */

static bool IsPowerIrp(PIO_STACK_LOCATION Stack) { return Stack->MajorFunction == IRP_MJ_POWER; }

RIG_EXPORT NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  KIRQL irql = KeGetCurrentIrql();
  if (irql > DISPATCH_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: PoCallDriver at IRQL %u", irql);
    return STATUS_INVALID_LEVEL;
  }
  if (!IsPowerIrp(IoGetNextIrpStackLocation(Irp))) {
    RigBugCheck("DRIVER_POWER_STATE_FAILURE: PoCallDriver of IRP %p, which is no power request", Irp);
    return STATUS_INVALID_PARAMETER;
  }
  if (Pageable(DeviceObject) && irql > PASSIVE_LEVEL) {
    /* The request waits for the manager's thread; it is pending in the
     * location of the device it goes to, as if that device had pended it. */
    IoGetNextIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
    Enqueue(DeviceObject, Irp, false);
    return STATUS_PENDING;
  }
  return IofCallDriver(DeviceObject, Irp);
}

RIG_EXPORT VOID NTAPI PoStartNextPowerIrp(PIRP Irp)
{
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: PoStartNextPowerIrp at IRQL %u", KeGetCurrentIrql());
    return;
  }
  if (!IsPowerIrp(IoGetCurrentIrpStackLocation(Irp)))
    RigBugCheck("DRIVER_POWER_STATE_FAILURE: PoStartNextPowerIrp of IRP %p, which is no power request", Irp);
}

RIG_EXPORT POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
  POWER_STATE previous;
  previous.DeviceState = PowerDeviceUnspecified;
  if (Type != DevicePowerState)
    return previous; /* the system's state is the manager's own */
  HostLockEnter(&StateLock);
  auto found = DeviceStates.find(DeviceObject);
  if (found != DeviceStates.end())
    previous.DeviceState = found->second;
  DeviceStates[DeviceObject] = State.DeviceState;
  HostLockLeave(&StateLock);
  return previous;
}

/* A device power request that a driver asked for. */
struct PowerRequest {
  PDEVICE_OBJECT Target; /* as the driver named it */
  PDEVICE_OBJECT Top;    /* referenced */
  UCHAR Minor;
  POWER_STATE State;
  PREQUEST_POWER_COMPLETE Completion;
  PVOID Context;
  ULONG64 LogEntry;
};

static NTSTATUS NTAPI PowerRequestDone(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
  (void)Device;
  PowerRequest request = *static_cast<PowerRequest *>(Context);
  IO_STATUS_BLOCK status = Irp->IoStatus;
  PnpLogCompleted(request.LogEntry, status.Status);
  /* The stack is let go before the requester is told, who may then let the
   * device go at once: the last reference must not be this thread's. */
  ObDereferenceObject(request.Top);
  PoolFreeKernel(Context);
  if (request.Completion != NULL)
    request.Completion(request.Target, request.Minor, request.State, request.Context, &status);
  IoFreeIrp(Irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Injected failures of PoRequestPowerIrp (RigPowerFailRequests). */
static HostLock FaultLock;
static NTSTATUS RequestFaultStatus;
static ULONG RequestFaultsLeft;

static bool TakeRequestFault(NTSTATUS *Status)
{
  HostLockEnter(&FaultLock);
  bool fails = RequestFaultsLeft > 0;
  if (fails) {
    RequestFaultsLeft--;
    *Status = RequestFaultStatus;
  }
  HostLockLeave(&FaultLock);
  return fails;
}

RIG_EXPORT void RigPowerFailRequests(LONG Status, ULONG Count)
{
  HostLockEnter(&FaultLock);
  RequestFaultStatus = Status;
  RequestFaultsLeft = Count;
  HostLockLeave(&FaultLock);
}

RIG_EXPORT NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                            PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp)
{
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: PoRequestPowerIrp at IRQL %u", KeGetCurrentIrql());
    return STATUS_INVALID_LEVEL;
  }
  if (MinorFunction == IRP_MN_WAIT_WAKE) {
    RigBugCheck("NOT_IMPLEMENTED: PoRequestPowerIrp of IRP_MN_WAIT_WAKE");
    return STATUS_NOT_IMPLEMENTED;
  }
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER)
    return STATUS_INVALID_PARAMETER_2;
  NTSTATUS fault;
  if (TakeRequestFault(&fault))
    return fault;
  PowerRequest *request =
      static_cast<PowerRequest *>(PoolAllocateKernel(NonPagedPool, sizeof(PowerRequest), TAG_POWER));
  if (request == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
  PIRP irp = IoAllocateIrp((CCHAR)(top->StackSize + 1), FALSE);
  if (irp == NULL) {
    ObDereferenceObject(top);
    PoolFreeKernel(request);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *request = PowerRequest{DeviceObject, top, MinorFunction, PowerState, CompletionFunction, Context, 0};
  IoSetNextIrpStackLocation(irp); /* the manager's own location */
  irp->RequestorMode = KernelMode;
  irp->Tail.Overlay.Thread = IoThreadToken();
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = MinorFunction;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State = PowerState;
  next->Parameters.Power.ShutdownType = PowerActionNone;
  IoSetCompletionRoutine(irp, PowerRequestDone, request, TRUE, TRUE, TRUE);
  if (Irp != NULL)
    *Irp = irp;
  request->LogEntry = PnpLogSent(PnpNodeOfStack(DeviceObject), IRP_MJ_POWER, MinorFunction,
                                 RIG_POWER_DETAIL(DevicePowerState, PowerState.DeviceState));
  Enqueue(top, irp, !Pageable(top));
  return STATUS_PENDING;
}

/* ---- Test interface ---- */

static POWER_ACTION ActionFor(SYSTEM_POWER_STATE State)
{
  switch (State) {
  case PowerSystemWorking:
    return PowerActionNone;
  case PowerSystemHibernate:
    return PowerActionHibernate;
  case PowerSystemShutdown:
    return PowerActionShutdown;
  default:
    return PowerActionSleep;
  }
}

static NTSTATUS SendSystem(RigPnpDevice *Node, UCHAR Minor, SYSTEM_POWER_STATE State)
{
  RigIoRequest *request = RigIoRequestCreate(Node->Pdo, IRP_MJ_POWER, Minor, NULL);
  if (request == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  PIRP irp = RigIoRequestIrp(request);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Power.Type = SystemPowerState;
  next->Parameters.Power.State.SystemState = State;
  next->Parameters.Power.ShutdownType = ActionFor(State);
  ULONG64 entry = PnpLogSent(Node, IRP_MJ_POWER, Minor, RIG_POWER_DETAIL(SystemPowerState, State));
  PDEVICE_OBJECT top = IoGetAttachedDevice(Node->Pdo);
  if (Pageable(top)) {
    RigIoRequestSend(request);
  } else {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    RigIoRequestSend(request);
    KeLowerIrql(old);
  }
  RigIoRequestWait(request, HOST_INFINITE);
  NTSTATUS status = RigIoRequestStatus(request, NULL);
  PnpLogCompleted(entry, status);
  RigIoRequestFree(request);
  return status;
}

static bool PassiveTest(const char *Routine)
{
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: %s called at IRQL %u", Routine, KeGetCurrentIrql());
    return false;
  }
  return true;
}

RIG_EXPORT LONG RigPowerSendSystem(RigPnpDevice *Device, UCHAR Minor, SYSTEM_POWER_STATE State)
{
  if (!PassiveTest("RigPowerSendSystem") || Device == NULL || Device->Pdo == NULL)
    return STATUS_INVALID_PARAMETER;
  return SendSystem(Device, Minor, State);
}

/* Waits for the completion of a device request made by the manager. */
struct DeviceRequestWait {
  void *Done;
  NTSTATUS Status;
};

static VOID NTAPI DeviceRequestDone(PDEVICE_OBJECT Device, UCHAR Minor, POWER_STATE State, PVOID Context,
                                    PIO_STATUS_BLOCK IoStatus)
{
  (void)Device;
  (void)Minor;
  (void)State;
  DeviceRequestWait *wait = static_cast<DeviceRequestWait *>(Context);
  wait->Status = IoStatus->Status;
  HostEventSet(wait->Done);
}

RIG_EXPORT LONG RigPowerRequestDevice(RigPnpDevice *Device, UCHAR Minor, DEVICE_POWER_STATE State)
{
  if (!PassiveTest("RigPowerRequestDevice") || Device == NULL || Device->Pdo == NULL)
    return STATUS_INVALID_PARAMETER;
  DeviceRequestWait wait = {HostEventCreate(true, false), STATUS_PENDING};
  if (wait.Done == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  POWER_STATE state;
  state.DeviceState = State;
  NTSTATUS status = PoRequestPowerIrp(Device->Pdo, Minor, state, DeviceRequestDone, &wait, NULL);
  if (status == STATUS_PENDING) {
    HostEventWait(wait.Done, HOST_INFINITE);
    status = wait.Status;
  }
  HostHandleClose(wait.Done);
  return status;
}

RIG_EXPORT LONG RigPowerSleep(SYSTEM_POWER_STATE State)
{
  if (!PassiveTest("RigPowerSleep"))
    return STATUS_INVALID_PARAMETER;
  PnpLock();
  std::vector<RigPnpDevice *> nodes;
  PnpStartedNodes(true, &nodes);
  NTSTATUS result = STATUS_SUCCESS;
  size_t agreed = 0;
  for (; agreed < nodes.size(); agreed++) {
    result = SendSystem(nodes[agreed], IRP_MN_QUERY_POWER, State);
    if (!NT_SUCCESS(result))
      break;
  }
  if (!NT_SUCCESS(result)) {
    for (size_t i = agreed; i-- > 0;)
      SendSystem(nodes[i], IRP_MN_SET_POWER, PowerSystemWorking);
  } else {
    for (RigPnpDevice *node : nodes)
      SendSystem(node, IRP_MN_SET_POWER, State);
    HostLockEnter(&StateLock);
    SystemState = State;
    HostLockLeave(&StateLock);
  }
  PnpUnlock();
  return result;
}

RIG_EXPORT LONG RigPowerWake(void)
{
  if (!PassiveTest("RigPowerWake"))
    return STATUS_INVALID_PARAMETER;
  PnpLock();
  std::vector<RigPnpDevice *> nodes;
  PnpStartedNodes(false, &nodes);
  NTSTATUS result = STATUS_SUCCESS;
  for (RigPnpDevice *node : nodes) {
    NTSTATUS status = SendSystem(node, IRP_MN_SET_POWER, PowerSystemWorking);
    if (!NT_SUCCESS(status) && NT_SUCCESS(result))
      result = status;
  }
  HostLockEnter(&StateLock);
  SystemState = PowerSystemWorking;
  HostLockLeave(&StateLock);
  PnpUnlock();
  return result;
}

RIG_EXPORT SYSTEM_POWER_STATE RigPowerSystemState(void)
{
  HostLockEnter(&StateLock);
  SYSTEM_POWER_STATE state = SystemState;
  HostLockLeave(&StateLock);
  return state;
}

RIG_EXPORT DEVICE_POWER_STATE RigPowerDeviceState(PDEVICE_OBJECT Device)
{
  HostLockEnter(&StateLock);
  auto found = DeviceStates.find(Device);
  DEVICE_POWER_STATE state = found != DeviceStates.end() ? found->second : PowerDeviceUnspecified;
  HostLockLeave(&StateLock);
  return state;
}
