/*
 * card_engine_test.cpp - the DMA engines at register level: programming,
 * period events at every rate, acknowledgement, positions, lock-step
 * interrupts, data movement, faults and strict mode.
 */
#include "rig/card/tests/card_test_host.h"

namespace cardtest {
namespace {

// The engines are programmed through their registers and run in simulated time, counted in 100 ns
// units. EngineTest installs DriverIsr as the interrupt handler; it acknowledges both latches of
// each signalling engine and calls PeriodEnd once the period is complete, and the vectors it fills
// are what the timing and lock-step tests compare. Tests that study the latches themselves, and
// the data tests, clear Isr so that nothing acknowledges behind their back. Frames must be set
// before interrupts arrive, because PeriodEnd uses it to turn positions into halves.
const unsigned REC12 = 0, REC34 = 1, PLAY12 = 2, PLAY34 = 3;
const unsigned SIZES[] = {48, 64, 128, 256, 512, 1024};

/* The driver's IdleHalf on a position in frames. */
unsigned IdleHalf(uint32_t p, uint32_t n) { return ((p > 0 && p < n) || p == 2 * n) ? 1 : 0; }

class EngineTest : public CardFixture {
protected:
  void SetUp() override
  {
    CardFixture::SetUp();
    ReleaseCore();
    SetRate(48000);
    Isr = [this] { DriverIsr(); };
  }

  /* The driver's interrupt decode and period-end rule. */
  void DriverIsr()
  {
    // A period ends when both bits of 0x300 have been seen. PLAY12 carries both and completes a
    // period alone, which the single-engine rate test relies on. REC12 and REC34 bring one bit
    // each, and the 0x2 of PLAY34 does not count towards the end.
    static const uint32_t event[4] = {0x100, 0x200, 0x300, 0x2};
    int64_t entered = Now();
    uint32_t status = DR(INTERRUPT_STATUS, 4);
    uint32_t events = 0;
    for (unsigned k = 0; k < 4; k++) {
      if (!(status & (1u << k)))
        continue;
      uint32_t s = DR(ENGINE_BASE[k] + ENG_IRQ_STATUS, 1);
      uint32_t d = DR(ENGINE_IRQ + 4 * k, 4);
      // The latch is cleared by writing the byte that was read back to offset 2. A byte write
      // leaves the low 16 bits, which hold the period, untouched.
      if (d & 0x20000)
        DW(ENGINE_IRQ + 4 * k + 2, 1, (d >> 16) & 0xFF);
      if (s & 4)
        DW(ENGINE_BASE[k] + ENG_IRQ_STATUS, 1, s);
      if ((d & 0x20000) || (s & 4))
        events |= event[k];
    }
    Interrupts.push_back(entered);
    EngineBits.push_back(status & 0xF);
    PeriodEventsSeen |= events & 0x300;
    // The bits are kept across interrupts, so REC12 in one and REC34 in the next still give one
    // period end. PLAY12 arriving apart from them would give a second one, which is how lost
    // lock-step shows up.
    if ((events & 0x300) && PeriodEventsSeen == 0x300) {
      PeriodEventsSeen = 0;
      PeriodEnd(entered);
    }
  }

  /* What the period DPC sees right after the period end. */
  void PeriodEnd(int64_t Time)
  {
    PeriodEnds.push_back(Time);
    // The position counts bytes, so it is divided by 8. With Frames 64, a reading of 512 gives
    // frame 64 and idle half 0, and 1024 gives frame 128 and idle half 1. An engine that has
    // already moved a few frames on gives the same answer.
    for (unsigned k = 0; k < 4; k++)
      IdleHalves[k].push_back(IdleHalf(DR(ENGINE_BASE[k] + ENG_POSITION, 4) / 8, Frames));
  }

  // Count is the total size that PeriodEnds must reach, not a number of further periods. The 100
  // us step is shorter than a period, for example 500 us for 48 frames at 96000 Hz, so a step does
  // not overshoot the count. Limit keeps a silent engine from hanging the test.
  void RunPeriods(size_t Count, int64_t Limit)
  {
    int64_t end = Now() + Limit;
    while (PeriodEnds.size() < Count && Now() < end)
      Run(100 * US);
  }

  uint32_t Frames = 0;
  uint32_t PeriodEventsSeen = 0;
  std::vector<int64_t> Interrupts, PeriodEnds;
  std::vector<uint32_t> EngineBits;
  std::vector<unsigned> IdleHalves[4];
};

/* ---- Events every N frames at each of the ten rates ---- */

class EngineRateTest : public EngineTest, public ::testing::WithParamInterface<RateWord> {};

TEST_P(EngineRateTest, ProgrammedEngineRaisesItsEventsEveryNFrames)
{
  const uint32_t rate = GetParam().Rate;
  SetRate(rate);
  ASSERT_EQ(CardSampleRate(C), rate);
  for (uint32_t n : {48u, 1024u}) {
    Frames = n;
    PeriodEnds.clear();
    WriteDescriptors(PLAY12, RegionPhys(PLAY12, n), 8 * n);
    ASSERT_TRUE(ProgramEngine(PLAY12, 8 * n));
    RunPeriods(6, 10000 * MS);
    ASSERT_EQ(PeriodEnds.size(), 6u) << "N " << n;
    for (size_t k = 1; k < PeriodEnds.size(); k++) {
      // Each event is measured from the first one and not from its neighbour, so a rounding error
      // that built up from period to period would soon exceed the one unit allowed. At 44100 Hz 48
      // frames last 10884.35 units, which no whole-number period could keep up.
      double expected = (double)k * n * 1e7 / rate;
      EXPECT_NEAR((double)(PeriodEnds[k] - PeriodEnds[0]), expected, 1.0) << "N " << n << " event " << k;
    }
    CardEngineView v;
    CardEngineInfo(C, PLAY12, &v);
    EXPECT_EQ(v.PeriodFrames, n);
    EXPECT_EQ(v.MissedEvents, 0u);
    StopEngine(PLAY12);
  }
}

INSTANTIATE_TEST_SUITE_P(TenRates, EngineRateTest, ::testing::ValuesIn(RATES),
                         [](const ::testing::TestParamInfo<RateWord> &i) { return std::to_string(i.param.Rate); });

/* ---- Exactly one period end per half, four engines in step ---- */

struct SizeRate {
  uint32_t Frames;
  uint32_t Rate;
};

std::vector<SizeRate> EverySizeAndRate()
{
  std::vector<SizeRate> v;
  for (uint32_t n : SIZES)
    for (const RateWord &r : RATES)
      v.push_back(SizeRate{n, r.Rate});
  return v;
}

class LockStepTest : public EngineTest, public ::testing::WithParamInterface<SizeRate> {};

TEST_P(LockStepTest, OnePeriodEndPerHalfAndIdleHalfNamesTheHalfJustFinished)
{
  Frames = GetParam().Frames;
  SetRate(GetParam().Rate);
  ProgramAllEngines(Frames); /* the layout programs every engine ... */
  // The second call restarts engines one after another while others are running, so each must join
  // the running position for the checks below to hold.
  ProgramAllEngines(Frames); /* ... and the start programs them again while they run */
  Interrupts.clear();
  EngineBits.clear();
  PeriodEnds.clear();
  for (std::vector<unsigned> &h : IdleHalves)
    h.clear();
  const size_t halves = 8;
  RunPeriods(halves, 20000 * MS);
  ASSERT_EQ(PeriodEnds.size(), halves);
  for (size_t i = 0; i < EngineBits.size(); i++)
    EXPECT_EQ(EngineBits[i], 0xFu) << "interrupt " << i << " did not carry all four engines";
  EXPECT_EQ(Interrupts.size(), PeriodEnds.size());
  // The first half seen depends on where the engines stood when the records were cleared, so it is
  // taken from PLAY12. From there the halves must alternate, with all four engines agreeing.
  unsigned expected = IdleHalves[PLAY12][0];
  for (size_t i = 0; i < halves; i++, expected ^= 1)
    for (unsigned k = 0; k < 4; k++)
      EXPECT_EQ(IdleHalves[k][i], expected) << "engine " << k << " period " << i;
  for (size_t i = 1; i < halves; i++)
    EXPECT_NEAR((double)(PeriodEnds[i] - PeriodEnds[i - 1]), Frames * 1e7 / GetParam().Rate, 1.0);
}

INSTANTIATE_TEST_SUITE_P(EverySizeAndRate, LockStepTest, ::testing::ValuesIn(EverySizeAndRate()),
                         [](const ::testing::TestParamInfo<SizeRate> &i) {
                           return std::to_string(i.param.Frames) + "_" + std::to_string(i.param.Rate);
                         });

TEST_F(EngineTest, RateChangeWhileRunningKeepsTheEnginesInStep)
{
  Frames = 64;
  SetRate(44100);
  ProgramAllEngines(Frames);
  RunPeriods(3, 1000 * MS);
  for (uint32_t rate : {96000u, 8000u, 88200u, 32000u}) {
    SetRate(rate); /* four writes, 1 us apart, while the engines run */
    // The target is taken after the rate change, because periods may have ended during the writes.
    // The old rate holds until the fourth word agrees, so the engines never see different clocks.
    size_t target = PeriodEnds.size() + 3;
    RunPeriods(target, 1000 * MS);
    ASSERT_EQ(PeriodEnds.size(), target);
    EXPECT_EQ(CardSampleRate(C), rate);
  }
  for (uint32_t bits : EngineBits)
    EXPECT_EQ(bits, 0xFu);
  EXPECT_EQ(Interrupts.size(), PeriodEnds.size());
}

TEST_F(EngineTest, EngineRestartedAloneJoinsTheRunningOnes)
{
  Frames = 128;
  ProgramAllEngines(Frames);
  RunPeriods(2, 100 * MS);
  Run(700 * US); /* well inside a half */
  WriteDescriptors(PLAY12, RegionPhys(PLAY12, Frames), 8 * Frames);
  ProgramEngine(PLAY12, 8 * Frames);
  EXPECT_EQ(R32(ENGINE_BASE[PLAY12] + ENG_POSITION), R32(ENGINE_BASE[REC12] + ENG_POSITION));
  size_t before = EngineBits.size();
  RunPeriods(PeriodEnds.size() + 4, 100 * MS);
  for (size_t i = before; i < EngineBits.size(); i++)
    EXPECT_EQ(EngineBits[i], 0xFu);
}

/* ---- Latches and the line ---- */

TEST_F(EngineTest, AcknowledgingBothLatchesDropsTheLine)
{
  Isr = nullptr;
  Frames = 64;
  WriteDescriptors(PLAY12, RegionPhys(PLAY12, Frames), 8 * Frames);
  ProgramEngine(PLAY12, 8 * Frames);
  // With no handler installed, the latches stay set and the line stays up for the test to inspect.
  while (!Irq)
    Run(10 * US);
  EXPECT_EQ(R32(INTERRUPT_STATUS), 1u << PLAY12);
  EXPECT_TRUE(R32(ENGINE_IRQ + 4 * PLAY12) & 0x20000);
  EXPECT_EQ(R8(ENGINE_BASE[PLAY12] + ENG_IRQ_STATUS) & 4, 4u);

  uint32_t d = R32(ENGINE_IRQ + 4 * PLAY12);
  // Only the first of the two latches is cleared here. The line is the combination of both, so a
  // handler that skipped the second write would be interrupted again at once.
  W8(ENGINE_IRQ + 4 * PLAY12 + 2, (d >> 16) & 0xFF);
  EXPECT_FALSE(R32(ENGINE_IRQ + 4 * PLAY12) & 0x20000);
  EXPECT_TRUE(Irq) << "ENG_IRQ_STATUS still holds its latch";
  W8(ENGINE_BASE[PLAY12] + ENG_IRQ_STATUS, R8(ENGINE_BASE[PLAY12] + ENG_IRQ_STATUS));
  EXPECT_FALSE(Irq);
  EXPECT_EQ(R32(INTERRUPT_STATUS), 0u);
  EXPECT_EQ(R16(ENGINE_IRQ + 4 * PLAY12), Frames) << "the ack keeps the period";
}

TEST_F(EngineTest, StoppedEngineIsMaskedAndHalted)
{
  Frames = 48;
  ProgramAllEngines(Frames);
  RunPeriods(2, 100 * MS);
  for (unsigned k : {REC34, REC12, PLAY34, PLAY12})
    StopEngine(k);
  for (unsigned k = 0; k < 4; k++) {
    EXPECT_TRUE(R32(ENGINE_BASE[k] + ENG_CONTROL) & 2) << "engine " << k;
    CardEngineView v;
    CardEngineInfo(C, k, &v);
    EXPECT_FALSE(v.Running);
  }
  CardInjectEngineEvent(C, PLAY12);
  EXPECT_FALSE(Irq) << "a stopped engine's latch is masked";
  // Writing 0 removes the mask without acknowledging, because a latch is cleared by writing its
  // bit as 1. The event injected while the engine was masked is therefore still pending and raises
  // the line.
  W8(ENGINE_IRQ + 4 * PLAY12 + 2, 0); /* unmask */
  EXPECT_TRUE(Irq);
}

TEST_F(EngineTest, LatchStillSetAtTheNextHalfCountsAsMissed)
{
  Isr = nullptr;
  Frames = 48;
  WriteDescriptors(REC12, RegionPhys(REC12, Frames), 8 * Frames);
  ProgramEngine(REC12, 8 * Frames);
  // Three halves of 48 frames take 3 ms, plus 10 us to get past the last edge. The first event
  // sets the latch, and the second and third find it still set, hence 3 events and 2 missed.
  Run(3 * Frames * 1e7 / 48000 + 10 * US);
  CardEngineView v;
  CardEngineInfo(C, REC12, &v);
  EXPECT_EQ(v.PeriodEvents, 3u);
  EXPECT_EQ(v.MissedEvents, 2u);
}

/* ---- Position ---- */

TEST_F(EngineTest, PositionCountsFramesAndReadsFullAtTheWrap)
{
  Isr = nullptr;
  Frames = 48;
  const uint32_t e = ENGINE_BASE[REC34];
  WriteDescriptors(REC34, RegionPhys(REC34, Frames), 8 * Frames);
  ProgramEngine(REC34, 8 * Frames);
  EXPECT_EQ(R32(e + ENG_POSITION), 0u);
  std::vector<uint32_t> seen;
  // One frame is about 208 units, so frame is 209 and the polling step below is 52, short enough
  // to see each position. The readings run 8, 16, up to 768 for the full region, then 8 again: 0
  // appears before the first frame but not at the wrap.
  int64_t frame = 1e7 / 48000 + 1; /* a little more than one frame */
  for (unsigned i = 0; i < 2 * Frames + 2; i++) {
    uint32_t before = R32(e + ENG_POSITION);
    while (R32(e + ENG_POSITION) == before)
      Run(frame / 4);
    seen.push_back(R32(e + ENG_POSITION));
  }
  for (unsigned i = 0; i < 2 * Frames; i++)
    EXPECT_EQ(seen[i], 8 * (i + 1));
  EXPECT_EQ(seen[2 * Frames], 8u) << "after the full-region reading comes the first frame again";
  EXPECT_EQ(R16(e + ENG_POSITION + 2), 0u);
}

/* ---- Programming faults ---- */

TEST_F(EngineTest, PeriodWriteWithoutResetHandshakeStartsNothing)
{
  const uint32_t e = ENGINE_BASE[PLAY34];
  WriteDescriptors(PLAY34, RegionPhys(PLAY34, 64), 512);
  // A start needs a handshake: write 1 to ENG_CONTROL, wait until it reads back as 1, write 0,
  // then write the period. Address and length are set once here and survive the resets, so the
  // three attempts differ in the handshake alone. Bit 1 of ENG_CONTROL reads as set while the
  // engine is halted.
  W32(e + ENG_DESCRIPTOR, (uint32_t)SlotPhys(PLAY34));
  W32(e + ENG_LENGTH, 1024);
  W16(ENGINE_IRQ + 4 * PLAY34, 64);
  EXPECT_TRUE(R32(e + ENG_CONTROL) & 2);

  W8(e + ENG_CONTROL, 1);
  W8(e + ENG_CONTROL, 0); /* released before the reset was taken */
  W16(ENGINE_IRQ + 4 * PLAY34, 64);
  EXPECT_TRUE(R32(e + ENG_CONTROL) & 2);

  W8(e + ENG_CONTROL, 1);
  EXPECT_FALSE(R32(e + ENG_CONTROL) & 1) << "the reset takes a little while";
  Stall(100);
  EXPECT_TRUE(R32(e + ENG_CONTROL) & 1);
  W8(e + ENG_CONTROL, 0);
  W16(ENGINE_IRQ + 4 * PLAY34, 64);
  EXPECT_FALSE(R32(e + ENG_CONTROL) & 2) << "now it runs";
}

TEST_F(EngineTest, EngineThatNeverTakesItsResetCostsTheDriverItsTimeout)
{
  CardSetEngineNoResetAck(C, REC12, true);
  WriteDescriptors(REC12, RegionPhys(REC12, 64), 512);
  int64_t start = Now();
  EXPECT_FALSE(ProgramEngine(REC12, 512));
  EXPECT_GE(Now() - start, 2000 * MS);
  EXPECT_TRUE(R32(ENGINE_BASE[REC12] + ENG_CONTROL) & 2);
}

struct BadDescriptor {
  const char *Name;
  uint32_t Half0, Half1, Length;
  bool FailDma;
};

class EngineDescriptorTest : public EngineTest, public ::testing::WithParamInterface<BadDescriptor> {};

TEST_P(EngineDescriptorTest, RefusedStartLatchesAFault)
{
  Isr = nullptr;
  const BadDescriptor &b = GetParam();
  uint64_t slot = SlotPhys(PLAY12), region = RegionPhys(PLAY12, 64);
  // The slot holds two 16-byte entries, each with its address at offset 0 and its byte count at
  // offset 8. They are written by hand because the cases need counts that WriteDescriptors, given
  // one size for both halves, cannot express.
  Put32(slot + 0, (uint32_t)region);
  Put32(slot + 8, b.Half0);
  Put32(slot + 16, (uint32_t)region + b.Half0);
  Put32(slot + 24, b.Half1);
  FailDma = b.FailDma;
  // ProgramEngine takes the size of one half, so half of the total length is passed.
  ProgramEngine(PLAY12, b.Length / 2);
  FailDma = false;
  EXPECT_TRUE(R32(ENGINE_BASE[PLAY12] + ENG_CONTROL) & 2);
  EXPECT_TRUE(R32(ENGINE_IRQ + 4 * PLAY12) & 0x40000);
  EXPECT_TRUE(R8(ENGINE_BASE[PLAY12] + ENG_IRQ_STATUS) & 1);
  EXPECT_FALSE(Irq) << "a fault does not interrupt";
}

INSTANTIATE_TEST_SUITE_P(Faults, EngineDescriptorTest,
                         ::testing::Values(BadDescriptor{"LengthMismatch", 512, 512, 2048, false},
                                           BadDescriptor{"PartFrame", 508, 516, 1024, false},
                                           BadDescriptor{"EmptyHalf", 0, 1024, 1024, false},
                                           BadDescriptor{"UnreadableSlot", 512, 512, 1024, true}),
                         [](const ::testing::TestParamInfo<BadDescriptor> &i) { return std::string(i.param.Name); });

/* ---- Data movement ---- */

class EngineDataTest : public EngineTest {
protected:
  void SetUp() override
  {
    EngineTest::SetUp();
    Isr = nullptr;
    Frames = 64;
    PowerConverters();
    OpenCodecPaths(0);
    OpenCodecPaths(1);
  }

  void StartOne(unsigned k)
  {
    WriteDescriptors(k, RegionPhys(k, Frames), 8 * Frames);
    ProgramEngine(k, 8 * Frames);
  }

  void FillRegion(unsigned k, int32_t First)
  {
    for (uint32_t i = 0; i < 4 * Frames; i++)
      PutSample(RegionPhys(k, Frames) + 4 * i, First + (int32_t)i);
  }
};

TEST_F(EngineDataTest, PlaybackPlaysEachHalfAsFetchedOnEntering)
{
  FillRegion(PLAY34, 1000);
  CardCaptureStart(C);
  StartOne(PLAY34);
  RunHalves(PLAY34, 2);
  std::vector<int32_t> l = Captured(2), r = Captured(3);
  // The capture begins before the engine, so it opens with silence. The data starts at 1000 and
  // holds no zero, which makes the first nonzero sample the first played frame.
  size_t first = 0;
  while (first < l.size() && l[first] == 0)
    first++;
  ASSERT_GE(l.size(), first + 2 * Frames);
  for (uint32_t i = 0; i < 2 * Frames; i++) {
    EXPECT_EQ(l[first + i], 1000 + (int32_t)(2 * i));
    EXPECT_EQ(r[first + i], 1001 + (int32_t)(2 * i));
  }
}

TEST_F(EngineDataTest, RecordStoresAHalfWhenLeavingIt)
{
  CardSignal ramp{};
  ramp.Kind = CARD_SIGNAL_RAMP;
  ramp.Value = 7;
  ramp.Step = 1;
  CardSetSource(C, CARD_IN_1, &ramp);
  ramp.Value = -7;
  ramp.Step = -1;
  CardSetSource(C, CARD_IN_2, &ramp);
  StartOne(REC12);
  uint64_t half0 = RegionPhys(REC12, Frames), half1 = half0 + 8 * Frames;
  RunHalves(REC12, 1);
  int32_t first = Sample(half0);
  // The ramp advances with the sample clock from the moment it is set, not from the engine's
  // start, so the first stored value is already past 7. The right input mirrors it, which exposes
  // swapped channels.
  EXPECT_GT(first, 7);
  for (uint32_t i = 0; i < Frames; i++) {
    EXPECT_EQ(Sample(half0 + 8 * i), first + (int32_t)i);
    EXPECT_EQ(Sample(half0 + 8 * i + 4), -first - (int32_t)i);
  }
  EXPECT_EQ(Sample(half1), 0) << "half 1 is stored only when the engine leaves it";
  RunHalves(REC12, 1);
  EXPECT_EQ(Sample(half1), first + (int32_t)Frames);
}

TEST_F(EngineDataTest, StoppingARecordEngineStoresThePartItFilled)
{
  CardSignal one{};
  one.Kind = CARD_SIGNAL_CONSTANT;
  one.Value = 55;
  CardSetSource(C, CARD_IN_3, &one);
  StartOne(REC34);
  // Half of a half is 32 frames, about 667 us, so the engine is stopped well before it would store
  // on its own.
  Run(Frames / 2 * 1e7 / 48000);
  StopEngine(REC34);
  uint32_t done = R32(ENGINE_BASE[REC34] + ENG_POSITION) / 8;
  ASSERT_GT(done, 0u);
  ASSERT_LT(done, Frames);
  uint64_t half0 = RegionPhys(REC34, Frames);
  EXPECT_EQ(Sample(half0 + 8 * (done - 1)), 55);
  EXPECT_EQ(Sample(half0 + 8 * done), 0);
}

TEST_F(EngineDataTest, FailedTransfersLatchFaults)
{
  StartOne(PLAY12);
  // Failure is switched on after the start, so the descriptors are read correctly and the data
  // transfers are what fail. Unlike a refused start, this leaves the engine running.
  FailDma = true;
  RunHalves(PLAY12, 2);
  FailDma = false;
  CardEngineView v;
  CardEngineInfo(C, PLAY12, &v);
  EXPECT_GT(v.DmaFaults, 0u);
  EXPECT_TRUE(v.Running);
  EXPECT_TRUE(R32(ENGINE_IRQ + 4 * PLAY12) & 0x40000);

  CardSetEngineDmaFault(C, PLAY12, true); /* the card's own fault hook */
  CardEngineInfo(C, PLAY12, &v);
  uint64_t before = v.DmaFaults;
  RunHalves(PLAY12, 1);
  CardEngineInfo(C, PLAY12, &v);
  EXPECT_GT(v.DmaFaults, before);
  CardSetEngineDmaFault(C, PLAY12, false);

  // Offset 0x04 is the PCI command register. The value 0x0002 keeps memory access on, so registers
  // still answer, and clears bus mastering, so transfers fail.
  CardConfigWrite(C, 0x04, 2, 0x0002); /* bus master off */
  CardEngineInfo(C, PLAY12, &v);
  uint64_t faults = v.DmaFaults;
  RunHalves(PLAY12, 1);
  CardEngineInfo(C, PLAY12, &v);
  EXPECT_GT(v.DmaFaults, faults);
}

/* ---- Strict mode ---- */

TEST_F(EngineDataTest, StrictModeCatchesAWriteIntoThePlayingHalf)
{
  CardSetStrict(C, true);
  StartOne(PLAY12);
  RunHalves(PLAY12, 1); /* now playing half 1; half 0 is idle */
  uint64_t half0 = RegionPhys(PLAY12, Frames);
  PutSample(half0 + 40, 123); /* the idle half: fine */
  RunHalves(PLAY12, 1);
  EXPECT_EQ(CardStrictViolationCount(C), 0u);

  // The engine is back in half 0 and has already fetched it, so this write comes too late to be
  // heard. The violation is counted when the half is left, and its offset is 8 * 63 = 504 bytes.
  PutSample(half0 + 8 * (Frames - 1), 77); /* the half being played */
  RunHalves(PLAY12, 1);
  ASSERT_EQ(CardStrictViolationCount(C), 1u);
  CardStrictViolation v;
  ASSERT_TRUE(CardStrictViolationEntry(C, 0, &v));
  EXPECT_EQ(v.Engine, (unsigned)PLAY12);
  EXPECT_EQ(v.Half, 0u);
  EXPECT_EQ(v.FirstByte, 8 * (Frames - 1));
  EXPECT_LT(v.Entered, v.Left);
}

TEST_F(EngineDataTest, StrictModePoisonsARecordHalfWhileItIsFilled)
{
  CardSetStrict(C, true);
  StartOne(REC12);
  uint64_t half0 = RegionPhys(REC12, Frames), half1 = half0 + 8 * Frames;
  // Half 0 is poisoned on entry, so software that reads it too early sees the marker and not old
  // samples. Half 1 stays 0 until the engine gets there.
  EXPECT_EQ(Sample(half0), CARD_POISON);
  EXPECT_EQ(Sample(half0 + 8 * Frames - 4), CARD_POISON);
  EXPECT_EQ(Sample(half1), 0);
  RunHalves(REC12, 1);
  EXPECT_NE(Sample(half0), CARD_POISON) << "stored when left";
  EXPECT_EQ(Sample(half1), CARD_POISON);
}

TEST_F(EngineDataTest, WithoutStrictModeRecordHalvesAreNotPoisoned)
{
  StartOne(REC12);
  EXPECT_EQ(Sample(RegionPhys(REC12, Frames)), 0);
}

} // namespace
} // namespace cardtest
