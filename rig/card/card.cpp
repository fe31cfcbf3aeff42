/*
 * card.cpp - the card as a whole: creation, the passage of time, and the
 * global controls that reset it.
 *
 * Time: CardAdvanceTo runs every timed item (I2C and MIDI completions) and,
 * while an engine runs or the outputs are captured, every frame of the
 * sample clock, in time order, each at its own time; when no frame needs
 * moving, the clock and the sources jump ahead in one step.
 *
 * Resets, as this card implements them:
 * - REG_GLOBAL_CONTROL bit 31 at 0 holds the core in reset: entering it
 *   stops the engines, aborts I2C transfers, empties the MIDI UART and clears
 *   every latch; the registers keep their values; engines, transfers and the
 *   UART do not start while it is held. The card powers up held.
 * - The chip reset (PCI register 0x84) also returns every register of the
 *   window to 0 (the sample clock stops until the rate words agree again).
 * - Each falling edge of REG_INIT_CONTROL bit 22 is an init pulse: it resets
 *   the codecs whose reset lines REG_INIT_CONFIG bits 15 (codec 1/2) and 16
 *   (codec 3/4) select. Other bits of both registers are stored.
 */
#include "rig/card/card_internal.h"

#include <new>
#include <string.h>

using namespace CardRegs;

namespace {

int64_t Earliest(int64_t a, int64_t b) { return a < b ? a : b; }

void InitPulse(Card *c)
{
  c->InitPulses++;
  uint32_t lines = PlainRead(c, REG_INIT_CONFIG);
  if (lines & INIT_LINE_CODEC12)
    CodecReset(c, CARD_CODEC_12);
  if (lines & INIT_LINE_CODEC34)
    CodecReset(c, CARD_CODEC_34);
}

} // namespace

void CardDefaultOptions(CardOptions *Options)
{
  *Options = CardOptions();
  Options->VendorId = CARD_DEFAULT_VENDOR_ID;
  Options->DeviceId = CARD_DEFAULT_DEVICE_ID;
  Options->Revision = 1;
  Options->Command = CMD_MEMORY | CMD_BUS_MASTER;
}

Card *CardCreate(const CardHost *Host, const CardOptions *Options)
{
  CardOptions defaults;
  if (!Options) {
    CardDefaultOptions(&defaults);
    Options = &defaults;
  }
  Card *c = new (std::nothrow) Card();
  if (!c)
    return nullptr;
  if (Host)
    c->Host = *Host;
  c->Now = Options->StartTime;
  PciPowerOn(c, Options);
  for (unsigned k = 0; k < CARD_ENGINE_COUNT; k++)
    EngineInit(c, k);
  I2cInit(c);
  AudioInit(c);
  CardCoreReset(c);
  if (Options->Eeprom)
    CardEepromLoad(c, Options->Eeprom, Options->EepromLength);
  return c;
}

void CardDestroy(Card *c) { delete c; }

bool CardCoreRunning(Card *c) { return PlainRead(c, REG_GLOBAL_CONTROL) & GLOBAL_RUN; }

void CardQuiesce(Card *c)
{
  for (CardEngine &e : c->Engines) {
    EngineStop(c, &e);
    EngineClearLatches(&e);
  }
  I2cAbort(c);
  MidiReset(c);
  IrqClearLatches(c);
}

void CardCoreReset(Card *c)
{
  CardQuiesce(c);
  memset(c->Plain, 0, sizeof c->Plain);
  for (CardEngine &e : c->Engines)
    EngineReset(c, &e);
  c->Clock = SampleClock{0, c->Now, 0};
  c->InitPulses = 0;
}

void WriteGlobalControl(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask)
{
  bool wasRunning = CardCoreRunning(c);
  PlainWrite(c, Offset, Value, Mask);
  if (wasRunning && !CardCoreRunning(c))
    CardQuiesce(c);
}

void WriteInitControl(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask)
{
  bool wasHigh = PlainRead(c, Offset) & INIT_PULSE;
  PlainWrite(c, Offset, Value, Mask);
  if (wasHigh && !(PlainRead(c, Offset) & INIT_PULSE))
    InitPulse(c);
}

void CardAdvanceTo(Card *c, int64_t Now)
{
  CardGuard guard(c);
  if (Now <= c->Now)
    return;
  for (;;) {
    int64_t item = Earliest(I2cNextEvent(c), MidiNextEvent(c));
    int64_t tick = AudioNeedsFrames(c) ? ClockTickTime(c, 1) : CARD_NO_EVENT;
    int64_t t = Earliest(item, tick);
    if (t > Now)
      break;
    if (t > c->Now)
      c->Now = t;
    if (item <= tick) {
      I2cAdvance(c, c->Now);
      MidiAdvance(c, c->Now);
    } else {
      AudioTick(c);
      ClockTickDone(c);
    }
    CardUpdateIrq(c);
  }
  c->Now = Now;
  if (!AudioNeedsFrames(c))
    AudioSkip(c, ClockSkipTo(c, Now));
  CardUpdateIrq(c);
}

int64_t CardNextEvent(Card *c)
{
  CardGuard guard(c);
  return Earliest(Earliest(I2cNextEvent(c), MidiNextEvent(c)), EngineNextEvent(c));
}

int64_t CardNow(Card *c)
{
  CardGuard guard(c);
  return c->Now;
}

unsigned CardInitPulses(Card *c)
{
  CardGuard guard(c);
  return c->InitPulses;
}
