/*
 * device_control.cpp - the device-control requests, the group dispatch of
 * the command block and the device group.
 *
 * The card's FDO takes one code, IOCTL_PANEL_COMMAND, whose input and
 * output are the same 128-byte command block, and only while it has an
 * adapter; the child takes none. A request holds the remove lock and the
 * adapter for as long as it runs, so that neither the FDO nor the adapter
 * goes away under it. Every command answers in place; for a failed status
 * the I/O manager copies nothing back, so the caller keeps what it sent.
 */
#include "ddk.h"

#include "command_block.h"
#include "vk_ioctl.h"
#include "controller/commands.h"
#include "controller/device_control.h"
#include "controller/device_extensions.h"
#include "controller/fdo_adapter.h"
#include "controller/hw/hw_controller.h"
#include "controller/irp_helpers.h"

VOID LockReconfiguration(HwController *Hw)
{
    PAGED_CODE();
    KeWaitForSingleObject(&Hw->ReconfigMutex, Executive, KernelMode, FALSE, NULL);
}

VOID UnlockReconfiguration(HwController *Hw)
{
    KeReleaseMutex(&Hw->ReconfigMutex, FALSE);
}

static VOID Identify(CommandBlock *Block)
{
    RtlCopyMemory(Block->ProductTag, VK_PRODUCT_TAG, VK_TAG_BYTES);
    RtlCopyMemory(Block->EditionTag, VK_EDITION_TAG, VK_TAG_BYTES);
}

static NTSTATUS ExecuteDeviceCommand(CommandBlock *Block)
{
    switch (Block->Command) {
    case DEVICE_IDENTIFY:
        Identify(Block);
        return STATUS_SUCCESS;
    case DEVICE_RESERVED_QUERY:
        Block->Param1C = 0;
        return STATUS_SUCCESS;
    case DEVICE_RESERVED_SET:
        return STATUS_SUCCESS;
    default:
        /* Also the WDM driver's own commands 6 and 7. */
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS ExecuteCommandBlock(CardAdapter *Adapter, PVOID Block, const CommandCaller *Caller)
{
    PAGED_CODE();
    CommandBlock *block = (CommandBlock *)Block;
    switch (block->Group) {
    case CMD_GROUP_DEVICE:
        return ExecuteDeviceCommand(block);
    case CMD_GROUP_ASIO:
        return ExecuteAsioCommand(Adapter, block, Caller);
    case CMD_GROUP_MIXER:
        return ExecuteMixerCommand(Adapter, block, Caller);
    default:
        return STATUS_INVALID_PARAMETER;
    }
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
        CommandCaller caller = { Irp->RequestorMode, stack->FileObject };
        status = ExecuteCommandBlock(adapter, Irp->AssociatedIrp.SystemBuffer, &caller);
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
