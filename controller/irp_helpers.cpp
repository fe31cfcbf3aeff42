/*
 * irp_helpers.cpp - completing requests and sending them down a stack.
 */
#include "ddk.h"

#include "controller/device_extensions.h"
#include "controller/irp_helpers.h"

NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status)
{
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

NTSTATUS CompleteIrpWithInfo(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
  Irp->IoStatus.Information = Information;
  return CompleteIrp(Irp, Status);
}

/* The device that a request from Device goes on to. */
static PDEVICE_OBJECT NextDeviceOf(PDEVICE_OBJECT Device)
{
  if (IsChildDevice(Device))
    return ChildExtensionOf(Device)->ParentFdo;
  return FdoExtensionOf(Device)->LowerDevice;
}

NTSTATUS PassDown(PDEVICE_OBJECT Device, PIRP Irp)
{
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(NextDeviceOf(Device), Irp);
}

/* Completion routine of ForwardAndWait: wakes the waiter and keeps the
 * request, which the waiter completes. Any IRQL up to DISPATCH_LEVEL. */
static NTSTATUS NTAPI ForwardAndWaitDone(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
  UNREFERENCED_PARAMETER(Device);
  UNREFERENCED_PARAMETER(Irp);
  KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  PAGED_CODE();
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, ForwardAndWaitDone, &done, TRUE, TRUE, TRUE);
  /* Whatever the call returns, the completion routine runs exactly once. */
  IoCallDriver(FdoExtensionOf(Fdo)->LowerDevice, Irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
  return Irp->IoStatus.Status;
}
