/*
 * DPCs and kernel timers: when a queued DPC runs and at what level, what
 * queuing twice and removing do, and timers that expire when the clock
 * passes their due time, once or periodically.
 */
#include "rig/kernel/tests/ke_test.h"

#include <vector>

using DpcTest = KeTest;

/* What each run of the DPC saw. */
struct DpcLog {
  // Each run adds one entry to all three lists, so the same index in each belongs to the same run.
  std::vector<KIRQL> Levels;
  std::vector<LONGLONG> Times;
  std::vector<PVOID> FirstArguments;
};

static VOID NTAPI LoggingDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2)
{
  (void)Dpc;
  (void)Arg2;
  // The context is the log that the test passed to KeInitializeDpc. The log is a local of the test
  // and must outlive every run of the DPC.
  DpcLog *log = static_cast<DpcLog *>(Context);
  log->Levels.push_back(KeGetCurrentIrql());
  log->Times.push_back(RigClockNow());
  log->FirstArguments.push_back(Arg1);
}

TEST_F(DpcTest, QueuedAtPassiveLevelRunsAtOnceAtDispatchLevel)
{
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LoggingDpc, &log);
  // At passive level nothing holds the DPC back, so it has run before this call returns. The log
  // can be checked at once, and the thread is back at its old level.
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, (PVOID)7, NULL));
  ASSERT_EQ(log.Levels.size(), 1u);
  EXPECT_EQ(log.Levels[0], DISPATCH_LEVEL);
  EXPECT_EQ(log.FirstArguments[0], (PVOID)7);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(DpcTest, QueuedAtDispatchLevelRunsOnceWhenTheLevelDrops)
{
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LoggingDpc, &log);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  // Taking the spin lock raises the level to DISPATCH_LEVEL, which keeps the DPC in the queue
  // until the lock is released.
  KeAcquireSpinLock(&lock, &old);
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, NULL, NULL));
  // A DPC can be in the queue only once. The second call adds nothing, which is why a single run
  // follows.
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, NULL, NULL)) << "already queued";
  EXPECT_TRUE(log.Levels.empty());
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(log.Levels.size(), 1u);
}

TEST_F(DpcTest, RemovedDpcDoesNotRun)
{
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LoggingDpc, &log);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeInsertQueueDpc(&dpc, NULL, NULL);
  EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
  KeLowerIrql(old);
  EXPECT_TRUE(log.Levels.empty());
  // The flush would run anything still queued, so an empty log after it shows that the DPC is gone
  // and not merely late.
  KeFlushQueuedDpcs();
  EXPECT_TRUE(log.Levels.empty());
}

TEST_F(DpcTest, DpcQueuedByAnotherThreadAtDispatchRunsWhenThatThreadDrops)
{
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LoggingDpc, &log);
  std::thread([&] {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&dpc, NULL, NULL);
    KeLowerIrql(old);
  }).join();
  // The queuing thread has already lowered its level and ended. The flush makes sure that its DPC
  // is through before the log is read.
  KeFlushQueuedDpcs();
  EXPECT_EQ(log.Levels.size(), 1u);
}

/* Timers. */

TEST_F(DpcTest, OneShotTimerExpiresWhenTheClockPassesItsDueTime)
{
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LoggingDpc, &log);
  KTIMER timer;
  KeInitializeTimer(&timer);
  // FALSE says that the timer was not already armed.
  EXPECT_FALSE(KeSetTimer(&timer, Relative(20 * MS), &dpc));
  RigClockAdvance(20 * MS - 1);
  EXPECT_TRUE(log.Times.empty());
  EXPECT_FALSE(KeReadStateTimer(&timer));
  // The clock jumps from just before 20 ms to just before 50 ms, yet the DPC must read exactly 20
  // ms: the advance stops at the due time on its way.
  RigClockAdvance(30 * MS);
  ASSERT_EQ(log.Times.size(), 1u);
  EXPECT_EQ(log.Times[0], 20 * MS);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  LARGE_INTEGER systemTime;
  KeQuerySystemTime(&systemTime);
  // The clock now stands at 50 ms less one unit, which is 30 ms less one unit after the expiry.
  // Taking that off the current system time gives the time of expiry, of which the argument holds
  // the low 32 bits.
  EXPECT_EQ((ULONG)(ULONG_PTR)log.FirstArguments[0], (ULONG)(systemTime.QuadPart - 30 * MS + 1))
      << "the DPC gets the low part of the system time at expiry";
}

TEST_F(DpcTest, PeriodicTimerFiresEveryPeriodUntilCancelled)
{
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LoggingDpc, &log);
  KTIMER timer;
  KeInitializeTimerEx(&timer, NotificationTimer);
  // The first due time is in clock units, but the period is in milliseconds. Runs come at 5, 15,
  // 25 and 35 ms, and the next, at 45, lies beyond the 36 ms advanced.
  KeSetTimerEx(&timer, Relative(5 * MS), 10, &dpc);
  RigClockAdvance(36 * MS);
  std::vector<LONGLONG> expected = {5 * MS, 15 * MS, 25 * MS, 35 * MS};
  EXPECT_EQ(log.Times, expected);
  // A periodic timer stays armed after it has fired, so the first cancel finds it and the second
  // does not.
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
  RigClockAdvance(50 * MS);
  EXPECT_EQ(log.Times.size(), expected.size());
}

TEST_F(DpcTest, SettingAnArmedTimerMovesItsDueTime)
{
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LoggingDpc, &log);
  KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimer(&timer, Relative(5 * MS), &dpc);
  // TRUE says that the timer was still armed. The new due time replaces the old one, so there is
  // one run at 8 ms and none at 5.
  EXPECT_TRUE(KeSetTimer(&timer, Relative(8 * MS), &dpc));
  RigClockAdvance(20 * MS);
  std::vector<LONGLONG> expected = {8 * MS};
  EXPECT_EQ(log.Times, expected);
}

struct TimerWaitCase {
  const char *Name;
  TIMER_TYPE Type;
  // A notification timer stays signalled after the wait; a synchronization timer is reset by the
  // wait it satisfies.
  LONG StateAfterWait;
};

class TimerWaits : public KeTest, public ::testing::WithParamInterface<TimerWaitCase> {};

TEST_P(TimerWaits, WaiterIsReleasedAtExpiry)
{
  KTIMER timer;
  KeInitializeTimerEx(&timer, GetParam().Type);
  // No DPC is attached, so the expiry has to release the waiter by itself. The due time is fixed
  // before the thread starts and does not depend on when the wait begins.
  KeSetTimer(&timer, Relative(4 * MS), NULL);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, NULL);
    done = true;
  });
  RigClockAdvance(3 * MS);
  EXPECT_TRUE(StillBlocked(done));
  RigClockAdvance(1 * MS);
  waiter.join();
  // Read after the join, when the wait has already had its effect on the state.
  EXPECT_EQ(timer.Header.SignalState, GetParam().StateAfterWait);
}

INSTANTIATE_TEST_SUITE_P(Ke, TimerWaits,
                         ::testing::Values(TimerWaitCase{"notification", NotificationTimer, 1},
                                           TimerWaitCase{"synchronization", SynchronizationTimer, 0}),
                         [](const ::testing::TestParamInfo<TimerWaitCase> &info) {
                           return std::string(info.param.Name);
                         });
