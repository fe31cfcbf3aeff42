/*
 * power_machine.cpp - the power state machine of the card's FDO (see
 * power_machine.h).
 *
 * A table indexed by state and event gives the handler of the pair; each
 * handler runs the steps of its transition (Pend, Map, Request, Pass,
 * Finish). A step that sends a request away (Pass, Request) may see that
 * request complete before it returns, and the completion then enters the
 * machine again: the new state is therefore set before such a step, and
 * the context is not touched after it.
 *
 * The card's D0 work needs PASSIVE_LEVEL and a card that answers, so it
 * runs from a work item once the lower drivers have completed the D0
 * request; the request completes when that work is done.
 */
#include "ddk.h"

#include "controller/adapter_power.h"
#include "controller/fdo_adapter.h"
#include "controller/power_machine.h"
#include "controller/vkdrv.h"

typedef NTSTATUS (*PowerStep)(PowerContext *Context);

static PIO_STACK_LOCATION RequestOf(PowerContext *Context) { return IoGetCurrentIrpStackLocation(Context->Irp); }

static BOOLEAN IsSystemRequest(PowerContext *Context)
{
  return RequestOf(Context)->Parameters.Power.Type == SystemPowerState;
}

static BOOLEAN IsSet(PowerContext *Context) { return RequestOf(Context)->MinorFunction == IRP_MN_SET_POWER; }

static LONG RequestedSystemState(PowerContext *Context)
{
  return RequestOf(Context)->Parameters.Power.State.SystemState;
}

static LONG RequestedDeviceState(PowerContext *Context)
{
  return RequestOf(Context)->Parameters.Power.State.DeviceState;
}

PowerContext *AllocatePowerContext(FdoExtension *Extension, PIRP Irp)
{
  PowerContext *context = (PowerContext *)ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerContext), PNP_POWER_TAG);
  if (context == NULL)
    return NULL;
  RtlZeroMemory(context, sizeof(PowerContext));
  context->Extension = Extension;
  context->Irp = Irp;
  context->State = PM_NEW;
  if (IsSet(context) && !IsSystemRequest(context) && RequestedDeviceState(context) == PowerDeviceD0) {
    context->PowerUpWork = IoAllocateWorkItem(Extension->Fdo);
    if (context->PowerUpWork == NULL) {
      ExFreePoolWithTag(context, PNP_POWER_TAG);
      return NULL;
    }
  }
  return context;
}

/* ---- Steps ---- */

/* Held until Finish; taken while FdoPower still holds its own reference,
 * so it is never refused. */
static VOID Pend(PowerContext *Context)
{
  IoMarkIrpPending(Context->Irp);
  InterlockedIncrement(&Context->Extension->RemoveLock.Count);
}

static VOID Map(PowerContext *Context)
{
  LONG system = RequestedSystemState(Context);
  LONG device = PowerDeviceD3;
  if (system == PowerSystemWorking) {
    device = PowerDeviceD0;
  } else if (system > PowerSystemUnspecified && system < PowerSystemMaximum) {
    LONG capable = Context->Extension->Capabilities.DeviceState[system];
    if (capable > device)
      device = capable;
  }
  Context->TargetDeviceState = device;
  Context->MinorFunction = RequestOf(Context)->MinorFunction;
}

/* The status of PoRequestPowerIrp; on failure no callback comes. */
static NTSTATUS Request(PowerContext *Context)
{
  POWER_STATE state;
  state.DeviceState = (DEVICE_POWER_STATE)Context->TargetDeviceState;
  return PoRequestPowerIrp(Context->Extension->Pdo, Context->MinorFunction, state, DeviceIrpDone, Context, NULL);
}

static VOID Pass(PowerContext *Context)
{
  PIRP irp = Context->Irp;
  PDEVICE_OBJECT lower = Context->Extension->LowerDevice;
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, PowerIrpDone, Context, TRUE, TRUE, TRUE);
  PoCallDriver(lower, irp);
}

/* FromLower: called from the request's own completion routine, which
 * returns the result so that the request goes on completing with the
 * lower drivers' status; otherwise the request is completed here. */
static NTSTATUS Finish(PowerContext *Context, BOOLEAN FromLower)
{
  PIRP irp = Context->Irp;
  FdoExtension *ext = Context->Extension;
  NTSTATUS result = Context->CompletionStatus;
  PoStartNextPowerIrp(irp);
  if (!FromLower) {
    irp->IoStatus.Status = result;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  ReleaseRemoveLock(&ext->RemoveLock);
  Context->State = PM_DONE;
  if (Context->PowerUpWork != NULL)
    IoFreeWorkItem(Context->PowerUpWork);
  ExFreePoolWithTag(Context, PNP_POWER_TAG);
  return result;
}

/* ---- Transitions ---- */

static NTSTATUS SystemArrived(PowerContext *Context)
{
  Pend(Context);
  if (RequestedSystemState(Context) < Context->Extension->CurrentSystemState) {
    Context->State = PM_SYS_UP_LOWER;
    Pass(Context);
    return STATUS_PENDING;
  }
  Map(Context);
  Context->State = PM_SYS_DOWN_DEVICE;
  NTSTATUS status = Request(Context);
  if (!NT_SUCCESS(status)) {
    Context->CompletionStatus = status;
    Finish(Context, FALSE);
  }
  return STATUS_PENDING;
}

static NTSTATUS DeviceArrived(PowerContext *Context)
{
  FdoExtension *ext = Context->Extension;
  LONG requested = RequestedDeviceState(Context);
  BOOLEAN up = requested < ext->CurrentDeviceState;
  Pend(Context);
  if (!IsSet(Context)) {
    Context->State = up ? PM_DEV_QUERY_UP : PM_DEV_QUERY_DOWN;
  } else if (up) {
    Context->State = PM_DEV_UP_LOWER;
  } else {
    if (requested > ext->CurrentDeviceState)
      ext->CurrentDeviceState = requested;
    Context->State = PM_DEV_DOWN_LOWER;
  }
  Pass(Context);
  return STATUS_PENDING;
}

static NTSTATUS Arrived(PowerContext *Context)
{
  return IsSystemRequest(Context) ? SystemArrived(Context) : DeviceArrived(Context);
}

static NTSTATUS SystemUpLowerDone(PowerContext *Context)
{
  if (!NT_SUCCESS(Context->CompletionStatus))
    return Finish(Context, TRUE);
  if (IsSet(Context))
    Context->Extension->CurrentSystemState = RequestedSystemState(Context);
  Map(Context);
  Context->State = PM_SYS_UP_DEVICE;
  NTSTATUS status = Request(Context);
  if (!NT_SUCCESS(status)) {
    Context->CompletionStatus = status;
    return Finish(Context, TRUE);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

static NTSTATUS SystemUpDeviceDone(PowerContext *Context)
{
  Finish(Context, FALSE);
  return STATUS_SUCCESS;
}

static NTSTATUS SystemDownDeviceDone(PowerContext *Context)
{
  if (!NT_SUCCESS(Context->CompletionStatus)) {
    Finish(Context, FALSE);
    return STATUS_SUCCESS;
  }
  Context->State = PM_SYS_DOWN_LOWER;
  Pass(Context);
  return STATUS_SUCCESS;
}

static NTSTATUS SystemDownLowerDone(PowerContext *Context)
{
  if (IsSet(Context))
    Context->Extension->CurrentSystemState = RequestedSystemState(Context);
  return Finish(Context, TRUE);
}

/* PASSIVE_LEVEL: the card's D0 work, then the D0 request completes. */
static VOID NTAPI PowerUpWorker(PDEVICE_OBJECT Fdo, PVOID Parameter)
{
  UNREFERENCED_PARAMETER(Fdo);
  PowerContext *context = (PowerContext *)Parameter;
  FdoExtension *ext = context->Extension;
  CardAdapter *adapter = ReferenceFdoAdapter(ext);
  if (adapter != NULL) {
    AdapterPowerTransition(adapter, 1);
    DereferenceFdoAdapter(ext);
  }
  Finish(context, FALSE);
}

/* A device request back from the lower drivers; a successful D0 request
 * is held for the card's D0 work. */
static NTSTATUS DeviceLowerDone(PowerContext *Context)
{
  if (Context->PowerUpWork != NULL && NT_SUCCESS(Context->CompletionStatus)) {
    IoQueueWorkItem(Context->PowerUpWork, PowerUpWorker, DelayedWorkQueue, Context);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  return Finish(Context, TRUE);
}

static NTSTATUS DeviceUpLowerDone(PowerContext *Context)
{
  if (IsSet(Context) && NT_SUCCESS(Context->CompletionStatus))
    Context->Extension->CurrentDeviceState = RequestedDeviceState(Context);
  return DeviceLowerDone(Context);
}

static const PowerStep Steps[PM_STATE_COUNT][PM_EVENT_COUNT] = {
    /* PM_ARRIVED, PM_LOWER_DONE, PM_DEVICE_IRP_DONE */
    /* PM_NEW */ {Arrived, NULL, NULL},
    /* PM_SYS_UP_LOWER */ {NULL, SystemUpLowerDone, NULL},
    /* PM_SYS_UP_DEVICE */ {NULL, NULL, SystemUpDeviceDone},
    /* PM_SYS_DOWN_DEVICE */ {NULL, NULL, SystemDownDeviceDone},
    /* PM_SYS_DOWN_LOWER */ {NULL, SystemDownLowerDone, NULL},
    /* PM_DEV_UP_LOWER */ {NULL, DeviceUpLowerDone, NULL},
    /* PM_DEV_DOWN_LOWER */ {NULL, DeviceLowerDone, NULL},
    /* PM_DEV_QUERY_UP */ {NULL, DeviceLowerDone, NULL},
    /* PM_DEV_QUERY_DOWN */ {NULL, DeviceLowerDone, NULL},
    /* PM_DONE */ {NULL, NULL, NULL},
};

NTSTATUS PowerStateMachine(PowerContext *Context, LONG Event)
{
  LONG state = Context->State;
  if (state < 0 || state >= PM_STATE_COUNT || Event < 0 || Event >= PM_EVENT_COUNT || Steps[state][Event] == NULL)
    return STATUS_UNSUCCESSFUL;
  return Steps[state][Event](Context);
}

NTSTATUS NTAPI PowerIrpDone(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
  UNREFERENCED_PARAMETER(Device);
  PowerContext *context = (PowerContext *)Context;
  context->CompletionStatus = Irp->IoStatus.Status;
  return PowerStateMachine(context, PM_LOWER_DONE);
}

VOID NTAPI DeviceIrpDone(PDEVICE_OBJECT Device, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus)
{
  UNREFERENCED_PARAMETER(Device);
  UNREFERENCED_PARAMETER(MinorFunction);
  UNREFERENCED_PARAMETER(PowerState);
  PowerContext *context = (PowerContext *)Context;
  context->CompletionStatus = IoStatus->Status;
  PowerStateMachine(context, PM_DEVICE_IRP_DONE);
}
