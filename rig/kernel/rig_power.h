/*
 * rig_power.h - the power manager as tests and host programs drive it:
 * system power transitions over the device tree, single system or device
 * power requests to one device, and the power states that drivers
 * recorded with PoSetPowerState. Every request appears in the
 * plug-and-play manager's log (rig_pnp.h) with RIG_POWER_DETAIL.
 *
 * Requests reach a stack whose top device sets DO_POWER_PAGABLE at
 * PASSIVE_LEVEL (through the power manager's own thread when they are sent
 * or passed on at a higher level), and any other stack at DISPATCH_LEVEL.
 *
 * Every call is made at PASSIVE_LEVEL and waits until the requests it sent
 * have completed. Include it after <windows.h> or after the DDK headers.
 */
#ifndef RIG_KERNEL_RIG_POWER_H
#define RIG_KERNEL_RIG_POWER_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

#include "rig/kernel/rig_api.h"
#include "rig/kernel/rig_pnp.h"

/* One system power request (IRP_MN_QUERY_POWER or IRP_MN_SET_POWER) to the
 * top of the device's stack; returns its status. */
RIG_API LONG RigPowerSendSystem(struct RigPnpDevice *Device, UCHAR Minor, SYSTEM_POWER_STATE State);
/* A device power request made as drivers make them (PoRequestPowerIrp on
 * the device's PDO); returns the status that its completion reported. */
RIG_API LONG RigPowerRequestDevice(struct RigPnpDevice *Device, UCHAR Minor, DEVICE_POWER_STATE State);

/* Makes the next Count calls of PoRequestPowerIrp fail with Status (no
 * request is made, no callback comes); Count 0 ends it. */
RIG_API void RigPowerFailRequests(LONG Status, ULONG Count);

/* The machine goes to sleep: every started device is asked (children
 * first), then set (children first). When one refuses, those that agreed
 * are set back to the working state (parents first) and its status is
 * returned. */
RIG_API LONG RigPowerSleep(SYSTEM_POWER_STATE State);
/* The machine wakes: every started device is set to the working state,
 * parents first. Returns the first failure, if any. */
RIG_API LONG RigPowerWake(void);
RIG_API SYSTEM_POWER_STATE RigPowerSystemState(void);

/* The device power state that the device's driver last recorded with
 * PoSetPowerState; PowerDeviceUnspecified when it never did. */
RIG_API DEVICE_POWER_STATE RigPowerDeviceState(struct _DEVICE_OBJECT *Device);

#endif
