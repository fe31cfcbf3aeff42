/*
 * testdrv_child - the function driver on the controller's child device in
 * the tests, standing where the WDM driver will (see testdrv_child.h).
 * Like the WDM driver it never dereferences the direct-call interface on
 * its own; the child's removal gives the reference back.
 */
#include "rig/kernel/tests/testdrv_common.h"

#include "controller_interface.h"
#include "vk_ids.h"
#include "vk_ioctl.h"
#include "controller/tests/testdrv_child.h"

/* GUID_BUS_INTERFACE_STANDARD, as a select-any definition. */
#include <initguid.h>
#include <wdmguid.h>

extern "C" DRIVER_INITIALIZE DriverEntry;

#define TDCHILD_WDM_REFERENCE L"KWOVELK44ZR"

struct ChildFunction {
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Lower;
  PDEVICE_OBJECT Pdo;
  UNICODE_STRING Link;
  ControllerInterface Controller;
  BOOLEAN Referenced;
  TdChildReport Report;
};

static NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

/* As a port class adapter asks: IRP_MN_QUERY_INTERFACE to the top of its
 * own stack, the status preset to STATUS_NOT_SUPPORTED. */
static NTSTATUS QueryOwnStack(ChildFunction *F, const GUID *Type, USHORT Size, PINTERFACE Interface)
{
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(F->Self);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb = {};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, NULL, 0, NULL, &done, &iosb);
  if (irp == NULL) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = Type;
  next->Parameters.QueryInterface.Size = Size;
  next->Parameters.QueryInterface.Version = 1;
  next->Parameters.QueryInterface.Interface = Interface;
  next->Parameters.QueryInterface.InterfaceSpecificData = NULL;
  NTSTATUS status = IoCallDriver(top, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    status = iosb.Status;
  }
  ObDereferenceObject(top);
  return status;
}

static ULONG AskRate(ChildFunction *F)
{
  if (F->Controller.CommandRoutine == NULL)
    return 0;
  CtlRateParams rate = {0, 0};
  F->Controller.CommandRoutine(F->Controller.CommandContext, CTLIF_GET_SAMPLE_RATE, &rate);
  return rate.Rate;
}

static VOID TakeInterfaces(ChildFunction *F)
{
  TdChildReport *r = &F->Report;
  RtlZeroMemory(&F->Controller, sizeof(F->Controller));
  r->InterfaceStatus = QueryOwnStack(F, &GUID_DEVINTERFACE_CONTROLLER, sizeof(ControllerInterface),
                                     reinterpret_cast<PINTERFACE>(&F->Controller));
  if (NT_SUCCESS(r->InterfaceStatus)) {
    F->Referenced = TRUE;
    r->InterfaceSize = F->Controller.Size;
    r->InterfaceVersion = F->Controller.Version;
    r->ChildIndex = F->Controller.ChildIndex;
    r->SampleRate = F->Controller.SampleRate;
    r->CommandContext = (uint64_t)(ULONG_PTR)F->Controller.CommandContext;
    r->RateAtStart = AskRate(F);
  }

  DEVICE_DESCRIPTION description = {};
  description.Version = DEVICE_DESCRIPTION_VERSION;
  description.Master = TRUE;
  description.ScatterGather = TRUE;
  description.Dma32BitAddresses = TRUE;
  description.InterfaceType = PCIBus;
  description.MaximumLength = 0x10000;
  ULONG mapRegisters = 0;
  PDMA_ADAPTER adapter = IoGetDmaAdapter(F->Pdo, &description, &mapRegisters);
  r->DmaAdapter = (uint64_t)(ULONG_PTR)adapter;
  if (adapter != NULL) {
    r->DmaVersion = adapter->Version;
    r->DmaSize = adapter->Size;
    r->DmaOperationsSize = adapter->DmaOperations->Size;
  }
}

/* The start takes the interfaces once the child has started; the rest is
 * a plain function driver's. */
static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
  ChildFunction *f = static_cast<ChildFunction *>(Device->DeviceExtension);
  if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction != IRP_MN_START_DEVICE)
    return TdFunctionPnp(f->Self, f->Lower, &f->Link, Irp);
  NTSTATUS status = TdForwardAndWait(f->Lower, Irp);
  if (NT_SUCCESS(status)) {
    TakeInterfaces(f);
    IoSetDeviceInterfaceState(&f->Link, TRUE);
  }
  return TdComplete(Irp, status);
}

static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT Device, PIRP Irp)
{
  return TdFunctionPower(static_cast<ChildFunction *>(Device->DeviceExtension)->Lower, Irp);
}

static NTSTATUS NTAPI DispatchCreateClose(PDEVICE_OBJECT Device, PIRP Irp)
{
  UNREFERENCED_PARAMETER(Device);
  return Complete(Irp, STATUS_SUCCESS, 0);
}

/* The controller's rate announcement: the WDM driver asks for the rate
 * while the controller waits. */
static NTSTATUS NTAPI DispatchInternalControl(PDEVICE_OBJECT Device, PIRP Irp)
{
  ChildFunction *f = static_cast<ChildFunction *>(Device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_WDM_COMMAND ||
      stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(WdmRateCommand))
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  const WdmRateCommand *command = static_cast<const WdmRateCommand *>(Irp->AssociatedIrp.SystemBuffer);
  f->Report.Announcements++;
  f->Report.AnnouncedRate = command->SampleRate;
  f->Report.AnsweredRate = AskRate(f);
  return Complete(Irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT Device, PIRP Irp)
{
  ChildFunction *f = static_cast<ChildFunction *>(Device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
  case IOCTL_TDCHILD_REPORT:
    if (out < sizeof(TdChildReport))
      return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    RtlCopyMemory(buffer, &f->Report, sizeof(TdChildReport));
    return Complete(Irp, STATUS_SUCCESS, sizeof(TdChildReport));
  case IOCTL_TDCHILD_RELEASE:
    if (f->Referenced && f->Controller.InterfaceDereference != NULL) {
      f->Controller.InterfaceDereference(f->Controller.Context);
      f->Referenced = FALSE;
    }
    return Complete(Irp, STATUS_SUCCESS, 0);
  case IOCTL_TDCHILD_ASK_RATE:
    if (out < sizeof(TdChildValue))
      return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    static_cast<TdChildValue *>(buffer)->Value = AskRate(f);
    return Complete(Irp, STATUS_SUCCESS, sizeof(TdChildValue));
  default:
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
  PDEVICE_OBJECT fdo = NULL, lower = NULL;
  NTSTATUS status = TdCreateAttached(Driver, Pdo, sizeof(ChildFunction), &fdo, &lower);
  if (!NT_SUCCESS(status))
    return status;
  ChildFunction *f = static_cast<ChildFunction *>(fdo->DeviceExtension);
  RtlZeroMemory(f, sizeof(*f));
  f->Self = fdo;
  f->Lower = lower;
  f->Pdo = Pdo;
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, TDCHILD_WDM_REFERENCE);
  status = IoRegisterDeviceInterface(Pdo, &GUID_DEVINTERFACE_WDM_CONTROL, &reference, &f->Link);
  if (!NT_SUCCESS(status)) {
    IoDetachDevice(lower);
    IoDeleteDevice(fdo);
    return status;
  }
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static VOID NTAPI Unload(PDRIVER_OBJECT Driver) { UNREFERENCED_PARAMETER(Driver); }

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  UNREFERENCED_PARAMETER(RegistryPath);
  Driver->DriverExtension->AddDevice = AddDevice;
  Driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  Driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  Driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  Driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  Driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
  Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
  Driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
