/*
 * power.cpp - power requests of the card's FDO and of the child.
 *
 * NOT BUILT YET: the FDO's power state machine (system states mapped to
 * device requests on the card's stack, the card stopped and saved at D3,
 * re-initialised at D0) and the child's own answers plug in here. Until
 * then the FDO passes every power request to the bus driver untouched, and
 * the child completes each with the status it came with; neither records
 * a state or touches the card.
 */
#include "ddk.h"

#include "controller/device_extensions.h"
#include "controller/irp_helpers.h"
#include "controller/power.h"

static NTSTATUS FdoPower(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  FdoExtension *ext = FdoExtensionOf(Fdo);
  NTSTATUS status = AcquireRemoveLock(&ext->RemoveLock);
  if (!NT_SUCCESS(status)) {
    PoStartNextPowerIrp(Irp);
    return CompleteIrpWithInfo(Irp, status, 0);
  }
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  status = PoCallDriver(ext->LowerDevice, Irp);
  ReleaseRemoveLock(&ext->RemoveLock);
  return status;
}

static NTSTATUS ChildPower(PDEVICE_OBJECT Child, PIRP Irp)
{
  UNREFERENCED_PARAMETER(Child);
  PoStartNextPowerIrp(Irp);
  return CompleteIrp(Irp, Irp->IoStatus.Status);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT Device, PIRP Irp)
{
  if (IsChildDevice(Device))
    return ChildPower(Device, Irp);
  return FdoPower(Device, Irp);
}
