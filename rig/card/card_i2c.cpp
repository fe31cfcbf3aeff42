/*
 * card_i2c.cpp - the two I2C engines (EEPROM bus, codec bus), the two
 * stereo codecs on the codec bus and the EEPROM.
 *
 * How an engine works, as this card implements it:
 * - I2C_DEVICE, the sub-address bytes, the count (sub-address bytes to send,
 *   at most 2) and I2C_WRITE_DATA are plain registers, taken when a transfer
 *   starts. Writing I2C_CONTROL's low byte with bit 7 set starts a transfer:
 *   bit 6 makes it a read, bit 4 sends the sub-address. Bit 7 then reads 1
 *   until the transfer has run its time on a 100 kHz bus (start, 9 bits per
 *   byte, repeated start for a read, stop). Other control bits are stored; the
 *   top byte of the control dword is the engine's status byte, read-only.
 * - I2C_READ_DATA's low byte holds the byte read (0xFF when the device did not
 *   answer); bit 15 is 1 when the last transfer was not acknowledged. It is
 *   cleared when the next transfer starts.
 * - Faults: a stuck engine stays busy and never transfers; a device that does
 *   not acknowledge is neither written nor read.
 * Codecs (0x34 for channels 1/2, 0x36 for 3/4): 24 write-only registers of 9
 *   bits; a write's sub-address byte carries register x 2 plus bit 8, its data
 *   byte bits 0-7. They do not answer reads. Their registers go back to 0 when
 *   the init pulses or the chip reset reach them.
 * EEPROM (0xA0): 256 bytes, read and written at the sub-address (without a
 *   sub-address at the byte after the last one used).
 */
#include "rig/card/card_internal.h"

#include <string.h>

using namespace CardRegs;

namespace {

const int64_t I2C_BIT_TIME = 100; /* 10 us: 100 kHz */
const unsigned I2C_BYTE_BITS = 9;
const unsigned I2C_MAX_SUBBYTES = 2;
const uint8_t CODEC12_ADDRESS = 0x34;
const uint8_t CODEC34_ADDRESS = 0x36;
const uint8_t EEPROM_ADDRESS = 0xA0;

const unsigned CODEC_DAC_LEFT = 3, CODEC_DAC_RIGHT = 4;
const unsigned CODEC_ADC_LEFT = 14, CODEC_ADC_RIGHT = 15;
const unsigned CODEC_INPUT_SELECT = 21;
const unsigned CODEC_OUTPUT_MUX = 22;
const uint16_t CODEC_LEVEL_MASK = 0x00FF;
const uint16_t SELECT_INPUTS = 0x001F;
const uint16_t SELECT_MUTES = 0x01E0;
const uint16_t MUX_MONITOR = 0x0004;

unsigned BusIndexOfOffset(uint32_t Offset) { return Offset >= I2C_ENGINE_CODEC ? CARD_I2C_CODEC : CARD_I2C_EEPROM; }

int64_t TransferTime(bool Read, unsigned SubBytes)
{
  unsigned bytes = 1 + SubBytes + (Read ? 2 : 1); /* a read sends the device again */
  unsigned framing = Read ? 3 : 2;                /* start, (repeated start,) stop */
  return (bytes * I2C_BYTE_BITS + framing) * I2C_BIT_TIME;
}

bool DeviceAnswers(const CardI2cBus *b, uint8_t Device) { return !b->NoAckAll && !b->NoAck[Device >> 1]; }

int CodecOfDevice(uint8_t Device)
{
  return Device == CODEC12_ADDRESS ? CARD_CODEC_12 : Device == CODEC34_ADDRESS ? CARD_CODEC_34 : -1;
}

/* Carries a finished transfer out on the codec bus; false when nobody answered. */
bool CodecTransfer(Card *c, CardI2cTransfer *t)
{
  int codec = CodecOfDevice(t->Device);
  if (codec < 0 || t->Read || t->SubBytes == 0)
    return false; /* write-only devices with a register sub-address */
  unsigned reg = (t->SubAddress & 0xFF) >> 1;
  uint16_t value = (uint16_t)((t->SubAddress & 1) << 8 | t->Data);
  CardCodec &k = c->Codecs[codec];
  if (reg < CARD_CODEC_REGISTERS)
    k.Regs[reg] = value;
  k.Log.push_back(CardCodecWrite{t->End, reg, value});
  return true;
}

bool EepromTransfer(Card *c, CardI2cTransfer *t)
{
  if (t->Device != EEPROM_ADDRESS)
    return false;
  unsigned address = t->SubAddress % CARD_EEPROM_SIZE;
  if (t->Read)
    t->Data = c->Eeprom[address];
  else
    c->Eeprom[address] = t->Data;
  c->EepromPointer = (uint16_t)((address + 1) % CARD_EEPROM_SIZE); /* the device's own address counter */
  return true;
}

void Complete(Card *c, unsigned Bus)
{
  CardI2cBus *b = &c->I2c[Bus];
  CardI2cTransfer t = b->Pending;
  t.End = b->EndAt;
  bool ack = DeviceAnswers(b, t.Device) && (Bus == CARD_I2C_CODEC ? CodecTransfer(c, &t) : EepromTransfer(c, &t));
  t.Acknowledged = ack;
  if (t.Read) {
    if (!ack)
      t.Data = 0xFF;
    b->ReadData = t.Data;
  }
  b->LastNoAck = !ack;
  b->Busy = false;
  b->Log.push_back(t);
}

void Start(Card *c, unsigned Bus, uint8_t Command)
{
  CardI2cBus *b = &c->I2c[Bus];
  if (b->Busy || !CardCoreRunning(c))
    return; /* a start while busy is lost */
  uint32_t base = b->Base;
  CardI2cTransfer &t = b->Pending;
  t = CardI2cTransfer();
  t.Start = c->Now;
  t.Device = PlainByte(c, base + I2C_DEVICE) & 0xFE;
  t.Read = Command & I2C_CMD_READ;
  uint8_t count = PlainByte(c, base + I2C_COUNT);
  t.SubBytes = (Command & I2C_CMD_SUBADDR) ? (count > I2C_MAX_SUBBYTES ? I2C_MAX_SUBBYTES : count) : 0;
  t.SubAddress = t.SubBytes ? (uint16_t)(PlainByte(c, base + I2C_SUBADDR) |
                                         (t.SubBytes > 1 ? PlainByte(c, base + I2C_SUBADDR + 1) << 8 : 0))
                            : (Bus == CARD_I2C_EEPROM ? c->EepromPointer : 0);
  t.Data = t.Read ? 0 : PlainByte(c, base + I2C_WRITE_DATA);
  b->Busy = true;
  b->LastNoAck = false;
  b->EndAt = b->Stuck ? CARD_NO_EVENT : c->Now + TransferTime(t.Read, t.SubBytes);
}

} // namespace

void I2cInit(Card *c)
{
  const uint32_t bases[CARD_I2C_COUNT] = {I2C_ENGINE_EEPROM, I2C_ENGINE_CODEC};
  for (unsigned k = 0; k < CARD_I2C_COUNT; k++) {
    c->I2c[k] = CardI2cBus();
    c->I2c[k].Base = bases[k];
  }
  for (unsigned k = 0; k < CARD_CODEC_COUNT; k++)
    c->Codecs[k] = CardCodec();
  for (unsigned i = 0; i < CARD_EEPROM_SIZE; i++)
    c->Eeprom[i] = (uint8_t)(i ^ 0x5A); /* unlike a blank part: bytes 0-39 hold no 0xFF */
  c->EepromPointer = 0;
}

void I2cAbort(Card *c)
{
  for (CardI2cBus &b : c->I2c) {
    b.Busy = false;
    b.EndAt = CARD_NO_EVENT;
  }
}

void I2cAdvance(Card *c, int64_t Now)
{
  for (unsigned k = 0; k < CARD_I2C_COUNT; k++)
    if (c->I2c[k].Busy && c->I2c[k].EndAt <= Now)
      Complete(c, k);
}

int64_t I2cNextEvent(Card *c)
{
  int64_t next = CARD_NO_EVENT;
  for (const CardI2cBus &b : c->I2c)
    if (b.Busy && b.EndAt < next)
      next = b.EndAt;
  return next;
}

void CodecReset(Card *c, unsigned Codec)
{
  CardCodec &k = c->Codecs[Codec];
  memset(k.Regs, 0, sizeof k.Regs);
  k.Resets++;
}

uint16_t CodecRegister(Card *c, unsigned Codec, unsigned Reg)
{
  return Reg < CARD_CODEC_REGISTERS ? c->Codecs[Codec].Regs[Reg] : 0;
}

bool CodecDacPasses(Card *c, unsigned Codec, unsigned Side)
{
  return CodecRegister(c, Codec, Side ? CODEC_DAC_RIGHT : CODEC_DAC_LEFT) & CODEC_LEVEL_MASK;
}

bool CodecAdcPasses(Card *c, unsigned Codec, unsigned Side)
{
  uint16_t select = CodecRegister(c, Codec, CODEC_INPUT_SELECT);
  return (select & SELECT_INPUTS) && !(select & SELECT_MUTES) &&
         (CodecRegister(c, Codec, Side ? CODEC_ADC_RIGHT : CODEC_ADC_LEFT) & CODEC_LEVEL_MASK);
}

bool CodecMonitors(Card *c, unsigned Codec)
{
  return (CodecRegister(c, Codec, CODEC_OUTPUT_MUX) & MUX_MONITOR) &&
         (CodecRegister(c, Codec, CODEC_INPUT_SELECT) & SELECT_INPUTS);
}

uint32_t ReadI2cControl(Card *c, uint32_t Offset, uint32_t Mask)
{
  unsigned bus = BusIndexOfOffset(Offset);
  uint32_t v = PlainRead(c, Offset) & (LANE0 | LANE1 | LANE2) & ~(uint32_t)I2C_CMD_START;
  if (c->I2c[bus].Busy)
    v |= I2C_CMD_START;
  bool statusAlone = Mask == LANE3; /* only a byte read of it clears it */
  v |= (uint32_t)StatusByteRead(c, bus == CARD_I2C_CODEC ? STATUS_I2C_CODEC : STATUS_I2C_EEPROM, statusAlone) << 24;
  return v;
}

void WriteI2cControl(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask)
{
  PlainWrite(c, Offset, Value, Mask & ~LANE3);
  if (MaskCovers(Mask, 0) && (Value & I2C_CMD_START))
    Start(c, BusIndexOfOffset(Offset), ValueByte(Value, 0));
}

uint32_t ReadI2cData(Card *c, uint32_t Offset, uint32_t)
{
  const CardI2cBus &b = c->I2c[BusIndexOfOffset(Offset)];
  return b.ReadData | (b.LastNoAck ? I2C_READ_NO_ACK : 0) | (PlainRead(c, Offset) & HIGH_HALF);
}

void WriteI2cData(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask)
{
  PlainWrite(c, Offset, Value, Mask & HIGH_HALF); /* the data half is read-only */
}

uint16_t CardCodecRegister(Card *c, unsigned Codec, unsigned Reg)
{
  CardGuard guard(c);
  return CodecRegister(c, Codec % CARD_CODEC_COUNT, Reg);
}

size_t CardCodecLogCount(Card *c, unsigned Codec)
{
  CardGuard guard(c);
  return c->Codecs[Codec % CARD_CODEC_COUNT].Log.size();
}

bool CardCodecLogEntry(Card *c, unsigned Codec, size_t Index, CardCodecWrite *Out)
{
  CardGuard guard(c);
  const std::vector<CardCodecWrite> &log = c->Codecs[Codec % CARD_CODEC_COUNT].Log;
  if (Index >= log.size())
    return false;
  *Out = log[Index];
  return true;
}

unsigned CardCodecResets(Card *c, unsigned Codec)
{
  CardGuard guard(c);
  return c->Codecs[Codec % CARD_CODEC_COUNT].Resets;
}

size_t CardI2cLogCount(Card *c, unsigned Bus)
{
  CardGuard guard(c);
  return c->I2c[Bus % CARD_I2C_COUNT].Log.size();
}

bool CardI2cLogEntry(Card *c, unsigned Bus, size_t Index, CardI2cTransfer *Out)
{
  CardGuard guard(c);
  const std::vector<CardI2cTransfer> &log = c->I2c[Bus % CARD_I2C_COUNT].Log;
  if (Index >= log.size())
    return false;
  *Out = log[Index];
  return true;
}

void CardEepromLoad(Card *c, const uint8_t *Image, size_t Length)
{
  CardGuard guard(c);
  for (size_t i = 0; i < Length && i < CARD_EEPROM_SIZE; i++)
    c->Eeprom[i] = Image[i];
}

uint8_t CardEepromByte(Card *c, unsigned Address)
{
  CardGuard guard(c);
  return c->Eeprom[Address % CARD_EEPROM_SIZE];
}

void CardSetI2cStuck(Card *c, unsigned Bus, bool Stuck)
{
  CardGuard guard(c);
  CardI2cBus &b = c->I2c[Bus % CARD_I2C_COUNT];
  b.Stuck = Stuck;
  if (!Stuck && b.Busy && b.EndAt == CARD_NO_EVENT)
    b.Busy = false; /* the hung transfer is abandoned */
}

void CardSetI2cNoAck(Card *c, unsigned Bus, uint8_t Device, bool NoAck)
{
  CardGuard guard(c);
  CardI2cBus &b = c->I2c[Bus % CARD_I2C_COUNT];
  if (Device == 0)
    b.NoAckAll = NoAck;
  else
    b.NoAck[Device >> 1] = NoAck;
}
