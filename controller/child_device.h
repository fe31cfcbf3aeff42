/*
 * child_device.h - the one child device of the card, on which the system
 * loads the WDM driver: its creation and its plug-and-play handling.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_CHILD_DEVICE_H
#define VK_CONTROLLER_CHILD_DEVICE_H

/* PASSIVE_LEVEL. Creates the child device of the card's FDO, ready for
 * the PnP manager to enumerate; the status of IoCreateDevice. */
NTSTATUS CreateChildPdo(PDEVICE_OBJECT Fdo, PDEVICE_OBJECT *Child);

/* PASSIVE_LEVEL. The plug-and-play requests of the child. */
NTSTATUS DispatchChildPnp(PDEVICE_OBJECT Child, PIRP Irp);

#endif
