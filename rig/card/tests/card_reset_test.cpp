/*
 * card_reset_test.cpp - global control, the driver's reset sequence with its
 * init pulses, the routing bytes and the decode of the two GPIO bytes.
 */
#include "rig/card/tests/card_test_host.h"

namespace cardtest {
namespace {

class ResetTest : public CardFixture {
protected:
  /* Steps 1-7 and 10 of the driver's hardware reset (the I2C parts apart). */
  void DriverReset()
  {
    DW(GLOBAL_CONTROL, 4, DR(GLOBAL_CONTROL, 4) & ~0x80000000u);
    Stall(200000);
    DW(GLOBAL_CONTROL, 4, DR(GLOBAL_CONTROL, 4) | 0x80000000u);
    Stall(200000);
    DW(INIT_CONFIG, 4, 0x38000);
    uint32_t init = DR(INIT_CONTROL, 4);
    for (unsigned i = 0; i < 20; i++) {
      DW(INIT_CONTROL, 4, init | 0x400000);
      DW(INIT_CONTROL, 4, init & ~0x400000u);
    }
    DW(ROUTE_CONTROL, 1, DR(ROUTE_CONTROL, 1) & 0xF8);
    DW(ROUTE_CONTROL + 1, 1, DR(ROUTE_CONTROL + 1, 1) & 0x98);
    DW(SPDIF_OUT, 4, 0x80000000);
    DW(SPDIF_IN, 4, 0x80000000);
    for (uint32_t e : ENGINE_BASE)
      DW(e + ENG_RATE, 2, (DR(e + ENG_RATE, 2) & 0xFFB1) | 0x4031);
    DW(MIDI_STATUS, 4, 0x50078000);
    DW(MIDI_CONFIG, 2, 0x0301);
    DW(MIDI_STATUS, 1, 0x0F);
    DW(MIDI_STATUS, 4, DR(MIDI_STATUS, 4) & ~0x200u);
  }
};

TEST_F(ResetTest, CardPowersUpHeldInReset)
{
  EXPECT_EQ(R32(GLOBAL_CONTROL), 0u);
  SetRate(48000);
  WriteDescriptors(2, RegionPhys(2, 64), 512);
  ProgramEngine(2, 512);
  CardEngineView v;
  CardEngineInfo(C, 2, &v);
  EXPECT_FALSE(v.Running);
  ReleaseCore();
  ProgramEngine(2, 512);
  CardEngineInfo(C, 2, &v);
  EXPECT_TRUE(v.Running);
}

TEST_F(ResetTest, HoldingTheCoreStopsEverythingAndKeepsTheRegisters)
{
  ReleaseCore();
  SetRate(48000);
  ProgramAllEngines(48);
  W32(0x070, 0xABCD0000);
  CardInjectAuxEvent(C, 1);
  CardInjectStatusByte(C, 0x455, 1);
  I2cWrite(I2C_CODEC, 0x34, 2, 0x10);
  ASSERT_TRUE(Irq);
  W32(GLOBAL_CONTROL, 0);
  EXPECT_FALSE(Irq);
  EXPECT_EQ(R32(INTERRUPT_STATUS), 0u);
  EXPECT_FALSE(R32(I2C_CODEC + I2C_CONTROL) & 0x80) << "the transfer was aborted";
  for (unsigned k = 0; k < 4; k++)
    EXPECT_TRUE(R32(ENGINE_BASE[k] + ENG_CONTROL) & 2);
  EXPECT_EQ(R32(0x070), 0xABCD0000u);
  EXPECT_EQ(CardSampleRate(C), 48000u);
}

TEST_F(ResetTest, DriverResetSequenceLeavesTheDocumentedState)
{
  ReleaseCore();
  CodecWrite(CARD_CODEC_12, 21, 0x0C2);
  CodecWrite(CARD_CODEC_34, 21, 0x0C2);
  WaitI2c(I2C_CODEC);
  W32(ROUTE_CONTROL, 0x00FFFFFF);
  W32(SPDIF_OUT, 0x4000A003);
  DriverReset();
  EXPECT_EQ(CardInitPulses(C), 20u);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_12, 21), 0u) << "the pulses reset the codecs";
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_34, 21), 0u);
  CardRouteState r;
  CardRoute(C, &r);
  EXPECT_EQ(r.Bytes[0], 0xF8);
  EXPECT_EQ(r.Bytes[1], 0x98);
  EXPECT_EQ(r.Bytes[2], 0xFF);
  EXPECT_FALSE(r.Input12Digital);
  EXPECT_FALSE(r.Input34Digital);
  EXPECT_EQ(R32(SPDIF_OUT), 0x80000000u);
  EXPECT_EQ(CardSampleRate(C), 44100u) << "the rate words all give 44.1 kHz";
  EXPECT_EQ(R32(MIDI_STATUS) & ~0x40u, 0x50078000u);
  EXPECT_EQ(R32(GLOBAL_CONTROL), 0x80000000u);
}

struct PulseLines {
  uint32_t Config;
  bool Codec12, Codec34;
};

class ResetPulseTest : public ResetTest, public ::testing::WithParamInterface<PulseLines> {};

TEST_P(ResetPulseTest, PulseResetsOnlyTheSelectedCodecs)
{
  ReleaseCore();
  CodecWrite(CARD_CODEC_12, 7, 0x095);
  CodecWrite(CARD_CODEC_34, 7, 0x095);
  WaitI2c(I2C_CODEC);
  W32(INIT_CONFIG, GetParam().Config);
  W32(INIT_CONTROL, 0x400000);
  EXPECT_EQ(CardInitPulses(C), 0u) << "a pulse is the falling edge";
  W32(INIT_CONTROL, 0);
  EXPECT_EQ(CardInitPulses(C), 1u);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_12, 7), GetParam().Codec12 ? 0u : 0x095u);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_34, 7), GetParam().Codec34 ? 0u : 0x095u);
}

INSTANTIATE_TEST_SUITE_P(Lines, ResetPulseTest,
                         ::testing::Values(PulseLines{0x00000, false, false}, PulseLines{0x08000, true, false},
                                           PulseLines{0x10000, false, true}, PulseLines{0x38000, true, true}));

/* GPIO_A enables GPIO_B's pins; a function works only on a driven, set pin. */
struct GpioCase {
  uint8_t A, B;
  bool DoubleSpeed12, DoubleSpeed34, Powered12, Powered34, Mic, Phantom, Line34, Muted;
};

class GpioTest : public CardFixture, public ::testing::WithParamInterface<GpioCase> {};

TEST_P(GpioTest, PinsDecode)
{
  const GpioCase &g = GetParam();
  W8(GPIO_A, g.A);
  W8(GPIO_B, g.B);
  CardGpioState s;
  CardGpio(C, &s);
  EXPECT_EQ(s.GpioA, g.A);
  EXPECT_EQ(s.GpioB, g.B);
  EXPECT_EQ(s.DoubleSpeed12, g.DoubleSpeed12);
  EXPECT_EQ(s.DoubleSpeed34, g.DoubleSpeed34);
  EXPECT_EQ(s.Powered12, g.Powered12);
  EXPECT_EQ(s.Powered34, g.Powered34);
  EXPECT_EQ(s.Input12Mic, g.Mic);
  EXPECT_EQ(s.Input12Phantom, g.Phantom);
  EXPECT_EQ(s.Input34Line, g.Line34);
  EXPECT_EQ(s.OutputsMuted, g.Muted);
  EXPECT_EQ(R8(GPIO_B), g.B);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, GpioTest,
    ::testing::Values(GpioCase{0xFF, 0xAA, false, false, true, true, false, false, true, true},  /* power-up, muted */
                      GpioCase{0xFF, 0x2A, false, false, true, true, false, false, true, false}, /* unmuted */
                      GpioCase{0xFF, 0x2F, true, true, true, true, false, false, true, false},   /* double speed */
                      GpioCase{0xFF, 0x1A, false, false, true, true, true, false, false, false}, /* mic, guitar */
                      GpioCase{0xFF, 0x5A, false, false, true, true, true, true, false, false},  /* mic with 48 V */
                      GpioCase{0xFF, 0x4A, false, false, true, true, false, false, false,
                               false}, /* 48 V alone: no mic */
                      GpioCase{0x00, 0xFF, false, false, false, false, false, false, false, false},
                      GpioCase{0x7F, 0xFF, true, true, true, true, true, true, true, false}));

TEST_F(ResetTest, RoutingBitsDecodeTheDigitalInputPairs)
{
  W8(ROUTE_CONTROL + 1, 0x20);
  CardRouteState r;
  CardRoute(C, &r);
  EXPECT_TRUE(r.Input12Digital);
  EXPECT_FALSE(r.Input34Digital);
  W8(ROUTE_CONTROL + 1, 0x40);
  CardRoute(C, &r);
  EXPECT_FALSE(r.Input12Digital);
  EXPECT_TRUE(r.Input34Digital);
  EXPECT_EQ(R32(ROUTE_CONTROL), 0x4000u);
}

} // namespace
} // namespace cardtest
