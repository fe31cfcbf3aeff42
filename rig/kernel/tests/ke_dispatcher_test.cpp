/*
 * Events, mutexes and waits: which waiters an event releases, what a wait
 * does to the object, recursion of mutexes, and timed waits that end when
 * the rig's clock passes their deadline.
 */
#include "rig/kernel/tests/ke_test.h"

using DispatcherTest = KeTest;

struct EventCase {
  const char *Name;
  EVENT_TYPE Type;
  int ReleasedBySet; /* of three waiters */
  // A notification event stays set whoever waits on it. A synchronization event is reset by the
  // one wait it satisfies.
  LONG StateAfterWaits;
};

static const EventCase EVENT_CASES[] = {
    {"notification", NotificationEvent, 3, 1},
    {"synchronization", SynchronizationEvent, 1, 0},
};

class EventKinds : public KeTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventKinds, SetReleasesItsShareOfWaiters)
{
  const EventCase &c = GetParam();
  KEVENT event;
  KeInitializeEvent(&event, c.Type, FALSE);
  std::atomic<int> released{0};
  std::thread waiters[3];
  for (std::thread &w : waiters)
    w = std::thread([&] {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
      released++;
    });
  // The event is set only once all three threads are blocked. A thread that came late would find a
  // notification event already set and pass without ever having been released.
  EXPECT_TRUE(Eventually([] { return RigKeBlockedWaits() == 3; })) << "the three waiters never waited";
  EXPECT_EQ(released.load(), 0);
  // The answer is the state before the call, 0 for an event that was not set.
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_TRUE(Eventually([&] { return released.load() == c.ReleasedBySet; }));
  // Three are left waiting less those released: none for a notification event, two for a
  // synchronization event. The count is then read once more, to catch a waiter released beyond the
  // share.
  EXPECT_TRUE(Eventually([&] { return RigKeBlockedWaits() == 3u - c.ReleasedBySet; }));
  EXPECT_EQ(released.load(), c.ReleasedBySet);
  EXPECT_EQ(KeReadStateEvent(&event), c.StateAfterWaits);
  // One set of a synchronization event frees one waiter, and setting it again before that waiter
  // has taken it adds nothing. So the event is set until all three have counted themselves;
  // otherwise the joins below would hang. For a notification event the loop has nothing to do.
  while (released.load() < 3) {
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    std::this_thread::yield();
  }
  for (std::thread &w : waiters)
    w.join();
}

INSTANTIATE_TEST_SUITE_P(Ke, EventKinds, ::testing::ValuesIn(EVENT_CASES),
                         [](const ::testing::TestParamInfo<EventCase> &info) { return std::string(info.param.Name); });

TEST_F(DispatcherTest, SetAndResetAnswerThePreviousState)
{
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(KeResetEvent(&event), 0);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
  // KeClearEvent gives no previous state, unlike KeResetEvent, so the effect is read back.
  KeClearEvent(&event);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(DispatcherTest, ZeroTimeoutPollsEvenAtDispatchLevel)
{
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  KIRQL old;
  // A thread may not block at DISPATCH_LEVEL. A timeout of zero only looks at the object and
  // returns, which keeps both waits legal.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  // The signal is looked at before the timeout, so a set event satisfies even a wait of no length.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 0) << "the wait consumes a synchronization event";
  KeLowerIrql(old);
}

TEST_F(DispatcherTest, WaitAnyNamesTheSignalledObjectAndWaitAllNeedsEveryOne)
{
  KEVENT events[3];
  PVOID objects[3];
  for (int i = 0; i < 3; i++) {
    KeInitializeEvent(&events[i], NotificationEvent, FALSE);
    objects[i] = &events[i];
  }
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  KWAIT_BLOCK blocks[3];
  KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
  // The status carries the index of the object that ended the wait, here 2.
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, blocks),
            STATUS_WAIT_0 + 2);
  // Two of the three events are still unset, so the wait fails. It leaves the third as it was, and
  // so did the WaitAny above, because notification events are not consumed. Setting the other two
  // is therefore enough for the next wait.
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &zero, blocks), STATUS_TIMEOUT);
  KeSetEvent(&events[0], IO_NO_INCREMENT, FALSE);
  KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &zero, blocks), STATUS_SUCCESS);
}

TEST_F(DispatcherTest, MutexIsRecursiveForItsOwnerAndExcludesOthers)
{
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
  // The owner gets the mutex again without blocking. It now holds it twice and has to release it
  // twice.
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
  std::atomic<bool> otherHas{false};
  std::thread other([&] {
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL);
    otherHas = true;
    // A mutex is released by the thread that owns it, so this has to happen here and not after the
    // join.
    KeReleaseMutex(&mutex, FALSE);
  });
  // The answer is the state before the release: 1 is free, 0 held once and -1 held twice. The two
  // releases thus answer -1 and 0.
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
  EXPECT_TRUE(StillBlocked(otherHas)) << "one release of two must keep the mutex";
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
  other.join();
  EXPECT_TRUE(otherHas);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

/* A timed wait on another thread ends when the clock passes its deadline,
 * not before; relative and absolute time-outs alike. */
struct TimeoutCase {
  const char *Name;
  bool Absolute;
};

class TimedWaits : public KeTest, public ::testing::WithParamInterface<TimeoutCase> {
protected:
  /* A timeout 10 ms from now, relative or as an absolute system time. */
  LARGE_INTEGER TenMsFromNow() const
  {
    LARGE_INTEGER timeout = Relative(10 * MS);
    if (GetParam().Absolute) {
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      // An absolute timeout is a point in system time, so it is built from the current reading.
      // Virtual time stands still until the test advances it, and the deadline stays 10 ms away
      // however late the waiter starts.
      timeout.QuadPart = now.QuadPart + 10 * MS;
    }
    return timeout;
  }
};

TEST_P(TimedWaits, EndWhenTheClockPassesTheDeadline)
{
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = TenMsFromNow();
  std::atomic<bool> done{false};
  // Not atomic, and therefore read only after the join, which makes the waiter's write visible.
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] {
    status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    done = true;
  });
  // The clock may move only once the wait is known to it. A relative timeout that began after the
  // advance would have a later deadline.
  ASSERT_TRUE(TimedWaitersAre(1));
  // This stops one clock unit short of the deadline. The next advance goes well past it, since a
  // wait must also end when the clock does not stop exactly there.
  RigClockAdvance(10 * MS - 1);
  EXPECT_TRUE(StillBlocked(done)) << "the deadline has not come yet";
  RigClockAdvance(5 * MS);
  waiter.join();
  EXPECT_EQ(status, STATUS_TIMEOUT);
}

TEST_P(TimedWaits, SignalBeforeTheDeadlineWins)
{
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = TenMsFromNow();
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] { status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout); });
  ASSERT_TRUE(TimedWaitersAre(1));
  // Half of the 10 ms are gone when the event is set, so the wait has to report the signal and not
  // a timeout.
  RigClockAdvance(5 * MS);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  waiter.join();
  EXPECT_EQ(status, STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Ke, TimedWaits,
                         ::testing::Values(TimeoutCase{"relative", false}, TimeoutCase{"absolute", true}),
                         [](const ::testing::TestParamInfo<TimeoutCase> &info) {
                           return std::string(info.param.Name);
                         });

TEST_F(DispatcherTest, ClockDoesNotPassADeadlineBeforeTheWaitHasEnded)
{
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeouts[] = {Relative(3 * MS), Relative(7 * MS)};
  NTSTATUS statuses[2] = {STATUS_PENDING, STATUS_PENDING};
  std::thread waiters[2];
  for (int i = 0; i < 2; i++)
    waiters[i] = std::thread(
        [&, i] { statuses[i] = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeouts[i]); });
  ASSERT_TRUE(TimedWaitersAre(2));
  RigClockAdvance(5 * MS);
  // The count is read without polling: the advance must not return before the waits whose deadline
  // it passed have ended. The 7 ms wait is still there until the second advance takes the clock to
  // 10 ms.
  EXPECT_EQ(RigClockTimedWaits(), 1u) << "the 3 ms wait has ended by the time the clock is at 5 ms";
  RigClockAdvance(5 * MS);
  EXPECT_EQ(RigClockTimedWaits(), 0u);
  for (std::thread &w : waiters)
    w.join();
  EXPECT_EQ(statuses[0], STATUS_TIMEOUT);
  EXPECT_EQ(statuses[1], STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, DelayInVirtualTimeMovesTheClock)
{
  LARGE_INTEGER interval = Relative(250 * MS);
  // No other thread advances the clock here. The delay moves virtual time by its own length, where
  // otherwise it would never end.
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
  EXPECT_EQ(RigClockNow(), 250 * MS);
}
