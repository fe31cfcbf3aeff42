/*
 * portcls_time_test.cpp - the port class time interval reads the rig's
 * clock: it stands still in virtual time until the clock moves, follows
 * every advance and stall exactly, and so ends a driver's bounded wait after
 * exactly its time-out of virtual time.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "rig/kernel/rig_ke.h"

/* What a driver imports (from the port class driver and the HAL). */
extern "C" __declspec(dllimport) ULONGLONG NTAPI PcGetTimeInterval(ULONGLONG Since);
extern "C" __declspec(dllimport) VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);

namespace {

const LONGLONG Microsecond = 10; /* 100-ns units */

class PortclsTime : public ::testing::Test {
protected:
  void SetUp() override { RigKeBoot(); }
  void TearDown() override { RigKeShutdown(); }
};

TEST_F(PortclsTime, IntervalFromZeroIsTheClock)
{
  RigClockAdvance(12345);
  EXPECT_EQ(ULONGLONG(RigClockNow()), PcGetTimeInterval(0));
}

TEST_F(PortclsTime, StandsStillWhileVirtualTimeDoes)
{
  ULONGLONG start = PcGetTimeInterval(0);
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(0u, PcGetTimeInterval(start));
}

TEST_F(PortclsTime, FollowsEachAdvance)
{
  const LONGLONG steps[] = {1, 9, 10 * Microsecond, 20000000, 3};
  ULONGLONG start = PcGetTimeInterval(0);
  LONGLONG total = 0;
  for (LONGLONG step : steps) {
    RigClockAdvance(step);
    total += step;
    EXPECT_EQ(ULONGLONG(total), PcGetTimeInterval(start)) << "after a step of " << step;
  }
}

TEST_F(PortclsTime, BoundedWaitWithStallsEndsAtItsTimeout)
{
  /* A driver's poll: 100-us stalls until 2 s have passed. */
  const ULONGLONG timeout = 20000000;
  const ULONG stallUs = 100;
  ULONGLONG start = PcGetTimeInterval(0);
  ULONG polls = 0;
  while (PcGetTimeInterval(start) < timeout) {
    KeStallExecutionProcessor(stallUs);
    ++polls;
  }
  EXPECT_EQ(timeout / (stallUs * Microsecond), polls);
  EXPECT_EQ(timeout, PcGetTimeInterval(start));
}

} // namespace
