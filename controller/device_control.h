/*
 * device_control.h - the device-control requests of both device objects:
 * IOCTL_PANEL_COMMAND with its 128-byte command block on the card's FDO.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_DEVICE_CONTROL_H
#define VK_CONTROLLER_DEVICE_CONTROL_H

struct CardAdapter;

/* PASSIVE_LEVEL, in the calling thread. */
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT Device, PIRP Irp);

/* PASSIVE_LEVEL. Carries out the command in Block and leaves its results
 * there. */
NTSTATUS ExecuteCommandBlock(CardAdapter *Adapter, PVOID Block);

#endif
