/*
 * machine_sleep_test - an ASIO host in this program streams through the
 * ASIO driver on vkmachine's card (the machine in a process of its own, on
 * a virtual clock that this test moves one period at a time), with outputs
 * 1/2 looped back into inputs 1/2, while the machine is put to sleep and
 * woken through its pipe. The host keeps its driver running across the
 * sleep; after the wake the loopback is sample-exact again from the third
 * switch on, and the mixer record is the one it applied before.
 */
#include <gtest/gtest.h>

#include <objbase.h>
#include <string.h>

#include <string>

#include "devaccess/device_commands.h"
#include "rig/bridge/rig_bridge.h"
#include "rig/hosts/asiohost/asio_host.h"
#include "rig/hosts/asiohost/asio_stream.h"
#include "rig/hosts/vkmachine/tests/machine_host_fixture.h"
#include "rig/hosts/vkmachine/tests/machine_process.h"
#include "rig/hosts/vkmachine/loopback_card.h"
#include "vk_ids.h"

namespace {

const uint32_t RATE = 48000;
const long FRAMES = 256;
const LONG BEFORE_SLEEP = 8;
const LONG AFTER_WAKE = 12;
const LONG SWITCHES = BEFORE_SLEEP + 1 + AFTER_WAKE; /* one may end on the way to sleep */
const ULONG SLEEPING = 4;                            /* PowerSystemSleeping3 */
const ULONG WORKING = 1;                             /* PowerSystemWorking */

int32_t Tone(size_t Output, uint64_t Frame) { return (int32_t)((Frame + 1) * 16 + Output + 1); }

class MachineSleepTest : public MachineHostTest {
protected:
  MachineSleepTest() : MachineHostTest(RATE, FRAMES) {}
};

TEST_F(MachineSleepTest, AStreamGoesOnSampleExactAfterTheMachineSleptAndWoke)
{
  MixerRecord applied;
  ASSERT_TRUE(ReadMixerState(List, &applied));
  LoopbackRecord(&applied, RATE);
  /* As the panel sets a buffer size: the record's too, which the card
   * gets again at each return to D0. */
  applied.BufferFrames = FRAMES;
  ASSERT_TRUE(WriteMixerState(List, &applied));
  ASSERT_TRUE(SetLatency(List, FRAMES, 0));
  ASSERT_TRUE(ReadMixerState(List, &applied));

  CreateDriver();
  ASSERT_EQ(Driver->init(NULL), ASIOTrue);
  HostStreamConfig config = {};
  HostStreamAddChannels(&config, 4, 4);
  config.Signal = Tone;
  config.CallOutputReady = true;
  config.SwitchRoom = SWITCHES + 4;
  config.RecordFrames = (SWITCHES + 4) * FRAMES;
  config.StallCounter = &Status->AsioStallCount;
  ASSERT_EQ(HostStreamCreate(&Stream, Driver, config, FRAMES), ASE_OK);
  ASSERT_EQ(Driver->start(), ASE_OK);
  for (LONG i = 0; i < BEFORE_SLEEP; i++) {
    Period();
    if (HasFatalFailure())
      return;
  }

  /* The card runs until its engines stop on the way to D3: a period may
   * still end meanwhile, and its switch comes. */
  ASSERT_EQ(MachinePower(&M, SLEEPING), 0);
  ASSERT_TRUE(StallCleared()) << "the switch of a period that ended on the way to sleep";
  LONG slept = HostStreamSwitchCount(&Stream);
  ASSERT_TRUE(MachineClockAdvance(&M, 100 * PeriodUnits));
  EXPECT_EQ(HostStreamSwitchCount(&Stream), slept) << "no switch while the machine sleeps";
  ASSERT_EQ(MachinePower(&M, WORKING), 0);
  ASSERT_TRUE(StallCleared());
  LONG woke = HostStreamSwitchCount(&Stream);
  MixerRecord now;
  ASSERT_TRUE(ReadMixerState(List, &now));
  EXPECT_EQ(memcmp(&now, &applied, sizeof(now)), 0) << "the mixer record applied before the sleep";
  EXPECT_EQ(MachineCardRate(&M, 0), RATE);
  for (LONG i = 0; i < AFTER_WAKE; i++) {
    Period();
    if (HasFatalFailure())
      return;
  }
  EXPECT_EQ(Driver->stop(), ASE_OK);

  const size_t n = (size_t)FRAMES;
  for (size_t in = 0; in < 2; in++) {
    size_t first = 0;
    /* The host's first output ready only armed the mechanism. */
    EXPECT_EQ(HostStreamLoopbackMisses(&Stream, in, 3 * n, slept * n, 2 * n, &first), 0u)
        << "before the sleep, input " << in << ": first difference at frame " << first;
    EXPECT_EQ(HostStreamLoopbackMisses(&Stream, in, (woke + 2) * n, (woke + AFTER_WAKE) * n, 2 * n, &first), 0u)
        << "after the wake, input " << in << ": first difference at frame " << first;
  }
}

} // namespace
