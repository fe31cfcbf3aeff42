/*
 * testdrv_pnpleaf - the function driver of the bus driver's child in the
 * plug-and-play and power tests: it attaches its device, starts after its
 * bus driver, passes everything else down and removes itself. Its device
 * does not set DO_POWER_PAGABLE; it writes a line for every power request
 * that reaches it, with the level it arrived at, and one for each open,
 * cleanup and close of a file on it and for its unload.
 */
#include "rig/kernel/tests/testdrv_common.h"
#include "rig/kernel/tests/testdrv_pnp.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

struct LeafExtension {
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Lower;
};

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
  LeafExtension *leaf = static_cast<LeafExtension *>(Device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  switch (stack->MinorFunction) {
  case IRP_MN_START_DEVICE:
    return TdComplete(Irp, TdForwardAndWait(leaf->Lower, Irp));
  case IRP_MN_REMOVE_DEVICE: {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = TdPassDown(leaf->Lower, Irp);
    IoDetachDevice(leaf->Lower);
    IoDeleteDevice(leaf->Self);
    return status;
  }
  default:
    return TdPassDown(leaf->Lower, Irp);
  }
}

static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT Device, PIRP Irp)
{
  LeafExtension *leaf = static_cast<LeafExtension *>(Device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  DbgPrintEx(TDPNP_COMPONENT, 0, TDPNP_POWER_LINE, "leaf", stack->MinorFunction, (ULONG)stack->Parameters.Power.Type,
             (ULONG)stack->Parameters.Power.State.SystemState, KeGetCurrentIrql());
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(leaf->Lower, Irp);
}

static NTSTATUS NTAPI DispatchFile(PDEVICE_OBJECT Device, PIRP Irp)
{
  UNREFERENCED_PARAMETER(Device);
  UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
  DbgPrintEx(TDPNP_COMPONENT, 0, TDPNP_FILE_LINE,
             major == IRP_MJ_CREATE    ? "create"
             : major == IRP_MJ_CLEANUP ? "cleanup"
                                       : "close");
  return TdComplete(Irp, STATUS_SUCCESS);
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
  PDEVICE_OBJECT fdo = NULL;
  PDEVICE_OBJECT lower = NULL;
  NTSTATUS status = TdCreateAttached(Driver, Pdo, sizeof(LeafExtension), &fdo, &lower);
  if (!NT_SUCCESS(status))
    return status;
  LeafExtension *leaf = static_cast<LeafExtension *>(fdo->DeviceExtension);
  leaf->Self = fdo;
  leaf->Lower = lower;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static VOID NTAPI Unload(PDRIVER_OBJECT Driver)
{
  UNREFERENCED_PARAMETER(Driver);
  DbgPrintEx(TDPNP_COMPONENT, 0, TDPNP_UNLOAD_LINE);
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  UNREFERENCED_PARAMETER(RegistryPath);
  Driver->DriverExtension->AddDevice = AddDevice;
  Driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  Driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  Driver->MajorFunction[IRP_MJ_CREATE] = DispatchFile;
  Driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchFile;
  Driver->MajorFunction[IRP_MJ_CLOSE] = DispatchFile;
  Driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
