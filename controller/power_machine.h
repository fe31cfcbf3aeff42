/*
 * power_machine.h - the state machine that carries each system and device
 * SET or QUERY power request of the card's FDO: a system state becomes a
 * device request on the card's own stack, and the states reached are
 * recorded in the FdoExtension.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_POWER_MACHINE_H
#define VK_CONTROLLER_POWER_MACHINE_H

#include "controller/device_extensions.h"

enum PowerMachineState {
  PM_NEW = 0,         /* just created */
  PM_SYS_UP_LOWER,    /* system request up, passed down */
  PM_SYS_UP_DEVICE,   /* that request back and held; device request out */
  PM_SYS_DOWN_DEVICE, /* system request down, pending; device request out */
  PM_SYS_DOWN_LOWER,  /* that request passed down after its device request */
  PM_DEV_UP_LOWER,    /* device SET to a higher-power state, passed down */
  PM_DEV_DOWN_LOWER,  /* device SET to the same or a lower-power state */
  PM_DEV_QUERY_UP,
  PM_DEV_QUERY_DOWN,
  PM_DONE, /* finished; the context is freed */
  PM_STATE_COUNT
};

enum PowerMachineEvent {
  PM_ARRIVED = 0,     /* from FdoPower */
  PM_LOWER_DONE,      /* from PowerIrpDone */
  PM_DEVICE_IRP_DONE, /* from DeviceIrpDone */
  PM_EVENT_COUNT
};

typedef struct PowerContext {
  FdoExtension *Extension;
  PIRP Irp;
  LONG State;             /* PowerMachineState */
  LONG CompletionStatus;  /* of the last completion seen */
  LONG TargetDeviceState; /* the device state asked for a system request */
  UCHAR MinorFunction;    /* the system request's, for the device request */
  /* For a device SET to D0: where the card's D0 work runs once the lower
   * drivers have completed the request. */
  PIO_WORKITEM PowerUpWork;
} PowerContext;

/* Any IRQL up to DISPATCH_LEVEL. A zeroed context for the request from
 * nonpaged pool, or NULL without memory (for a device SET to D0 also when
 * its work item cannot be had). */
PowerContext *AllocatePowerContext(FdoExtension *Extension, PIRP Irp);

/* Any IRQL up to DISPATCH_LEVEL. The status that the caller returns: the
 * dispatch routine's for PM_ARRIVED, the completion routine's for
 * PM_LOWER_DONE. A pair that the machine does not know does nothing and
 * gives STATUS_UNSUCCESSFUL. */
NTSTATUS PowerStateMachine(PowerContext *Context, LONG Event);

/* The completion routine of a request that the machine passed down. */
NTSTATUS NTAPI PowerIrpDone(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context);
/* The completion callback of the device request that the machine asked for. */
VOID NTAPI DeviceIrpDone(PDEVICE_OBJECT Device, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus);

#endif
