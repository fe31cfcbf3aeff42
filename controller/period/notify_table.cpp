/*
 * notify_table.cpp - the stream notification table and its calls.
 *
 * Entries are written whole under EngineLock and read whole under it by
 * the period DPC, which then calls the callback with the lock released:
 * the WDM driver's callback takes locks of its own and must not run under
 * ours.
 */
#include "ddk.h"

#include "controller/period/notify_table.h"
#include "controller/period/period_engine.h"

/* The pins the period DPC notifies, in this order, per direction. */
static const ULONG CapturePins[] = {WAVE_PIN_CAPTURE, WAVE_PIN_DIGITAL_OUT};
static const ULONG RenderPins[] = {WAVE_PIN_RENDER, WAVE_PIN_DIGITAL_OUT};

static VOID WriteEntry(PeriodEngine *Engine, CtlNotifyEntry *Entry, CtlNotifyRoutine Callback, PVOID Context)
{
  CtlNotifyEntry entry;
  entry.Enabled = Context != NULL ? 1 : 0;
  entry.Callback = Callback;
  entry.Context = Context;
  KIRQL irql;
  KeAcquireSpinLock(EngineLockOf(Engine), &irql);
  *Entry = entry;
  KeReleaseSpinLock(EngineLockOf(Engine), irql);
}

VOID RegisterStreamNotify(PeriodEngine *Engine, ULONG Capture, ULONG Device, ULONG Pin, CtlNotifyRoutine Callback,
                          PVOID Context)
{
  if (!CtlNotifyInRange(Capture, Device, Pin))
    return;
  WriteEntry(Engine, &Engine->NotifyTable[CtlNotifyIndex(Capture, Device, Pin)], Callback, Context);
  /* A DPC that read the old entry may still be calling it. */
  if (Context == NULL && KeGetCurrentIrql() == PASSIVE_LEVEL)
    KeFlushQueuedDpcs();
}

VOID RegisterCallbackSlot(PeriodEngine *Engine, ULONG Slot, CtlNotifyRoutine Callback, PVOID Context)
{
  if (Slot >= CALLBACK_SLOT_COUNT)
    return;
  KIRQL irql;
  KeAcquireSpinLock(EngineLockOf(Engine), &irql);
  Engine->CallbackSlotTable[Slot].Callback = Callback;
  Engine->CallbackSlotTable[Slot].Context = Context;
  KeReleaseSpinLock(EngineLockOf(Engine), irql);
}

static CtlNotifyEntry ReadEntry(PeriodEngine *Engine, ULONG Capture, ULONG Device, ULONG Pin)
{
  KSPIN_LOCK *lock = EngineLockOf(Engine);
  KeAcquireSpinLockAtDpcLevel(lock);
  CtlNotifyEntry entry = Engine->NotifyTable[CtlNotifyIndex(Capture, Device, Pin)];
  KeReleaseSpinLockFromDpcLevel(lock);
  return entry;
}

VOID CallStreamNotifications(PeriodEngine *Engine, ULONG Capture)
{
  const ULONG *pins = Capture ? CapturePins : RenderPins;
  for (ULONG device = 0; device < WDM_DEVICE_COUNT; device++) {
    for (ULONG i = 0; i < RTL_NUMBER_OF(CapturePins); i++) {
      CtlNotifyEntry entry = ReadEntry(Engine, Capture, device, pins[i]);
      /* An entry registered with a context but no routine has
       * nothing to call. */
      if (entry.Enabled == 1 && entry.Callback != NULL)
        entry.Callback(Capture, pins[i], entry.Context);
    }
  }
}
