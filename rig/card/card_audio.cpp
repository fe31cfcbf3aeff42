/*
 * card_audio.cpp - the signal path of one frame of the card's clock: the
 * playback engines feed the converters and the digital output, the sources
 * feed the inputs, the record engines take the inputs, and the captures and
 * meters watch.
 *
 * Signal path, as this card implements it (samples stay bit-exact: the model
 * does not apply gains, only mutes):
 * - An analog output carries its playback sample while its codec's
 *   converters work (see card_clock.cpp), the DAC level of that side is not 0
 *   and the outputs are not muted; with the codec's input monitoring on it
 *   also carries the codec's input (saturating sum).
 * - An analog input reaches its record engine while the codec's converters
 *   work, an input is selected and not muted, and the ADC level of that side
 *   is not 0. A routing bit replaces a pair by the digital input.
 * - The digital output carries playback 1/2 or 3/4 while its transmitter is
 *   enabled; the digital input carries, while locked, the card's own digital
 *   output (loopback) or the connector's stream (sources DIGITAL_L/R).
 * - Meters: the peak of each channel over the last half its engine moved,
 *   as the top 8 bits of the magnitude; 0 while the engine is stopped.
 */
#include "rig/card/card_internal.h"

#include <math.h>

using namespace CardRegs;

namespace {

const double TWO_PI = 6.283185307179586476925286766559;

int32_t SaturatingAdd(int32_t a, int32_t b)
{
  int64_t s = (int64_t)a + b;
  return s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : (int32_t)s;
}

double SineStep(const CardSource &s, uint32_t Rate) { return Rate ? TWO_PI * s.Signal.Frequency / Rate : 0; }

int32_t SourceNext(Card *c, CardSource &s)
{
  const CardSignal &g = s.Signal;
  int32_t v = 0;
  switch (g.Kind) {
  case CARD_SIGNAL_SILENCE:
    break;
  case CARD_SIGNAL_CONSTANT:
    v = g.Value;
    break;
  case CARD_SIGNAL_RAMP:
    v = (int32_t)((uint32_t)g.Value + (uint32_t)g.Step * (uint32_t)s.Index);
    break;
  case CARD_SIGNAL_SINE:
    v = (int32_t)lround(g.Amplitude * sin(s.Phase));
    s.Phase = fmod(s.Phase + SineStep(s, c->Clock.Rate), TWO_PI);
    break;
  case CARD_SIGNAL_STREAM:
    if (s.Index < s.Samples.size())
      v = s.Samples[s.Index];
    else if (g.Loop && !s.Samples.empty())
      v = s.Samples[s.Index % s.Samples.size()];
    break;
  case CARD_SIGNAL_CABLE:
    v = c->LastOut[g.Output % CARD_OUT_COUNT];
    break;
  }
  s.Index++;
  return v;
}

void SourceSkip(Card *c, CardSource &s, uint64_t Frames)
{
  s.Index += Frames;
  if (s.Signal.Kind == CARD_SIGNAL_SINE)
    s.Phase = fmod(s.Phase + SineStep(s, c->Clock.Rate) * (double)Frames, TWO_PI);
}

int32_t AnalogOut(Card *c, unsigned Channel, int32_t Played, int32_t Input)
{
  unsigned codec = Channel / 2, side = Channel % 2;
  if (!ConvertersWork(c, codec) || GpioPin(c, GPIO_OUTPUT_MUTE))
    return 0;
  int32_t dac = CodecDacPasses(c, codec, side) ? Played : 0;
  int32_t monitor = CodecMonitors(c, codec) ? Input : 0;
  return SaturatingAdd(dac, monitor);
}

int32_t AnalogIn(Card *c, unsigned Channel, int32_t Input)
{
  unsigned codec = Channel / 2, side = Channel % 2;
  return ConvertersWork(c, codec) && CodecAdcPasses(c, codec, side) ? Input : 0;
}

void RecordPair(Card *c, unsigned Pair, const int32_t *In, const int32_t *DigitalIn)
{
  CardEngine *e = &c->Engines[Pair ? CARD_ENGINE_REC34 : CARD_ENGINE_REC12];
  unsigned l = 2 * Pair, r = l + 1;
  if (RouteInputDigital(c, Pair))
    EngineRecordFrame(c, e, DigitalIn[0], DigitalIn[1]);
  else
    EngineRecordFrame(c, e, AnalogIn(c, l, In[l]), AnalogIn(c, r, In[r]));
}

/* Meters of two engines in the register's order: bits 8-15, 0-7, 24-31, 16-23. */
uint32_t MeterWord(Card *c, unsigned First, unsigned Second)
{
  return EngineMeter(c, First, 1) | (uint32_t)EngineMeter(c, First, 0) << 8 |
         (uint32_t)EngineMeter(c, Second, 1) << 16 | (uint32_t)EngineMeter(c, Second, 0) << 24;
}

} // namespace

void AudioInit(Card *c)
{
  for (CardSource &s : c->Sources)
    s = CardSource();
  for (int32_t &v : c->LastOut)
    v = 0;
}

void AudioTick(Card *c)
{
  CardEngine *p12 = &c->Engines[CARD_ENGINE_PLAY12], *p34 = &c->Engines[CARD_ENGINE_PLAY34];
  int32_t play[4] = {EnginePlaySample(c, p12, 0), EnginePlaySample(c, p12, 1), EnginePlaySample(c, p34, 0),
                     EnginePlaySample(c, p34, 1)};
  int32_t digitalOut[2] = {0, 0};
  if (DigitalOutEnabled(c)) {
    unsigned first = DigitalOutSource34(c) ? 2 : 0;
    digitalOut[0] = play[first];
    digitalOut[1] = play[first + 1];
  }

  int32_t in[CARD_IN_COUNT];
  for (unsigned i = 0; i < CARD_IN_COUNT; i++)
    in[i] = SourceNext(c, c->Sources[i]);
  int32_t digitalIn[2] = {0, 0};
  if (DigitalInLocked(c)) {
    bool loop = PlainRead(c, REG_SPDIF_IN_STATUS) & SPDIN_LOOPBACK;
    digitalIn[0] = loop ? digitalOut[0] : in[CARD_IN_DIGITAL_L];
    digitalIn[1] = loop ? digitalOut[1] : in[CARD_IN_DIGITAL_R];
  }

  int32_t out[CARD_OUT_COUNT];
  for (unsigned k = 0; k < 4; k++)
    out[k] = AnalogOut(c, k, play[k], in[k]);
  out[CARD_OUT_DIGITAL_L] = digitalOut[0];
  out[CARD_OUT_DIGITAL_R] = digitalOut[1];

  RecordPair(c, 0, in, digitalIn);
  RecordPair(c, 1, in, digitalIn);
  for (unsigned k = 0; k < CARD_OUT_COUNT; k++) {
    if (c->Capturing)
      c->Captured[k].push_back(out[k]);
    c->LastOut[k] = out[k];
  }
  for (CardEngine &e : c->Engines)
    EngineFrameDone(c, &e);
}

void AudioSkip(Card *c, uint64_t Frames)
{
  if (!Frames)
    return;
  for (CardSource &s : c->Sources)
    SourceSkip(c, s, Frames);
  for (int32_t &v : c->LastOut)
    v = 0;
}

bool AudioNeedsFrames(Card *c) { return c->Capturing || EngineAnyRunning(c); }

uint32_t ReadMeters(Card *c, uint32_t Offset, uint32_t)
{
  if (Offset == REG_METERS_A)
    return MeterWord(c, CARD_ENGINE_PLAY12, CARD_ENGINE_PLAY34);
  return MeterWord(c, CARD_ENGINE_REC12, CARD_ENGINE_REC34);
}

void CardSetSource(Card *c, unsigned Input, const CardSignal *Signal)
{
  CardGuard guard(c);
  if (Input >= CARD_IN_COUNT)
    return;
  CardSource &s = c->Sources[Input];
  s = CardSource();
  s.Signal = *Signal;
  if (Signal->Kind == CARD_SIGNAL_STREAM && Signal->Samples)
    s.Samples.assign(Signal->Samples, Signal->Samples + Signal->Count);
  s.Signal.Samples = nullptr; /* the card keeps its own copy */
}

void CardCaptureStart(Card *c)
{
  CardGuard guard(c);
  for (std::vector<int32_t> &v : c->Captured)
    v.clear();
  c->Capturing = true;
}

void CardCaptureStop(Card *c)
{
  CardGuard guard(c);
  c->Capturing = false;
}

size_t CardCaptureFrames(Card *c)
{
  CardGuard guard(c);
  return c->Captured[0].size();
}

size_t CardCaptureRead(Card *c, unsigned Output, size_t First, int32_t *Dst, size_t Count)
{
  CardGuard guard(c);
  if (Output >= CARD_OUT_COUNT || First >= c->Captured[Output].size())
    return 0;
  const std::vector<int32_t> &v = c->Captured[Output];
  size_t n = v.size() - First < Count ? v.size() - First : Count;
  for (size_t i = 0; i < n; i++)
    Dst[i] = v[First + i];
  return n;
}
