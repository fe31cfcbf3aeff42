/*
 * card_audio_test.cpp - the sample clock and the signal path: rate words,
 * the digital output's channel status, the digital input (loopback and
 * connector), converter power and speed, mutes, monitoring, meters and the
 * input sources.
 */
#include "rig/card/tests/card_test_host.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

namespace cardtest {
namespace {

// The tests set registers, codec writes and input signals, run an engine for some halves, then
// compare samples or register readings. AudioTest::SetUp gives each signal test a working 48000 Hz
// path, which the test then breaks or changes one step at a time. Playback tests fill the region
// before Start and read captured outputs, while record tests install a source and read the region
// back from memory. A region holds two halves of N frames, and a frame is two 32-bit samples, left
// first, 8 bytes in all.
const unsigned REC12 = 0, REC34 = 1, PLAY12 = 2, PLAY34 = 3;
const uint32_t N = 64;

/* ---- Rate words ---- */

class RateWordTest : public CardFixture, public ::testing::WithParamInterface<RateWord> {};

TEST_P(RateWordTest, AgreedWordSetsTheClock)
{
  for (uint32_t e : ENGINE_BASE)
    W16(e + ENG_RATE, GetParam().Word);
  EXPECT_EQ(CardSampleRate(C), GetParam().Rate);
  EXPECT_EQ(R16(ENGINE_BASE[3] + ENG_RATE), GetParam().Word);
}

INSTANTIATE_TEST_SUITE_P(TenRates, RateWordTest, ::testing::ValuesIn(RATES),
                         [](const ::testing::TestParamInfo<RateWord> &i) { return std::to_string(i.param.Rate); });

TEST_F(CardFixture, ClockKeepsItsRateUntilAllFourWordsAgree)
{
  SetRate(48000);
  for (unsigned k = 0; k < 3; k++) {
    W16(ENGINE_BASE[k] + ENG_RATE, 0x0831);
    EXPECT_EQ(CardSampleRate(C), 48000u);
  }
  W16(ENGINE_BASE[3] + ENG_RATE, 0x0831);
  EXPECT_EQ(CardSampleRate(C), 96000u);
}

TEST_F(CardFixture, WordsWithoutClockEnableOrFrameFormatStopTheClock)
{
  SetRate(48000);
  // 0x0030 lacks bit 0 and 0x0011 lacks bit 5, both of which are set in the running words 0x0831
  // and 0x4031. Either gap stops the clock even though all four words agree.
  for (uint32_t e : ENGINE_BASE)
    W16(e + ENG_RATE, 0x0030);
  EXPECT_EQ(CardSampleRate(C), 0u);
  for (uint32_t e : ENGINE_BASE)
    W16(e + ENG_RATE, 0x0011);
  EXPECT_EQ(CardSampleRate(C), 0u);
  for (uint32_t e : ENGINE_BASE)
    W16(e + ENG_RATE, (0 & 0xFFB1) | 0x4031); /* what the reset writes over power-on zeros */
  EXPECT_EQ(CardSampleRate(C), 44100u);
}

/* ---- Signal path fixture ---- */

class AudioTest : public CardFixture {
protected:
  void SetUp() override
  {
    CardFixture::SetUp();
    ReleaseCore();
    SetRate(48000);
    PowerConverters();
    OpenCodecPaths(0);
    OpenCodecPaths(1);
  }

  // The descriptors must be in memory before the engine is programmed, because it reads them when
  // it starts. Playback data has to be there too, since a half is fetched on entry. One half is 8
  // * 64 = 512 bytes.
  void Start(unsigned k)
  {
    WriteDescriptors(k, RegionPhys(k, N), 8 * N);
    ProgramEngine(k, 8 * N);
  }

  void FillPlayback(unsigned k, int32_t Left, int32_t Right)
  {
    for (uint32_t i = 0; i < 2 * N; i++) {
      PutSample(RegionPhys(k, N) + 8 * i, Left);
      PutSample(RegionPhys(k, N) + 8 * i + 4, Right);
    }
  }

  void SetConstant(unsigned Input, int32_t v)
  {
    CardSignal s{};
    s.Kind = CARD_SIGNAL_CONSTANT;
    s.Value = v;
    CardSetSource(C, Input, &s);
  }

  /* The last frame that the record engine stored. */
  int32_t Recorded(unsigned k, unsigned Channel) { return Sample(RegionPhys(k, N) + 8 * (N - 1) + 4 * Channel); }

  std::vector<int32_t> RecordedHalf(unsigned k, unsigned Half, unsigned Channel)
  {
    std::vector<int32_t> v(N);
    // Half 1 begins 512 bytes into the region, and channel 1 sits 4 bytes after channel 0. A half
    // is stored when the engine leaves it, so run past its end before reading.
    for (uint32_t i = 0; i < N; i++)
      v[i] = Sample(RegionPhys(k, N) + 8 * (N * Half + i) + 4 * Channel);
    return v;
  }

  // An empty capture gives 0 just like a silent last frame, so a test that expects 0 also needs a
  // nonzero reading from the same capture to show that it was running.
  int32_t LastCaptured(unsigned Output)
  {
    std::vector<int32_t> v = Captured(Output);
    return v.empty() ? 0 : v.back();
  }
};

/* ---- Digital output and input ---- */

TEST_F(AudioTest, DigitalOutputChannelStatusDecodes)
{
  W32(SPDIF_OUT, 0x8000A003);
  CardDigitalState d;
  CardDigital(C, &d);
  EXPECT_TRUE(d.OutEnabled);
  EXPECT_FALSE(d.OutSource34);
  EXPECT_TRUE(d.OutProfessional);
  EXPECT_TRUE(d.OutNonPcm);
  EXPECT_EQ(d.OutRateCode, 0xAu);
  W32(SPDIF_OUT, 0x40002000);
  CardDigital(C, &d);
  EXPECT_FALSE(d.OutEnabled);
  EXPECT_TRUE(d.OutSource34);
  EXPECT_EQ(d.OutRateCode, 2u);
}

struct Loopback {
  unsigned Code;
  bool Professional;
};

class LoopbackTest : public AudioTest, public ::testing::WithParamInterface<Loopback> {};

TEST_P(LoopbackTest, LoopbackLocksAtTheTransmittedRateCode)
{
  const Loopback &l = GetParam();
  // The code goes out in bits 12-15 and comes back in bits 24-27 of SPDIF_IN. For code 0xA with
  // professional set, 0x8000A001 is sent and the checked bits read 0xCA800001: receiver on,
  // loopback on, code 0xA, lock in bit 23, professional in bit 0.
  W32(SPDIF_OUT, 0x80000000 | l.Code << 12 | (l.Professional ? 1 : 0));
  W32(SPDIF_IN, 0x80000000);
  W32(SPDIF_IN, R32(SPDIF_IN) | 0x40000000); /* the driver's read-modify-write */
  uint32_t in = R32(SPDIF_IN);
  EXPECT_TRUE(in & 0x00800000);
  EXPECT_EQ((in >> 24) & 0xF, l.Code);
  EXPECT_EQ(in & 1, l.Professional ? 1u : 0u);
  EXPECT_EQ(in & 0xC0000000, 0xC0000000u);

  W32(SPDIF_OUT, R32(SPDIF_OUT) & ~0x80000000u); /* transmitter off */
  EXPECT_EQ(R32(SPDIF_IN) & 0x0F800001, 0u);
}

INSTANTIATE_TEST_SUITE_P(Codes, LoopbackTest,
                         ::testing::Values(Loopback{0, false}, Loopback{2, false}, Loopback{3, true},
                                           Loopback{0xA, false}, Loopback{0xA, true}, Loopback{5, false}));

TEST_F(AudioTest, ConnectorInputShowsWhatTheTestSet)
{
  W32(SPDIF_IN, 0x80000000);
  EXPECT_FALSE(R32(SPDIF_IN) & 0x00800000);
  CardSetDigitalInput(C, true, 10, true);
  // Receiver enable 0x80000000, code 10 in bits 24-27, lock 0x00800000 and professional 1 add up
  // to 0x8A800001.
  EXPECT_EQ(R32(SPDIF_IN), 0x8A800001u);
  W32(SPDIF_IN, 0);
  EXPECT_EQ(R32(SPDIF_IN), 0u) << "the receiver is off";
  W32(SPDIF_IN, 0x80000000);
  CardSetDigitalInput(C, false, 10, true);
  EXPECT_EQ(R32(SPDIF_IN), 0x80000000u);
}

TEST_F(AudioTest, LoopbackCarriesTheDigitalOutputIntoTheRoutedInputs)
{
  FillPlayback(PLAY34, 3333, -4444);
  W32(SPDIF_OUT, 0xC0000000);  /* enabled, from outputs 3/4 */
  W32(SPDIF_IN, 0xC0000000);   /* enabled, loopback */
  W8(ROUTE_CONTROL + 1, 0x20); /* inputs 1/2 from the digital input */
  SetConstant(CARD_IN_1, 1);
  Start(PLAY34);
  Start(REC12);
  RunHalves(REC12, 2);
  EXPECT_EQ(Recorded(REC12, 0), 3333);
  EXPECT_EQ(Recorded(REC12, 1), -4444);
}

TEST_F(AudioTest, ConnectorStreamReachesTheInputsOnlyWhileLocked)
{
  W32(SPDIF_IN, 0x80000000);
  W8(ROUTE_CONTROL + 1, 0x40); /* inputs 3/4 from the digital input */
  SetConstant(CARD_IN_DIGITAL_L, 71);
  SetConstant(CARD_IN_DIGITAL_R, 72);
  SetConstant(CARD_IN_3, 5);
  CardSetDigitalInput(C, true, 2, false);
  Start(REC34);
  RunHalves(REC34, 2);
  EXPECT_EQ(Recorded(REC34, 0), 71);
  EXPECT_EQ(Recorded(REC34, 1), 72);
  CardSetDigitalInput(C, false, 2, false);
  // Two halves make a full round, so half 0, where Recorded looks, is stored again under the new
  // state. Losing lock gives 0 and not the analog 5, because the route still points at the digital
  // input.
  RunHalves(REC34, 2);
  EXPECT_EQ(Recorded(REC34, 0), 0);
  W8(ROUTE_CONTROL + 1, 0x00);
  RunHalves(REC34, 2);
  EXPECT_EQ(Recorded(REC34, 0), 5) << "back on the analog input";
}

/* ---- Converters, mutes and monitoring ---- */

TEST_F(AudioTest, AnalogOutputsNeedPowerTheRightSpeedAndNoMute)
{
  FillPlayback(PLAY12, 900, 901);
  W32(SPDIF_OUT, 0x80000000);
  CardCaptureStart(C);
  Start(PLAY12);
  RunHalves(PLAY12, 2);
  EXPECT_EQ(LastCaptured(CARD_OUT_1), 900);
  EXPECT_EQ(LastCaptured(CARD_OUT_2), 901);

  // The three failing GPIO_B values each differ from the working 0x0A in one bit: 0x8A adds the
  // mute, 0x0B adds double speed, and 0x08 drops the bit that powers codec 1/2.
  W8(GPIO_B, 0x8A); /* outputs muted */
  RunHalves(PLAY12, 1);
  EXPECT_EQ(LastCaptured(CARD_OUT_1), 0);
  EXPECT_EQ(LastCaptured(CARD_OUT_DIGITAL_L), 900) << "the digital output is not muted";

  W8(GPIO_B, 0x0B); /* double speed at 48 kHz */
  RunHalves(PLAY12, 1);
  EXPECT_EQ(LastCaptured(CARD_OUT_1), 0);

  W8(GPIO_B, 0x08); /* codec 1/2 unpowered */
  RunHalves(PLAY12, 1);
  EXPECT_EQ(LastCaptured(CARD_OUT_1), 0);

  W8(GPIO_B, 0x0A);
  // No wait is needed: the write takes 290 us on the bus, the half that follows lasts about 1333
  // us, and the check looks at the last captured frame.
  CodecWrite(0, 4, 0x100); /* right DAC level 0 */
  RunHalves(PLAY12, 1);
  EXPECT_EQ(LastCaptured(CARD_OUT_1), 900);
  EXPECT_EQ(LastCaptured(CARD_OUT_2), 0);
}

TEST_F(AudioTest, DoubleSpeedIsNeededAbove48k)
{
  SetRate(96000);
  FillPlayback(PLAY34, 1234, 1234);
  CardCaptureStart(C);
  Start(PLAY34);
  RunHalves(PLAY34, 2);
  EXPECT_EQ(LastCaptured(CARD_OUT_3), 0);
  W8(GPIO_B, 0x0F);
  RunHalves(PLAY34, 1);
  EXPECT_EQ(LastCaptured(CARD_OUT_3), 1234);
}

TEST_F(AudioTest, AnalogInputNeedsASelectedUnmutedInputAndALevel)
{
  SetConstant(CARD_IN_1, 11);
  SetConstant(CARD_IN_2, 12);
  Start(REC12);
  RunHalves(REC12, 2);
  EXPECT_EQ(Recorded(REC12, 0), 11);
  EXPECT_EQ(Recorded(REC12, 1), 12);
  static const struct {
    unsigned Reg;
    uint16_t Value;
    int32_t Left, Right;
  } steps[] = {
      {21, 0x0C2, 0, 0},                       /* muted */
      {21, 0x008, 11, 12},                     /* microphone jack */
      {21, 0x000, 0, 0},                       /* no input selected */
      {21, 0x002, 11, 12}, {15, 0x100, 11, 0}, /* right ADC level 0 */
  };
  // The rows depend on their order, because codec registers keep their values. The R15 row can
  // still record 11 on the left because the row before it left R21 at 0x002, with the input
  // selected.
  for (const auto &s : steps) {
    CodecWrite(0, s.Reg, s.Value);
    WaitI2c(I2C_CODEC);
    RunHalves(REC12, 2);
    EXPECT_EQ(Recorded(REC12, 0), s.Left) << "R" << s.Reg << " = " << s.Value;
    EXPECT_EQ(Recorded(REC12, 1), s.Right) << "R" << s.Reg << " = " << s.Value;
  }
}

TEST_F(AudioTest, MonitoringAddsTheInputToTheOutputWithSaturation)
{
  FillPlayback(PLAY12, 0x7FFFFF00, 100);
  SetConstant(CARD_IN_1, 0x1000);
  SetConstant(CARD_IN_2, -30);
  CardCaptureStart(C);
  Start(PLAY12);
  RunHalves(PLAY12, 2);
  EXPECT_EQ(LastCaptured(CARD_OUT_1), 0x7FFFFF00);
  // R22 = 0x005 turns monitoring on. Left would be 0x7FFFFF00 + 0x1000 = 0x80000F00, which is
  // above INT32_MAX and is held there instead of wrapping negative. Right is 100 - 30 = 70.
  CodecWrite(0, 22, 0x005);
  WaitI2c(I2C_CODEC);
  RunHalves(PLAY12, 1);
  EXPECT_EQ(LastCaptured(CARD_OUT_1), 0x7FFFFFFF);
  EXPECT_EQ(LastCaptured(CARD_OUT_2), 70);
}

/* ---- Meters ---- */

TEST_F(AudioTest, MetersHoldThePeaksOfTheLastHalfInRegisterOrder)
{
  FillPlayback(PLAY12, 0x40000000, -0x20000000);
  FillPlayback(PLAY34, 0x7FFFFFFF, 0x00800000);
  PutSample(RegionPhys(PLAY34, N) + 8 * (N - 5) + 4, INT32_MIN); /* one loud sample in half 0, right */
  SetConstant(CARD_IN_1, 0x10000000);
  SetConstant(CARD_IN_2, 0x01000000);
  SetConstant(CARD_IN_3, -0x08000000);
  SetConstant(CARD_IN_4, 0);
  EXPECT_EQ(R32(METERS_A), 0u);
  Start(PLAY12);
  Start(PLAY34);
  Start(REC12);
  Start(REC34);
  // A meter shows the peak magnitude shifted right by 23 and capped at 0xFF. So 0x40000000 gives
  // 0x80, -0x20000000 gives 0x40, and INT32_MIN would give 0x100 but reads 0xFF. In half 1 the
  // right level 0x00800000 alone gives 1.
  RunHalves(PLAY12, 1);
  /* meters 0-3 (outputs 1-4) at bits 8-15, 0-7, 24-31, 16-23 */
  EXPECT_EQ(R32(METERS_A), 0x40u | 0x80u << 8 | 0xFFu << 16 | 0xFFu << 24);
  EXPECT_EQ(R32(METERS_B), 0x02u | 0x20u << 8 | 0x00u << 16 | 0x10u << 24);
  RunHalves(PLAY12, 1);
  EXPECT_EQ(R32(METERS_A) >> 16 & 0xFF, 0x01u) << "half 1 has no loud sample";
  StopEngine(PLAY34);
  EXPECT_EQ(R32(METERS_A) >> 16, 0u);
}

/* ---- Sources ---- */

TEST_F(AudioTest, StreamPlaysOnceOrLoopsAndRampWraps)
{
  std::vector<int32_t> stream = {10, 20, 30};
  CardSignal s{};
  s.Kind = CARD_SIGNAL_STREAM;
  s.Samples = stream.data();
  s.Count = stream.size();
  CardSetSource(C, CARD_IN_1, &s);
  s.Loop = true;
  CardSetSource(C, CARD_IN_2, &s);
  stream[0] = 99; /* the card keeps its own copy */
  CardSignal r{};
  r.Kind = CARD_SIGNAL_RAMP;
  // The ramp reaches INT32_MAX after one step and wraps to INT32_MIN on the next. The check below
  // subtracts as uint32_t, where 0x80000000 - 0x7FFFFFFF is still 1.
  r.Value = INT32_MAX - 1;
  r.Step = 1;
  CardSetSource(C, CARD_IN_3, &r);
  Start(REC12);
  Start(REC34);
  RunHalves(REC12, 3); /* REC34 joined inside half 0: its second visit fills it whole */
  std::vector<int32_t> once = RecordedHalf(REC12, 0, 0), loop = RecordedHalf(REC12, 0, 1);
  for (uint32_t i = 0; i < N; i++) {
    EXPECT_EQ(once[i], 0) << "recording starts after the stream has played";
    EXPECT_TRUE(loop[i] == 10 || loop[i] == 20 || loop[i] == 30);
    if (i)
      EXPECT_EQ(loop[i], loop[i - 1] == 30 ? 10 : loop[i - 1] + 10);
  }
  std::vector<int32_t> ramp = RecordedHalf(REC34, 0, 0);
  for (uint32_t i = 1; i < N; i++)
    EXPECT_EQ((uint32_t)ramp[i] - (uint32_t)ramp[i - 1], 1u);
}

TEST_F(AudioTest, SineHasItsAmplitudeAndFrequency)
{
  CardSignal s{};
  s.Kind = CARD_SIGNAL_SINE;
  s.Frequency = 1500; /* 32 samples a period at 48 kHz */
  s.Amplitude = 1000000;
  CardSetSource(C, CARD_IN_4, &s);
  Start(REC34);
  RunHalves(REC34, 1);
  std::vector<int32_t> v = RecordedHalf(REC34, 0, 1);
  int32_t peak = 0;
  for (uint32_t i = 0; i < N; i++) {
    peak = std::max(peak, std::abs(v[i]));
    if (i >= 32)
      EXPECT_NEAR(v[i], v[i - 32], 2);
    if (i >= 16)
      EXPECT_NEAR(v[i], -v[i - 16], 2);
  }
  // With 32 samples a period, the nearest sample can miss the crest by half a step, 5.625 degrees.
  // The cosine of that is about 0.9952, so the peak may fall short by about 4800, inside the 5000
  // allowed.
  EXPECT_NEAR(peak, 1000000, 5000);
}

TEST_F(AudioTest, CableDeliversAnOutputOneFrameLater)
{
  for (uint32_t i = 0; i < 2 * N; i++)
    PutSample(RegionPhys(PLAY12, N) + 8 * i, (int32_t)(i + 1) * 100);
  CardSignal s{};
  s.Kind = CARD_SIGNAL_CABLE;
  s.Output = CARD_OUT_1;
  CardSetSource(C, CARD_IN_3, &s);
  Start(PLAY12);
  Start(REC34); /* joins the playback engine: same frames, same ticks */
  RunHalves(REC34, 2);
  // Half 1 is compared because REC34 records it from its first frame, whereas it joins half 0
  // late. Its first entry is region frame 64 and must hold 6400, the value of played frame 63.
  std::vector<int32_t> rec = RecordedHalf(REC34, 1, 0);
  for (uint32_t j = 0; j < N; j++)
    EXPECT_EQ(rec[j], (int32_t)(N + j) * 100) << "frame " << j << " hears played frame " << N + j - 1;
}

} // namespace
} // namespace cardtest
