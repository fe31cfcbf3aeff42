/*
 * period_channels_test.cpp - opening and closing channels: the engine
 * restarts of the first open and the last close and none while software
 * monitoring is on, the clears they make, client halves and the ASIO
 * liveness rule.
 */
#include "controller/tests/period_test.h"

#include "controller/period/channels.h"
#include "controller/period/period_mix.h"

#include <string.h>

namespace {

const LONG MARK = 0x2468ACE;
const ULONG PAGE_SAMPLES = 1024;
const ULONG PAGE_COUNT = 24;

class ChannelTest : public PeriodTest {
protected:
  void MarkPages()
  {
    for (ULONG i = 0; i < PAGE_COUNT * PAGE_SAMPLES; i++)
      Rig.Hw->MixPages[i] = MARK;
  }
  /* Whether the first N samples of page (column, pin, half) are cleared. */
  bool PageClear(ULONG Column, ULONG Pin, ULONG Half)
  {
    const MixPageEntry &e = Rig.Hw->MixPageTable[MixPageIndex(Column, Pin, Half)];
    for (ULONG f = 0; f < N(); f++)
      if (e.Address[f] != 0)
        return false;
    return true;
  }
  /* The engines restarted when their frame count fell back below a period. */
  bool Restarted(uint64_t Before) { return Rig.EngineFrames() < Before && Rig.EngineFrames() < N(); }
};

TEST_F(ChannelTest, TheFirstOpenRestartsTheEnginesOnClearedPagesAndASecondDoesNot)
{
  Rig.RunPeriods(5);
  MarkPages();
  uint64_t before = Rig.EngineFrames();
  OpenChannel(Rig.Hw, CLIENT_MME, HW_OUTPUT, 0, 1);
  EXPECT_TRUE(Restarted(before));
  for (ULONG c = 0; c < 3; c++)
    for (ULONG pin = 0; pin < 4; pin++)
      for (ULONG h = 0; h < 2; h++)
        EXPECT_TRUE(PageClear(c, pin, h)) << c << " " << pin << " " << h;

  Rig.RunPeriods(3);
  before = Rig.EngineFrames();
  OpenChannel(Rig.Hw, CLIENT_ASIO, HW_INPUT, 3, 1);
  OpenChannel(Rig.Hw, CLIENT_MME, HW_OUTPUT, 1, 1);
  EXPECT_EQ(Rig.EngineFrames(), before);
  EXPECT_EQ(AnyChannelOpen(Rig.Hw), 1u);
  EXPECT_NE(IsChannelOpen(Rig.Hw, CLIENT_ASIO, HW_INPUT, 3), 0u);
  EXPECT_EQ(IsChannelOpen(Rig.Hw, CLIENT_ASIO, HW_OUTPUT, 3), 0u);
}

TEST_F(ChannelTest, TheLastCloseRestartsAndClearsOnlyThatChannelsPages)
{
  OpenChannel(Rig.Hw, CLIENT_MME, HW_OUTPUT, 2, 1);
  OpenChannel(Rig.Hw, CLIENT_WDM, HW_INPUT, 1, 1);
  Rig.RunPeriods(4);

  MarkPages();
  uint64_t before = Rig.EngineFrames();
  OpenChannel(Rig.Hw, CLIENT_WDM, HW_INPUT, 1, 0);
  EXPECT_EQ(Rig.EngineFrames(), before);
  EXPECT_FALSE(PageClear(CLIENT_MME, 1, 0));

  /* Channel 2 of an output was the last; its pin's pages go in every
   * client column, the other pins' stay. */
  OpenChannel(Rig.Hw, CLIENT_MME, HW_OUTPUT, 2, 0);
  EXPECT_TRUE(Restarted(before));
  EXPECT_EQ(AnyChannelOpen(Rig.Hw), 0u);
  for (ULONG c = 0; c < 3; c++)
    for (ULONG pin = 0; pin < 4; pin++)
      for (ULONG h = 0; h < 2; h++)
        EXPECT_EQ(PageClear(c, pin, h), pin == 2) << c << " " << pin << " " << h;
}

TEST_F(ChannelTest, WithSoftwareMonitoringOpeningAndClosingNeverRestart)
{
  Rig.SetSoftwareMonitor(1);
  Rig.RunPeriods(3);
  MarkPages();
  uint64_t before = Rig.EngineFrames();
  OpenChannel(Rig.Hw, CLIENT_MME, HW_OUTPUT, 0, 1);
  EXPECT_EQ(Rig.EngineFrames(), before);
  Rig.RunPeriods(2);
  before = Rig.EngineFrames();
  OpenChannel(Rig.Hw, CLIENT_MME, HW_OUTPUT, 0, 0);
  EXPECT_EQ(Rig.EngineFrames(), before);
  EXPECT_FALSE(PageClear(CLIENT_MME, 0, 0));
}

TEST_F(ChannelTest, AnOpenStartsTheChannelOnClientHalfZero)
{
  OpenChannel(Rig.Hw, CLIENT_WDM, HW_OUTPUT, 3, 1);
  Rig.RunPeriods(3);
  LONG *toggle = &Rig.Hw->HalfToggle[(CLIENT_WDM * 2 + HW_OUTPUT) * 4 + 3];
  EXPECT_EQ(*toggle, 1);
  /* Opened again while open: back to half 0, and nothing restarts. */
  uint64_t before = Rig.EngineFrames();
  EXPECT_EQ(OpenChannel(Rig.Hw, CLIENT_WDM, HW_OUTPUT, 3, 1), Rig.Hw->PlaybackHalf);
  EXPECT_EQ(*toggle, 0);
  EXPECT_EQ(Rig.EngineFrames(), before);
}

TEST_F(ChannelTest, OutOfRangeArgumentsChangeNothing)
{
  OpenChannel(Rig.Hw, CLIENT_MME, HW_OUTPUT, 0, 1);
  Rig.RunPeriods(2);
  ULONG masks[8];
  memcpy(masks, Rig.Hw->OpenMasks, sizeof(masks));
  ClientBufferEntry table[RTL_NUMBER_OF(Rig.Hw->ClientBufferTable)];
  memcpy(table, Rig.Hw->ClientBufferTable, sizeof(table));
  uint64_t before = Rig.EngineFrames();
  LONG half = Rig.Hw->PlaybackHalf;

  const ULONG bad[][3] = {{4, 0, 0}, {0, 2, 0}, {0, 0, 4}, {0xFFFFFFFF, 0, 0}, {0, 0, 0x80000000}};
  LONG sample = 0;
  for (auto &b : bad) {
    EXPECT_EQ(OpenChannel(Rig.Hw, b[0], b[1], b[2], 1), half);
    EXPECT_EQ(OpenChannel(Rig.Hw, b[0], b[1], b[2], 0), half);
    SetClientBuffer(Rig.Hw, b[0], b[1], b[2], 0, &sample, 1, 4);
  }
  SetClientBuffer(Rig.Hw, 0, 0, 0, 2, &sample, 1, 4);
  EXPECT_EQ(memcmp(masks, Rig.Hw->OpenMasks, sizeof(masks)), 0);
  EXPECT_EQ(memcmp(table, Rig.Hw->ClientBufferTable, sizeof(table)), 0);
  EXPECT_EQ(Rig.EngineFrames(), before);
}

TEST_F(ChannelTest, AClientHalfIsStoredWholeAndANullAddressEmptiesIt)
{
  LONG samples[4];
  SetClientBuffer(Rig.Hw, CLIENT_INPUT, HW_INPUT, 3, 1, samples, 7, 1234);
  const ClientBufferEntry &e = Rig.Hw->ClientBufferTable[ClientBufferIndex(CLIENT_INPUT, HW_INPUT, 3, 1)];
  EXPECT_EQ(e.Address, samples);
  EXPECT_EQ(e.Stride, 7);
  EXPECT_EQ(e.Span, 1234u);
  SetClientBuffer(Rig.Hw, CLIENT_INPUT, HW_INPUT, 3, 1, NULL, 7, 1234);
  EXPECT_EQ(e.Address, (LONG *)NULL);
  EXPECT_EQ(e.Span, 0u);
}

TEST_F(ChannelTest, TheAsioClientIsAliveWithAChannelOpenAndAtMostNineStalls)
{
  struct { ULONG Direction; bool Open; ULONG Stalls; ULONG Alive; } cases[] = {
      {HW_OUTPUT, false, 0, 0}, {HW_OUTPUT, true, 0, 1}, {HW_INPUT, true, 9, 1},
      {HW_OUTPUT, true, 10, 0}, {HW_INPUT, true, 0xFFFFFFFF, 0},
  };
  for (auto &c : cases) {
    Rig.Hw->OpenMasks[CLIENT_ASIO * 2 + HW_OUTPUT] = 0;
    Rig.Hw->OpenMasks[CLIENT_ASIO * 2 + HW_INPUT] = 0;
    if (c.Open)
      Rig.Hw->OpenMasks[CLIENT_ASIO * 2 + c.Direction] = 1u << 2;
    Rig.Status->AsioStallCount = c.Stalls;
    EXPECT_EQ(AsioClientAlive(Rig.Hw), c.Alive) << c.Direction << " " << c.Open << " " << c.Stalls;
  }
  /* Another client's channels do not make the ASIO client alive. */
  Rig.Hw->OpenMasks[CLIENT_ASIO * 2 + HW_INPUT] = 0;
  Rig.Hw->OpenMasks[CLIENT_MME * 2 + HW_OUTPUT] = 1;
  Rig.Status->AsioStallCount = 0;
  EXPECT_EQ(AsioClientAlive(Rig.Hw), 0u);
  Rig.Hw->OpenMasks[CLIENT_MME * 2 + HW_OUTPUT] = 0;
}

} // namespace
