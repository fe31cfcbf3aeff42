/*
 * period_channels_test.cpp - opening and closing channels: the engine
 * restarts of the first open and the last close and none while software
 * monitoring is on, the clears they make, client halves, the ASIO
 * liveness rule and the channels in use that keep the rate.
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
      Rig.Engine.MixPages[i] = MARK;
  }
  /* Whether the first N samples of page (column, pin, half) are cleared. */
  bool PageClear(ULONG Column, ULONG Pin, ULONG Half)
  {
    const MixPageEntry &e = Rig.Engine.MixPageTable[MixPageIndex(Column, Pin, Half)];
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
  OpenChannel(&Rig.Engine, CLIENT_MME, HW_OUTPUT, 0, 1);
  EXPECT_TRUE(Restarted(before));
  for (ULONG c = 0; c < 3; c++)
    for (ULONG pin = 0; pin < 4; pin++)
      for (ULONG h = 0; h < 2; h++)
        EXPECT_TRUE(PageClear(c, pin, h)) << c << " " << pin << " " << h;

  Rig.RunPeriods(3);
  before = Rig.EngineFrames();
  OpenChannel(&Rig.Engine, CLIENT_ASIO, HW_INPUT, 3, 1);
  OpenChannel(&Rig.Engine, CLIENT_MME, HW_OUTPUT, 1, 1);
  EXPECT_EQ(Rig.EngineFrames(), before);
  EXPECT_EQ(AnyChannelOpen(&Rig.Engine), 1u);
  EXPECT_NE(IsChannelOpen(&Rig.Engine, CLIENT_ASIO, HW_INPUT, 3), 0u);
  EXPECT_EQ(IsChannelOpen(&Rig.Engine, CLIENT_ASIO, HW_OUTPUT, 3), 0u);
}

TEST_F(ChannelTest, TheLastCloseRestartsAndClearsOnlyThatChannelsPages)
{
  OpenChannel(&Rig.Engine, CLIENT_MME, HW_OUTPUT, 2, 1);
  OpenChannel(&Rig.Engine, CLIENT_WDM, HW_INPUT, 1, 1);
  Rig.RunPeriods(4);

  MarkPages();
  uint64_t before = Rig.EngineFrames();
  OpenChannel(&Rig.Engine, CLIENT_WDM, HW_INPUT, 1, 0);
  EXPECT_EQ(Rig.EngineFrames(), before);
  EXPECT_FALSE(PageClear(CLIENT_MME, 1, 0));

  /* Channel 2 of an output was the last; its pin's pages go in every
   * client column, the other pins' stay. */
  OpenChannel(&Rig.Engine, CLIENT_MME, HW_OUTPUT, 2, 0);
  EXPECT_TRUE(Restarted(before));
  EXPECT_EQ(AnyChannelOpen(&Rig.Engine), 0u);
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
  OpenChannel(&Rig.Engine, CLIENT_MME, HW_OUTPUT, 0, 1);
  EXPECT_EQ(Rig.EngineFrames(), before);
  Rig.RunPeriods(2);
  before = Rig.EngineFrames();
  OpenChannel(&Rig.Engine, CLIENT_MME, HW_OUTPUT, 0, 0);
  EXPECT_EQ(Rig.EngineFrames(), before);
  EXPECT_FALSE(PageClear(CLIENT_MME, 0, 0));
}

TEST_F(ChannelTest, AnOpenStartsTheChannelOnClientHalfZero)
{
  OpenChannel(&Rig.Engine, CLIENT_WDM, HW_OUTPUT, 3, 1);
  Rig.RunPeriods(3);
  LONG *toggle = &Rig.Engine.HalfToggle[(CLIENT_WDM * 2 + HW_OUTPUT) * 4 + 3];
  EXPECT_EQ(*toggle, 1);
  /* Opened again while open: back to half 0, and nothing restarts. */
  uint64_t before = Rig.EngineFrames();
  EXPECT_EQ(OpenChannel(&Rig.Engine, CLIENT_WDM, HW_OUTPUT, 3, 1), Rig.Engine.PlaybackHalf);
  EXPECT_EQ(*toggle, 0);
  EXPECT_EQ(Rig.EngineFrames(), before);
}

TEST_F(ChannelTest, OutOfRangeArgumentsChangeNothing)
{
  OpenChannel(&Rig.Engine, CLIENT_MME, HW_OUTPUT, 0, 1);
  Rig.RunPeriods(2);
  ULONG masks[8];
  memcpy(masks, Rig.Engine.OpenMasks, sizeof(masks));
  ClientBufferEntry table[RTL_NUMBER_OF(Rig.Engine.ClientBufferTable)];
  memcpy(table, Rig.Engine.ClientBufferTable, sizeof(table));
  uint64_t before = Rig.EngineFrames();
  LONG half = Rig.Engine.PlaybackHalf;

  const ULONG bad[][3] = {{4, 0, 0}, {0, 2, 0}, {0, 0, 4}, {0xFFFFFFFF, 0, 0}, {0, 0, 0x80000000}};
  LONG sample = 0;
  for (auto &b : bad) {
    EXPECT_EQ(OpenChannel(&Rig.Engine, b[0], b[1], b[2], 1), half);
    EXPECT_EQ(OpenChannel(&Rig.Engine, b[0], b[1], b[2], 0), half);
    SetClientBuffer(&Rig.Engine, b[0], b[1], b[2], 0, &sample, 1, 4);
  }
  SetClientBuffer(&Rig.Engine, 0, 0, 0, 2, &sample, 1, 4);
  EXPECT_EQ(memcmp(masks, Rig.Engine.OpenMasks, sizeof(masks)), 0);
  EXPECT_EQ(memcmp(table, Rig.Engine.ClientBufferTable, sizeof(table)), 0);
  EXPECT_EQ(Rig.EngineFrames(), before);
}

TEST_F(ChannelTest, AClientHalfIsStoredWholeAndANullAddressEmptiesIt)
{
  LONG samples[4];
  SetClientBuffer(&Rig.Engine, CLIENT_INPUT, HW_INPUT, 3, 1, samples, 7, 1234);
  const ClientBufferEntry &e = Rig.Engine.ClientBufferTable[ClientBufferIndex(CLIENT_INPUT, HW_INPUT, 3, 1)];
  EXPECT_EQ(e.Address, samples);
  EXPECT_EQ(e.Stride, 7);
  EXPECT_EQ(e.Span, 1234u);
  SetClientBuffer(&Rig.Engine, CLIENT_INPUT, HW_INPUT, 3, 1, NULL, 7, 1234);
  EXPECT_EQ(e.Address, (LONG *)NULL);
  EXPECT_EQ(e.Span, 0u);
}

TEST_F(ChannelTest, TheAsioClientIsAliveWithAChannelOpenAndAtMostNineStalls)
{
  struct {
    ULONG Direction;
    bool Open;
    ULONG Stalls;
    ULONG Alive;
  } cases[] = {
      {HW_OUTPUT, false, 0, 0}, {HW_OUTPUT, true, 0, 1},         {HW_INPUT, true, 9, 1},
      {HW_OUTPUT, true, 10, 0}, {HW_INPUT, true, 0xFFFFFFFF, 0},
  };
  for (auto &c : cases) {
    Rig.Engine.OpenMasks[CLIENT_ASIO * 2 + HW_OUTPUT] = 0;
    Rig.Engine.OpenMasks[CLIENT_ASIO * 2 + HW_INPUT] = 0;
    if (c.Open)
      Rig.Engine.OpenMasks[CLIENT_ASIO * 2 + c.Direction] = 1u << 2;
    Rig.Status->AsioStallCount = c.Stalls;
    EXPECT_EQ(AsioClientAlive(&Rig.Engine), c.Alive) << c.Direction << " " << c.Open << " " << c.Stalls;
  }
  /* Another client's channels do not make the ASIO client alive. */
  Rig.Engine.OpenMasks[CLIENT_ASIO * 2 + HW_INPUT] = 0;
  Rig.Engine.OpenMasks[CLIENT_MME * 2 + HW_OUTPUT] = 1;
  Rig.Status->AsioStallCount = 0;
  EXPECT_EQ(AsioClientAlive(&Rig.Engine), 0u);
  Rig.Engine.OpenMasks[CLIENT_MME * 2 + HW_OUTPUT] = 0;
}

/* ---- Rates granted to the WDM driver while channels are in use ---- */

LONG Sample;

struct InUseCase {
  const char *Name;
  void (*Setup)(PeriodEngine *Engine);
  BOOLEAN InUse;
};

void Nothing(PeriodEngine *) {}
void WdmOutputOpen(PeriodEngine *Engine) { Engine->OpenMasks[CLIENT_WDM * 2 + HW_OUTPUT] = 1; }
void MmeInputOpen(PeriodEngine *Engine) { Engine->OpenMasks[CLIENT_MME * 2 + HW_INPUT] = 8; }
void OnlyHighMaskBits(PeriodEngine *Engine) { Engine->OpenMasks[CLIENT_ASIO * 2 + HW_OUTPUT] = 0xFFFFFFF0u; }
void AsioBufferSet(PeriodEngine *Engine)
{
  Engine->ClientBufferTable[ClientBufferIndex(CLIENT_ASIO, HW_INPUT, 3, 1)].Address = &Sample;
}
void MmeBufferSet(PeriodEngine *Engine)
{
  Engine->ClientBufferTable[ClientBufferIndex(CLIENT_MME, HW_OUTPUT, 0, 0)].Address = &Sample;
}

const InUseCase InUseCases[] = {
    {"nothing open", Nothing, FALSE},
    {"a WDM channel open", WdmOutputOpen, TRUE},
    {"an MME input open", MmeInputOpen, TRUE},
    {"mask bits that are no channel", OnlyHighMaskBits, FALSE},
    {"an ASIO buffer in place", AsioBufferSet, TRUE},
    {"an MME buffer in place", MmeBufferSet, FALSE},
};

TEST_F(ChannelTest, ChannelsInUseKeepTheRateThatTheWdmDriverIsGranted)
{
  const ULONG clock = Rig.Hw->ClockRate;
  ASSERT_NE(clock, 96000u);
  for (const InUseCase &c : InUseCases) {
    SCOPED_TRACE(c.Name);
    RtlZeroMemory(Rig.Engine.OpenMasks, sizeof(Rig.Engine.OpenMasks));
    RtlZeroMemory(Rig.Engine.ClientBufferTable, sizeof(Rig.Engine.ClientBufferTable));
    c.Setup(&Rig.Engine);
    EXPECT_EQ(ChannelsInUse(&Rig.Engine), c.InUse);
    EXPECT_EQ(AcceptSampleRate(Rig.Hw, 96000, ChannelsInUse(&Rig.Engine)), c.InUse ? clock : 96000u);
  }
  RtlZeroMemory(Rig.Engine.OpenMasks, sizeof(Rig.Engine.OpenMasks));
  RtlZeroMemory(Rig.Engine.ClientBufferTable, sizeof(Rig.Engine.ClientBufferTable));
}

} // namespace
