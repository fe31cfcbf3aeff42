/*
 * The clock: virtual time moves only when advanced and steps through every
 * device event on the way; stalls advance it; the kernel's time queries
 * agree with it; real time mode follows the host.
 */
#include "rig/kernel/tests/ke_fake_device.h"

using ClockTest = KeTest;

TEST_F(ClockTest, AdvanceStepsThroughEveryClientEventInOrder)
{
  FakeDevice device;
  device.Events = {3 * US, 7 * US, 12 * US};
  FakeAttachClock(&device);
  RigClockAdvance(20 * US);
  // One advance of 20 us makes four calls: one at each event, and a last one at the end of the
  // span, where no event lies.
  std::vector<LONGLONG> expected = {3 * US, 7 * US, 12 * US, 20 * US};
  EXPECT_EQ(device.AdvancedTo, expected);
  EXPECT_EQ(RigClockNow(), 20 * US);
  RigClockRemoveClient(&device.Client);
  RigClockAdvance(5 * US);
  EXPECT_EQ(device.AdvancedTo.size(), expected.size()) << "a removed client is not advanced";
}

TEST_F(ClockTest, StallAdvancesVirtualTimeByItsLength)
{
  FakeDevice device;
  device.Events = {40 * US};
  FakeAttachClock(&device);
  // The argument is in microseconds. The stall goes through the clock like an advance, so the
  // event at 40 us gets its call before the end at 100 us.
  KeStallExecutionProcessor(100);
  EXPECT_EQ(RigClockNow(), 100 * US);
  std::vector<LONGLONG> expected = {40 * US, 100 * US};
  EXPECT_EQ(device.AdvancedTo, expected);
  // The clock was given the address of a local device, so its client is removed before the device
  // goes out of scope.
  RigClockRemoveClient(&device.Client);
}

TEST_F(ClockTest, TimeQueriesAgreeWithTheClock)
{
  LARGE_INTEGER before, after, frequency, ticks;
  KeQuerySystemTime(&before);
  LARGE_INTEGER counterBefore = KeQueryPerformanceCounter(&frequency);
  // Two whole increments and a remainder of 5: the tick count must drop the remainder and read 2,
  // while the finer queries must show it.
  RigClockAdvance(2 * KeQueryTimeIncrement() + 5);
  KeQuerySystemTime(&after);
  LARGE_INTEGER counterAfter = KeQueryPerformanceCounter(NULL);
  KeQueryTickCount(&ticks);
  LONGLONG span = 2 * KeQueryTimeIncrement() + 5;
  EXPECT_EQ(after.QuadPart - before.QuadPart, span);
  // This is compared with the span itself and not with a difference, since interrupt time starts
  // at zero on this machine.
  EXPECT_EQ(KeQueryInterruptTime(), (ULONGLONG)span);
  // Counter units are turned into units of 100 ns. The multiplication comes first, so that the
  // division does not lose the fraction early.
  EXPECT_EQ((counterAfter.QuadPart - counterBefore.QuadPart) * 10000000 / frequency.QuadPart, span);
  EXPECT_EQ(ticks.QuadPart, 2);
}

TEST_F(ClockTest, VirtualTimeStandsStillWithoutAnAdvance)
{
  LONGLONG start = RigClockNow();
  Pause();
  EXPECT_EQ(RigClockNow(), start);
}

TEST_F(ClockTest, RealTimeModeFollowsTheHostAndRunsTimers)
{
  RigClockSetMode(RigClockRealTime);
  EXPECT_EQ(RigClockGetMode(), RigClockRealTime);
  KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimer(&timer, Relative(5 * MS), NULL);
  LONGLONG start = RigClockNow();
  // The wait has no timeout and nothing here advances the clock, so only real time can end it.
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS)
      << "the rig's clock thread expires the timer";
  EXPECT_GE(RigClockNow() - start, 5 * MS);
  LARGE_INTEGER timeout = Relative(1 * MS);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // Nobody sets the event, so the timeout alone ends this wait.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  RigClockSetMode(RigClockVirtual);
  // Read only after the switch back, since until then the clock still follows the host.
  LONGLONG frozen = RigClockNow();
  Pause();
  EXPECT_EQ(RigClockNow(), frozen) << "back in virtual time the clock holds still";
}
