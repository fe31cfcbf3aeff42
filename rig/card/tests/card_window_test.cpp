/*
 * card_window_test.cpp - the register window itself: every width at every
 * offset inside a dword, read-only registers, unknown offsets, the trace,
 * and the window as the driver's register shadow copies it.
 */
#include "rig/card/tests/card_test_host.h"

namespace cardtest {
namespace {

// Drives the card's registers through raw reads and writes of chosen widths and checks what is
// stored, what is refused and what is logged. The parameterised tests take one table row per run,
// while the others build up a register value step by step, so the order of their writes matters.
// Each test uses the shared fixture's card, and the clock stands still unless a test calls Stall
// or Run. Values read back can therefore be compared exactly.
class WindowTest : public CardFixture {};

/* A plain register seen through every view. */
struct View {
  uint32_t Offset;
  unsigned Width;
  // Expected with the lowest byte at the lowest address: Offset 1 and Width 2 cover bytes 0x22 and
  // 0x33 of 0x44332211 and give 0x3322.
  uint32_t Value;
};

// Adding WithParamInterface to the fixture gives TEST_P bodies both the register helpers and
// GetParam().
class WindowViewTest : public WindowTest, public ::testing::WithParamInterface<View> {};

TEST_P(WindowViewTest, SubWordViewsOfAWord)
{
  const uint32_t base = 0x070; /* REG_DESCRIPTOR_BASE: stored as written */
  W32(base, 0x44332211);
  EXPECT_EQ(CardMmioRead(C, base + GetParam().Offset, GetParam().Width), GetParam().Value);
}

INSTANTIATE_TEST_SUITE_P(Views, WindowViewTest,
                         ::testing::Values(View{0, 1, 0x11}, View{1, 1, 0x22}, View{2, 1, 0x33}, View{3, 1, 0x44},
                                           View{0, 2, 0x2211}, View{2, 2, 0x4433}, View{1, 2, 0x3322},
                                           View{0, 4, 0x44332211}));

TEST_F(WindowTest, NarrowWritesChangeOnlyTheirBytes)
{
  W32(0x070, 0x44332211);
  W8(0x072, 0xAA);
  EXPECT_EQ(R32(0x070), 0x44AA2211u);
  W16(0x070, 0xBBCC);
  EXPECT_EQ(R32(0x070), 0x44AABBCCu);
  // 0xDD goes to byte 1 and 0xEE to byte 2, so 0x44AABBCC becomes 0x44EEDDCC with the outer bytes
  // kept.
  W16(0x071, 0xEEDD); /* straddles two bytes, same dword */
  EXPECT_EQ(R32(0x070), 0x44EEDDCCu);
}

TEST_F(WindowTest, AccessCrossingADwordTouchesBothDwords)
{
  W32(0x070, 0x44332211);
  // Byte 0x073 supplies 0x44 as the low half and 0x074 reads as zero. The write below likewise
  // stores 0x55 in 0x073 and loses 0x66; the read and the write each add one unknown access.
  EXPECT_EQ(CardMmioRead(C, 0x073, 2), 0x0044u);
  CardMmioWrite(C, 0x073, 2, 0x6655);
  EXPECT_EQ(R32(0x070), 0x55332211u);
  EXPECT_EQ(CardUnknownCount(C), 2u) << "0x074 is no register";
}

TEST_F(WindowTest, EngineIrqHalfWordWriteKeepsByte2AndTheByteIsItsOwn)
{
  W32(ENGINE_IRQ + 4, 0x00080040); /* engine 1: bit 19 stored, period 0x40 */
  // Covers bytes 0 and 1 only, so the 0x08 in byte 2 must survive. The byte write that follows
  // replaces 0x08 with 0x01 and must in turn leave the period 0x0100 alone.
  W16(ENGINE_IRQ + 4, 0x0100);
  EXPECT_EQ(R32(ENGINE_IRQ + 4), 0x00080100u);
  W8(ENGINE_IRQ + 4 + 2, 0x01);
  EXPECT_EQ(R32(ENGINE_IRQ + 4), 0x00010100u);
  EXPECT_EQ(R8(ENGINE_IRQ + 4 + 2), 0x01u);
  EXPECT_EQ(R16(ENGINE_IRQ + 4), 0x0100u);
}

struct ReadOnly {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char *Name;
  uint32_t Offset;
  unsigned Width;
};

class WindowReadOnlyTest : public WindowTest, public ::testing::WithParamInterface<ReadOnly> {};

TEST_P(WindowReadOnlyTest, WritesLeaveItUnchanged)
{
  uint32_t before = CardMmioRead(C, GetParam().Offset, GetParam().Width);
  // Writing the complement tries to flip every bit, so a writable bit shows up whatever it held
  // before. No time passes between the two reads, so the register cannot change by itself.
  CardMmioWrite(C, GetParam().Offset, GetParam().Width, ~before);
  EXPECT_EQ(CardMmioRead(C, GetParam().Offset, GetParam().Width), before);
}

INSTANTIATE_TEST_SUITE_P(Registers, WindowReadOnlyTest,
                         ::testing::Values(ReadOnly{"Position", ENGINE_BASE[0] + ENG_POSITION, 4},
                                           ReadOnly{"InterruptStatus", INTERRUPT_STATUS, 4},
                                           ReadOnly{"MetersA", METERS_A, 4}, ReadOnly{"MetersB", METERS_B, 4},
                                           ReadOnly{"I2cReadData", I2C_EEPROM + I2C_READ_DATA, 2},
                                           ReadOnly{"Status1CD", 0x1CD, 1}),
                         [](const ::testing::TestParamInfo<ReadOnly> &i) { return std::string(i.param.Name); });

TEST_F(WindowTest, DigitalInputStatusBitsAreReadOnlyTheControlBitsAreNot)
{
  W32(SPDIF_IN, 0xFFFFFFFF);
  // The mask is bits 27 to 23 and bit 0, which must stay clear although ones were written to them;
  // bits 31 and 30 must hold the ones.
  EXPECT_EQ(R32(SPDIF_IN) & 0x0F800001, 0u) << "not locked: no status";
  EXPECT_EQ(R32(SPDIF_IN) & 0xC0000000, 0xC0000000u);
}

TEST_F(WindowTest, UnknownOffsetsReadZeroAndAreLogged)
{
  EXPECT_EQ(R32(0x300), 0u);
  W16(ENGINE_BASE[2] + 0x14, 0x1234); /* a hole in an engine block */
  CardMmioWrite(C, 0x4000, 4, 1);     /* past the window */
  CardMmioRead(C, 0x100, 3);          /* no such width */
  // Counted before the last read of the test, which is itself an unknown access and adds a fifth
  // entry.
  ASSERT_EQ(CardUnknownCount(C), 4u);
  CardAccess a;
  ASSERT_TRUE(CardUnknownEntry(C, 0, &a));
  EXPECT_EQ(a.Offset, 0x300u);
  EXPECT_EQ(a.Kind, CARD_MMIO_READ);
  ASSERT_TRUE(CardUnknownEntry(C, 1, &a));
  EXPECT_EQ(a.Offset, ENGINE_BASE[2] + 0x14);
  EXPECT_EQ(a.Width, 2);
  EXPECT_EQ(a.Value, 0x1234u);
  EXPECT_EQ(a.Kind, CARD_MMIO_WRITE);
  // The hole stores nothing: the value written to it is in the log but does not read back.
  EXPECT_EQ(R16(ENGINE_BASE[2] + 0x14), 0u);
}

TEST_F(WindowTest, TraceRecordsEveryAccessWithItsTime)
{
  CardTraceEnable(C, true);
  W32(0x070, 0xCAFE0000);
  Stall(5);
  // The upper half of 0xCAFE0000, so the trace must hold the 16-bit result 0xCAFE and not the
  // whole dword.
  uint32_t v = R16(0x072);
  CardConfigRead(C, 0x00, 4);
  CardTraceEnable(C, false);
  // Made with the trace off, so the count stays at three: one write, one read and one
  // configuration read.
  R32(0x070);
  ASSERT_EQ(CardTraceCount(C), 3u);
  CardAccess w, r, k;
  CardTraceEntry(C, 0, &w);
  CardTraceEntry(C, 1, &r);
  CardTraceEntry(C, 2, &k);
  EXPECT_EQ(w.Kind, CARD_MMIO_WRITE);
  EXPECT_EQ(w.Offset, 0x070u);
  EXPECT_EQ(w.Width, 4);
  EXPECT_EQ(w.Value, 0xCAFE0000u);
  EXPECT_EQ(r.Kind, CARD_MMIO_READ);
  EXPECT_EQ(r.Value, v);
  EXPECT_EQ(r.Value, 0xCAFEu);
  EXPECT_EQ(r.Time - w.Time, 5 * US);
  EXPECT_EQ(k.Kind, CARD_CONFIG_READ);
  CardTraceClear(C);
  EXPECT_EQ(CardTraceCount(C), 0u);
}

/* The power path copies window bytes 0x000-0x4FF out at power-up and back in
 * at power-down, one byte at a time. The round trip must leave the card
 * quiet: nothing starts, nothing interrupts. */
TEST_F(WindowTest, ByteWiseShadowRoundTripStartsNothing)
{
  ReleaseCore();
  std::vector<uint8_t> shadow(0x500);
  // The whole window is read before any byte is written back, so no value in the copy is affected
  // by the writes.
  for (uint32_t o = 0; o < 0x500; o++)
    shadow[o] = (uint8_t)R8(o);
  for (uint32_t o = 0; o < 0x500; o++)
    W8(o, shadow[o]);
  // Gives anything the writes may have started 10 ms to show itself as a running engine, an I2C
  // log entry or an interrupt.
  Run(10 * MS);
  for (unsigned k = 0; k < 4; k++) {
    CardEngineView v;
    CardEngineInfo(C, k, &v);
    EXPECT_FALSE(v.Running);
  }
  EXPECT_EQ(CardI2cLogCount(C, CARD_I2C_CODEC) + CardI2cLogCount(C, CARD_I2C_EEPROM), 0u);
  EXPECT_FALSE(Irq);
  EXPECT_EQ(R32(GLOBAL_CONTROL), 0x80000000u);
}

} // namespace
} // namespace cardtest
