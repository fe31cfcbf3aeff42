/*
 * power.cpp - power requests of the card's FDO and of the child.
 *
 * The FDO's SET and QUERY requests run through the power state machine
 * (power_machine.cpp); the card is stopped and saved before a D3 request
 * goes down, and the D0 work follows the D0 request's completion by the
 * lower drivers. The child answers its requests itself without touching
 * the card.
 */
#include "ddk.h"

#include "controller/adapter_power.h"
#include "controller/device_extensions.h"
#include "controller/fdo_adapter.h"
#include "controller/irp_helpers.h"
#include "controller/power.h"
#include "controller/power_machine.h"

/* ---- The child ---- */

static NTSTATUS ChildWaitWake(PDEVICE_OBJECT Child, PIRP Irp)
{
  UNREFERENCED_PARAMETER(Child);
  PoStartNextPowerIrp(Irp);
  return CompleteIrpWithInfo(Irp, STATUS_NOT_SUPPORTED, 0);
}

static NTSTATUS ChildPowerSequence(PDEVICE_OBJECT Child, PIRP Irp)
{
  UNREFERENCED_PARAMETER(Child);
  PoStartNextPowerIrp(Irp);
  return CompleteIrp(Irp, Irp->IoStatus.Status);
}

static NTSTATUS ChildSetPower(PDEVICE_OBJECT Child, PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  PoStartNextPowerIrp(Irp);
  if (stack->Parameters.Power.Type == DevicePowerState)
    PoSetPowerState(Child, DevicePowerState, stack->Parameters.Power.State);
  return CompleteIrp(Irp, STATUS_SUCCESS);
}

static NTSTATUS ChildQueryPower(PDEVICE_OBJECT Child, PIRP Irp)
{
  UNREFERENCED_PARAMETER(Child);
  PoStartNextPowerIrp(Irp);
  return CompleteIrp(Irp, STATUS_SUCCESS);
}

typedef NTSTATUS (*ChildPowerHandler)(PDEVICE_OBJECT Child, PIRP Irp);

/* By minor function: IRP_MN_WAIT_WAKE (0) to IRP_MN_QUERY_POWER (3). */
static const ChildPowerHandler ChildPowerTable[] = {ChildWaitWake, ChildPowerSequence, ChildSetPower, ChildQueryPower};

static NTSTATUS DispatchChildPower(PDEVICE_OBJECT Child, PIRP Irp)
{
  UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
  if (minor < sizeof(ChildPowerTable) / sizeof(ChildPowerTable[0]))
    return ChildPowerTable[minor](Child, Irp);
  PoStartNextPowerIrp(Irp);
  return CompleteIrp(Irp, Irp->IoStatus.Status);
}

/* ---- The card's FDO ---- */

/* PASSIVE_LEVEL: the card stops before the D3 request reaches the bus. */
static VOID PowerDownAdapter(FdoExtension *Extension)
{
  CardAdapter *adapter = ReferenceFdoAdapter(Extension);
  if (adapter == NULL)
    return;
  AdapterPowerTransition(adapter, 0);
  DereferenceFdoAdapter(Extension);
}

static NTSTATUS FdoSetOrQueryPower(FdoExtension *Extension, PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState &&
      stack->Parameters.Power.State.DeviceState == PowerDeviceD3)
    PowerDownAdapter(Extension);
  PowerContext *context = AllocatePowerContext(Extension, Irp);
  if (context == NULL) {
    PoStartNextPowerIrp(Irp);
    return CompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  return PowerStateMachine(context, PM_ARRIVED);
}

static NTSTATUS FdoPower(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  PAGED_CODE();
  FdoExtension *ext = FdoExtensionOf(Fdo);
  NTSTATUS status = AcquireRemoveLock(&ext->RemoveLock);
  if (!NT_SUCCESS(status)) {
    PoStartNextPowerIrp(Irp);
    return CompleteIrpWithInfo(Irp, status, 0);
  }
  UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
  if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) {
    status = FdoSetOrQueryPower(ext, Irp);
  } else {
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    status = PoCallDriver(ext->LowerDevice, Irp);
  }
  ReleaseRemoveLock(&ext->RemoveLock);
  return status;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT Device, PIRP Irp)
{
  if (IsChildDevice(Device))
    return DispatchChildPower(Device, Irp);
  return FdoPower(Device, Irp);
}
