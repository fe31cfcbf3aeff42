/*
 * period_asio_test.cpp - the ASIO client in the periods: its outputs
 * copied or added into the card's idle halves by output ready, routed to
 * other clients, kept off the card; its inputs; starting and stopping its
 * channels; and the stall counter.
 */
#include "controller/tests/period_test.h"

#include "controller/period/asio_output.h"
#include "controller/period/channels.h"

#include <string.h>

namespace {

using Expect = std::function<int32_t(uint64_t)>;

SampleSource RampFrom(int32_t Base)
{
  return [Base](ULONG j, uint64_t s) { return Ramp(Base, j, s); };
}

class AsioTest : public PeriodTest {
protected:
  /* Periods with one buffer switch of the host after each. */
  void Run(AsioClient &Asio, unsigned Periods)
  {
    for (unsigned i = 0; i < Periods; i++) {
      Rig.RunPeriods(1);
      ASSERT_EQ(Asio.Step(), STATUS_SUCCESS);
    }
  }
  /* The host's frame s of a channel is played from engine frame
   * (first period + 1) N + s, like a WDM client's. */
  Expect Played(uint64_t FirstPeriod, const SampleSource &Source, ULONG Channel)
  {
    uint64_t start = (FirstPeriod + 1) * N();
    return [=](uint64_t f) { return f < start ? 0 : Source(Channel, f - start); };
  }
  std::vector<uint8_t> Playback()
  {
    return std::vector<uint8_t>(Rig.Hw->CommonBufferAddress, Rig.Hw->CommonBufferAddress + 32 * N());
  }
};

TEST_F(AsioTest, AnOutputPlayingAloneIsCopiedAndWithAWdmClientAdded)
{
  const SampleSource asio = RampFrom(0x1000);
  const SampleSource wdm = RampFrom(0x300000);
  WdmStream play(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR12, {0, 1});
  AsioClient host(Rig, 0x5, 0); /* outputs 1 and 3 */
  play.Start(wdm);
  host.Start(asio);
  Rig.StartCapture();
  Run(host, 10);

  Expect both = [&](uint64_t f) { return Played(play.FirstPeriod, wdm, 0)(f) + Played(host.FirstPeriod, asio, 0)(f); };
  EXPECT_TRUE(OutputIs(0, both));
  EXPECT_TRUE(OutputIs(1, Played(play.FirstPeriod, wdm, 1)));
  EXPECT_TRUE(OutputIs(2, Played(host.FirstPeriod, asio, 2)));
  EXPECT_TRUE(OutputIs(3, [](uint64_t) { return 0; }));
}

TEST_F(AsioTest, AWiredOutputReachesItsTargetTwoPeriodsLaterAndOutMuteKeepsItOffTheCard)
{
  const SampleSource asio = RampFrom(0x1000);
  Rig.Wire(CLIENT_ASIO, 0, CLIENT_MME, 0);
  Rig.Wire(CLIENT_ASIO, 1, CLIENT_MME, 1);
  Rig.Link(CLIENT_ASIO, 0).OutMute = 1;
  WdmStream rec(Rig, CLIENT_MME, 1, WDM_DEVICE_PAIR12, {0, 1});
  AsioClient host(Rig, 0x3, 0);
  rec.Start();
  host.Start(asio);
  Rig.StartCapture();
  Run(host, 10);

  /* Both wired outputs are off the card (the flag of pin 0 counts for the
   * column); both still reach their pages. */
  EXPECT_TRUE(OutputIs(0, [](uint64_t) { return 0; }));
  EXPECT_TRUE(OutputIs(1, [](uint64_t) { return 0; }));
  for (ULONG j = 0; j < 2; j++)
    EXPECT_TRUE(RecordedIs(rec, j, Played(host.FirstPeriod, asio, j)));
}

TEST_F(AsioTest, AWdmWireAndAnAsioWireIntoOnePinAreAdded)
{
  const SampleSource asio = RampFrom(0x1000);
  const SampleSource wdm = RampFrom(0x300000);
  Rig.Wire(CLIENT_ASIO, 3, CLIENT_WDM, 1);
  Rig.Wire(CLIENT_MME, 1, CLIENT_WDM, 1);
  WdmStream rec(Rig, CLIENT_WDM, 1, WDM_DEVICE_MULTICHANNEL, {0, 1, 2, 3});
  WdmStream play(Rig, CLIENT_MME, 0, WDM_DEVICE_PAIR12, {0, 1});
  AsioClient host(Rig, 0x8, 0);
  rec.Start();
  play.Start(wdm);
  host.Start(asio);
  Rig.SetInputRamps(0x70);
  Run(host, 10);
  EXPECT_TRUE(RecordedIs(
      rec, 1, [&](uint64_t f) { return Played(play.FirstPeriod, wdm, 1)(f) + Played(host.FirstPeriod, asio, 3)(f); }));
  EXPECT_TRUE(RecordedIs(rec, 0, [&](uint64_t f) { return Rig.InputAt(0, f); }));
}

TEST_F(AsioTest, InputsReachTheHostHalfByHalf)
{
  AsioClient host(Rig, 0, 0xA); /* inputs 2 and 4 */
  host.Start();
  Rig.SetInputRamps(0x55);
  Run(host, 8);
  ASSERT_EQ(host.Switches.size(), 8u);
  for (const AsioClient::Switch &s : host.Switches) {
    ASSERT_EQ(s.Inputs.size(), 2u);
    for (ULONG f = 0; f < N(); f++) {
      uint64_t frame = (s.Period - 1) * N() + f;
      ASSERT_EQ(s.Inputs[0][f], Rig.InputAt(1, frame)) << s.Period << " " << f;
      ASSERT_EQ(s.Inputs[1][f], Rig.InputAt(3, frame)) << s.Period << " " << f;
    }
  }
}

TEST_F(AsioTest, AReadyHalfOtherThanZeroOrOneIsRefusedAndChangesNothing)
{
  AsioClient host(Rig, 0xF, 0);
  host.Start(RampFrom(0x1000));
  host.ClearsStallCount = false;
  Run(host, 2);
  Rig.Status->AsioStallCount = 3;
  std::vector<uint8_t> before = Playback();
  for (ULONG half : {2u, 3u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(MixAsioOutputs(&Rig.Engine, half, 1), STATUS_INVALID_PARAMETER) << half;
    EXPECT_EQ(Rig.Status->AsioStallCount, 3u);
    EXPECT_TRUE(Playback() == before) << half;
  }
  /* Half 1 was just played into the idle half; half 0 holds other data. */
  EXPECT_EQ(MixAsioOutputs(&Rig.Engine, 0, 0), STATUS_SUCCESS);
  EXPECT_FALSE(Playback() == before);
  EXPECT_EQ(Rig.Status->AsioStallCount, 7u);
}

TEST_F(AsioTest, TheStallCounterStopsAtTen)
{
  /* Inputs: one per period. */
  AsioClient in(Rig, 0, 0x1);
  in.Start();
  for (ULONG p = 1; p <= 13; p++) {
    Rig.RunPeriods(1);
    EXPECT_EQ(Rig.Status->AsioStallCount, p < 10 ? p : 10u) << p;
  }
  in.Stop();

  /* Outputs: one per open output at each output ready. */
  AsioClient out(Rig, 0xF, 0);
  out.ClearsStallCount = false;
  out.Start();
  const ULONG counts[] = {4, 8, 10, 10};
  for (ULONG c : counts) {
    ASSERT_EQ(MixAsioOutputs(&Rig.Engine, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(Rig.Status->AsioStallCount, c);
  }
  EXPECT_EQ(AsioClientAlive(&Rig.Engine), 0u);
}

TEST_F(AsioTest, StartAndStopOpenTheMaskedChannelsAndClearThePages)
{
  /* Both masks 0: nothing opens, the pages are cleared. */
  for (ULONG i = 0; i < 24 * 1024; i++)
    Rig.Engine.MixPages[i] = 77;
  EXPECT_EQ(SwitchAsioChannels(&Rig.Engine, 0, 0, 1), Rig.Engine.PlaybackHalf);
  EXPECT_EQ(AnyChannelOpen(&Rig.Engine), 0u);
  EXPECT_EQ(Rig.Engine.MixPages[0], 0);
  EXPECT_EQ(Rig.Engine.MixPages[23 * 1024 + N() - 1], 0);

  /* Only bits 0-3 of each mask name channels. */
  SwitchAsioChannels(&Rig.Engine, 0xF0, 0x10, 1);
  EXPECT_EQ(AnyChannelOpen(&Rig.Engine), 0u);
  SwitchAsioChannels(&Rig.Engine, 0x2, 0x9, 1);
  EXPECT_EQ(Rig.Engine.OpenMasks[CLIENT_ASIO * 2 + HW_OUTPUT], 0x2u);
  EXPECT_EQ(Rig.Engine.OpenMasks[CLIENT_ASIO * 2 + HW_INPUT], 0x9u);
  SwitchAsioChannels(&Rig.Engine, 0x2, 0x9, 0);
  EXPECT_EQ(AnyChannelOpen(&Rig.Engine), 0u);
}

TEST_F(AsioTest, TheWideCommandOpensChannelsZeroToThreeAndClearsOnlyWhenStopping)
{
  SwitchAsioChannelsWide(&Rig.Engine, 0x00F000F0, 1); /* bits 4-7 and 20-23 */
  EXPECT_EQ(AnyChannelOpen(&Rig.Engine), 0u);
  SwitchAsioChannelsWide(&Rig.Engine, 0x00040001, 1); /* output 1, input 3 */
  EXPECT_EQ(Rig.Engine.OpenMasks[CLIENT_ASIO * 2 + HW_OUTPUT], 0x1u);
  EXPECT_EQ(Rig.Engine.OpenMasks[CLIENT_ASIO * 2 + HW_INPUT], 0x4u);

  for (ULONG i = 0; i < 24 * 1024; i++)
    Rig.Engine.MixPages[i] = 77;
  SwitchAsioChannelsWide(&Rig.Engine, 0x00080000, 1); /* input 4: no clear */
  EXPECT_EQ(Rig.Engine.MixPages[5 * 1024], 77);
  SwitchAsioChannelsWide(&Rig.Engine, 0x00080000, 0);
  EXPECT_EQ(Rig.Engine.MixPages[5 * 1024], 0);
  EXPECT_EQ(Rig.Engine.OpenMasks[CLIENT_ASIO * 2 + HW_INPUT], 0x4u);
}

} // namespace
