/*
 * device_control.h - the device-control requests of both device objects:
 * IOCTL_PANEL_COMMAND with its 128-byte command block on the card's FDO.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_DEVICE_CONTROL_H
#define VK_CONTROLLER_DEVICE_CONTROL_H

struct CardAdapter;
struct CommandCaller;

/* PASSIVE_LEVEL, in the calling thread. */
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT Device, PIRP Irp);

/* PASSIVE_LEVEL, in the caller's thread, with the adapter held for the
 * request. Carries out the command in Block (COMMAND_BLOCK_BYTES of kernel
 * memory) and leaves its results there. STATUS_INVALID_PARAMETER, nothing
 * changed, for a group or command that the protocol does not have. */
NTSTATUS ExecuteCommandBlock(CardAdapter *Adapter, PVOID Block, const CommandCaller *Caller);

#endif
