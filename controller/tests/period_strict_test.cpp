/*
 * period_strict_test.cpp - the fullest load of the period engine over ten
 * thousand periods at each buffer size, with the card in strict mode: the
 * driver never writes a half the engines are playing, never hands a client
 * a half the engines are filling, and every period end is served.
 */
#include "controller/tests/period_test.h"

namespace {

const unsigned PERIODS = 10000;

class StrictTest : public PeriodTest, public ::testing::WithParamInterface<ULONG> {};

SampleSource RampFrom(int32_t Base)
{
  return [Base](ULONG j, uint64_t s) { return Ramp(Base, j, s); };
}

/* Every column's pins wired, each into a client column's pin. */
void WireEverything(PeriodRig &Rig)
{
  for (ULONG column = 0; column < LINK_COLUMNS; column++)
    for (ULONG pin = 0; pin < LINK_PINS; pin++)
      Rig.Wire(column, pin, pin % 3, column);
}

TEST_P(StrictTest, TheFullLoadRunsTenThousandPeriodsWithoutTouchingABusyHalf)
{
  Rig.SetFrames(GetParam());
  ASSERT_EQ(N(), GetParam());
  CardSetStrict(Rig.Card, true);
  Rig.SetSoftwareMonitor(1);
  WireEverything(Rig);

  WdmStream play12(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR12, {0, 1});
  WdmStream rec12(Rig, CLIENT_MME, 1, WDM_DEVICE_PAIR12, {0, 1});
  WdmStream play34(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR34, {2, 3});
  WdmStream rec34(Rig, CLIENT_MME, 1, WDM_DEVICE_PAIR34, {2, 3});
  WdmStream multi(Rig, CLIENT_WDM, 0, WDM_DEVICE_MULTICHANNEL, {0, 1, 2, 3});
  AsioClient host(Rig, 0xF, 0xF);
  for (WdmStream *s : {&rec12, &rec34})
    s->KeepDeliveries = false;
  host.KeepSwitches = false;
  play12.Start(RampFrom(0x100));
  rec12.Start();
  play34.Start(RampFrom(0x200));
  rec34.Start();
  multi.Start(RampFrom(0x300));
  host.Start(RampFrom(0x400));
  Rig.SetInputRamps(0x500);

  uint64_t first = Rig.Period();
  for (unsigned i = 0; i < PERIODS; i++) {
    Rig.RunPeriods(1);
    ASSERT_EQ(host.Step(), STATUS_SUCCESS);
  }
  EXPECT_EQ(Rig.Period() - first, PERIODS);

  EXPECT_EQ(CardStrictViolationCount(Rig.Card), 0u);
  CardStrictViolation v;
  if (CardStrictViolationEntry(Rig.Card, 0, &v))
    ADD_FAILURE() << "engine " << v.Engine << " half " << v.Half << " changed at byte " << v.FirstByte;
  EXPECT_EQ(rec12.PoisonSamples + rec34.PoisonSamples + host.PoisonSamples, 0u);
  for (WdmStream *s : {&play12, &rec12, &play34, &rec34, &multi})
    EXPECT_EQ(s->Notifications, PERIODS);
  for (unsigned k = 0; k < CARD_ENGINE_COUNT; k++) {
    CardEngineView e;
    CardEngineInfo(Rig.Card, k, &e);
    EXPECT_EQ(e.MissedEvents, 0u) << k;
    EXPECT_EQ(e.DmaFaults, 0u) << k;
  }
  EXPECT_EQ(Rig.Status->SpuriousInterrupts, 0u);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, StrictTest, ::testing::Values(48, 64, 128, 256, 512, 1024));

} // namespace
