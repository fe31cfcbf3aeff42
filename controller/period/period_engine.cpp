/*
 * period_engine.cpp - the engine's set-up, the card's interrupt routine and
 * the period DPC.
 *
 * The interrupt routine only acknowledges the card (DecodeInterrupt) and
 * sets flags. When the card's events end a buffer period, the routine notes
 * the idle playback half and queues the DPC, which does all sample work
 * under EngineLock, signals the ASIO event and calls the WDM streams'
 * notifications.
 */
#include "ddk.h"

#include "controller/period/notify_table.h"
#include "controller/period/period_engine.h"
#include "controller/period/period_mix.h"

#define MIX_POOL_TAG      'WHie' /* "eiHW" */
#define MIX_PAGE_BYTES    0x1000u
#define MIX_PAGES_BYTES   0x18000u /* columns 0-2 x 4 pins x 2 halves */
#define MIX_COLUMN_BYTES  0x8000u
#define MIX_PIN_BYTES     0x2000u
#define MIX_PAGED_COLUMNS 3 /* the hardware-input column has none */

VOID InitPeriodEngine(PeriodEngine *Engine, HwController *Hw, StatusBlock *Status)
{
  PAGED_CODE();
  Engine->Hardware = Hw;
  Engine->StatusBlock = Status;
  Engine->PlaybackHalf = 0;
}

NTSTATUS AllocateMixPages(PeriodEngine *Engine)
{
  PAGED_CODE();
  LONG *pages = (LONG *)ExAllocatePoolWithTag(NonPagedPool, MIX_PAGES_BYTES, MIX_POOL_TAG);
  if (pages == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(pages, MIX_PAGES_BYTES);
  Engine->MixPages = pages;
  for (ULONG c = 0; c < MIX_PAGED_COLUMNS; c++) {
    for (ULONG pin = 0; pin < LINK_PINS; pin++) {
      for (ULONG h = 0; h < HW_HALVES; h++) {
        MixPageEntry *entry = &Engine->MixPageTable[MixPageIndex(c, pin, h)];
        entry->Address = (LONG *)((PUCHAR)pages + c * MIX_COLUMN_BYTES + pin * MIX_PIN_BYTES + h * MIX_PAGE_BYTES);
        entry->Stride = 1;
      }
    }
  }
  return STATUS_SUCCESS;
}

VOID FreeMixPages(PeriodEngine *Engine)
{
  PAGED_CODE();
  if (Engine->MixPages == NULL)
    return;
  ExFreePoolWithTag(Engine->MixPages, MIX_POOL_TAG);
  Engine->MixPages = NULL;
  RtlZeroMemory(Engine->MixPageTable, sizeof(Engine->MixPageTable));
}

VOID SamplePeriodEnd(PeriodEngine *Engine)
{
  Engine->PlaybackHalf = (LONG)IdleHalf(Engine, HW_OUTPUT, 0);
  if (Engine->StatusBlock != NULL)
    Engine->StatusBlock->PlaybackHalf = (ULONG)Engine->PlaybackHalf;
  InterlockedExchange((volatile LONG *)&Engine->PlaybackPending, 1);
  InterlockedExchange((volatile LONG *)&Engine->RecordPending, 1);
}

/* The UART's events: the transmit service first, then the receive
 * service; the MIDI DPC runs when a byte came in. */
static VOID ServiceMidi(PeriodEngine *Engine, ULONG Events)
{
  HwController *hw = Engine->Hardware;
  ULONG queue = 0;
  if (Events & CARD_EVENT_MIDI_TX)
    queue |= MidiService(hw, 0);
  if (Events & CARD_EVENT_MIDI_RX)
    queue |= MidiService(hw, 1);
  if (queue)
    KeInsertQueueDpc(Engine->MidiDpcObject, NULL, NULL);
}

BOOLEAN NTAPI ControllerIsr(PKINTERRUPT Interrupt, PVOID Context)
{
  UNREFERENCED_PARAMETER(Interrupt);
  PeriodEngine *engine = (PeriodEngine *)Context;
  HwController *hw = engine->Hardware;

  ULONG events = DecodeInterrupt(hw);
  if (events == 0) {
    if (engine->StatusBlock != NULL)
      engine->StatusBlock->SpuriousInterrupts++;
    return FALSE;
  }
  BOOLEAN periodEnd = CollectPeriodEvents(hw, events);
  if (events & (CARD_EVENT_MIDI_TX | CARD_EVENT_MIDI_RX))
    ServiceMidi(engine, events);

  if (periodEnd) {
    SamplePeriodEnd(engine);
    /* Already queued: the pending flags simply stay set. */
    KeInsertQueueDpc(engine->PeriodDpcObject, NULL, NULL);
  }
  return TRUE;
}

VOID SignalEventSlot(PeriodEngine *Engine, ULONG Slot)
{
  KIRQL irql;
  KeAcquireSpinLock(EngineLockOf(Engine), &irql);
  PKEVENT event = Engine->EventSlots[Slot];
  if (event != NULL)
    ObReferenceObject(event);
  KeReleaseSpinLock(EngineLockOf(Engine), irql);
  if (event == NULL)
    return;
  KeSetEvent(event, IO_NO_INCREMENT, FALSE);
  ObDereferenceObject(event);
}

VOID NTAPI PeriodDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
  UNREFERENCED_PARAMETER(Dpc);
  UNREFERENCED_PARAMETER(Argument1);
  UNREFERENCED_PARAMETER(Argument2);
  PeriodEngine *engine = (PeriodEngine *)Context;

  KeAcquireSpinLockAtDpcLevel(EngineLockOf(engine));
  MixPeriod(engine);
  KeReleaseSpinLockFromDpcLevel(EngineLockOf(engine));

  SignalEventSlot(engine, EVENT_SLOT_ASIO);
  if (InterlockedExchange((volatile LONG *)&engine->CaptureNotifyPending, 0))
    CallStreamNotifications(engine, 1);
  if (InterlockedExchange((volatile LONG *)&engine->RenderNotifyPending, 0))
    CallStreamNotifications(engine, 0);
}
