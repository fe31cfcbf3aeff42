/*
 * card_irq.cpp - the interrupt status word, composed from every source of
 * the card, and the interrupt line that follows it; the status bytes and the
 * auxiliary event latches.
 *
 * As this card implements it: REG_INTERRUPT_STATUS is read-only and shows,
 * in the bits of the register map, each engine with a half latch set and not
 * masked, the MIDI event latches, the auxiliary latches and the six status
 * bytes. The line is asserted while any bit is set, the function is in D0
 * and the PCI command register does not disable INTx. The status bytes
 * (0x1CD, 0x435, 0x455, 0x4A1 and byte 7 of each I2C engine) and the aux
 * latches (REG_AUX_EVENT, cleared by writing ones) are raised only by tests;
 * a status byte is cleared by a byte-wide read of it, and read without
 * change as part of a wider access.
 */
#include "rig/card/card_internal.h"

using namespace CardRegs;

namespace {

struct StatusBit {
  unsigned Which;
  uint32_t Offset;
  uint32_t Bit;
};

const StatusBit StatusBits[STATUS_COUNT] = {
    {STATUS_1CD, REG_STATUS_1CD, IRQ_STATUS_1CD},
    {STATUS_435, REG_STATUS_435, IRQ_STATUS_435},
    {STATUS_455, REG_STATUS_455, IRQ_STATUS_455},
    {STATUS_4A1, REG_STATUS_4A1, IRQ_STATUS_4A1},
    {STATUS_I2C_EEPROM, I2C_ENGINE_EEPROM + I2C_STATUS, IRQ_I2C_EEPROM},
    {STATUS_I2C_CODEC, I2C_ENGINE_CODEC + I2C_STATUS, IRQ_I2C_CODEC},
};

int StatusOfOffset(uint32_t Offset)
{
  for (const StatusBit &s : StatusBits)
    if (s.Offset == Offset)
      return (int)s.Which;
  return -1;
}

} // namespace

uint32_t InterruptStatus(Card *c)
{
  uint32_t v = 0;
  for (unsigned k = 0; k < CARD_ENGINE_COUNT; k++)
    if (EngineInterrupting(c, k))
      v |= 1u << k;
  for (const StatusBit &s : StatusBits)
    if (c->Status[s.Which])
      v |= s.Bit;
  v |= (uint32_t)c->Aux << IRQ_AUX_SHIFT;
  if (c->Midi.Events)
    v |= IRQ_MIDI;
  return v;
}

void CardUpdateIrq(Card *c) { c->IrqLevel = PciInterruptsAllowed(c) && InterruptStatus(c) != 0; }

/* Tells the host the line's level outside the card's lock, so that a host
 * lock taken in SetIrq never nests inside it. One caller delivers at a time;
 * the others leave a request that it picks up, and it always sends the level
 * of the moment, so the host's last word is the current level. */
void CardDeliverIrq(Card *c)
{
  c->IrqAgain = true;
  while (c->IrqAgain) {
    bool idle = false;
    if (!c->IrqDelivering.compare_exchange_strong(idle, true))
      return; /* the caller delivering now will see the request */
    while (c->IrqAgain.exchange(false)) {
      bool level;
      {
        std::lock_guard<std::recursive_mutex> lock(c->Lock);
        level = c->IrqLevel;
        if (level == c->IrqDelivered)
          continue;
        c->IrqDelivered = level;
      }
      if (c->Host.SetIrq)
        c->Host.SetIrq(c->Host.Context, level);
    }
    c->IrqDelivering = false;
  }
}

CardGuard::CardGuard(Card *c) : C(c)
{
  C->Lock.lock();
  C->LockDepth++;
}

CardGuard::~CardGuard()
{
  bool outermost = --C->LockDepth == 0;
  C->Lock.unlock();
  if (outermost)
    CardDeliverIrq(C);
}

void IrqClearLatches(Card *c)
{
  c->Aux = 0;
  for (uint8_t &s : c->Status)
    s = 0;
}

uint8_t StatusByteRead(Card *c, unsigned Which, bool Clear)
{
  uint8_t v = c->Status[Which];
  if (Clear)
    c->Status[Which] = 0;
  return v;
}

/* A dword holding one status byte at byte 1 (0x1CD, 0x435, 0x455, 0x4A1). */
uint32_t ReadStatusWord(Card *c, uint32_t Offset, uint32_t Mask)
{
  unsigned which = (unsigned)StatusOfOffset(Offset + 1);
  uint8_t status = StatusByteRead(c, which, Mask == LANE1);
  return (PlainRead(c, Offset) & ~LANE1) | (uint32_t)status << 8;
}

uint32_t ReadAux(Card *c, uint32_t Offset, uint32_t) { return c->Aux | (PlainRead(c, Offset) & ~LANE0); }

void WriteAux(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask)
{
  if (MaskCovers(Mask, 0))
    c->Aux &= (uint8_t)~ValueByte(Value, 0);
  PlainWrite(c, Offset, Value, Mask & ~LANE0);
}

uint32_t ReadInterruptStatus(Card *c, uint32_t, uint32_t) { return InterruptStatus(c); }

bool CardIrqLevel(Card *c)
{
  CardGuard guard(c);
  return c->IrqLevel;
}

void CardInjectAuxEvent(Card *c, uint8_t Bits)
{
  CardGuard guard(c);
  c->Aux |= Bits;
  CardUpdateIrq(c);
}

bool CardInjectStatusByte(Card *c, uint32_t Offset, uint8_t Bits)
{
  CardGuard guard(c);
  int which = StatusOfOffset(Offset);
  if (which < 0)
    return false;
  c->Status[which] |= Bits;
  CardUpdateIrq(c);
  return true;
}
