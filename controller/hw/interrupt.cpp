/*
 * interrupt.cpp - the card's interrupt sources: decoding and acknowledging
 * them, and the collection of the engines' half-buffer events into buffer
 * periods.
 *
 * A buffer period has ended when both record engines have reported since
 * the last period end; the 1/2 playback engine reports both at once, the
 * 3/4 playback engine neither.
 */
#include "ddk.h"
#include "controller/hw/hw_private.h"

/* REG_INTERRUPT_STATUS. */
#define IRQ_MIDI     0x00010000u
#define IRQ_AUX_BITS 0x0000FF00u

#define MIDI_EVENT_TX 0x01u /* low byte of REG_MIDI_STATUS */
#define MIDI_EVENT_RX 0x02u

/* Status bits answered by one read of a status byte, in this order. */
typedef struct StatusSource {
  ULONG Bit;
  ULONG Offset;
} StatusSource;

static const StatusSource StatusSources[] = {
    {1u << 20, REG_STATUS_435},
    {1u << 21, REG_STATUS_455},
    {1u << 18, I2C_ENGINE_EEPROM + I2C_STATUS},
    {1u << 19, I2C_ENGINE_CODEC + I2C_STATUS},
    {1u << 6, REG_STATUS_1CD},
    {1u << 7, REG_STATUS_4A1},
};

/* Acknowledges one engine's half latches; its event when either was set. */
static ULONG AcknowledgeEngine(HwController *Hw, const EngineInfo *Engine)
{
  UCHAR status = HwRead8(Hw, Engine->Block + ENG_IRQ_STATUS);
  ULONG irq = HwRead32(Hw, REG_ENGINE_IRQ(Engine->Index));
  BOOLEAN pending = (irq & ENGINE_IRQ_PENDING) != 0;
  if (pending)
    HwWrite8(Hw, REG_ENGINE_IRQ_STATE(Engine->Index), (UCHAR)(irq >> 16));
  BOOLEAN half = (status & ENG_IRQ_HALF) != 0;
  if (half)
    HwWrite8(Hw, Engine->Block + ENG_IRQ_STATUS, status);
  return (pending || half) ? Engine->Event : 0;
}

static ULONG AcknowledgeMidi(HwController *Hw)
{
  UCHAR status = HwRead8(Hw, REG_MIDI_STATUS);
  if (!(status & MIDI_STATUS_EVENTS))
    return 0;
  HwWrite8(Hw, REG_MIDI_STATUS, (UCHAR)(status | MIDI_STATUS_EVENTS));
  ULONG events = 0;
  if (status & MIDI_EVENT_RX)
    events |= CARD_EVENT_MIDI_RX;
  if (status & MIDI_EVENT_TX)
    events |= CARD_EVENT_MIDI_TX;
  return events;
}

ULONG DecodeInterrupt(HwController *Hw)
{
  ULONG sources = HwRead32(Hw, REG_INTERRUPT_STATUS);
  ULONG events = 0;
  for (ULONG k = 0; k < DMA_ENGINE_COUNT; k++) {
    if (sources & (1u << k))
      events |= AcknowledgeEngine(Hw, EngineAt(k));
  }
  if (sources & IRQ_MIDI)
    events |= AcknowledgeMidi(Hw);
  if (sources & IRQ_AUX_BITS) {
    UCHAR aux = HwRead8(Hw, REG_AUX_EVENT);
    if (aux != 0)
      HwWrite8(Hw, REG_AUX_EVENT, aux);
  }
  for (ULONG i = 0; i < RTL_NUMBER_OF(StatusSources); i++) {
    if (sources & StatusSources[i].Bit)
      HwRead8(Hw, StatusSources[i].Offset);
  }
  return events;
}

BOOLEAN CollectPeriodEvents(HwController *Hw, ULONG Events)
{
  Hw->PeriodEvents |= Events & CARD_PERIOD_EVENTS;
  if (!(Events & CARD_PERIOD_EVENTS) || Hw->PeriodEvents != CARD_PERIOD_EVENTS)
    return FALSE;
  Hw->PeriodEvents = 0;
  return TRUE;
}
