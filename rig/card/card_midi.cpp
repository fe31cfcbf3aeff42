/*
 * card_midi.cpp - the MIDI UART: a transmitter that sends one byte per MIDI
 * byte time, a receive FIFO fed from the MIDI input, and the event latches
 * of REG_MIDI_STATUS.
 *
 * As this card implements it:
 * - Writing REG_MIDI_DATA sends the byte: the transmitter is busy (status
 *   bit 7) for one byte time (10 bits at 31250 baud); a byte written while it
 *   is busy is lost. REG_MIDI_DATA reads 0.
 * - Bytes from the MIDI input enter a 16-byte FIFO; REG_MIDI_RECEIVE takes
 *   the oldest (reading an empty FIFO gives the last byte again); status bit
 *   6 reads 1 while the FIFO is empty. The receiver is always on.
 * - Event latches (status bits 0-3, cleared by writing ones to the low
 *   byte): bit 0 when the transmitter becomes free while bit 24 enables its
 *   interrupt (or when bit 24 is set while it is free), bit 1 when a byte
 *   arrives, bit 2 when a byte is lost to a full FIFO. Any latch interrupts.
 * - Status bits 4-5 and 8-31 are stored: the driver's mode words (bit 9,
 *   bit 25) change nothing else. REG_MIDI_CONFIG is stored.
 * - While the core is held in reset the UART neither sends nor receives.
 */
#include "rig/card/card_internal.h"

using namespace CardRegs;

namespace {

const int64_t MIDI_BYTE_TIME = 3200; /* 10 bits at 31250 baud: 320 us */
const size_t MIDI_FIFO_DEPTH = 16;
const uint32_t STORED_LOW_BITS = 0x30;

bool TxBusy(Card *c) { return c->Midi.TxBusy || c->Midi.TxStuck; }

bool TxInterruptEnabled(Card *c) { return PlainRead(c, REG_MIDI_STATUS) & MIDI_TX_IRQ_ENABLE; }

void TxDone(Card *c)
{
  CardMidi &m = c->Midi;
  m.Sent.push_back(CardMidiByte{m.TxEndAt, m.TxByte});
  m.TxBusy = false;
  if (TxInterruptEnabled(c))
    m.Events |= MIDI_EVENT_TX;
}

void ByteArrives(Card *c)
{
  CardMidi &m = c->Midi;
  uint8_t b = m.Wire.front();
  m.Wire.pop_front();
  m.WireNextAt += MIDI_BYTE_TIME;
  if (!CardCoreRunning(c))
    return;
  if (m.Fifo.size() >= MIDI_FIFO_DEPTH) {
    m.Events |= MIDI_EVENT_OVERRUN;
    return;
  }
  m.Fifo.push_back(b);
  m.Events |= MIDI_EVENT_RX;
}

} // namespace

void MidiReset(Card *c)
{
  CardMidi &m = c->Midi;
  m.TxBusy = false;
  m.Fifo.clear();
  m.LastRead = 0;
  m.Events = 0;
}

void MidiAdvance(Card *c, int64_t Now)
{
  CardMidi &m = c->Midi;
  if (m.TxBusy && m.TxEndAt <= Now)
    TxDone(c);
  while (!m.Wire.empty() && m.WireNextAt <= Now)
    ByteArrives(c);
}

int64_t MidiNextEvent(Card *c)
{
  const CardMidi &m = c->Midi;
  int64_t next = m.TxBusy ? m.TxEndAt : CARD_NO_EVENT;
  if (!m.Wire.empty() && m.WireNextAt < next)
    next = m.WireNextAt;
  return next;
}

uint32_t ReadMidiData(Card *c, uint32_t Offset, uint32_t) { return PlainRead(c, Offset) & ~LANE0; }

void WriteMidiData(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask)
{
  PlainWrite(c, Offset, Value, Mask & ~LANE0);
  if (!MaskCovers(Mask, 0) || !CardCoreRunning(c))
    return;
  CardMidi &m = c->Midi;
  if (TxBusy(c)) {
    m.Dropped++;
    return;
  }
  m.TxBusy = true;
  m.TxByte = ValueByte(Value, 0);
  m.TxEndAt = c->Now + MIDI_BYTE_TIME;
}

uint32_t ReadMidiStatus(Card *c, uint32_t Offset, uint32_t)
{
  uint32_t v = (PlainRead(c, Offset) & (~LANE0 | STORED_LOW_BITS)) | c->Midi.Events;
  if (c->Midi.Fifo.empty())
    v |= MIDI_RX_EMPTY;
  if (TxBusy(c))
    v |= MIDI_TX_BUSY;
  return v;
}

void WriteMidiStatus(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask)
{
  bool wasEnabled = TxInterruptEnabled(c);
  if (MaskCovers(Mask, 0))
    c->Midi.Events &= (uint8_t) ~(Value & MIDI_EVENT_MASK);
  PlainWrite(c, Offset, Value, Mask);
  if (!wasEnabled && TxInterruptEnabled(c) && !TxBusy(c))
    c->Midi.Events |= MIDI_EVENT_TX;
}

uint32_t ReadMidiReceive(Card *c, uint32_t Offset, uint32_t Mask)
{
  CardMidi &m = c->Midi;
  if (MaskCovers(Mask, 0) && !m.Fifo.empty()) {
    m.LastRead = m.Fifo.front();
    m.Fifo.pop_front();
  }
  return m.LastRead | (PlainRead(c, Offset) & ~LANE0);
}

void CardInjectMidiReceive(Card *c, const uint8_t *Bytes, size_t Count)
{
  CardGuard guard(c);
  CardMidi &m = c->Midi;
  if (m.Wire.empty())
    m.WireNextAt = c->Now + MIDI_BYTE_TIME;
  m.Wire.insert(m.Wire.end(), Bytes, Bytes + Count);
}

void CardInjectMidiEvent(Card *c, uint8_t Bits)
{
  CardGuard guard(c);
  c->Midi.Events |= Bits & MIDI_EVENT_MASK;
  CardUpdateIrq(c);
}

void CardSetMidiTxStuck(Card *c, bool Stuck)
{
  CardGuard guard(c);
  c->Midi.TxStuck = Stuck;
}

size_t CardMidiSentCount(Card *c)
{
  CardGuard guard(c);
  return c->Midi.Sent.size();
}

bool CardMidiSentEntry(Card *c, size_t Index, CardMidiByte *Out)
{
  CardGuard guard(c);
  if (Index >= c->Midi.Sent.size())
    return false;
  *Out = c->Midi.Sent[Index];
  return true;
}

size_t CardMidiSentBytes(Card *c, uint8_t *Out, size_t Capacity)
{
  CardGuard guard(c);
  const std::vector<CardMidiByte> &sent = c->Midi.Sent;
  for (size_t i = 0; i < sent.size() && i < Capacity; i++)
    Out[i] = sent[i].Byte;
  return sent.size();
}

uint64_t CardMidiTxDropped(Card *c)
{
  CardGuard guard(c);
  return c->Midi.Dropped;
}
