/*
 * The verifier's checks of the processor areas: each broken rule is caught
 * with a message that names it, and what is allowed (a zero time-out at
 * DISPATCH_LEVEL, a DPC queued twice) is not reported.
 */
#include "rig/kernel/tests/ke_test.h"
#include "rig/kernel/tests/host_view.h"
#include "rig/kernel/rig_verifier.h"

#include <string>

/* Records bug checks instead of stopping, and hands them to the test. */
class VerifierTest : public KeTest {
protected:
  void SetUp() override
  {
    KeTest::SetUp();
    RigVerifierRecord(1);
  }
  void TearDown() override
  {
    RigVerifierRecord(0);
    KeTest::TearDown();
  }
  /* The first bug check recorded since the last call, or "" if none; the
   * later ones (of what the test does to recover) are dropped. */
  std::string TakeFirst()
  {
    char records[1][RIG_BUGCHECK_TEXT_CHARS];
    if (RigVerifierTake(records, 1) == 0)
      return std::string();
    std::string first = records[0];
    while (RigVerifierTake(records, 1) != 0) {
    }
    return first;
  }
};

/* A broken rule, done from PASSIVE_LEVEL; the routine then puts the thread
 * back as it found it (IRQL, spin locks held). */
struct RuleCase {
  const char *Name;
  void (*Break)(void);
  const char *Message; /* part of the bug check's text */
};

static KSPIN_LOCK SharedLock;

static const RuleCase RULES[] = {
    {"wait_at_dispatch_level",
     [] {
       KEVENT event;
       KeInitializeEvent(&event, NotificationEvent, FALSE);
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       LARGE_INTEGER timeout = Relative(1 * MS);
       EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
       KeLowerIrql(old);
     },
     "at IRQL 2"},
    {"infinite_wait_at_dispatch_level",
     [] {
       KEVENT event;
       KeInitializeEvent(&event, NotificationEvent, FALSE);
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
       KeLowerIrql(old);
     },
     "at IRQL 2"},
    {"wait_holding_a_spin_lock",
     [] {
       KEVENT event;
       KeInitializeEvent(&event, NotificationEvent, FALSE);
       KIRQL old;
       KeAcquireSpinLock(&SharedLock, &old);
       KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
       KeReleaseSpinLock(&SharedLock, old);
     },
     "holds 1 spin lock"},
    {"spin_lock_released_above_dispatch_level",
     [] {
       KIRQL old, high;
       KeAcquireSpinLock(&SharedLock, &old);
       KeRaiseIrql(HIGH_LEVEL, &high);
       KeReleaseSpinLock(&SharedLock, old);
       KeLowerIrql(DISPATCH_LEVEL);
       KeReleaseSpinLock(&SharedLock, old);
     },
     "must be DISPATCH_LEVEL"},
    {"irql_dropped_below_dispatch_holding_a_spin_lock",
     [] {
       KIRQL old;
       KeAcquireSpinLock(&SharedLock, &old);
       KeLowerIrql(PASSIVE_LEVEL);
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       KeReleaseSpinLock(&SharedLock, PASSIVE_LEVEL);
     },
     "while the thread holds 1 spin lock"},
    {"spin_lock_acquired_twice",
     [] {
       KIRQL old, again;
       KeAcquireSpinLock(&SharedLock, &old);
       KeAcquireSpinLock(&SharedLock, &again);
       KeReleaseSpinLock(&SharedLock, old);
     },
     "acquired again"},
    {"spin_lock_released_by_another_thread",
     [] {
       KIRQL old;
       KeAcquireSpinLock(&SharedLock, &old);
       std::thread([] {
         KIRQL o;
         KeRaiseIrql(DISPATCH_LEVEL, &o);
         KeReleaseSpinLockFromDpcLevel(&SharedLock);
         KeLowerIrql(o);
       }).join();
       KeReleaseSpinLock(&SharedLock, old);
     },
     "does not hold it"},
    {"irql_lowered_above_the_current",
     [] {
       KeLowerIrql(DISPATCH_LEVEL);
       EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
     },
     "above the current IRQL"},
    {"irql_raised_below_the_current",
     [] {
       KIRQL old, lower;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       KeRaiseIrql(APC_LEVEL, &lower);
       EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
       KeLowerIrql(old);
     },
     "below the current IRQL"},
    {"mutex_released_by_a_thread_that_does_not_own_it",
     [] {
       KMUTEX mutex;
       KeInitializeMutex(&mutex, 0);
       KeReleaseMutex(&mutex, FALSE);
     },
     "does not own it"},
    {"fast_mutex_acquired_at_dispatch_level",
     [] {
       FAST_MUTEX mutex;
       ExInitializeFastMutex(&mutex);
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       ExAcquireFastMutex(&mutex);
       KeLowerIrql(old);
     },
     "above APC_LEVEL"},
    {"interrupt_disconnected_twice",
     [] {
       PKINTERRUPT interrupt;
       ASSERT_EQ(IoConnectInterrupt(
                     &interrupt, [](PKINTERRUPT, PVOID) -> BOOLEAN { return FALSE; }, NULL, NULL, 3, 6, 6,
                     LevelSensitive, TRUE, 1, FALSE),
                 STATUS_SUCCESS);
       IoDisconnectInterrupt(interrupt);
       IoDisconnectInterrupt(interrupt);
     },
     "not connected"},
    {"register_read_outside_every_mapping",
     [] {
       ULONG v = READ_REGISTER_ULONG((PULONG)(ULONG_PTR)0x7FF7F0000000ULL);
       EXPECT_EQ(v, 0xFFFFFFFFu);
     },
     "no register mapping covers"},
    {"port_nobody_decodes", [] { WRITE_PORT_UCHAR((PUCHAR)(ULONG_PTR)0x80, 1); }, "no device decodes"},
    {"contiguous_memory_freed_that_was_never_allocated",
     [] {
       static char notOurs[16];
       MmFreeContiguousMemory(notOurs);
     },
     "no contiguous allocation"},
    {"dpc_queues_flushed_at_dispatch_level",
     [] {
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       KeFlushQueuedDpcs();
       KeLowerIrql(old);
     },
     "must be PASSIVE_LEVEL"},
};

class BrokenRules : public VerifierTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(BrokenRules, StopTheMachineWithAMessageThatNamesTheRule)
{
  KeInitializeSpinLock(&SharedLock);
  GetParam().Break();
  std::string text = TakeFirst();
  EXPECT_NE(text.find(GetParam().Message), std::string::npos) << "bug check text: \"" << text << "\"";
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

INSTANTIATE_TEST_SUITE_P(Ke, BrokenRules, ::testing::ValuesIn(RULES),
                         [](const ::testing::TestParamInfo<RuleCase> &info) { return std::string(info.param.Name); });

TEST_F(VerifierTest, ZeroTimeoutAtDispatchAndADpcQueuedTwiceAreAllowed)
{
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, NULL);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero);
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, NULL, NULL));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, NULL, NULL));
  KeLowerIrql(old);
  EXPECT_EQ(RigVerifierPending(), 0u);
}

/* What only a driver's build redirects: its inlines and PAGED_CODE. */
class DriverBuild : public VerifierTest {
protected:
  void SetUp() override
  {
    VerifierTest::SetUp();
    Module = TestModuleLoad("testdrv_ke.dll");
    ASSERT_NE(Module, nullptr);
  }
  void TearDown() override
  {
    if (Module)
      TestModuleUnload(Module);
    VerifierTest::TearDown();
  }
  template <typename T> T Routine(const char *Name)
  {
    T routine = reinterpret_cast<T>(TestModuleSymbol(Module, Name));
    EXPECT_NE(routine, nullptr) << Name;
    return routine;
  }
  void *Module = NULL;
};

TEST_F(DriverBuild, PagedCodeIsCheckedAboveApcLevel)
{
  auto pagedCodeAt = Routine<VOID (*)(KIRQL)>("TdkePagedCodeAt");
  pagedCodeAt(APC_LEVEL);
  EXPECT_EQ(TakeFirst(), "");
  pagedCodeAt(DISPATCH_LEVEL);
  EXPECT_NE(TakeFirst().find("pageable code called at IRQL 2"), std::string::npos);
}

TEST_F(DriverBuild, IrqlTimeAndRegisterInlinesReachTheRig)
{
  auto raiseAndLower = Routine<ULONG (*)(KIRQL)>("TdkeRaiseAndLower");
  EXPECT_EQ(raiseAndLower(DISPATCH_LEVEL), ((ULONG)DISPATCH_LEVEL << 8) | PASSIVE_LEVEL);
  RigClockAdvance(1234);
  EXPECT_EQ(Routine<ULONGLONG (*)(VOID)>("TdkeInterruptTime")(), 1234u);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  EXPECT_EQ(Routine<LONGLONG (*)(VOID)>("TdkeSystemTime")(), now.QuadPart);
  EXPECT_EQ(Routine<ULONG64 (*)(VOID)>("TdkeUserProbeAddress")(), MmUserProbeAddress);

  struct Register {
    static ULONG Read(void *Context, ULONG, ULONG) { return *static_cast<ULONG *>(Context); }
    static void Write(void *Context, ULONG, ULONG, ULONG Value) { *static_cast<ULONG *>(Context) = Value ^ 1; }
  };
  static const RigMmioOps ops = {Register::Read, Register::Write};
  ULONG cell = 0;
  PHYSICAL_ADDRESS base;
  base.QuadPart = 0xF8000000LL;
  ASSERT_EQ(RigMmioRegister(base, 0x1000, &ops, &cell), STATUS_SUCCESS);
  auto roundTrip = Routine<ULONG (*)(LONGLONG, ULONG, ULONG, ULONG)>("TdkeRegisterRoundTrip");
  EXPECT_EQ(roundTrip(base.QuadPart, 0x1000, 0x10, 0x40), 0x41u) << "the value went through the device";
  RigMmioUnregister(base);
  EXPECT_EQ(TakeFirst(), "");
}
