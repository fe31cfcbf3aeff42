/*
 * power.h - power requests of both device objects of the driver.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_POWER_H
#define VK_CONTROLLER_POWER_H

/* PASSIVE_LEVEL for the card's FDO (it is power-pageable); the child's
 * requests may come at DISPATCH_LEVEL. */
NTSTATUS DispatchPower(PDEVICE_OBJECT Device, PIRP Irp);

#endif
