/*
 * user_events.cpp - registration of the user events (see user_events.h).
 *
 * The period DPC reads a slot under the card's EngineLock and takes its own
 * reference before it sets the event, so a slot is changed under the same
 * lock and the reference it held is given up only after it has left the
 * slot.
 */
#include "ddk.h"

#include "controller/card_adapter.h"
#include "controller/hw/hw_controller.h"
#include "controller/protocol/user_events.h"

/* The event goes into the slot (NULL empties it); gives what was there. */
static PKEVENT ExchangeSlot(CardAdapter *Adapter, ULONG Slot, PKEVENT Event)
{
  PeriodEngine *engine = &Adapter->Engine;
  KIRQL irql;
  KeAcquireSpinLock(EngineLockOf(engine), &irql);
  PKEVENT previous = engine->EventSlots[Slot];
  engine->EventSlots[Slot] = Event;
  KeReleaseSpinLock(EngineLockOf(engine), irql);
  return previous;
}

NTSTATUS SetUserEvent(CardAdapter *Adapter, ULONG Slot, uint64_t Handle, KPROCESSOR_MODE Mode)
{
  PAGED_CODE();
  PKEVENT event = NULL;
  NTSTATUS status = STATUS_SUCCESS;
  if (Handle != 0) {
    status = ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)Handle, EVENT_MODIFY_STATE, *ExEventObjectType, Mode,
                                       (PVOID *)&event, NULL);
    if (!NT_SUCCESS(status))
      event = NULL;
  }
  PKEVENT previous = ExchangeSlot(Adapter, Slot, event);
  if (previous != NULL)
    ObDereferenceObject(previous);
  return status;
}
