/*
 * Interrupts: service routines run at their DIRQL holding the interrupt's
 * spin lock, on a shared level-sensitive line in turn until one claims it,
 * deferred while the thread is at or above their level, and at exactly the
 * time of the device's event when a stall is under way; their DPCs follow
 * when the level allows.
 */
#include "rig/kernel/tests/ke_fake_device.h"

// Drives interrupt delivery through configurable service routines, above all TestIsr, whose Isr
// record both scripts its answers and collects what it saw. Tests connect a routine, assert the
// line directly or through a clock client's event, then compare call counts, levels and times.
// Most expectations rely on delivery finishing inside the call that asserts the line, lowers the
// level or advances the clock. Contexts live on the test's stack, so interrupts are disconnected
// and clock clients removed before the test ends.
const ULONG LINE = 9;
const KIRQL DIRQL = 8;

/* What one service routine does and saw. */
struct Isr {
  int ClaimAfter = 1;    /* claims from its n-th call on; 0 never */
  bool AckDevice = true; /* releases the line when it claims */
  int Calls = 0;
  std::vector<KIRQL> Levels;
  std::vector<LONGLONG> Times;
  PKINTERRUPT Interrupt = NULL;
  PKDPC Dpc = NULL;
  std::vector<int> *Order = NULL;
  int Id = 0;
};

// Records the call before deciding whether to claim it, so an unclaimed call leaves its level,
// time and order too. With ClaimAfter = 3, calls 1 and 2 return FALSE and every call from the
// third on claims.
static BOOLEAN NTAPI TestIsr(PKINTERRUPT Interrupt, PVOID Context)
{
  (void)Interrupt;
  Isr *isr = static_cast<Isr *>(Context);
  isr->Calls++;
  isr->Levels.push_back(KeGetCurrentIrql());
  isr->Times.push_back(RigClockNow());
  if (isr->Order)
    isr->Order->push_back(isr->Id);
  if (isr->ClaimAfter == 0 || isr->Calls < isr->ClaimAfter)
    return FALSE;
  // A level-sensitive line that is claimed but stays asserted is served again, so without this
  // release the routine would be called over and over.
  if (isr->AckDevice)
    RigInterruptLineSet(LINE, FALSE);
  if (isr->Dpc)
    KeInsertQueueDpc(isr->Dpc, NULL, NULL);
  return TRUE;
}

// A SyncIrql of 0 means the same level as Irql. The defaults give a shared, level-sensitive
// connection on LINE at DIRQL.
static NTSTATUS Connect(Isr *Routine, BOOLEAN Shared = TRUE, KIRQL Irql = DIRQL, ULONG Vector = LINE,
                        KIRQL SyncIrql = 0, KINTERRUPT_MODE Mode = LevelSensitive)
{
  return IoConnectInterrupt(&Routine->Interrupt, TestIsr, Routine, NULL, Vector, Irql, SyncIrql ? SyncIrql : Irql, Mode,
                            Shared, 1, FALSE);
}

using InterruptTest = KeTest;

TEST_F(InterruptTest, RoutineRunsAtItsLevelWhenTheLineIsAsserted)
{
  Isr isr;
  ASSERT_EQ(Connect(&isr), STATUS_SUCCESS);
  EXPECT_EQ(RigInterruptConnectedCount(LINE), 1u);
  // The thread is at PASSIVE_LEVEL, below DIRQL, so the routine has already run when this call
  // returns.
  RigInterruptLineSet(LINE, TRUE);
  ASSERT_EQ(isr.Calls, 1);
  EXPECT_EQ(isr.Levels[0], DIRQL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  IoDisconnectInterrupt(isr.Interrupt);
  EXPECT_EQ(RigInterruptConnectedCount(LINE), 0u);
}

TEST_F(InterruptTest, SharedLineCallsRoutinesInTurnUntilOneClaims)
{
  std::vector<int> order;
  Isr first, second;
  // The first routine never claims, so the line passes on to the second, whose claim keeps the
  // unclaimed count at 0.
  first.ClaimAfter = 0;
  first.Id = 1;
  second.Id = 2;
  first.Order = second.Order = &order;
  ASSERT_EQ(Connect(&first), STATUS_SUCCESS);
  ASSERT_EQ(Connect(&second), STATUS_SUCCESS);
  RigInterruptLineSet(LINE, TRUE);
  std::vector<int> expected = {1, 2};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(RigInterruptUnclaimedCount(LINE), 0u);
  IoDisconnectInterrupt(first.Interrupt);
  IoDisconnectInterrupt(second.Interrupt);
}

TEST_F(InterruptTest, UnclaimedLineIsCountedAndLeftAloneUntilSetAgain)
{
  Isr nobody;
  nobody.ClaimAfter = 0;
  ASSERT_EQ(Connect(&nobody), STATUS_SUCCESS);
  RigInterruptLineSet(LINE, TRUE);
  EXPECT_EQ(nobody.Calls, 1);
  EXPECT_EQ(RigInterruptUnclaimedCount(LINE), 1u);
  // Neither passing time nor a stall retries a line that nobody claimed. Setting it again does,
  // even though it never dropped in between.
  RigClockAdvance(1 * MS);
  KeStallExecutionProcessor(1);
  EXPECT_EQ(nobody.Calls, 1);
  RigInterruptLineSet(LINE, TRUE);
  EXPECT_EQ(nobody.Calls, 2);
  EXPECT_EQ(RigInterruptUnclaimedCount(LINE), 2u);
  IoDisconnectInterrupt(nobody.Interrupt);
}

TEST_F(InterruptTest, LevelLineIsServedAgainWhileItStaysAsserted)
{
  /* Claims every call but releases the line only on the third. */
  struct Releaser {
    static BOOLEAN NTAPI Routine(PKINTERRUPT, PVOID Context)
    {
      int *calls = static_cast<int *>(Context);
      // Calls 1 and 2 claim with the line still asserted, so it is served again. Call 3 drops it
      // and ends the repetition.
      if (++*calls == 3)
        RigInterruptLineSet(LINE, FALSE);
      return TRUE;
    }
  };
  int calls = 0;
  PKINTERRUPT interrupt;
  ASSERT_EQ(IoConnectInterrupt(&interrupt, Releaser::Routine, &calls, NULL, LINE, DIRQL, DIRQL, LevelSensitive, TRUE, 1,
                               FALSE),
            STATUS_SUCCESS);
  RigInterruptLineSet(LINE, TRUE);
  EXPECT_EQ(calls, 3);
  IoDisconnectInterrupt(interrupt);
}

TEST_F(InterruptTest, LatchedLineIsServedOncePerRisingEdge)
{
  Isr isr;
  isr.AckDevice = false;
  ASSERT_EQ(Connect(&isr, FALSE, DIRQL, LINE, 0, Latched), STATUS_SUCCESS);
  RigInterruptLineSet(LINE, TRUE);
  // The line is already high, so this is no new edge and the count stays at 1. Only the drop and
  // rise below bring the second call.
  RigInterruptLineSet(LINE, TRUE);
  EXPECT_EQ(isr.Calls, 1);
  RigInterruptLineSet(LINE, FALSE);
  RigInterruptLineSet(LINE, TRUE);
  EXPECT_EQ(isr.Calls, 2);
  IoDisconnectInterrupt(isr.Interrupt);
}

TEST_F(InterruptTest, DeferredWhileTheThreadHoldsTheInterruptLock)
{
  Isr isr;
  ASSERT_EQ(Connect(&isr), STATUS_SUCCESS);
  // Taking the lock raises the thread to DIRQL, which holds the routine back until the release
  // lowers the level again.
  KIRQL old = KeAcquireInterruptSpinLock(isr.Interrupt);
  EXPECT_EQ(KeGetCurrentIrql(), DIRQL);
  RigInterruptLineSet(LINE, TRUE);
  EXPECT_EQ(isr.Calls, 0);
  KeReleaseInterruptSpinLock(isr.Interrupt, old);
  EXPECT_EQ(isr.Calls, 1);
  IoDisconnectInterrupt(isr.Interrupt);
}

TEST_F(InterruptTest, SynchronizeExecutionRunsAtTheSynchronizeLevelAndDefersTheRoutine)
{
  Isr isr;
  // The synchronize level is DIRQL + 2 = 10, above the routine's own level of 8, so the callback's
  // recorded level shows which of the two was used.
  ASSERT_EQ(Connect(&isr, TRUE, DIRQL, LINE, DIRQL + 2), STATUS_SUCCESS);
  struct Ctx {
    KIRQL Level;
    Isr *Routine;
    // Starts at -1, so the 0 expected later proves that the callback ran and saw no call of the
    // routine.
    int CallsInside;
  } ctx = {0, &isr, -1};
  EXPECT_TRUE(KeSynchronizeExecution(
      isr.Interrupt,
      [](PVOID Context) -> BOOLEAN {
        Ctx *c = static_cast<Ctx *>(Context);
        c->Level = KeGetCurrentIrql();
        RigInterruptLineSet(LINE, TRUE);
        c->CallsInside = c->Routine->Calls;
        return TRUE;
      },
      &ctx));
  EXPECT_EQ(ctx.Level, DIRQL + 2);
  EXPECT_EQ(ctx.CallsInside, 0);
  EXPECT_EQ(isr.Calls, 1);
  IoDisconnectInterrupt(isr.Interrupt);
}

static VOID NTAPI RecordDpc(PKDPC, PVOID Context, PVOID, PVOID)
{
  std::vector<LONGLONG> *times = static_cast<std::vector<LONGLONG> *>(Context);
  times->push_back(KeGetCurrentIrql() == DISPATCH_LEVEL ? RigClockNow() : -1);
}

/* A device that interrupts at one event, and a routine on its line that
 * queues a DPC, which records when it ran (-1: not at DISPATCH_LEVEL). */
struct DeviceWithDpc {
  FakeDevice Device;
  std::vector<LONGLONG> DpcTimes;
  KDPC Dpc;
  Isr Routine;
};

static NTSTATUS DeviceWithDpcStart(DeviceWithDpc *D, LONGLONG EventTime)
{
  D->Device.Line = LINE;
  D->Device.InterruptOnEvent = true;
  D->Device.Events = {EventTime};
  FakeAttachClock(&D->Device);
  KeInitializeDpc(&D->Dpc, RecordDpc, &D->DpcTimes);
  D->Routine.Dpc = &D->Dpc;
  return Connect(&D->Routine);
}

// The clock and the interrupt hold pointers into D, so this must run before D goes out of scope.
static void DeviceWithDpcStop(DeviceWithDpc *D)
{
  IoDisconnectInterrupt(D->Routine.Interrupt);
  RigClockRemoveClient(&D->Device.Client);
}

TEST_F(InterruptTest, RoutineFiresAtTheDevicesEventInsideAStallAndItsDpcFollows)
{
  DeviceWithDpc d;
  ASSERT_EQ(DeviceWithDpcStart(&d, 40 * US), STATUS_SUCCESS);
  // The stall pauses at 40 us for the device's event. The routine and then its DPC run at that
  // time, and the remaining 60 us follow.
  KeStallExecutionProcessor(100);
  ASSERT_EQ(d.Routine.Calls, 1);
  EXPECT_EQ(d.Routine.Times[0], 40 * US);
  std::vector<LONGLONG> expected = {40 * US};
  EXPECT_EQ(d.DpcTimes, expected);
  EXPECT_EQ(RigClockNow(), 100 * US);
  DeviceWithDpcStop(&d);
}

TEST_F(InterruptTest, DpcOfARoutineServedAtDispatchLevelWaitsForTheDrop)
{
  DeviceWithDpc d;
  ASSERT_EQ(DeviceWithDpcStart(&d, 10 * US), STATUS_SUCCESS);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // The routine's level of 8 is above DISPATCH_LEVEL, so it runs at 10 us inside the stall and
  // queues its DPC.
  KeStallExecutionProcessor(50);
  EXPECT_EQ(d.Routine.Calls, 1) << "the routine preempts DISPATCH_LEVEL";
  EXPECT_TRUE(d.DpcTimes.empty()) << "its DPC does not";
  // The DPC runs here, when the clock already shows 50 us, not at the 10 us when it was queued.
  KeLowerIrql(old);
  std::vector<LONGLONG> expected = {50 * US};
  EXPECT_EQ(d.DpcTimes, expected);
  DeviceWithDpcStop(&d);
}

struct ConnectCase {
  const char *Name;
  ULONG Vector;
  KIRQL Irql;
  KIRQL SyncIrql;
  BOOLEAN Shared;
  bool Occupied; /* another non-shared routine is on the line */
};

// Each row breaks one rule: the level must lie above DISPATCH_LEVEL, the vector below
// RIG_INTERRUPT_LINES, the synchronize level not below the level, and a line held by a non-shared
// routine takes no second one.
static const ConnectCase BAD_CONNECTS[] = {
    {"level_at_dispatch", LINE, DISPATCH_LEVEL, DISPATCH_LEVEL, TRUE, false},
    {"vector_beyond_the_lines", RIG_INTERRUPT_LINES, DIRQL, DIRQL, TRUE, false},
    {"synchronize_level_below_the_level", LINE, DIRQL, DIRQL - 1, TRUE, false},
    {"line_taken_exclusively", LINE, DIRQL, DIRQL, TRUE, true},
};

class BadConnects : public KeTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(BadConnects, AreRefusedWithNoObject)
{
  const ConnectCase &c = GetParam();
  Isr owner, isr;
  if (c.Occupied) {
    ASSERT_EQ(Connect(&owner, FALSE), STATUS_SUCCESS);
  }
  // A value other than NULL to start with proves that the refused call itself clears the pointer.
  isr.Interrupt = (PKINTERRUPT)1;
  EXPECT_EQ(IoConnectInterrupt(&isr.Interrupt, TestIsr, &isr, NULL, c.Vector, c.Irql, c.SyncIrql, LevelSensitive,
                               c.Shared, 1, FALSE),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(isr.Interrupt, (PKINTERRUPT)NULL);
  if (c.Occupied)
    IoDisconnectInterrupt(owner.Interrupt);
}

INSTANTIATE_TEST_SUITE_P(Ke, BadConnects, ::testing::ValuesIn(BAD_CONNECTS),
                         [](const ::testing::TestParamInfo<ConnectCase> &info) {
                           return std::string(info.param.Name);
                         });

/* A device interrupting every 5 us while another thread stalls inside a
 * spin lock that the interrupt's DPC takes: the stalling thread must not
 * wait for the thread that steps the clock (which waits for its lock), and
 * every period's DPC runs. */
struct Periodic {
  RigClockClient Client;
  LONGLONG Next = 5 * US;
  // The last time at which an event may fall, itself included.
  LONGLONG End = 0;
  KSPIN_LOCK Lock;
  KDPC Dpc;
  std::atomic<int> Isrs{0}, Dpcs{0};
};

static void PeriodicAdvance(void *Context, LONGLONG Now)
{
  Periodic *p = static_cast<Periodic *>(Context);
  while (p->Next <= Now && p->Next <= p->End) {
    // Next moves on before the line is raised, so whatever runs inside that call finds the
    // following event time already in place.
    p->Next += 5 * US;
    RigInterruptLineSet(LINE, TRUE);
  }
}

static LONGLONG PeriodicNext(void *Context)
{
  Periodic *p = static_cast<Periodic *>(Context);
  // -1 tells the clock that no event is left.
  return p->Next <= p->End ? p->Next : -1;
}

static BOOLEAN NTAPI PeriodicIsr(PKINTERRUPT, PVOID Context)
{
  Periodic *p = static_cast<Periodic *>(Context);
  p->Isrs++;
  RigInterruptLineSet(LINE, FALSE);
  // A DPC that is still queued is not queued a second time, so several interrupts can end in a
  // single DPC run.
  KeInsertQueueDpc(&p->Dpc, NULL, NULL);
  return TRUE;
}

static VOID NTAPI PeriodicDpc(PKDPC, PVOID Context, PVOID, PVOID)
{
  Periodic *p = static_cast<Periodic *>(Context);
  // This form of acquire does not raise the level. It relies on DPCs running at DISPATCH_LEVEL
  // already.
  KeAcquireSpinLockAtDpcLevel(&p->Lock);
  KeStallExecutionProcessor(1);
  p->Dpcs++;
  KeReleaseSpinLockFromDpcLevel(&p->Lock);
}

TEST_F(InterruptTest, StallUnderASpinLockDoesNotWaitForTheSteppingThread)
{
  Periodic p;
  p.End = 20 * MS;
  KeInitializeSpinLock(&p.Lock);
  KeInitializeDpc(&p.Dpc, PeriodicDpc, &p);
  p.Client = {&p, PeriodicAdvance, PeriodicNext};
  RigClockAddClient(&p.Client);
  PKINTERRUPT interrupt;
  ASSERT_EQ(IoConnectInterrupt(&interrupt, PeriodicIsr, &p, NULL, LINE, DIRQL, DIRQL, LevelSensitive, TRUE, 1, FALSE),
            STATUS_SUCCESS);
  std::atomic<bool> stop{false};
  std::thread staller([&] {
    while (!stop) {
      KIRQL old;
      KeAcquireSpinLock(&p.Lock, &old);
      // Stalls while holding the lock that PeriodicDpc needs, so the two threads would deadlock if
      // this stall waited for the thread that steps the clock.
      KeStallExecutionProcessor(10);
      KeReleaseSpinLock(&p.Lock, old);
    }
  });
  RigClockAdvance(20 * MS);
  stop = true;
  staller.join();
  // The staller has been joined, so the lock is free. Flushing finishes any DPC still queued
  // before the counts are read and p goes out of scope.
  KeFlushQueuedDpcs();
  // Events fall every 5 us from 5 us to 20 ms inclusive: 20000 / 5 = 4000. They stop at End, so
  // later time adds none.
  EXPECT_EQ(p.Isrs.load(), 4000);
  // Only bounds are checked for DPCs, because interrupts that arrive while the DPC is queued share
  // one run.
  EXPECT_GE(p.Dpcs.load(), 1);
  EXPECT_LE(p.Dpcs.load(), p.Isrs.load());
  IoDisconnectInterrupt(interrupt);
  RigClockRemoveClient(&p.Client);
}
