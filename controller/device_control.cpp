/*
 * device_control.cpp - the device-control requests.
 *
 * The card's FDO takes one code, IOCTL_PANEL_COMMAND, whose input and
 * output are the same 128-byte command block, and only while it has an
 * adapter; the child takes none. A request holds the remove lock and the
 * adapter for as long as it runs, so that neither the FDO nor the adapter
 * goes away under it.
 *
 * NOT BUILT YET: the commands themselves plug in at ExecuteCommandBlock.
 * Until then every command block is refused as an invalid request.
 */
#include "ddk.h"

#include "command_block.h"
#include "vk_ioctl.h"
#include "controller/device_control.h"
#include "controller/device_extensions.h"
#include "controller/fdo_adapter.h"
#include "controller/irp_helpers.h"

NTSTATUS ExecuteCommandBlock(CardAdapter *Adapter, PVOID Block)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Block);
    return STATUS_INVALID_DEVICE_REQUEST;
}

static BOOLEAN BlockFits(PIO_STACK_LOCATION Stack)
{
    return Stack->Parameters.DeviceIoControl.InputBufferLength >= COMMAND_BLOCK_BYTES
        && Stack->Parameters.DeviceIoControl.OutputBufferLength >= COMMAND_BLOCK_BYTES;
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
        status = ExecuteCommandBlock(adapter, Irp->AssociatedIrp.SystemBuffer);
        information = COMMAND_BLOCK_BYTES;
    }
    DereferenceFdoAdapter(Extension);
    return CompleteIrpWithInfo(Irp, status, information);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT Device, PIRP Irp)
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
