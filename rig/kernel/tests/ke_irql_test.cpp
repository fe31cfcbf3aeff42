/*
 * IRQL of each thread and spin locks: levels raise and fall per thread, a
 * spin lock excludes other threads and raises its holder to DISPATCH_LEVEL,
 * and every acquire/release pair restores the level it started from.
 */
#include "rig/kernel/tests/ke_test.h"

using IrqlTest = KeTest;

TEST_F(IrqlTest, RaiseAndLowerAreSeenOnlyByTheThread)
{
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // Starts at HIGH_LEVEL, so the PASSIVE_LEVEL expected below must have been written by the new
  // thread.
  KIRQL other = HIGH_LEVEL;
  std::thread([&] { other = KeGetCurrentIrql(); }).join();
  EXPECT_EQ(other, PASSIVE_LEVEL);
  // The thread is already at DISPATCH_LEVEL, so this returns that level and changes nothing. The
  // single lower to old therefore undoes both raises.
  EXPECT_EQ(KeRaiseIrqlToDpcLevel(), DISPATCH_LEVEL);
  KeLowerIrql(old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

/* Each way of taking a spin lock, from the level it is taken at. */
struct LockWay {
  const char *Name;
  KIRQL Start;
  // One signature serves all ways. Each row uses either Old or Handle to carry its state to
  // Release, or neither.
  void (*Acquire)(PKSPIN_LOCK Lock, KLOCK_QUEUE_HANDLE *Handle, KIRQL *Old);
  void (*Release)(PKSPIN_LOCK Lock, KLOCK_QUEUE_HANDLE *Handle, KIRQL Old);
};

// The rows that start at DISPATCH_LEVEL leave the level alone, so the test must raise it first.
// The in-stack rows keep what the release needs in the handle and ignore the KIRQL argument.
static const LockWay LOCK_WAYS[] = {
    {"raise to DPC", PASSIVE_LEVEL, [](PKSPIN_LOCK l, KLOCK_QUEUE_HANDLE *, KIRQL *o) { KeAcquireSpinLock(l, o); },
     [](PKSPIN_LOCK l, KLOCK_QUEUE_HANDLE *, KIRQL o) { KeReleaseSpinLock(l, o); }},
    {"at DPC level", DISPATCH_LEVEL,
     [](PKSPIN_LOCK l, KLOCK_QUEUE_HANDLE *, KIRQL *) { KeAcquireSpinLockAtDpcLevel(l); },
     [](PKSPIN_LOCK l, KLOCK_QUEUE_HANDLE *, KIRQL) { KeReleaseSpinLockFromDpcLevel(l); }},
    {"in-stack queued", PASSIVE_LEVEL,
     [](PKSPIN_LOCK l, KLOCK_QUEUE_HANDLE *h, KIRQL *) { KeAcquireInStackQueuedSpinLock(l, h); },
     [](PKSPIN_LOCK, KLOCK_QUEUE_HANDLE *h, KIRQL) { KeReleaseInStackQueuedSpinLock(h); }},
    {"in-stack queued at DPC level", DISPATCH_LEVEL,
     [](PKSPIN_LOCK l, KLOCK_QUEUE_HANDLE *h, KIRQL *) { KeAcquireInStackQueuedSpinLockAtDpcLevel(l, h); },
     [](PKSPIN_LOCK, KLOCK_QUEUE_HANDLE *h, KIRQL) { KeReleaseInStackQueuedSpinLockFromDpcLevel(h); }},
};

class SpinLockWays : public KeTest, public ::testing::WithParamInterface<LockWay> {};

TEST_P(SpinLockWays, HolderRunsAtDispatchAndGetsItsLevelBack)
{
  const LockWay &way = GetParam();
  KIRQL start = KeGetCurrentIrql();
  if (way.Start == DISPATCH_LEVEL)
    KeRaiseIrql(DISPATCH_LEVEL, &start);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KLOCK_QUEUE_HANDLE handle;
  // The ways that do not fill old leave this value in place, and their Release ignores it.
  KIRQL old = PASSIVE_LEVEL;
  way.Acquire(&lock, &handle, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_NE(lock, 0u) << "a held lock is not free";
  way.Release(&lock, &handle, old);
  EXPECT_EQ(lock, 0u);
  // The release restores the level the lock was taken at, which is still DISPATCH_LEVEL for the
  // DPC-level ways. The test's own raise is undone separately below.
  EXPECT_EQ(KeGetCurrentIrql(), way.Start);
  if (way.Start == DISPATCH_LEVEL)
    KeLowerIrql(start);
}

/* Threads add to a plain counter under the lock; a lock that lets two
 * holders in loses increments. */
TEST_P(SpinLockWays, ExcludesOtherThreads)
{
  const LockWay &way = GetParam();
  const int THREADS = 4, ROUNDS = 20000;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  volatile long counter = 0;
  std::atomic<int> inside{0}, overlaps{0};
  std::thread threads[THREADS];
  for (std::thread &t : threads) {
    t = std::thread([&] {
      KIRQL start = PASSIVE_LEVEL;
      // The level belongs to the thread, so each worker has to raise its own.
      if (way.Start == DISPATCH_LEVEL)
        KeRaiseIrql(DISPATCH_LEVEL, &start);
      for (int i = 0; i < ROUNDS; i++) {
        // A queued lock links the handle into its queue, so every acquire needs its own handle,
        // alive until the matching release.
        KLOCK_QUEUE_HANDLE handle;
        KIRQL old = PASSIVE_LEVEL;
        way.Acquire(&lock, &handle, &old);
        // fetch_add returns the number of holders before this one, so anything but 0 means that
        // another thread is inside.
        if (inside.fetch_add(1) != 0)
          overlaps++;
        // A separate read and write, deliberately not atomic: two holders that read the same value
        // would store the same sum and lose one increment.
        counter = counter + 1;
        inside.fetch_sub(1);
        way.Release(&lock, &handle, old);
      }
      if (way.Start == DISPATCH_LEVEL)
        KeLowerIrql(start);
    });
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // All increments must survive: 4 * 20000 = 80000.
  EXPECT_EQ(counter, (long)THREADS * ROUNDS);
}

INSTANTIATE_TEST_SUITE_P(Ke, SpinLockWays, ::testing::ValuesIn(LOCK_WAYS),
                         [](const ::testing::TestParamInfo<LockWay> &info) {
                           std::string name = info.param.Name;
                           // Test names may hold only letters, digits and underscores, so
                           // "in-stack queued" becomes "in_stack_queued".
                           for (char &c : name)
                             if (!isalnum((unsigned char)c))
                               c = '_';
                           return name;
                         });

TEST_F(IrqlTest, TryToAcquireFailsWhileAnotherThreadHoldsTheLock)
{
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ASSERT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
  // Starts at TRUE, so FALSE can only come from the failed attempt in the other thread.
  BOOLEAN otherGot = TRUE;
  std::thread([&] {
    KIRQL o;
    KeRaiseIrql(DISPATCH_LEVEL, &o);
    // The attempt returns at once instead of spinning. A waiting acquire would never end here,
    // since the holder is waiting in join.
    otherGot = KeTryToAcquireSpinLockAtDpcLevel(&lock);
    KeLowerIrql(o);
  }).join();
  EXPECT_FALSE(otherGot);
  KeReleaseSpinLockFromDpcLevel(&lock);
  KeLowerIrql(old);
}

TEST_F(IrqlTest, FastMutexExcludesAndHoldsAtApcLevel)
{
  FAST_MUTEX mutex;
  ExInitializeFastMutex(&mutex);
  ExAcquireFastMutex(&mutex);
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  std::atomic<bool> done{false};
  BOOLEAN tried = TRUE;
  std::thread other([&] {
    tried = ExTryToAcquireFastMutex(&mutex);
    // Blocks until the main thread releases the mutex, so done stays false while the mutex is
    // held.
    ExAcquireFastMutex(&mutex);
    done = true;
    ExReleaseFastMutex(&mutex);
  });
  EXPECT_TRUE(StillBlocked(done));
  ExReleaseFastMutex(&mutex);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // tried is a plain variable, so it may be read only after the join.
  other.join();
  EXPECT_FALSE(tried);
  EXPECT_TRUE(done);
}
