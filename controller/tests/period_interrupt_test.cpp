/*
 * period_interrupt_test.cpp - the card's interrupt routine: which engine
 * events end a period, what is acknowledged, what is spurious; the idle
 * half and the playback half noted at each period end; and the period
 * DPC's calls of the stream notifications.
 */
#include "controller/tests/period_test.h"

#include "controller/tests/host_event.h"

#include "controller/period/notify_table.h"
#include "controller/period/period_engine.h"
#include "controller/period/period_mix.h"
#include "rig/kernel/rig_io.h"

#include <string.h>

namespace {

const ULONG STEP = 10 * 10;           /* 10 us: one sampling point of the line */
const UCHAR ENGINE_IRQ_MASKED = 0x01; /* REG_ENGINE_IRQ bit 16 */

struct Call {
  uint32_t Capture, Pin;
  void *Context;
};

std::vector<Call> Calls;

void NTAPI RecordCall(uint32_t Capture, uint32_t Pin, void *Context) { Calls.push_back({Capture, Pin, Context}); }

class InterruptTest : public PeriodTest {
protected:
  void SetUp() override
  {
    PeriodTest::SetUp();
    if (HasFatalFailure())
      return;
    Calls.clear();
    /* One render entry counts the periods that the DPC finished. */
    RegisterStreamNotify(&Rig.Engine, 0, WDM_DEVICE_PAIR12, WAVE_PIN_RENDER, RecordCall, this);
  }

  /* Stops the engines but leaves their interrupts armed, as programming
   * leaves them, so that injected events interrupt. */
  void StopEngines()
  {
    LockReconfiguration(Rig.Hw);
    SetEnginesRunning(Rig.Hw, 0);
    UnlockReconfiguration(Rig.Hw);
    for (ULONG k = 0; k < DMA_ENGINE_COUNT; k++)
      CardMmioWrite(Rig.Card, REG_ENGINE_IRQ_STATE(k), 1, ENGINE_IRQ_STATE_ARMED);
    RigClockAdvance(STEP);
    Calls.clear();
  }

  ULONG InterruptSources() { return CardMmioRead(Rig.Card, REG_INTERRUPT_STATUS, 4); }

  /* Raises a card source as the card does while the processor is busy:
   * the line rises under the interrupt's lock, and the routine runs when
   * the lock is released. */
  void Raise(const std::function<void(Card *)> &Source)
  {
    KIRQL old = KeAcquireInterruptSpinLock(Rig.Interrupt);
    Source(Rig.Card);
    KeReleaseInterruptSpinLock(Rig.Interrupt, old);
    RigClockAdvance(STEP);
  }
};

struct EngineSequence {
  const char *Name;
  std::vector<unsigned> Engines; /* one interrupt each */
  std::vector<size_t> Periods;   /* periods ended after each */
};

const EngineSequence Sequences[] = {
    {"record 1/2 alone", {CARD_ENGINE_REC12}, {0}},
    {"record 1/2, then 3/4", {CARD_ENGINE_REC12, CARD_ENGINE_REC34}, {0, 1}},
    {"record 3/4 twice, then 1/2", {CARD_ENGINE_REC34, CARD_ENGINE_REC34, CARD_ENGINE_REC12}, {0, 0, 1}},
    {"playback 3/4 alone", {CARD_ENGINE_PLAY34, CARD_ENGINE_PLAY34}, {0, 0}},
    {"playback 1/2 alone", {CARD_ENGINE_PLAY12, CARD_ENGINE_PLAY12}, {1, 2}},
    {"a period end forgets the record events before it",
     {CARD_ENGINE_REC12, CARD_ENGINE_PLAY12, CARD_ENGINE_REC34},
     {0, 1, 1}},
    {"playback 3/4 between the record engines",
     {CARD_ENGINE_PLAY34, CARD_ENGINE_REC12, CARD_ENGINE_PLAY34, CARD_ENGINE_REC34},
     {0, 0, 0, 1}},
};

TEST_F(InterruptTest, APeriodEndsWhenBothRecordEnginesOrThePlayback12EngineHaveReported)
{
  StopEngines();
  for (const EngineSequence &s : Sequences) {
    SCOPED_TRACE(s.Name);
    Calls.clear();
    Rig.Hw->PeriodEvents = 0;
    for (size_t i = 0; i < s.Engines.size(); i++) {
      Raise([&](Card *c) { CardInjectEngineEvent(c, s.Engines[i]); });
      EXPECT_EQ(Calls.size(), s.Periods[i]) << "after interrupt " << i;
      /* Every latch was acknowledged and the line dropped. */
      EXPECT_EQ(InterruptSources(), 0u) << "after interrupt " << i;
      EXPECT_FALSE(CardIrqLevel(Rig.Card));
    }
  }
  EXPECT_EQ(Rig.Status->SpuriousInterrupts, 0u);
  EXPECT_EQ(RigInterruptUnclaimedCount(PERIOD_RIG_LINE), 0u);
}

TEST_F(InterruptTest, BothRecordEnginesInOneInterruptEndOnePeriod)
{
  StopEngines();
  Raise([](Card *c) {
    CardInjectEngineEvent(c, CARD_ENGINE_REC12);
    CardInjectEngineEvent(c, CARD_ENGINE_REC34);
  });
  EXPECT_EQ(Calls.size(), 1u);
  EXPECT_EQ(InterruptSources(), 0u);
}

TEST_F(InterruptTest, ALineRaisedByAnotherDeviceIsNotClaimedAndCounted)
{
  StopEngines();
  RigInterruptLineSet(PERIOD_RIG_LINE, TRUE);
  RigClockAdvance(STEP);
  RigInterruptLineSet(PERIOD_RIG_LINE, FALSE);
  EXPECT_EQ(Rig.Status->SpuriousInterrupts, 1u);
  EXPECT_EQ(RigInterruptUnclaimedCount(PERIOD_RIG_LINE), 1u);
  EXPECT_TRUE(Calls.empty());
}

struct SideSource {
  const char *Name;
  std::function<void(Card *)> Raise;
  bool Claimed; /* reports an event */
};

const SideSource SideSources[] = {
    {"auxiliary latch", [](Card *c) { CardInjectAuxEvent(c, 0x21); }, false},
    {"status byte 0x435", [](Card *c) { CardInjectStatusByte(c, 0x435, 1); }, false},
    {"status byte 0x455", [](Card *c) { CardInjectStatusByte(c, 0x455, 1); }, false},
    {"status byte 0x1CD", [](Card *c) { CardInjectStatusByte(c, 0x1CD, 1); }, false},
    {"status byte 0x4A1", [](Card *c) { CardInjectStatusByte(c, 0x4A1, 1); }, false},
    {"EEPROM bus status", [](Card *c) { CardInjectStatusByte(c, I2C_ENGINE_EEPROM + I2C_STATUS, 1); }, false},
    {"codec bus status", [](Card *c) { CardInjectStatusByte(c, I2C_ENGINE_CODEC + I2C_STATUS, 1); }, false},
    {"MIDI byte received", [](Card *c) { CardInjectMidiEvent(c, 0x02); }, true},
    {"MIDI transmitter ready", [](Card *c) { CardInjectMidiEvent(c, 0x01); }, true},
};

TEST_F(InterruptTest, EverySourceIsAcknowledgedAndOnlyEventsClaimTheInterrupt)
{
  StopEngines();
  ULONG spurious = 0;
  for (const SideSource &s : SideSources) {
    SCOPED_TRACE(s.Name);
    Raise(s.Raise);
    EXPECT_EQ(InterruptSources(), 0u);
    EXPECT_FALSE(CardIrqLevel(Rig.Card));
    if (!s.Claimed)
      spurious++;
    EXPECT_EQ(Rig.Status->SpuriousInterrupts, spurious);
    EXPECT_TRUE(Calls.empty());
  }
}

TEST_F(InterruptTest, EachPeriodEndNotesTheIdlePlaybackHalf)
{
  for (int i = 0; i < 6; i++) {
    Rig.RunPeriods(1);
    /* Odd period ends leave the engine at N (half 0 just played), even
     * ones at 2N. */
    ULONG expected = Rig.Period() % 2 ? 0 : 1;
    EXPECT_EQ(Rig.Engine.PlaybackHalf, (LONG)expected) << "period " << Rig.Period();
    EXPECT_EQ(Rig.Status->PlaybackHalf, expected);
  }
  CardEngineView v;
  CardEngineInfo(Rig.Card, CARD_ENGINE_PLAY12, &v);
  EXPECT_EQ(v.MissedEvents, 0u);
  EXPECT_EQ(Calls.size(), (size_t)Rig.Period());
}

/* ---- Idle half ---- */

class IdleHalfTest : public PeriodTest {
protected:
  /* No period interrupt, whose routine's register accesses would move the
   * clock past the positions looked at. */
  void SetUp() override
  {
    PeriodTest::SetUp();
    for (ULONG k = 0; k < DMA_ENGINE_COUNT && !HasFatalFailure(); k++)
      CardMmioWrite(Rig.Card, REG_ENGINE_IRQ_STATE(k), 1, ENGINE_IRQ_MASKED);
  }

  bool RunTo(uint32_t Bytes)
  {
    for (int i = 0; i < 100000; i++) {
      CardEngineView v;
      CardEngineInfo(Rig.Card, CARD_ENGINE_PLAY12, &v);
      if (v.PositionBytes == Bytes)
        return true;
      RigClockAdvance(20);
    }
    return false;
  }
};

TEST_F(IdleHalfTest, TheIdleHalfIsTheOneTheEngineIsNotIn)
{
  const ULONG n = N();
  /* Position in frames -> idle half. */
  struct {
    ULONG Frames, Half;
  } points[] = {
      {1, 1}, {n - 1, 1}, {n, 0}, {n + 1, 0}, {2 * n - 1, 0}, {2 * n, 1}, {1, 1},
  };
  for (auto &p : points) {
    ASSERT_TRUE(RunTo(8 * p.Frames)) << p.Frames;
    EXPECT_EQ(IdleHalf(&Rig.Engine, HW_OUTPUT, 0), p.Half) << "at frame " << p.Frames;
    EXPECT_EQ(IdleHalf(&Rig.Engine, HW_INPUT, 3), p.Half) << "at frame " << p.Frames;
  }
}

/* ---- Notifications ---- */

using NotifyTest = PeriodTest;

TEST_F(NotifyTest, EachPeriodCallsTheEnabledEntriesCaptureFirstInDeviceAndPinOrder)
{
  int a, b, c, d, e, f;
  /* Registered out of order, with entries that must never be called. */
  RegisterStreamNotify(&Rig.Engine, 0, 2, WAVE_PIN_DIGITAL_OUT, RecordCall, &a);
  RegisterStreamNotify(&Rig.Engine, 0, 0, WAVE_PIN_RENDER, RecordCall, &b);
  RegisterStreamNotify(&Rig.Engine, 1, 1, WAVE_PIN_CAPTURE, RecordCall, &c);
  RegisterStreamNotify(&Rig.Engine, 1, 0, WAVE_PIN_DIGITAL_OUT, RecordCall, &d);
  RegisterStreamNotify(&Rig.Engine, 1, 0, WAVE_PIN_CAPTURE, RecordCall, &e);
  RegisterStreamNotify(&Rig.Engine, 0, 3, WAVE_PIN_RENDER, RecordCall, &f);    /* device 3 */
  RegisterStreamNotify(&Rig.Engine, 0, 1, 1, RecordCall, &f);                  /* pin 1 */
  RegisterStreamNotify(&Rig.Engine, 1, 2, WAVE_PIN_CAPTURE, RecordCall, NULL); /* disabled */
  RegisterStreamNotify(&Rig.Engine, 0, 1, WAVE_PIN_RENDER, NULL, &f);          /* no routine */
  Calls.clear();
  Rig.RunPeriods(2);

  const Call period[] = {
      {1, WAVE_PIN_CAPTURE, &e}, {1, WAVE_PIN_DIGITAL_OUT, &d}, {1, WAVE_PIN_CAPTURE, &c},
      {0, WAVE_PIN_RENDER, &b},  {0, WAVE_PIN_DIGITAL_OUT, &a},
  };
  ASSERT_EQ(Calls.size(), 2 * RTL_NUMBER_OF(period));
  for (size_t i = 0; i < Calls.size(); i++) {
    const Call &want = period[i % RTL_NUMBER_OF(period)];
    EXPECT_EQ(Calls[i].Capture, want.Capture) << i;
    EXPECT_EQ(Calls[i].Pin, want.Pin) << i;
    EXPECT_EQ(Calls[i].Context, want.Context) << i;
  }

  /* Unregistering stops the calls at once. */
  RegisterStreamNotify(&Rig.Engine, 1, 0, WAVE_PIN_CAPTURE, RecordCall, NULL);
  RegisterStreamNotify(&Rig.Engine, 0, 2, WAVE_PIN_DIGITAL_OUT, NULL, NULL);
  Calls.clear();
  Rig.RunPeriods(1);
  ASSERT_EQ(Calls.size(), 3u);
  EXPECT_EQ(Calls[0].Context, &d);
  EXPECT_EQ(Calls[1].Context, &c);
  EXPECT_EQ(Calls[2].Context, &b);
}

TEST_F(NotifyTest, TheAsioEventIsSetOncePerPeriodWhileRegistered)
{
  void *host = HostEventCreate();
  ASSERT_NE(host, nullptr);
  PVOID event = NULL;
  ASSERT_EQ(ObReferenceObjectByHandle((HANDLE)host, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event, NULL),
            STATUS_SUCCESS);
  Rig.Engine.EventSlots[EVENT_SLOT_ASIO] = (PKEVENT)event;
  for (int i = 0; i < 4; i++) {
    Rig.RunPeriods(1);
    EXPECT_TRUE(HostEventTake(host)) << i;
    EXPECT_FALSE(HostEventTake(host)) << i;
  }
  /* The period holds no reference of its own once it is done. */
  EXPECT_EQ(RigObjectReferences(event), 1);
  Rig.Engine.EventSlots[EVENT_SLOT_ASIO] = NULL;
  Rig.RunPeriods(2);
  EXPECT_FALSE(HostEventTake(host));
  ObDereferenceObject(event);
  HostEventClose(host);
}

TEST_F(NotifyTest, RegistrationsOutsideTheTableChangeNothing)
{
  int a;
  CtlNotifyEntry before[NOTIFY_TABLE_ENTRIES];
  memcpy(before, Rig.Engine.NotifyTable, sizeof(before));
  RegisterStreamNotify(&Rig.Engine, 2, 0, 0, RecordCall, &a);
  RegisterStreamNotify(&Rig.Engine, 0, 16, 0, RecordCall, &a);
  RegisterStreamNotify(&Rig.Engine, 0, 0, 16, RecordCall, &a);
  RegisterStreamNotify(&Rig.Engine, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, RecordCall, &a);
  EXPECT_EQ(memcmp(before, Rig.Engine.NotifyTable, sizeof(before)), 0);
  /* The highest entry is at capture 1, device 15, pin 15. */
  RegisterStreamNotify(&Rig.Engine, 1, 15, 15, RecordCall, &a);
  EXPECT_EQ(Rig.Engine.NotifyTable[NOTIFY_TABLE_ENTRIES - 1].Context, (void *)&a);
  EXPECT_EQ(Rig.Engine.NotifyTable[NOTIFY_TABLE_ENTRIES - 1].Enabled, 1u);

  CtlNotifyEntry slots[CALLBACK_SLOT_COUNT];
  memcpy(slots, Rig.Engine.CallbackSlotTable, sizeof(slots));
  RegisterCallbackSlot(&Rig.Engine, CALLBACK_SLOT_COUNT, RecordCall, &a);
  EXPECT_EQ(memcmp(slots, Rig.Engine.CallbackSlotTable, sizeof(slots)), 0);
  RegisterCallbackSlot(&Rig.Engine, 15, RecordCall, &a);
  EXPECT_EQ(Rig.Engine.CallbackSlotTable[15].Context, (void *)&a);
  EXPECT_EQ(Rig.Engine.CallbackSlotTable[15].Enabled, 0u);
}

} // namespace
