/*
 * driver_entry.cpp - the driver's entry points: loading and unloading, the
 * creation of the card's FDO, and the dispatch routines that the card's
 * FDO and the child share.
 *
 * One driver object serves both kinds of device object; the routines that
 * treat them differently test IsChild in the extension.
 */
#include "ddk.h"

#include "command_block.h"
#include "vk_ids.h"
#include "vk_ioctl.h"
#include "controller/child_device.h"
#include "controller/child_dma.h"
#include "controller/device_extensions.h"
#include "controller/fdo_adapter.h"
#include "controller/fdo_pnp.h"
#include "controller/irp_helpers.h"
#include "controller/power.h"
#include "controller/protocol/commands.h"
#include "controller/protocol/device_control.h"
#include "controller/protocol/handle_channels.h"
#include "controller/protocol/handle_context.h"
#include "controller/protocol/user_memory.h"
#include "controller/vkdrv.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

/* PASSIVE_LEVEL. A handle on the card gets a context of its own, which
 * owns what the handle maps; the child's handles hold nothing. */
static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT Device, PIRP Irp)
{
  PAGED_CODE();
  NTSTATUS status = STATUS_SUCCESS;
  if (!IsChildDevice(Device))
    status = CreateHandleContext(IoGetCurrentIrpStackLocation(Irp)->FileObject);
  return CompleteIrpWithInfo(Irp, status, 0);
}

/* PASSIVE_LEVEL. The file object ends: no request uses its context any
 * more. */
static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT Device, PIRP Irp)
{
  PAGED_CODE();
  if (!IsChildDevice(Device))
    FreeHandleContext(IoGetCurrentIrpStackLocation(Irp)->FileObject);
  return CompleteIrpWithInfo(Irp, STATUS_SUCCESS, 0);
}

/* PASSIVE_LEVEL. The ASIO channels that the handle holds on the card are
 * closed, as its host would have closed them had it not died. Without the
 * card's adapter (removal begun, card stopped) there are none: a new
 * adapter starts with every channel closed. */
static VOID CloseHandleChannels(FdoExtension *Extension, HandleContext *Handle)
{
  if (Handle == NULL || !NT_SUCCESS(AcquireRemoveLock(&Extension->RemoveLock)))
    return;
  CardAdapter *adapter = ReferenceFdoAdapter(Extension);
  if (adapter != NULL) {
    CloseHandleAsioChannels(adapter, Handle);
    DereferenceFdoAdapter(Extension);
  }
  ReleaseRemoveLock(&Extension->RemoveLock);
}

/* PASSIVE_LEVEL. The last handle of a file object goes: its channels are
 * closed, then what user memory it holds is undone, also when a removal
 * has begun (the remove lock is then refused), since nothing else would
 * undo it before unload. That memory is the driver's, not the card's, so
 * no hold on the card is needed for it. */
static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT Device, PIRP Irp)
{
  PAGED_CODE();
  if (!IsChildDevice(Device)) {
    HandleContext *handle = HandleContextOf(IoGetCurrentIrpStackLocation(Irp)->FileObject);
    CloseHandleChannels(FdoExtensionOf(Device), handle);
    ReleaseHandleMemory(handle);
  }
  return CompleteIrpWithInfo(Irp, STATUS_SUCCESS, 0);
}

/* The card's FDO takes one code, IOCTL_PANEL_COMMAND, whose input and
 * output are the same 128-byte command block, and only while it has an
 * adapter; the child takes none. A request holds the remove lock and the
 * adapter for as long as it runs, so that neither the FDO nor the adapter
 * goes away under it. */
static BOOLEAN BlockFits(PIO_STACK_LOCATION Stack)
{
  return Stack->Parameters.DeviceIoControl.InputBufferLength >= COMMAND_BLOCK_BYTES &&
         Stack->Parameters.DeviceIoControl.OutputBufferLength >= COMMAND_BLOCK_BYTES;
}

/* With the remove lock held. */
static NTSTATUS FdoDeviceControl(FdoExtension *Extension, PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_PANEL_COMMAND)
    return CompleteIrpWithInfo(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  CardAdapter *adapter = ReferenceFdoAdapter(Extension);
  if (adapter == NULL)
    return CompleteIrpWithInfo(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);

  NTSTATUS status;
  ULONG_PTR information = 0;
  if (!BlockFits(stack)) {
    status = STATUS_BUFFER_TOO_SMALL;
  } else {
    CommandCaller caller = {Irp->RequestorMode, HandleContextOf(stack->FileObject)};
    status = ExecuteCommandBlock(adapter, Irp->AssociatedIrp.SystemBuffer, &caller);
    information = COMMAND_BLOCK_BYTES;
  }
  DereferenceFdoAdapter(Extension);
  return CompleteIrpWithInfo(Irp, status, information);
}

/* PASSIVE_LEVEL, in the calling thread. */
static NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT Device, PIRP Irp)
{
  PAGED_CODE();
  if (IsChildDevice(Device))
    return CompleteIrpWithInfo(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  FdoExtension *ext = FdoExtensionOf(Device);
  NTSTATUS status = AcquireRemoveLock(&ext->RemoveLock);
  if (!NT_SUCCESS(status))
    return CompleteIrpWithInfo(Irp, status, 0);
  status = FdoDeviceControl(ext, Irp);
  ReleaseRemoveLock(&ext->RemoveLock);
  return status;
}

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
  PAGED_CODE();
  if (IsChildDevice(Device))
    return DispatchChildPnp(Device, Irp);
  return FdoPnp(Device, Irp);
}

/* WMI requests are the card stack's: sent on, from the child through the
 * card's FDO. */
static NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT Device, PIRP Irp) { return PassDown(Device, Irp); }

/* PASSIVE_LEVEL. Creates the card's FDO on its PDO and enables the
 * controller interface, which answers device-control requests with
 * STATUS_INVALID_DEVICE_REQUEST until the card has started. */
static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
  PAGED_CODE();
  PDEVICE_OBJECT fdo = NULL;
  NTSTATUS status = IoCreateDevice(DriverObject, sizeof(FdoExtension), NULL, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status))
    return status;

  FdoExtension *ext = FdoExtensionOf(fdo);
  ext->IsChild = 0;
  ext->Fdo = fdo;
  ext->Pdo = Pdo;
  ext->DriverObject = DriverObject;
  InitRemoveLock(&ext->RemoveLock);
  InitFdoAdapterHold(ext);
  ext->PnpState = PNP_STOPPED;

  status = EnableControllerInterface(ext);
  if (NT_SUCCESS(status)) {
    ext->LowerDevice = IoAttachDeviceToDeviceStack(fdo, Pdo);
    if (ext->LowerDevice == NULL) {
      /* Nobody would find the interface's device working. */
      IoSetDeviceInterfaceState(&ext->ControllerLinkName, FALSE);
      status = STATUS_DEVICE_REMOVED;
    }
  }
  if (!NT_SUCCESS(status)) {
    if (ext->ControllerLinkName.Buffer != NULL)
      RtlFreeUnicodeString(&ext->ControllerLinkName);
    IoDeleteDevice(fdo);
    return status;
  }

  /* Power requests then arrive at PASSIVE_LEVEL, where the card's power
   * work can wait. */
  fdo->Flags |= DO_POWER_PAGABLE;
  ext->CurrentSystemState = PowerSystemWorking;
  ext->CurrentDeviceState = PowerDeviceD0;
  POWER_STATE state;
  state.DeviceState = PowerDeviceD0;
  PoSetPowerState(fdo, DevicePowerState, state);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return status;
}

static VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject)
{
  PAGED_CODE();
  UNREFERENCED_PARAMETER(DriverObject);
  DbgPrintEx(VK_LOG_COMPONENT, VK_LOG_LEVEL, VK_BANNER_UNLOAD, VK_BANNER_TAG);
  FreeLeftUserMemory();
  ReleaseChildDma();
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  UNREFERENCED_PARAMETER(RegistryPath);
  DbgPrintEx(VK_LOG_COMPONENT, VK_LOG_LEVEL, VK_BANNER_BUILD, __DATE__, __TIME__);
  DbgPrintEx(VK_LOG_COMPONENT, VK_LOG_LEVEL, VK_BANNER_DRIVER, VK_BANNER_TAG);
  if (!IoIsWdmVersionAvailable(1, 0))
    return STATUS_UNSUCCESSFUL;

  InitChildDma();
  DriverObject->DriverUnload = DriverUnload;
  DriverObject->DriverExtension->AddDevice = AddDevice;
  DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
  DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  return STATUS_SUCCESS;
}
