/*
 * card_window.cpp - the 16 KB register window: splits an access of any
 * width into the dwords it touches, sends each to the handler of that dword,
 * keeps the plain (stored, no side effect) registers, logs accesses that hit
 * no register, and records the access trace.
 */
#include "rig/card/card_internal.h"

#include <string.h>

using namespace CardRegs;

namespace {

const size_t UNKNOWN_KEPT = 4096;
const uint32_t DWORDS = WINDOW_SIZE / 4;

const RegOps PlainOps = {ReadPlain, WritePlain};
const RegOps GlobalOps = {ReadPlain, WriteGlobalControl};
const RegOps InitControlOps = {ReadPlain, WriteInitControl};
const RegOps EngineControlOps = {ReadEngineControl, WriteEngineControl};
const RegOps EnginePositionOps = {ReadEnginePosition, WriteIgnored};
const RegOps EngineFormatOps = {ReadEngineFormat, WriteEngineFormat};
const RegOps EngineIrqOps = {ReadEngineIrq, WriteEngineIrq};
const RegOps MetersOps = {ReadMeters, WriteIgnored};
const RegOps SpdifInOps = {ReadSpdifIn, WriteSpdifIn};
const RegOps StatusWordOps = {ReadStatusWord, WritePlain};
const RegOps MidiDataOps = {ReadMidiData, WriteMidiData};
const RegOps MidiStatusOps = {ReadMidiStatus, WriteMidiStatus};
const RegOps MidiReceiveOps = {ReadMidiReceive, WritePlain};
const RegOps I2cControlOps = {ReadI2cControl, WriteI2cControl};
const RegOps I2cDataOps = {ReadI2cData, WriteI2cData};
const RegOps AuxOps = {ReadAux, WriteAux};
const RegOps InterruptStatusOps = {ReadInterruptStatus, WriteIgnored};

struct RegisterMap {
  const RegOps *Dword[DWORDS];
};

void MapDword(RegisterMap *m, uint32_t Offset, const RegOps *Ops) { m->Dword[Offset / 4] = Ops; }

void MapEngines(RegisterMap *m)
{
  for (unsigned k = 0; k < ENGINE_COUNT; k++) {
    uint32_t e = DMA_ENGINE_REC12 + k * ENGINE_BLOCK_SIZE;
    MapDword(m, e + ENG_CONTROL, &EngineControlOps);
    MapDword(m, e + ENG_POSITION, &EnginePositionOps);
    MapDword(m, e + ENG_LENGTH, &PlainOps);
    MapDword(m, e + ENG_SETUP, &PlainOps);
    MapDword(m, e + ENG_FORMAT, &EngineFormatOps);
    MapDword(m, e + ENG_DESCRIPTOR, &PlainOps);
    MapDword(m, e + ENG_DESCRIPTOR_HIGH, &PlainOps);
    MapDword(m, REG_ENGINE_IRQ + 4 * k, &EngineIrqOps);
  }
}

void MapI2c(RegisterMap *m, uint32_t Base)
{
  MapDword(m, Base + I2C_DEVICE, &PlainOps);
  MapDword(m, Base + I2C_CONTROL, &I2cControlOps);
  MapDword(m, Base + I2C_WRITE_DATA, &PlainOps);
  MapDword(m, Base + I2C_READ_DATA, &I2cDataOps);
}

RegisterMap BuildMap()
{
  RegisterMap m;
  memset(&m, 0, sizeof m);
  MapDword(&m, REG_GLOBAL_CONTROL, &GlobalOps);
  MapDword(&m, REG_DESCRIPTOR_BASE, &PlainOps);
  MapEngines(&m);
  MapDword(&m, REG_METERS_A, &MetersOps);
  MapDword(&m, REG_METERS_B, &MetersOps);
  MapDword(&m, REG_ROUTE_CONTROL, &PlainOps);
  MapDword(&m, REG_SPDIF_OUT_STATUS, &PlainOps);
  MapDword(&m, REG_SPDIF_IN_STATUS, &SpdifInOps);
  MapDword(&m, REG_STATUS_1CD & ~3u, &StatusWordOps);
  MapDword(&m, REG_STATUS_435 & ~3u, &StatusWordOps);
  MapDword(&m, REG_STATUS_455 & ~3u, &StatusWordOps);
  MapDword(&m, REG_STATUS_4A1 & ~3u, &StatusWordOps);
  MapDword(&m, REG_MIDI_DATA, &MidiDataOps);
  MapDword(&m, REG_MIDI_STATUS, &MidiStatusOps);
  MapDword(&m, REG_MIDI_RECEIVE, &MidiReceiveOps);
  MapDword(&m, REG_MIDI_CONFIG, &PlainOps);
  MapI2c(&m, I2C_ENGINE_EEPROM);
  MapI2c(&m, I2C_ENGINE_CODEC);
  MapDword(&m, REG_GPIO_A, &PlainOps);
  MapDword(&m, REG_AUX_EVENT, &AuxOps);
  MapDword(&m, REG_INTERRUPT_STATUS, &InterruptStatusOps);
  MapDword(&m, REG_INIT_CONTROL, &InitControlOps);
  MapDword(&m, REG_INIT_CONFIG, &PlainOps);
  return m;
}

const RegOps *OpsOf(uint32_t Dword)
{
  static const RegisterMap Map = BuildMap();
  return Map.Dword[Dword / 4];
}

bool ValidAccess(uint32_t Offset, unsigned Width)
{
  return (Width == 1 || Width == 2 || Width == 4) && Offset < WINDOW_SIZE && Width <= WINDOW_SIZE - Offset;
}

void LogUnknown(Card *c, uint8_t Kind, uint32_t Offset, unsigned Width, uint32_t Value)
{
  c->UnknownTotal++;
  if (c->Unknown.size() < UNKNOWN_KEPT)
    c->Unknown.push_back(CardAccess{c->Now, Offset, Value, (uint8_t)Width, Kind});
}

/* An access that stays inside one dword. */
uint32_t ReadInDword(Card *c, uint32_t Offset, unsigned Width)
{
  uint32_t dword = Offset & ~3u, shift = ByteOf(Offset) * 8, mask = WidthMask(Width) << shift;
  const RegOps *ops = OpsOf(dword);
  if (!ops) {
    LogUnknown(c, CARD_MMIO_READ, Offset, Width, 0);
    return 0;
  }
  return (ops->Read(c, dword, mask) & mask) >> shift;
}

void WriteInDword(Card *c, uint32_t Offset, unsigned Width, uint32_t Value)
{
  uint32_t dword = Offset & ~3u, shift = ByteOf(Offset) * 8, mask = WidthMask(Width) << shift;
  const RegOps *ops = OpsOf(dword);
  if (!ops) {
    LogUnknown(c, CARD_MMIO_WRITE, Offset, Width, Value & WidthMask(Width));
    return;
  }
  ops->Write(c, dword, (Value << shift) & mask, mask);
}

/* An access that crosses a dword boundary is taken byte by byte. */
uint32_t WindowRead(Card *c, uint32_t Offset, unsigned Width)
{
  if (ByteOf(Offset) + Width <= 4)
    return ReadInDword(c, Offset, Width);
  uint32_t v = 0;
  for (unsigned i = 0; i < Width; i++)
    v |= ReadInDword(c, Offset + i, 1) << (8 * i);
  return v;
}

void WindowWrite(Card *c, uint32_t Offset, unsigned Width, uint32_t Value)
{
  if (ByteOf(Offset) + Width <= 4) {
    WriteInDword(c, Offset, Width, Value);
    return;
  }
  for (unsigned i = 0; i < Width; i++)
    WriteInDword(c, Offset + i, 1, Value >> (8 * i));
}

} // namespace

uint32_t PlainRead(Card *c, uint32_t Offset)
{
  const uint8_t *p = c->Plain + (Offset & ~3u);
  return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void PlainWrite(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask)
{
  uint8_t *p = c->Plain + (Offset & ~3u);
  for (unsigned b = 0; b < 4; b++)
    if (MaskCovers(Mask, b))
      p[b] = ValueByte(Value, b);
}

uint8_t PlainByte(Card *c, uint32_t Offset) { return c->Plain[Offset]; }

uint32_t ReadPlain(Card *c, uint32_t Offset, uint32_t) { return PlainRead(c, Offset); }

void WritePlain(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask) { PlainWrite(c, Offset, Value, Mask); }

void WriteIgnored(Card *, uint32_t, uint32_t, uint32_t) {}

void CardLogAccess(Card *c, uint8_t Kind, uint32_t Offset, unsigned Width, uint32_t Value)
{
  if (c->Tracing)
    c->Trace.push_back(CardAccess{c->Now, Offset, Value, (uint8_t)Width, Kind});
}

uint32_t CardMmioRead(Card *c, uint32_t Offset, unsigned Width)
{
  CardGuard guard(c);
  uint32_t v;
  if (!ValidAccess(Offset, Width)) {
    LogUnknown(c, CARD_MMIO_READ, Offset, Width, 0);
    v = 0;
  } else if (!PciWindowDecoded(c)) {
    v = WidthMask(Width); /* nobody answers: the bus reads all ones */
  } else {
    v = WindowRead(c, Offset, Width);
  }
  CardLogAccess(c, CARD_MMIO_READ, Offset, Width, v);
  CardUpdateIrq(c); /* reads that clear a latch may drop the line */
  return v;
}

void CardMmioWrite(Card *c, uint32_t Offset, unsigned Width, uint32_t Value)
{
  CardGuard guard(c);
  if (ValidAccess(Offset, Width))
    Value &= WidthMask(Width);
  CardLogAccess(c, CARD_MMIO_WRITE, Offset, Width, Value);
  if (!ValidAccess(Offset, Width))
    LogUnknown(c, CARD_MMIO_WRITE, Offset, Width, Value);
  else if (PciWindowDecoded(c))
    WindowWrite(c, Offset, Width, Value);
  CardUpdateIrq(c);
}

void CardTraceEnable(Card *c, bool Enable)
{
  CardGuard guard(c);
  c->Tracing = Enable;
}

size_t CardTraceCount(Card *c)
{
  CardGuard guard(c);
  return c->Trace.size();
}

bool CardTraceEntry(Card *c, size_t Index, CardAccess *Out)
{
  CardGuard guard(c);
  if (Index >= c->Trace.size())
    return false;
  *Out = c->Trace[Index];
  return true;
}

void CardTraceClear(Card *c)
{
  CardGuard guard(c);
  c->Trace.clear();
}

size_t CardUnknownCount(Card *c)
{
  CardGuard guard(c);
  return c->UnknownTotal;
}

bool CardUnknownEntry(Card *c, size_t Index, CardAccess *Out)
{
  CardGuard guard(c);
  if (Index >= c->Unknown.size())
    return false;
  *Out = c->Unknown[Index];
  return true;
}
