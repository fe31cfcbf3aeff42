/*
 * device_control.h - the command block of IOCTL_PANEL_COMMAND, the one
 * device-control request of the card's FDO.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PROTOCOL_DEVICE_CONTROL_H
#define VK_CONTROLLER_PROTOCOL_DEVICE_CONTROL_H

struct CardAdapter;
struct CommandCaller;

/* PASSIVE_LEVEL, in the caller's thread, with the adapter held for the
 * request. Carries out the command in Block (COMMAND_BLOCK_BYTES of kernel
 * memory) and leaves its results there. STATUS_INVALID_PARAMETER, nothing
 * changed, for a group or command that the protocol does not have. */
NTSTATUS ExecuteCommandBlock(CardAdapter *Adapter, PVOID Block, const CommandCaller *Caller);

#endif
