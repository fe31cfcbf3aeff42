/*
 * card_time_test.cpp - the card moves only when advanced, and the size of
 * the steps does not change what it does: a host stepping from event to
 * event (virtual time) and one advancing in large steps (real time) get the
 * same card.
 */
#include "rig/card/tests/card_test_host.h"

#include <algorithm>

namespace cardtest {
namespace {

/* A second, bare host: memory and a card, no interrupt routine. */
struct BareHost {
  // Built with the parenthesised constructor to get MEMORY_SIZE zero bytes; braces around the same
  // two values would select the vector's initializer-list constructor instead.
  std::vector<uint8_t> Memory = std::vector<uint8_t>(MEMORY_SIZE, 0);
  Card *C = nullptr;

  static bool Read(void *Context, uint64_t Phys, void *Dst, size_t Len)
  {
    BareHost *h = (BareHost *)Context;
    // The lower bound is tested first because Phys - MEMORY_BASE is unsigned and would wrap to a
    // huge offset for a lower address. A range that runs past the end fails whole, with no bytes
    // copied.
    if (Phys < MEMORY_BASE || Phys - MEMORY_BASE + Len > h->Memory.size())
      return false;
    memcpy(Dst, &h->Memory[Phys - MEMORY_BASE], Len);
    return true;
  }
  static bool Write(void *Context, uint64_t Phys, const void *Src, size_t Len)
  {
    BareHost *h = (BareHost *)Context;
    if (Phys < MEMORY_BASE || Phys - MEMORY_BASE + Len > h->Memory.size())
      return false;
    memcpy(&h->Memory[Phys - MEMORY_BASE], Src, Len);
    return true;
  }

  BareHost()
  {
    // The card hands this back as Context to Read and Write, so a BareHost has to stay at one
    // address while its card lives.
    CardHost host{this, nullptr, Read, Write};
    C = CardCreate(&host, nullptr);
  }
  ~BareHost() { CardDestroy(C); }

  void At(int64_t Time) { CardAdvanceTo(C, Time); }
  // Advances before writing, so the write takes effect at Time. Times must not decrease between
  // calls, since the card ignores an advance into the past and the write would land at the later
  // current time.
  void W(int64_t Time, uint32_t Offset, unsigned Width, uint32_t Value)
  {
    At(Time);
    CardMmioWrite(C, Offset, Width, Value);
  }
  void Put32(uint64_t Phys, uint32_t v) { memcpy(&Memory[Phys - MEMORY_BASE], &v, 4); }

  /* A whole session at fixed times: clock, codec, two engines, MIDI. */
  void Script()
  {
    int64_t t = 1000;
    W(t, GLOBAL_CONTROL, 4, 0x80000000);
    for (uint32_t e : ENGINE_BASE)
      W(++t, e + ENG_RATE, 2, 0x4031);
    W(++t, GPIO_A, 1, 0xFF);
    W(++t, GPIO_B, 1, 0x0A);
    W(++t, SPDIF_OUT, 4, 0x80000000);
    CardSignal ramp{};
    ramp.Kind = CARD_SIGNAL_RAMP;
    ramp.Step = 3;
    CardSetSource(C, CARD_IN_1, &ramp);
    CardCaptureStart(C);
    const uint32_t n = 48;
    for (unsigned k : {2u, 0u}) {
      // With n = 48 the playback region is bytes 0 to 767 of memory and the capture region starts
      // at 32 * 48 = 1536, so the two engines do not overlap. The slots lie above both, 256 bytes
      // per engine.
      uint64_t region = MEMORY_BASE + (k == 2 ? 0 : 32 * n), slot = MEMORY_BASE + 0x10100 + 256 * k;
      for (unsigned h = 0; h < 2; h++) {
        // Each half has a 16-byte entry: address at +0, byte count at +8. A half is 8 * 48 = 384
        // bytes, and the second starts where the first ends.
        Put32(slot + 16 * h, (uint32_t)(region + 8 * n * h));
        Put32(slot + 16 * h + 8, 8 * n);
      }
      // Fills both playback halves, 192 words or 768 bytes, with distinct values. The condition on
      // k skips the capture region, which stays zero until the card writes to it.
      for (uint32_t i = 0; k == 2 && i < 4 * n; i++)
        Put32(region + 4 * i, i * 1000);
      uint32_t e = ENGINE_BASE[k];
      W(t += 10, e + ENG_CONTROL, 1, 1);
      W(t += 200, e + ENG_CONTROL, 1, 0);
      W(++t, e + ENG_DESCRIPTOR, 4, (uint32_t)slot);
      W(++t, e + ENG_LENGTH, 4, 16 * n);
      W(++t, ENGINE_IRQ + 4 * k, 2, n);
    }
    W(t += 10, I2C_CODEC + 0, 1, 0x34);
    W(++t, I2C_CODEC + 1, 1, 3 * 2 | 1);
    W(++t, I2C_CODEC + 3, 1, 1);
    W(++t, I2C_CODEC + I2C_WRITE_DATA, 1, 0xFF);
    W(++t, I2C_CODEC + I2C_CONTROL, 1, 0x90);
    W(++t, MIDI_DATA, 1, 0xF8);
    const uint8_t rx[2] = {0x80, 0x40};
    CardInjectMidiReceive(C, rx, 2);
  }
};

TEST(CardTime, StepSizeDoesNotChangeWhatTheCardDoes)
{
  BareHost stepped, jumped;
  stepped.Script();
  jumped.Script();
  const int64_t end = CardNow(stepped.C) + 50 * MS;
  unsigned steps = 0;
  // The loop ends only if advancing to an event uses it up, so that CardNextEvent then reports a
  // later time.
  for (int64_t next; (next = CardNextEvent(stepped.C)) <= end; steps++)
    stepped.At(next);
  // The last event may fall before end, and both clocks must agree before anything is compared.
  stepped.At(end);
  // 50 ms in 7 ms ticks makes seven full steps and one of 1 ms, so several 48-frame periods of
  // about 1.09 ms fall inside each full step.
  for (int64_t t = CardNow(jumped.C); t < end;)
    jumped.At(t = std::min(end, t + 7 * MS)); /* a real-time host's coarse ticks */
  // Shows that the stepped card really took far more steps than the eight of the other one;
  // otherwise the comparison would prove little.
  EXPECT_GT(steps, 20u);

  EXPECT_EQ(stepped.Memory, jumped.Memory);
  for (unsigned o = 0; o < CARD_OUT_COUNT; o++) {
    size_t frames = CardCaptureFrames(stepped.C);
    // Fatal on a mismatch, because both buffers below are sized from this one count.
    ASSERT_EQ(frames, CardCaptureFrames(jumped.C));
    std::vector<int32_t> a(frames), b(frames);
    CardCaptureRead(stepped.C, o, 0, a.data(), frames);
    CardCaptureRead(jumped.C, o, 0, b.data(), frames);
    EXPECT_EQ(a, b) << "output " << o;
  }
  for (unsigned k = 0; k < 4; k++) {
    CardEngineView a, b;
    CardEngineInfo(stepped.C, k, &a);
    CardEngineInfo(jumped.C, k, &b);
    EXPECT_EQ(a.PositionBytes, b.PositionBytes);
    EXPECT_EQ(a.PeriodEvents, b.PeriodEvents);
  }
  CardCodecWrite wa, wb;
  ASSERT_TRUE(CardCodecLogEntry(stepped.C, 0, 0, &wa));
  ASSERT_TRUE(CardCodecLogEntry(jumped.C, 0, 0, &wb));
  EXPECT_EQ(wa.Time, wb.Time);
  CardMidiByte ma, mb;
  ASSERT_TRUE(CardMidiSentEntry(stepped.C, 0, &ma));
  ASSERT_TRUE(CardMidiSentEntry(jumped.C, 0, &mb));
  EXPECT_EQ(ma.Time, mb.Time);
  EXPECT_EQ(CardMmioRead(stepped.C, MIDI_STATUS, 4), CardMmioRead(jumped.C, MIDI_STATUS, 4));
}

class TimeTest : public CardFixture {};

TEST_F(TimeTest, NothingMovesUntilTheCardIsAdvanced)
{
  ReleaseCore();
  SetRate(44100);
  ProgramAllEngines(64);
  // Lets the clock run first, so the position is sampled on a card that has already been given
  // time to move.
  Stall(300);
  uint32_t position = R32(ENGINE_BASE[0] + ENG_POSITION);
  int64_t now = Now();
  // R32 reads at the current time. DR would stall 1 us per read and move the clock by 1 ms over
  // the loop.
  for (unsigned i = 0; i < 1000; i++)
    R32(ENGINE_BASE[0] + ENG_POSITION);
  EXPECT_EQ(R32(ENGINE_BASE[0] + ENG_POSITION), position);
  EXPECT_EQ(Now(), now);
  CardAdvanceTo(C, now - 5); /* the past is ignored */
  EXPECT_EQ(Now(), now);
  EXPECT_EQ(R32(ENGINE_BASE[0] + ENG_POSITION), position);
}

TEST_F(TimeTest, LongIdleJumpKeepsTheClockExact)
{
  ReleaseCore();
  SetRate(44100);
  // 10^15 units times 44100 is about 4.4 * 10^19, beyond 64 bits, so a clock computed as plain
  // elapsed time times rate would overflow here.
  CardAdvanceTo(C, Now() + 1000000000000000LL); /* about three years with nothing running */
  WriteDescriptors(2, RegionPhys(2, 441), 8 * 441);
  ProgramEngine(2, 8 * 441);
  std::vector<int64_t> events;
  CardEngineView v{};
  while (events.size() < 5) {
    RunTo(CardNextEvent(C));
    CardEngineInfo(C, 2, &v);
    // RunTo can stop at events other than a period end; the time is kept only when the period
    // counter has passed the number already recorded.
    if (v.PeriodEvents > events.size())
      events.push_back(Now());
  }
  for (size_t i = 1; i < events.size(); i++)
    EXPECT_EQ(events[i] - events[i - 1], 100000) << "441 frames at 44.1 kHz are exactly 10 ms";
}

TEST_F(TimeTest, NextEventIsNoneOnAnIdleCard)
{
  EXPECT_EQ(CardNextEvent(C), CARD_NO_EVENT);
  ReleaseCore();
  SetRate(48000);
  EXPECT_EQ(CardNextEvent(C), CARD_NO_EVENT) << "a running clock alone is no event";
  W8(MIDI_DATA, 1);
  // A MIDI byte is ten bits at 31250 baud, which is 320 us. W8 adds no stall, so Now() is still
  // the time of the write.
  EXPECT_EQ(CardNextEvent(C), Now() + 320 * US);
}

} // namespace
} // namespace cardtest
