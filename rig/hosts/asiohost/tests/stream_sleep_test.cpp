/*
 * stream_sleep_test.cpp - the machine sleeps and wakes while the ASIO
 * driver streams through the controller driver on the rig's card, in
 * virtual time, with outputs 1/2 looped back into inputs 1/2 through the
 * card's digital output and input.
 *
 * The host keeps its driver across the sleep: it neither stops nor
 * reopens it. While the machine sleeps no switch comes; after the wake
 * the card comes back from a function reset, and the controller programs
 * it again from the mixer record it applied before. What the host plays
 * at its first switch after the wake comes back on its inputs two
 * switches later (as at a start); from then on every recorded frame is the
 * output of 2 x N frames before.
 */
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include "devaccess/device_commands.h"
#include "mixer_record.h"
#include "rig/card/card.h"
#include "rig/hosts/asiohost/asio_stream.h"
#include "rig/hosts/asiohost/rig_session.h"
#include "rig/kernel/rig_ke.h"
#include "rig/machine/machine.h"

#include <string.h>

namespace {

const uint32_t RATE = 48000;
const long FRAMES = 256;
const LONG BEFORE_SLEEP = 8;
const LONG AFTER_WAKE = 10;
const LONG CYCLES = 3;
const LONG SWITCHES = BEFORE_SLEEP + CYCLES * AFTER_WAKE;
const DWORD WAIT_MS = 20000;
const LONGLONG ASLEEP_FOR = 5000000; /* 500 ms of the machine's clock */

int32_t Signal(size_t Output, uint64_t Frame)
{
  return (int32_t)((Frame + 1) * 8 + Output + 1) * (Output % 2 ? -1 : 1);
}

class RigSleepTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
    ASSERT_TRUE(RigSessionBoot(&Session, RigClockVirtual, "vkasio_rig.dll"));
    ASSERT_TRUE(RigSessionSetMixer(&Session, RATE, true));
    ASSERT_TRUE(RigSessionSetFrames(&Session, FRAMES));
    /* As the panel sets a buffer size: the record's too, which the card
     * gets again at each return to D0. */
    MixerRecord record;
    ASSERT_TRUE(ReadMixerState(Session.Cards, &record));
    record.BufferFrames = FRAMES;
    ASSERT_TRUE(WriteMixerState(Session.Cards, &record));
  }

  void TearDown() override
  {
    if (Driver != NULL) {
      HostStreamClose(&Stream);
      Driver->Release();
    }
    unsigned checks = 0;
    RigSessionShutdown(&Session, &checks);
    EXPECT_EQ(checks, 0u) << "bug checks";
    CoUninitialize();
  }

  /* One period of the card, answered by the host and the driver. */
  void Period()
  {
    LONG before = HostStreamSwitchCount(&Stream);
    RigSessionNextPeriod(&Session);
    ASSERT_TRUE(HostStreamWaitSwitches(&Stream, before + 1, WAIT_MS)) << "the host's switch " << before;
    volatile uint32_t *stall = &Session.Status->AsioStallCount;
    DWORD start = GetTickCount();
    while (*stall != 0 && GetTickCount() - start < WAIT_MS)
      Sleep(0);
    ASSERT_EQ(*stall, 0u) << "the driver cleared the stall counter after switch " << before;
  }

  RigSession Session{};
  IASIO *Driver = nullptr;
  HostStream Stream{};
};

TEST_F(RigSleepTest, AfterEachWakeTheLoopbackIsSampleExactAgainAndTheMixerRecordIsKept)
{
  ASSERT_EQ(RigSessionCreateDriver(&Session, &Driver), S_OK);
  ASSERT_EQ(Driver->init(NULL), ASIOTrue);
  HostStreamConfig config = {};
  HostStreamAddChannels(&config, 4, 4);
  config.Signal = Signal;
  config.CallOutputReady = true;
  config.SupportsTimeInfo = true;
  config.SwitchRoom = SWITCHES + 4 * CYCLES;
  config.RecordFrames = (SWITCHES + 4 * CYCLES) * FRAMES;
  config.StallCounter = &Session.Status->AsioStallCount;
  ASSERT_EQ(HostStreamCreate(&Stream, Driver, config, FRAMES), ASE_OK);
  ASSERT_EQ(Driver->start(), ASE_OK);
  for (LONG i = 0; i < BEFORE_SLEEP; i++) {
    Period();
    if (HasFatalFailure())
      return;
  }

  MixerRecord applied;
  ASSERT_TRUE(ReadMixerState(Session.Cards, &applied));
  Card *card = RigSessionCard(&Session);
  std::vector<LONG> sleeps, wakes;
  for (LONG cycle = 0; cycle < CYCLES; cycle++) {
    SCOPED_TRACE(cycle);
    LONG switches = HostStreamSwitchCount(&Stream);
    sleeps.push_back(switches);
    ASSERT_EQ(MachineSleep(Session.Pc, PowerSystemSleeping3), 0);
    EXPECT_EQ(CardPowerState(card), 3u);
    RigClockAdvance(ASLEEP_FOR);
    EXPECT_EQ(HostStreamSwitchCount(&Stream), switches) << "no switch while the machine sleeps";
    ASSERT_EQ(MachineWake(Session.Pc), 0);
    EXPECT_EQ(CardPowerState(card), 0u);
    wakes.push_back(HostStreamSwitchCount(&Stream));

    MixerRecord now;
    ASSERT_TRUE(ReadMixerState(Session.Cards, &now));
    EXPECT_EQ(memcmp(&now, &applied, sizeof(now)), 0) << "the mixer record applied before the sleep";
    EXPECT_EQ(CardSampleRate(card), RATE);
    EXPECT_EQ(Session.Status->SampleRate, RATE);
    for (LONG i = 0; i < AFTER_WAKE; i++) {
      Period();
      if (HasFatalFailure())
        return;
    }
  }
  EXPECT_EQ(Driver->stop(), ASE_OK);

  /* Inputs 1/2 carry outputs 1/2 of 2N frames before: before the first
   * sleep from the fourth switch on (the host's first output ready only
   * armed the mechanism), after each wake from the third switch after it
   * on. */
  const size_t n = (size_t)FRAMES;
  std::vector<std::pair<size_t, size_t>> spans;
  spans.push_back({3 * n, (size_t)sleeps[0] * n});
  for (size_t w = 0; w < wakes.size(); w++) {
    size_t from = (size_t)wakes[w] * n + 2 * n;
    size_t to = w + 1 < sleeps.size() ? (size_t)sleeps[w + 1] * n : (size_t)HostStreamSwitchCount(&Stream) * n;
    spans.push_back({from, to});
  }
  for (size_t in = 0; in < 2; in++) {
    for (size_t s = 0; s < spans.size(); s++) {
      size_t first = 0;
      EXPECT_EQ(HostStreamLoopbackMisses(&Stream, in, spans[s].first, spans[s].second, 2 * n, &first), 0u)
          << "input " << in << ", span " << s << ": first difference at frame " << first;
    }
  }
}

} // namespace
