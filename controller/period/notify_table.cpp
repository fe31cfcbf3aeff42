/*
 * notify_table.cpp - the stream notification table and its calls.
 *
 * Entries are written whole under EngineLock and read whole under it by
 * the period DPC, which then calls the callback with the lock released:
 * the WDM driver's callback takes locks of its own and must not run under
 * ours.
 */
#include "ddk.h"

#include "controller/card_adapter.h"
#include "controller/hw/hw_controller.h"
#include "controller/period/notify_table.h"

/* The pins the period DPC notifies, in this order, per direction. */
static const ULONG CapturePins[] = { WAVE_PIN_CAPTURE, WAVE_PIN_DIGITAL_OUT };
static const ULONG RenderPins[] = { WAVE_PIN_RENDER, WAVE_PIN_DIGITAL_OUT };

static VOID WriteEntry(CardAdapter *Adapter, CtlNotifyEntry *Entry, CtlNotifyRoutine Callback,
                       PVOID Context)
{
    CtlNotifyEntry entry;
    entry.Enabled = Context != NULL ? 1 : 0;
    entry.Callback = Callback;
    entry.Context = Context;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->Hardware->EngineLock, &irql);
    *Entry = entry;
    KeReleaseSpinLock(&Adapter->Hardware->EngineLock, irql);
}

VOID RegisterStreamNotify(CardAdapter *Adapter, ULONG Capture, ULONG Device, ULONG Pin,
                          CtlNotifyRoutine Callback, PVOID Context)
{
    if (!CtlNotifyInRange(Capture, Device, Pin))
        return;
    WriteEntry(Adapter, &Adapter->NotifyTable[CtlNotifyIndex(Capture, Device, Pin)], Callback, Context);
    /* A DPC that read the old entry may still be calling it. */
    if (Context == NULL && KeGetCurrentIrql() == PASSIVE_LEVEL)
        KeFlushQueuedDpcs();
}

VOID RegisterCallbackSlot(CardAdapter *Adapter, ULONG Slot, CtlNotifyRoutine Callback, PVOID Context)
{
    if (Slot >= CALLBACK_SLOT_COUNT)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->Hardware->EngineLock, &irql);
    Adapter->CallbackSlotTable[Slot].Callback = Callback;
    Adapter->CallbackSlotTable[Slot].Context = Context;
    KeReleaseSpinLock(&Adapter->Hardware->EngineLock, irql);
}

static CtlNotifyEntry ReadEntry(CardAdapter *Adapter, ULONG Capture, ULONG Device, ULONG Pin)
{
    KSPIN_LOCK *lock = &Adapter->Hardware->EngineLock;
    KeAcquireSpinLockAtDpcLevel(lock);
    CtlNotifyEntry entry = Adapter->NotifyTable[CtlNotifyIndex(Capture, Device, Pin)];
    KeReleaseSpinLockFromDpcLevel(lock);
    return entry;
}

VOID CallStreamNotifications(CardAdapter *Adapter, ULONG Capture)
{
    const ULONG *pins = Capture ? CapturePins : RenderPins;
    for (ULONG device = 0; device < WDM_DEVICE_COUNT; device++) {
        for (ULONG i = 0; i < RTL_NUMBER_OF(CapturePins); i++) {
            CtlNotifyEntry entry = ReadEntry(Adapter, Capture, device, pins[i]);
            /* An entry registered with a context but no routine has
             * nothing to call. */
            if (entry.Enabled == 1 && entry.Callback != NULL)
                entry.Callback(Capture, pins[i], entry.Context);
        }
    }
}
