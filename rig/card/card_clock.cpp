/*
 * card_clock.cpp - the card's sample clock and the control bytes around it:
 * the GPIO bytes, the routing bytes and the digital input and output.
 *
 * The card has one sample clock for its four engines and the digital output,
 * so the engines move in step. Its rate follows the engines' ENG_RATE words:
 * when all four words give the same rate the clock runs at it, starting a new
 * frame at the moment the last word is written; while they disagree (between
 * the first and the last write of a rate change) the clock keeps its rate. A
 * word gives a rate when bit 0 (clock enable) and bits 4-5 (32-bit stereo
 * frames) are set: bit 14 picks the 44.1 kHz family, bits 8-11 a ratio of the
 * family's base rate. Words that give no rate stop the clock.
 *
 * GPIO_A holds the output enables of GPIO_B's pins: a pin works only while it
 * is driven (both bits set). GPIO_B bits 1 and 3 power the converters of
 * codecs 1/2 and 3/4, bits 0 and 2 put them into double speed (which the
 * converters need above 48 kHz and refuse below), bit 7 mutes the analog
 * outputs; bits 4-6 select the input jacks, which this model decodes only.
 *
 * Routing bytes: byte 1 bit 5 feeds inputs 1/2 and bit 6 inputs 3/4 from the
 * digital input; every other bit of the four bytes is stored only.
 *
 * Digital output: bit 31 enables the transmitter, bit 30 takes outputs 3/4
 * instead of 1/2, bits 0, 1 and 12-15 are the channel status it sends.
 * Digital input: bit 31 enables the receiver, bit 30 loops the card's own
 * output back into it. In loopback the receiver is locked whenever both ends
 * are enabled and reports the channel status the card sends; otherwise lock,
 * rate code and professional bit are those the test set for the connector.
 */
#include "rig/card/card_internal.h"

using namespace CardRegs;

namespace {

struct RateRatio {
  uint8_t Num, Den;
};

/* Ratio of the family's base rate per code (0 = no rate). */
const RateRatio Ratios[16] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {0, 1}, {1, 6}, {0, 1}, {0, 1},
                              {2, 1}, {0, 1}, {2, 3}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
const uint32_t BASE_44K = 44100;
const uint32_t BASE_48K = 48000;
const uint32_t SINGLE_SPEED_MAX = 48000;

uint32_t SpdifOut(Card *c) { return PlainRead(c, REG_SPDIF_OUT_STATUS); }
uint32_t SpdifIn(Card *c) { return PlainRead(c, REG_SPDIF_IN_STATUS); }

bool InLoopback(Card *c) { return SpdifIn(c) & SPDIN_LOOPBACK; }

unsigned InRateCode(Card *c)
{
  return InLoopback(c) ? (SpdifOut(c) & SPDOUT_RATE_MASK) >> SPDOUT_RATE_SHIFT : c->ExtRateCode;
}

bool InProfessional(Card *c) { return InLoopback(c) ? (SpdifOut(c) & SPDOUT_PROFESSIONAL) : c->ExtProfessional; }

} // namespace

uint32_t ClockRateOfWord(uint16_t Word)
{
  if (!(Word & RATE_CLOCK_ENABLE) || (Word & RATE_FORMAT_MASK) != RATE_FORMAT_MASK)
    return 0;
  RateRatio r = Ratios[(Word & RATE_CODE_MASK) >> RATE_CODE_SHIFT];
  return ((Word & RATE_FAMILY_44K) ? BASE_44K : BASE_48K) * r.Num / r.Den;
}

void ClockFollowRateWords(Card *c)
{
  uint32_t rate = ClockRateOfWord(c->Engines[0].RateWord);
  for (unsigned k = 1; k < CARD_ENGINE_COUNT; k++)
    if (ClockRateOfWord(c->Engines[k].RateWord) != rate)
      return;
  if (rate == c->Clock.Rate)
    return;
  c->Clock.Rate = rate;
  c->Clock.Epoch = c->Now;
  c->Clock.Tick = 0;
}

int64_t ClockTickTime(Card *c, uint64_t Ahead)
{
  const SampleClock &k = c->Clock;
  if (!k.Rate)
    return CARD_NO_EVENT;
  uint64_t n = k.Tick + Ahead;
  return k.Epoch + (int64_t)((n * CARD_UNITS_PER_SECOND + k.Rate - 1) / k.Rate);
}

void ClockTickDone(Card *c)
{
  SampleClock &k = c->Clock;
  if (++k.Tick >= k.Rate) {
    k.Tick = 0;
    k.Epoch += CARD_UNITS_PER_SECOND;
  }
}

uint64_t ClockSkipTo(Card *c, int64_t Now)
{
  SampleClock &k = c->Clock;
  if (!k.Rate || Now <= k.Epoch)
    return 0;
  /* Whole seconds first, so that a long jump cannot overflow. */
  int64_t elapsed = Now - k.Epoch;
  uint64_t seconds = (uint64_t)(elapsed / CARD_UNITS_PER_SECOND);
  uint64_t rest = (uint64_t)(elapsed % CARD_UNITS_PER_SECOND);
  uint64_t tick = rest * k.Rate / CARD_UNITS_PER_SECOND;
  uint64_t skipped = seconds * k.Rate + tick - k.Tick;
  k.Epoch += (int64_t)seconds * CARD_UNITS_PER_SECOND;
  k.Tick = (uint32_t)tick;
  return skipped;
}

bool GpioPin(Card *c, uint8_t Pin) { return PlainByte(c, REG_GPIO_A) & PlainByte(c, REG_GPIO_B) & Pin; }

bool RouteInputDigital(Card *c, unsigned Pair)
{
  return PlainByte(c, REG_ROUTE_CONTROL + 1) & (Pair ? ROUTE1_INPUT34_DIGITAL : ROUTE1_INPUT12_DIGITAL);
}

bool DigitalOutEnabled(Card *c) { return (SpdifOut(c) & SPDOUT_ENABLE) && c->Clock.Rate; }

bool DigitalOutSource34(Card *c) { return SpdifOut(c) & SPDOUT_SOURCE34; }

bool DigitalInLocked(Card *c)
{
  if (!(SpdifIn(c) & SPDIN_ENABLE))
    return false;
  return InLoopback(c) ? DigitalOutEnabled(c) : c->ExtLocked;
}

uint32_t ReadSpdifIn(Card *c, uint32_t Offset, uint32_t)
{
  uint32_t v = PlainRead(c, Offset) & ~SPDIN_STATUS_MASK;
  if (DigitalInLocked(c)) {
    v |= SPDIN_LOCKED | (InRateCode(c) & 0xF) << SPDIN_RATE_SHIFT;
    if (InProfessional(c))
      v |= SPDIN_PROFESSIONAL;
  }
  return v;
}

void WriteSpdifIn(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask)
{
  PlainWrite(c, Offset, Value & ~SPDIN_STATUS_MASK, Mask); /* the status bits are read-only */
}

/* The converters of a codec work when powered and at the speed the rate needs. */
bool ConvertersWork(Card *c, unsigned Codec)
{
  uint8_t power = Codec ? GPIO_POWER34 : GPIO_POWER12;
  uint8_t speed = Codec ? GPIO_DOUBLE_SPEED34 : GPIO_DOUBLE_SPEED12;
  return c->Clock.Rate && GpioPin(c, power) && GpioPin(c, speed) == (c->Clock.Rate > SINGLE_SPEED_MAX);
}

uint32_t CardSampleRate(Card *c)
{
  CardGuard guard(c);
  return c->Clock.Rate;
}

void CardGpio(Card *c, CardGpioState *Out)
{
  CardGuard guard(c);
  Out->GpioA = PlainByte(c, REG_GPIO_A);
  Out->GpioB = PlainByte(c, REG_GPIO_B);
  Out->DoubleSpeed12 = GpioPin(c, GPIO_DOUBLE_SPEED12);
  Out->DoubleSpeed34 = GpioPin(c, GPIO_DOUBLE_SPEED34);
  Out->Powered12 = GpioPin(c, GPIO_POWER12);
  Out->Powered34 = GpioPin(c, GPIO_POWER34);
  Out->Input12Mic = GpioPin(c, GPIO_INPUT12_MIC);
  Out->Input12Phantom = GpioPin(c, GPIO_INPUT12_MIC) && GpioPin(c, GPIO_INPUT12_PHANTOM);
  Out->Input34Line = GpioPin(c, GPIO_INPUT34_LINE);
  Out->OutputsMuted = GpioPin(c, GPIO_OUTPUT_MUTE);
}

void CardRoute(Card *c, CardRouteState *Out)
{
  CardGuard guard(c);
  for (unsigned b = 0; b < 4; b++)
    Out->Bytes[b] = PlainByte(c, REG_ROUTE_CONTROL + b);
  Out->Input12Digital = RouteInputDigital(c, 0);
  Out->Input34Digital = RouteInputDigital(c, 1);
}

void CardDigital(Card *c, CardDigitalState *Out)
{
  CardGuard guard(c);
  uint32_t out = SpdifOut(c), in = SpdifIn(c);
  Out->OutEnabled = DigitalOutEnabled(c);
  Out->OutSource34 = out & SPDOUT_SOURCE34;
  Out->OutProfessional = out & SPDOUT_PROFESSIONAL;
  Out->OutNonPcm = out & SPDOUT_NON_PCM;
  Out->OutRateCode = (out & SPDOUT_RATE_MASK) >> SPDOUT_RATE_SHIFT;
  Out->InEnabled = in & SPDIN_ENABLE;
  Out->InLoopback = in & SPDIN_LOOPBACK;
  Out->InLocked = DigitalInLocked(c);
  Out->InProfessional = Out->InLocked && InProfessional(c);
  Out->InRateCode = Out->InLocked ? InRateCode(c) : 0;
}

void CardSetDigitalInput(Card *c, bool Locked, unsigned RateCode, bool Professional)
{
  CardGuard guard(c);
  c->ExtLocked = Locked;
  c->ExtRateCode = RateCode & 0xF;
  c->ExtProfessional = Professional;
}
