/*
 * clock_test.cpp - the clock for each rate (and the rates it refuses), the
 * digital output's channel-status word, the rates granted to the WDM
 * driver, and rate changes.
 */
#include "controller/hw/tests/hw_fixture.h"

namespace {

const ULONG EngineBlocks[4] = {DMA_ENGINE_REC12, DMA_ENGINE_REC34, DMA_ENGINE_PLAY12, DMA_ENGINE_PLAY34};

/* The registers the clock programming may touch. */
struct ClockRegisters {
  USHORT Rate[4];
  UCHAR Gpio, Route2;
  ULONG SpdifOut;
  bool operator==(const ClockRegisters &o) const
  {
    return memcmp(Rate, o.Rate, sizeof(Rate)) == 0 && Gpio == o.Gpio && Route2 == o.Route2 && SpdifOut == o.SpdifOut;
  }
};

class ClockTest : public HwTest {
protected:
  void SetUp() override
  {
    HwTest::SetUp();
    if (HasFatalFailure())
      return;
    ResetHardware(Hw);
    Settle();
  }

  ClockRegisters Read()
  {
    ClockRegisters r;
    for (int k = 0; k < 4; k++)
      r.Rate[k] = (USHORT)CardMmioRead(Slot.Card, EngineBlocks[k] + ENG_RATE, 2);
    r.Gpio = Reg8(REG_GPIO_B);
    r.Route2 = Reg8(REG_ROUTE_CONTROL_2);
    r.SpdifOut = Reg32(REG_SPDIF_OUT_STATUS);
    return r;
  }

  /* A state with every bit around the clock's fields set. */
  void Disturb()
  {
    HwWrite8Settled(Hw, REG_GPIO_B, 0xAF);
    HwWrite8(Hw, REG_ROUTE_CONTROL_2, 0xFF);
    HwWrite32(Hw, REG_SPDIF_OUT_STATUS, 0xC0005003u);
  }
};

struct RateCase {
  ULONG Rate;
  USHORT Word;
  bool DoubleSpeed;
  ULONG Code;
};

const RateCase RateCases[] = {
    {8000, 0x0531, false, 0x9},  {11025, 0x4331, false, 0x5}, {16000, 0x0231, false, 0x7}, {22050, 0x4131, false, 0x4},
    {24000, 0x0131, false, 0x6}, {32000, 0x0A31, false, 0x3}, {44100, 0x4031, false, 0x0}, {48000, 0x0031, false, 0x2},
    {88200, 0x4831, true, 0xA},  {96000, 0x0831, true, 0xA},
};

TEST_F(ClockTest, EachRateSetsItsWordSpeedAndChannelStatusCode)
{
  for (const RateCase &c : RateCases) {
    SCOPED_TRACE(c.Rate);
    Disturb();
    ASSERT_EQ(ProgramClock(Hw, c.Rate), STATUS_SUCCESS);
    ClockRegisters r = Read();
    for (int k = 0; k < 4; k++)
      EXPECT_EQ(r.Rate[k], c.Word) << k;
    EXPECT_EQ(r.Gpio, c.DoubleSpeed ? 0xAF : 0xAA);
    EXPECT_EQ(r.Route2, 0xF0);
    EXPECT_EQ(r.SpdifOut, 0xC0000003u | (c.Code << 12));
    EXPECT_EQ(CardSampleRate(Slot.Card), c.Rate);
  }
}

TEST_F(ClockTest, RefusedRatesLeaveEveryRegisterAsItWas)
{
  ASSERT_EQ(ProgramClock(Hw, 96000), STATUS_SUCCESS);
  Disturb();
  for (ULONG rate : {0u, 1u, 7999u, 12000u, 44101u, 64000u, 176000u, 176400u, 192000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(rate);
    ClockRegisters before = Read();
    StartTrace();
    EXPECT_EQ(ProgramClock(Hw, rate), STATUS_NOT_SUPPORTED);
    for (const CardAccess &a : Trace())
      EXPECT_NE(a.Kind, CARD_MMIO_WRITE) << std::hex << a.Offset;
    EXPECT_EQ(Read(), before);
    EXPECT_EQ(CardSampleRate(Slot.Card), 96000u);
  }
}

TEST_F(ClockTest, RouteByteTwoIsWrittenOnlyWhenItsLowBitsAreSet)
{
  HwWrite8(Hw, REG_ROUTE_CONTROL_2, 0xF0);
  StartTrace();
  ASSERT_EQ(ProgramClock(Hw, 48000), STATUS_SUCCESS);
  for (const CardAccess &a : Trace())
    EXPECT_FALSE(a.Kind == CARD_MMIO_WRITE && a.Offset == REG_ROUTE_CONTROL_2);
  EXPECT_EQ(Reg8(REG_ROUTE_CONTROL_2), 0xF0);
}

TEST_F(ClockTest, SingleSpeedAfterDoubleSpeedClearsTheSpeedBits)
{
  ASSERT_EQ(ProgramClock(Hw, 96000), STATUS_SUCCESS);
  EXPECT_EQ(Reg8(REG_GPIO_B) & GPIO_B_DOUBLE_SPEED, GPIO_B_DOUBLE_SPEED);
  CardGpioState gpio;
  CardGpio(Slot.Card, &gpio);
  EXPECT_TRUE(gpio.DoubleSpeed12);
  EXPECT_TRUE(gpio.DoubleSpeed34);
  ASSERT_EQ(ProgramClock(Hw, 44100), STATUS_SUCCESS);
  EXPECT_EQ(Reg8(REG_GPIO_B), 0x2A);
  CardGpio(Slot.Card, &gpio);
  EXPECT_FALSE(gpio.DoubleSpeed12);
}

struct DigitalOutCase {
  LONG Source34, Professional;
  ULONG NonPcm, Rate;
  ULONG Word; /* from 0x8000F003 */
};

const DigitalOutCase DigitalOutCases[] = {
    {0, 0, 0, 44100, 0x80000000u}, {1, 0, 0, 48000, 0xC0002000u},
    {0, 1, 0, 32000, 0x80003001u}, {0, 0, 1, 96000, 0x8000A002u},
    {1, 3, 3, 16000, 0xC0007003u}, /* only bit 0 of the flags counts */
    {0, 2, 2, 22050, 0x80004000u}, {0, 0, 0, 24000, 0x80006000u},
    {0, 0, 0, 88200, 0x80000000u}, /* the clock's code is 0xA */
    {0, 0, 0, 8000, 0x80000000u},  /* the clock's code is 9 */
    {0, 0, 0, 11025, 0x80000000u}, /* the clock's code is 5 */
    {0, 0, 0, 12345, 0x80000000u},
};

TEST_F(ClockTest, DigitalOutputWordsCarrySourceFlagsAndTheirOwnRateCodes)
{
  for (const DigitalOutCase &c : DigitalOutCases) {
    SCOPED_TRACE(c.Rate);
    HwWrite32(Hw, REG_SPDIF_OUT_STATUS, 0x8000F003u);
    SetDigitalOut(Hw, c.Source34, c.Professional, c.NonPcm, c.Rate);
    EXPECT_EQ(Reg32(REG_SPDIF_OUT_STATUS), c.Word);
  }
  HwWrite32(Hw, REG_SPDIF_OUT_STATUS, 0x80000000u);
  SetDigitalOut(Hw, 1, 1, 1, 48000);
  CardDigitalState d;
  CardDigital(Slot.Card, &d);
  EXPECT_TRUE(d.OutSource34);
  EXPECT_TRUE(d.OutProfessional);
  EXPECT_TRUE(d.OutNonPcm);
  EXPECT_EQ(d.OutRateCode, 2u);
}

TEST_F(ClockTest, TheDigitalOutputsCodeReplacesTheClocksAt88200)
{
  ASSERT_EQ(ProgramClock(Hw, 88200), STATUS_SUCCESS);
  EXPECT_EQ((Reg32(REG_SPDIF_OUT_STATUS) >> 12) & 0xF, 0xAu);
  SetDigitalOut(Hw, 0, 0, 0, 88200);
  EXPECT_EQ((Reg32(REG_SPDIF_OUT_STATUS) >> 12) & 0xF, 0u);
}

/* ---- Rates granted to the WDM driver ---- */

struct AcceptCase {
  const char *Name;
  ULONG Clock;
  ULONG Requested;
  BOOLEAN InUse;
  ULONG Expected;
};

/* Which channels count as in use is the period engine's to say (its
 * tests take the cases of open channels and client halves). */
const AcceptCase AcceptCases[] = {
    {"0 before any rate", HW_NO_CLOCK_RATE, 0, FALSE, HW_NO_CLOCK_RATE},
    {"0 is the current rate", 48000, 0, FALSE, 48000},
    {"0 in use is the current rate", 48000, 0, TRUE, 48000},
    {"the current rate", 48000, 48000, FALSE, 48000},
    {"32000", 48000, 32000, FALSE, 32000},
    {"44100", 48000, 44100, FALSE, 44100},
    {"88200", 48000, 88200, FALSE, 88200},
    {"96000", 48000, 96000, FALSE, 96000},
    {"176000", 48000, 176000, FALSE, 176000},
    {"192000 with nothing open", 48000, 192000, FALSE, 192000},
    {"176400 is not granted", 48000, 176400, FALSE, 48000},
    {"22050 is not granted", 44100, 22050, FALSE, 44100},
    {"192000 while channels are in use", 48000, 192000, TRUE, 48000},
    {"96000 while channels are in use", 48000, 96000, TRUE, 48000},
};

TEST_F(ClockTest, AcceptedRates)
{
  for (const AcceptCase &c : AcceptCases) {
    SCOPED_TRACE(c.Name);
    Hw->ClockRate = c.Clock;
    EXPECT_EQ(AcceptSampleRate(Hw, c.Requested, c.InUse), c.Expected);
  }
}

/* ---- Rate changes without a WDM driver ---- */

class RateChangeTest : public HwTest {
protected:
  void SetUp() override
  {
    HwTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_EQ(Init(), STATUS_SUCCESS);
  }
};

TEST_F(RateChangeTest, ANewRateIsProgrammedAndPublished)
{
  ASSERT_EQ(Hw->ClockRate, 44100u);
  SetSampleRate(Hw, 48000);
  EXPECT_EQ(Hw->ClockRate, 48000u);
  EXPECT_EQ(Status()->SampleRate, 48000u);
  EXPECT_EQ(Hw->StoredRecord.SampleRate, 48000);
  EXPECT_EQ(CardSampleRate(Slot.Card), 48000u);
}

TEST_F(RateChangeTest, ARefusedRateChangesNothing)
{
  MixerRecord before = Hw->StoredRecord;
  SetSampleRate(Hw, 192000);
  EXPECT_EQ(Hw->ClockRate, 44100u);
  EXPECT_EQ(Status()->SampleRate, 44100u);
  EXPECT_EQ(memcmp(&Hw->StoredRecord, &before, sizeof(before)), 0);
  EXPECT_EQ(CardSampleRate(Slot.Card), 44100u);
}

TEST_F(RateChangeTest, TheCurrentRateIsProgrammedAgainOnlyForANonPcmStream)
{
  StartTrace();
  SetSampleRate(Hw, 44100);
  EXPECT_TRUE(Trace().empty());
  SetNonPcmFlag(Hw, 1);
  EXPECT_EQ(Hw->NonPcmFlag, 1u);
  SetSampleRate(Hw, 44100);
  bool rateWritten = false;
  for (const CardAccess &a : Trace())
    rateWritten |= a.Kind == CARD_MMIO_WRITE && a.Offset == DMA_ENGINE_REC12 + ENG_RATE;
  EXPECT_TRUE(rateWritten);
}

} // namespace
