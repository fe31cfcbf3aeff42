/*
 * notify_table.h - the WDM streams' notifications: one entry per capture
 * flag, device and pin, registered through the direct-call interface and
 * called by the period DPC at every half buffer; and the unused callback
 * slots of the same interface.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PERIOD_NOTIFY_TABLE_H
#define VK_CONTROLLER_PERIOD_NOTIFY_TABLE_H

#include "controller_interface.h"

struct PeriodEngine;

/* Up to DISPATCH_LEVEL. Writes the entry whole: enabled when Context is
 * not NULL. A request outside the table is ignored. An unregistration
 * (NULL Context) made at PASSIVE_LEVEL returns only after every period DPC
 * already running has finished, so the caller may free what the old
 * context refers to. */
VOID RegisterStreamNotify(PeriodEngine *Engine, ULONG Capture, ULONG Device, ULONG Pin, CtlNotifyRoutine Callback,
                          PVOID Context);

/* Up to DISPATCH_LEVEL. Stores a callback slot (0-15; others ignored);
 * nothing calls these. */
VOID RegisterCallbackSlot(PeriodEngine *Engine, ULONG Slot, CtlNotifyRoutine Callback, PVOID Context);

/* DISPATCH_LEVEL, EngineLock not held. For devices 0 to 2, calls the
 * enabled entries of the capture pins (2, then 4) or the render pins (0,
 * then 4) as Callback(Capture, Pin, Context), each outside the lock. */
VOID CallStreamNotifications(PeriodEngine *Engine, ULONG Capture);

#endif
