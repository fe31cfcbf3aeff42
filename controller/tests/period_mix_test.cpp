/*
 * period_mix_test.cpp - what the period engine plays and records, period
 * after period, with WDM clients, software monitoring and routing, and the
 * routing pages themselves.
 *
 * A stream's frame s is played in engine frame (first period + 1) N + s:
 * the period after the open copies the client's half 0 into the idle half,
 * which the engine plays from the next period end on. A routed signal
 * reaches its target two periods after it was played.
 */
#include "controller/tests/period_test.h"
#include "rig/kernel/rig_pool.h"

namespace {

using Expect = std::function<int32_t(uint64_t)>;

int32_t Sat(int64_t Sum) { return Sum > INT32_MAX ? INT32_MAX : Sum < INT32_MIN ? INT32_MIN : (int32_t)Sum; }

const Expect Silence = [](uint64_t) { return 0; };

class PeriodMixTest : public PeriodTest {
protected:
  /* What channel Index of a render stream puts on the card from frame f. */
  Expect Played(const WdmStream &Stream, const SampleSource &Source, ULONG Index)
  {
    uint64_t start = (Stream.FirstPeriod + 1) * N();
    return [=](uint64_t f) { return f < start ? 0 : Source(Index, f - start); };
  }
  Expect Delayed(const Expect &E, uint64_t Frames)
  {
    return [=](uint64_t f) { return f < Frames ? 0 : E(f - Frames); };
  }
  Expect Input(ULONG k)
  {
    return [this, k](uint64_t f) { return Rig.InputAt(k, f); };
  }
  Expect Sum(const Expect &A, const Expect &B)
  {
    return [=](uint64_t f) { return Sat((int64_t)A(f) + B(f)); };
  }
};

SampleSource RampFrom(int32_t Base)
{
  return [Base](ULONG j, uint64_t s) { return Ramp(Base, j, s); };
}

SampleSource Constant(std::vector<int32_t> Values)
{
  return [Values](ULONG j, uint64_t) { return Values[j]; };
}

TEST_F(PeriodMixTest, OneClientPlaysAndRecordsItsChannelsExactly)
{
  WdmStream play(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR12, {0, 1});
  WdmStream rec(Rig, CLIENT_MME, 1, WDM_DEVICE_PAIR12, {0, 1});
  play.Start(RampFrom(0x100));
  rec.Start();
  Rig.SetInputRamps(0x40000);
  Rig.StartCapture();
  Rig.RunPeriods(12);

  for (ULONG j = 0; j < 2; j++) {
    EXPECT_TRUE(OutputIs(j, Played(play, RampFrom(0x100), j)));
    EXPECT_TRUE(RecordedIs(rec, j, Input(j)));
  }
  EXPECT_TRUE(OutputIs(2, Silence));
  EXPECT_TRUE(OutputIs(3, Silence));
  EXPECT_GE(rec.Deliveries.size(), 11u);
}

TEST_F(PeriodMixTest, NoClientMeansSilenceAndTheHardwareInputsStillRoute)
{
  Rig.Wire(CLIENT_INPUT, 1, CLIENT_WDM, 3);
  Rig.SetInputRamps(0x300);
  Rig.StartCapture();
  Rig.RunPeriods(5);
  for (ULONG k = 0; k < 4; k++)
    EXPECT_TRUE(OutputIs(k, Silence));
  /* The page of the last period's playback half holds input 2 as the
   * record engine took it in that period. */
  uint64_t e = Rig.Period();
  const MixPageEntry &page = Rig.Engine.MixPageTable[MixPageIndex(CLIENT_WDM, 3, Rig.Engine.PlaybackHalf)];
  for (ULONG f = 0; f < N(); f++)
    ASSERT_EQ(page.Address[f], Rig.InputAt(1, (e - 1) * N() + f)) << f;
}

TEST_F(PeriodMixTest, TwoClientsOnOneOutputFirstCopiesThenAddsWithSaturation)
{
  const SampleSource mme12 = Constant({0x7FFFFFFF, (int32_t)0x80000000});
  const SampleSource mme34 = [](ULONG j, uint64_t s) { return j == 0 ? Ramp(0, 0, s) : 5; };
  const SampleSource wdm = [](ULONG j, uint64_t s) { return j == 0 ? Ramp(0, 3, s) : j == 1 ? -1 : -7; };
  WdmStream a(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR12, {0, 1});
  WdmStream b(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR34, {2, 3});
  WdmStream c(Rig, CLIENT_WDM, 0, WDM_DEVICE_MULTICHANNEL, {0, 1, 2, 3});
  a.Start(mme12);
  b.Start(mme34);
  c.Start(wdm);
  Rig.StartCapture();
  Rig.RunPeriods(8);

  /* 0x7FFFFFFF + a positive ramp, 0x80000000 + (-1), ramp - 7, 5 + (-7). */
  EXPECT_TRUE(OutputIs(0, Sum(Played(a, mme12, 0), Played(c, wdm, 0))));
  EXPECT_TRUE(OutputIs(1, Sum(Played(a, mme12, 1), Played(c, wdm, 1))));
  EXPECT_TRUE(OutputIs(2, Sum(Played(b, mme34, 0), Played(c, wdm, 2))));
  EXPECT_TRUE(OutputIs(3, Sum(Played(b, mme34, 1), Played(c, wdm, 3))));
  uint64_t late = (a.FirstPeriod + 3) * N();
  EXPECT_EQ(Rig.OutputAt(0, late), 0x7FFFFFFF);
  EXPECT_EQ(Rig.OutputAt(1, late), (int32_t)0x80000000);
  EXPECT_EQ(Rig.OutputAt(3, late), -2);
}

TEST_F(PeriodMixTest, AColumnRoutedOffTheCardSilencesItsWiredOutputsButFeedsItsWire)
{
  const SampleSource mme = RampFrom(0x10);
  const SampleSource wdm = RampFrom(0x20000);
  /* WDM output 1 is wired to the stereo client's input 2 and kept off the
   * card; its other outputs play. */
  Rig.Wire(CLIENT_WDM, 0, CLIENT_MME, 1);
  Rig.Link(CLIENT_WDM, 0).OutMute = 1;
  WdmStream a(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR12, {0, 1});
  WdmStream c(Rig, CLIENT_WDM, 0, WDM_DEVICE_MULTICHANNEL, {0, 1, 2, 3});
  WdmStream rec(Rig, CLIENT_MME, 1, WDM_DEVICE_PAIR12, {0, 1});
  a.Start(mme);
  c.Start(wdm);
  rec.Start();
  Rig.SetInputRamps(0x5000);
  Rig.StartCapture();
  Rig.RunPeriods(10);

  /* Output 1 loses the stereo client's part too, which came first. */
  EXPECT_TRUE(OutputIs(0, Silence));
  EXPECT_TRUE(OutputIs(1, Sum(Played(a, mme, 1), Played(c, wdm, 1))));
  EXPECT_TRUE(OutputIs(2, Played(c, wdm, 2)));
  EXPECT_TRUE(OutputIs(3, Played(c, wdm, 3)));
  /* The wired input records what WDM output 1 played, two periods later;
   * the unwired one records the card's input. */
  EXPECT_TRUE(RecordedIs(rec, 1, Played(c, wdm, 0)));
  EXPECT_TRUE(RecordedIs(rec, 0, Input(0)));
}

TEST_F(PeriodMixTest, OutMuteCountsOnlyOnPinZeroOfAColumn)
{
  const SampleSource mme = RampFrom(0x10);
  Rig.Wire(CLIENT_MME, 1, CLIENT_WDM, 0);
  Rig.Link(CLIENT_MME, 1).OutMute = 1; /* not pin 0: no effect */
  WdmStream a(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR12, {0, 1});
  a.Start(mme);
  Rig.StartCapture();
  Rig.RunPeriods(6);
  EXPECT_TRUE(OutputIs(0, Played(a, mme, 0)));
  EXPECT_TRUE(OutputIs(1, Played(a, mme, 1)));
}

TEST_F(PeriodMixTest, SoftwareMonitoringCopiesInputsOneTwoAloneAndAddsThemToAClient)
{
  Rig.SetSoftwareMonitor(1);
  Rig.SetInputRamps(0x700);
  Rig.StartCapture();
  Rig.RunPeriods(6);
  /* The half recorded in a period is played from the next period end on:
   * two periods after the engine took it. */
  const uint64_t lag = 2 * N();
  EXPECT_TRUE(OutputIs(0, Delayed(Input(0), lag)));
  EXPECT_TRUE(OutputIs(1, Delayed(Input(1), lag)));
  EXPECT_TRUE(OutputIs(2, Silence));
  EXPECT_TRUE(OutputIs(3, Silence));

  /* With monitoring on, the open restarts nothing: the capture goes on. */
  const SampleSource mme = RampFrom(0x30000);
  WdmStream a(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR12, {0, 1});
  WdmStream b(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR34, {2, 3});
  a.Start(mme);
  b.Start(mme);
  Rig.RunPeriods(6);
  EXPECT_TRUE(OutputIs(0, Sum(Delayed(Input(0), lag), Played(a, mme, 0))));
  EXPECT_TRUE(OutputIs(1, Sum(Delayed(Input(1), lag), Played(a, mme, 1))));
  /* Inputs 3/4 are not monitored. */
  EXPECT_TRUE(OutputIs(2, Played(b, mme, 0)));
  EXPECT_TRUE(OutputIs(3, Played(b, mme, 1)));
}

TEST_F(PeriodMixTest, AWiredHardwareInputIsRecordedTwoPeriodsLaterInsteadOfTheClientsOwn)
{
  Rig.Wire(CLIENT_INPUT, 2, CLIENT_MME, 0);
  WdmStream rec(Rig, CLIENT_MME, 1, WDM_DEVICE_PAIR12, {0, 1});
  rec.Start();
  Rig.SetInputRamps(0x900);
  Rig.RunPeriods(10);
  EXPECT_TRUE(RecordedIs(rec, 0, Delayed(Input(2), 2 * N())));
  EXPECT_TRUE(RecordedIs(rec, 1, Input(1)));
}

TEST_F(PeriodMixTest, TwoWiresIntoOnePinAreAdded)
{
  Rig.Wire(CLIENT_INPUT, 0, CLIENT_WDM, 2);
  Rig.Wire(CLIENT_INPUT, 3, CLIENT_WDM, 2);
  WdmStream rec(Rig, CLIENT_WDM, 1, WDM_DEVICE_MULTICHANNEL, {0, 1, 2, 3});
  rec.Start();
  Rig.SetInputRamps(0x40);
  Rig.RunPeriods(10);
  EXPECT_TRUE(RecordedIs(rec, 2, Delayed(Sum(Input(0), Input(3)), 2 * N())));
  for (ULONG k : {0u, 1u, 3u})
    EXPECT_TRUE(RecordedIs(rec, k, Input(k)));
}

TEST_F(PeriodMixTest, WiresToTargetsOutsideTheTableAreIgnored)
{
  /* Targets outside 0-3 would index the count table and the pages out of
   * bounds; the wire into column 3 counts but moves nothing. */
  const struct {
    int32_t Column, Pin;
  } targets[] = {{4, 0}, {0, 4}, {-1, 0}, {0, -1}, {0x40000000, 2}, {3, 1}};
  for (ULONG k = 0; k < RTL_NUMBER_OF(targets); k++) {
    LinkEntry &w = Rig.Link(k < 4 ? CLIENT_INPUT : CLIENT_MME, k % 4);
    w.Active = 1;
    w.TargetColumn = targets[k].Column;
    w.TargetPin = targets[k].Pin;
  }
  const SampleSource mme = RampFrom(0x10);
  WdmStream a(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR12, {0, 1});
  a.Start(mme);
  std::vector<LONG> pages(Rig.Engine.MixPages, Rig.Engine.MixPages + 0x18000 / 4);
  Rig.StartCapture();
  Rig.RunPeriods(6);
  EXPECT_TRUE(OutputIs(0, Played(a, mme, 0)));
  EXPECT_TRUE(OutputIs(1, Played(a, mme, 1)));
  EXPECT_EQ(std::vector<LONG>(Rig.Engine.MixPages, Rig.Engine.MixPages + 0x18000 / 4), pages);
}

TEST_F(PeriodMixTest, AHalfTooSmallForItsSamplesIsSkippedAndTheOtherHalfStillUsed)
{
  const ULONG n = N();
  const int32_t mark = 0x11111111;
  const SampleSource mme = RampFrom(0x10);
  WdmStream play(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR12, {0, 1});
  WdmStream rec(Rig, CLIENT_MME, 1, WDM_DEVICE_PAIR12, {0, 1});
  play.Start(mme);
  rec.Start();
  /* Playback channel 0, half 0: one byte short. Record channel 0, half 0:
   * one byte short; record channel 1, half 1: a stride so large that the
   * span test wraps in 32 bits. */
  play.SetChannelBuffer(0, 0, play.HalfAddress(0, 0), 2, 4 * (2 * (n - 1) + 1) - 1);
  rec.SetChannelBuffer(0, 0, rec.HalfAddress(0, 0), 2, 4 * (2 * (n - 1) + 1) - 1);
  rec.SetChannelBuffer(1, 1, rec.HalfAddress(1, 1), 0x40000001, 0x400);
  for (LONG &v : rec.Buffer)
    v = mark;
  Rig.SetInputRamps(0x40000);
  Rig.StartCapture();
  Rig.RunPeriods(10);

  /* Even client periods use half 0, odd ones half 1. */
  uint64_t start = (play.FirstPeriod + 1) * n;
  EXPECT_TRUE(OutputIs(0, [&](uint64_t f) { return f < start || (f - start) / n % 2 == 0 ? 0 : mme(0, f - start); }));
  EXPECT_TRUE(OutputIs(1, Played(play, mme, 1)));
  ASSERT_GE(rec.Deliveries.size(), 8u);
  for (size_t i = 0; i < rec.Deliveries.size(); i++) {
    const WdmStream::Delivery &d = rec.Deliveries[i];
    for (ULONG f = 0; f < n; f++) {
      uint64_t frame = (d.Period - 1) * n + f;
      ASSERT_EQ(d.Channels[0][f], i % 2 == 0 ? mark : Rig.InputAt(0, frame)) << "delivery " << i << ", " << f;
      ASSERT_EQ(d.Channels[1][f], i % 2 == 1 ? mark : Rig.InputAt(1, frame)) << "delivery " << i << ", " << f;
    }
  }
}

/* Once the first client's halves become too small, its moves are skipped:
 * the output it shared carries the second client alone, and the mix page
 * its wire fed is silent, rather than holding what an earlier period left
 * in either. */
TEST_F(PeriodMixTest, ASkippedClientLeavesSilenceNotAnEarlierPeriodsSamples)
{
  const SampleSource mme = RampFrom(0x1000);
  const SampleSource wdm = Constant({3, 5, 7, 9});
  Rig.Wire(CLIENT_MME, 1, CLIENT_WDM, 2);
  WdmStream a(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR12, {0, 1});
  WdmStream c(Rig, CLIENT_WDM, 0, WDM_DEVICE_MULTICHANNEL, {0, 1, 2, 3});
  WdmStream rec(Rig, CLIENT_WDM, 1, WDM_DEVICE_MULTICHANNEL, {0, 1, 2, 3});
  a.Start(mme);
  c.Start(wdm);
  rec.Start();
  Rig.StartCapture();
  Rig.RunPeriods(6);
  EXPECT_TRUE(OutputIs(0, Sum(Played(a, mme, 0), Played(c, wdm, 0))));

  uint64_t skippedFrom = Rig.Period() + 1;
  for (ULONG index = 0; index < 2; index++)
    for (ULONG half = 0; half < 2; half++)
      a.SetChannelBuffer(index, half, a.HalfAddress(index, half), 2, 4);
  Rig.RunPeriods(6);

  /* From the first period that mixed without the stereo client on. */
  EXPECT_TRUE(OutputIs(0, Played(c, wdm, 0), (skippedFrom + 1) * N()));
  EXPECT_TRUE(OutputIs(1, Played(c, wdm, 1), (skippedFrom + 1) * N()));
  size_t checked = 0;
  for (const WdmStream::Delivery &d : rec.Deliveries) {
    if (d.Period < skippedFrom + 3)
      continue;
    checked++;
    for (ULONG f = 0; f < N(); f++)
      ASSERT_EQ(d.Channels[2][f], 0) << "period " << d.Period << ", frame " << f;
  }
  EXPECT_GE(checked, 2u);
}

/* ---- The routing pages ---- */

TEST_F(PeriodMixTest, MixPagesComeOnceAndCoverColumnsZeroToTwo)
{
  PeriodEngine &engine = Rig.Engine;
  ASSERT_NE(engine.MixPages, nullptr);
  EXPECT_EQ(RigPoolBlocksInUse('WHie', nullptr), 1u);
  PUCHAR base = (PUCHAR)engine.MixPages;
  for (ULONG c = 0; c < 4; c++) {
    for (ULONG pin = 0; pin < 4; pin++) {
      for (ULONG h = 0; h < 2; h++) {
        const MixPageEntry &e = engine.MixPageTable[MixPageIndex(c, pin, h)];
        if (c == 3) {
          EXPECT_EQ(e.Address, nullptr);
          EXPECT_EQ(e.Stride, 0);
        } else {
          EXPECT_EQ((PUCHAR)e.Address, base + c * 0x8000 + pin * 0x2000 + h * 0x1000);
          EXPECT_EQ(e.Stride, 1);
        }
      }
    }
  }
  for (ULONG i = 0; i < 0x18000 / 4; i++)
    ASSERT_EQ(engine.MixPages[i], 0) << i;

  /* The initialisation after power-up leaves them as they are. */
  LONG *pages = engine.MixPages;
  LockReconfiguration(Rig.Hw);
  NTSTATUS status = InitController(Rig.Hw, Rig.Hw->CommonBufferAddress, Rig.Hw->CommonBufferPhysical, Rig.Status,
                                   HW_SAMPLE_AREA_BYTES, 1);
  UnlockReconfiguration(Rig.Hw);
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(engine.MixPages, pages);
  EXPECT_EQ(RigPoolBlocksInUse('WHie', nullptr), 1u);

  /* Given back, the table is empty and nothing of the tag is left. */
  FreeMixPages(&engine);
  EXPECT_EQ(engine.MixPages, nullptr);
  EXPECT_EQ(engine.MixPageTable[MixPageIndex(0, 0, 0)].Address, nullptr);
  EXPECT_EQ(RigPoolBlocksInUse('WHie', nullptr), 0u);
  ASSERT_EQ(AllocateMixPages(&engine), STATUS_SUCCESS);
}

TEST_F(PeriodMixTest, WithoutMemoryForTheMixPagesTheirAllocationFails)
{
  PeriodEngine &engine = Rig.Engine;
  FreeMixPages(&engine);
  RigPoolFailAllocations('WHie', 0, 1);
  EXPECT_EQ(AllocateMixPages(&engine), STATUS_INSUFFICIENT_RESOURCES);
  RigPoolFailAllocations(0, 0, 0);
  EXPECT_EQ(engine.MixPages, nullptr);
  EXPECT_EQ(engine.MixPageTable[MixPageIndex(2, 3, 1)].Address, nullptr);
  ASSERT_EQ(AllocateMixPages(&engine), STATUS_SUCCESS);
}

} // namespace
