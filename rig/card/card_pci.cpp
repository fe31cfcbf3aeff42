/*
 * card_pci.cpp - the card's PCI configuration space (a type 0 header with a
 * power-management capability) and its power state.
 *
 * Inner behaviour of the vendor registers, as this card implements it:
 * - 0x40 bit 23 opens the subsystem dword 0x2C for writing while it is set;
 *   otherwise 0x2C is read-only.
 * - 0x84 is the chip reset: setting bit 0 resets the card core and the
 *   configuration header (command, BAR, interrupt line, subsystem back to its
 *   power-on value); setting bit 1 resets the codecs. Holding the bits has no
 *   further effect; the register reads back as written.
 * - Power: D1 to D3 quiesce the card (engines halt, transfers abort, the
 *   interrupt line drops) and make the window read all ones and drop writes.
 *   D1 and D2 keep every register. No_Soft_Reset is clear: the way from
 *   D3hot back to D0 resets the function as the chip reset does (core,
 *   codecs and the configuration header, subsystem identifier included), and
 *   the header is left as it powers on, with decoding and bus mastering off.
 */
#include "rig/card/card_internal.h"

using namespace CardRegs;

namespace {

const uint8_t INTERRUPT_PIN_A = 1;
const uint8_t PM_CAPABILITY_ID = 1;
const unsigned PCI_D3HOT = 3;

uint16_t StatusWord(Card *c)
{
  uint16_t s = STS_CAPABILITIES | c->Pci.Errors;
  if (InterruptStatus(c))
    s |= STS_INTERRUPT;
  return s;
}

uint32_t ConfigDword(Card *c, uint32_t Offset)
{
  const CardPci &p = c->Pci;
  switch (Offset) {
  case CFG_ID:
    return (uint32_t)p.DeviceId << 16 | p.VendorId;
  case CFG_COMMAND:
    return (uint32_t)StatusWord(c) << 16 | p.Command;
  case CFG_CLASS:
    return CLASS_MULTIMEDIA_AUDIO << 8 | p.Revision;
  case CFG_CACHE_LINE:
    return (uint32_t)p.Latency << 8 | p.CacheLine;
  case CFG_BAR0:
    return p.Bar0;
  case CFG_SUBSYSTEM:
    return p.Subsystem;
  case CFG_CAPABILITIES:
    return CFG_PM_CAPABILITY;
  case CFG_INTERRUPT_LINE:
    return (uint32_t)INTERRUPT_PIN_A << 8 | p.InterruptLine;
  case CFG_VENDOR_CONTROL:
    return p.VendorControl;
  case CFG_PM_CAPABILITY:
    return (uint32_t)PMC_VALUE << 16 | PM_CAPABILITY_ID;
  case CFG_PM_CONTROL:
    return p.PowerState;
  case CFG_CHIP_RESET:
    return p.ChipReset;
  default:
    return 0;
  }
}

uint32_t Merge(uint32_t Old, uint32_t Value, uint32_t Mask) { return (Old & ~Mask) | (Value & Mask); }

void ResetCore(Card *c)
{
  CardCoreReset(c);
  PciHeaderReset(c);
}

void ResetPeripherals(Card *c)
{
  for (unsigned k = 0; k < CARD_CODEC_COUNT; k++)
    CodecReset(c, k);
}

void SetPowerState(Card *c, unsigned State)
{
  State &= PMCSR_STATE_MASK;
  unsigned old = c->Pci.PowerState;
  if (State == old)
    return;
  if (old == 0)
    CardQuiesce(c); /* leaving D0: the function stops working */
  c->Pci.PowerState = State;
  if (old == PCI_D3HOT && State == 0) {
    ResetCore(c);
    ResetPeripherals(c);
    c->Pci.ChipReset = 0;
  }
}

void WriteChipReset(Card *c, uint32_t Value)
{
  uint32_t rising = Value & ~c->Pci.ChipReset;
  c->Pci.ChipReset = Value;
  if (rising & CHIP_RESET_CORE)
    ResetCore(c);
  if (rising & CHIP_RESET_PERIPHERALS)
    ResetPeripherals(c);
}

void ConfigWriteDword(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask)
{
  CardPci &p = c->Pci;
  switch (Offset) {
  case CFG_COMMAND:
    p.Command = (uint16_t)(Merge(p.Command, Value, Mask) & CMD_WRITABLE);
    p.Errors &= (uint16_t) ~((Value & Mask) >> 16); /* status errors: write 1 to clear */
    break;
  case CFG_CACHE_LINE: {
    uint32_t v = Merge(ConfigDword(c, Offset), Value, Mask);
    p.CacheLine = (uint8_t)v;
    p.Latency = (uint8_t)(v >> 8);
    break;
  }
  case CFG_BAR0:
    p.Bar0 = Merge(p.Bar0, Value, Mask) & BAR0_MASK;
    break;
  case CFG_SUBSYSTEM:
    if (p.VendorControl & VENDOR_SUBSYSTEM_WRITE)
      p.Subsystem = Merge(p.Subsystem, Value, Mask);
    break;
  case CFG_INTERRUPT_LINE:
    p.InterruptLine = (uint8_t)Merge(p.InterruptLine, Value, Mask & LANE0);
    break;
  case CFG_VENDOR_CONTROL:
    p.VendorControl = Merge(p.VendorControl, Value, Mask);
    break;
  case CFG_PM_CONTROL:
    if (Mask & PMCSR_STATE_MASK)
      SetPowerState(c, Value & PMCSR_STATE_MASK);
    break;
  case CFG_CHIP_RESET:
    WriteChipReset(c, Merge(p.ChipReset, Value, Mask));
    break;
  default:
    break; /* read-only or not implemented */
  }
}

bool ValidConfigAccess(uint32_t Offset, unsigned Width)
{
  return (Width == 1 || Width == 2 || Width == 4) && Offset < CFG_SIZE && Width <= CFG_SIZE - Offset;
}

uint32_t ConfigReadBytes(Card *c, uint32_t Offset, unsigned Width)
{
  uint32_t v = 0;
  for (unsigned i = 0; i < Width; i++) {
    uint32_t o = Offset + i;
    v |= ((ConfigDword(c, o & ~3u) >> (ByteOf(o) * 8)) & 0xFF) << (8 * i);
  }
  return v;
}

} // namespace

void PciPowerOn(Card *c, const CardOptions *o)
{
  c->Pci.VendorId = o->VendorId;
  c->Pci.DeviceId = o->DeviceId;
  c->Pci.Revision = o->Revision;
  c->Pci.SubsystemDefault = o->Subsystem;
  c->Pci.ChipReset = 0;
  c->Pci.PowerState = 0;
  PciHeaderReset(c);
  c->Pci.Command = o->Command & CMD_WRITABLE;
  c->Pci.Bar0 = o->Bar0 & BAR0_MASK;
}

void PciHeaderReset(Card *c)
{
  CardPci &p = c->Pci;
  p.Command = 0;
  p.Errors = 0;
  p.CacheLine = p.Latency = p.InterruptLine = 0;
  p.Bar0 = 0;
  p.Subsystem = p.SubsystemDefault;
  p.VendorControl = 0;
  /* The power state is the bus's: a chip reset in D3 leaves the function
   * in D3. */
}

bool PciWindowDecoded(Card *c) { return c->Pci.PowerState == 0 && (c->Pci.Command & CMD_MEMORY); }

bool PciBusMaster(Card *c) { return c->Pci.PowerState == 0 && (c->Pci.Command & CMD_BUS_MASTER); }

bool PciInterruptsAllowed(Card *c) { return c->Pci.PowerState == 0 && !(c->Pci.Command & CMD_INTX_DISABLE); }

uint32_t CardConfigRead(Card *c, uint32_t Offset, unsigned Width)
{
  CardGuard guard(c);
  uint32_t v = ValidConfigAccess(Offset, Width) ? ConfigReadBytes(c, Offset, Width) : 0;
  CardLogAccess(c, CARD_CONFIG_READ, Offset, Width, v);
  return v;
}

void CardConfigWrite(Card *c, uint32_t Offset, unsigned Width, uint32_t Value)
{
  CardGuard guard(c);
  if (!ValidConfigAccess(Offset, Width))
    return;
  Value &= WidthMask(Width);
  CardLogAccess(c, CARD_CONFIG_WRITE, Offset, Width, Value);
  uint32_t first = Offset & ~3u, last = (Offset + Width - 1) & ~3u;
  for (uint32_t dword = first; dword <= last; dword += 4) {
    /* Place the bytes that fall into this dword. */
    uint32_t v = 0, mask = 0;
    for (unsigned i = 0; i < Width; i++) {
      uint32_t o = Offset + i;
      if ((o & ~3u) != dword)
        continue;
      v |= ((Value >> (8 * i)) & 0xFF) << (ByteOf(o) * 8);
      mask |= 0xFFu << (ByteOf(o) * 8);
    }
    ConfigWriteDword(c, dword, v, mask);
  }
  CardUpdateIrq(c);
}

void CardSetPowerState(Card *c, unsigned State)
{
  CardGuard guard(c);
  SetPowerState(c, State);
  CardUpdateIrq(c);
}

unsigned CardPowerState(Card *c)
{
  CardGuard guard(c);
  return c->Pci.PowerState;
}
