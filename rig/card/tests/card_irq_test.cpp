/*
 * card_irq_test.cpp - the interrupt status word composed from every source,
 * the line that follows it, and the driver's answers that clear each source.
 */
#include "rig/card/tests/card_test_host.h"

#include <atomic>
#include <thread>

namespace cardtest {
namespace {

/* One source: how a test raises it, the status bit it shows, and the
 * driver's answer to it (as the interrupt routine decodes the word). */
struct Source {
  const char *Name;
  void (*Inject)(Card *);
  uint32_t Bit;
  void (*Answer)(Card *);
};

void AckEngine(Card *c, unsigned k)
{
  uint32_t d = CardMmioRead(c, ENGINE_IRQ + 4 * k, 4);
  if (d & 0x20000)
    CardMmioWrite(c, ENGINE_IRQ + 4 * k + 2, 1, (d >> 16) & 0xFF);
  uint32_t s = CardMmioRead(c, ENGINE_BASE[k] + ENG_IRQ_STATUS, 1);
  if (s & 4)
    CardMmioWrite(c, ENGINE_BASE[k] + ENG_IRQ_STATUS, 1, s);
}

void ReadBack(Card *c, uint32_t Offset) { CardMmioRead(c, Offset, 1); }

const Source SOURCES[] = {
    {"Rec12", [](Card *c) { CardInjectEngineEvent(c, 0); }, 0x1, [](Card *c) { AckEngine(c, 0); }},
    {"Rec34", [](Card *c) { CardInjectEngineEvent(c, 1); }, 0x2, [](Card *c) { AckEngine(c, 1); }},
    {"Play12", [](Card *c) { CardInjectEngineEvent(c, 2); }, 0x4, [](Card *c) { AckEngine(c, 2); }},
    {"Play34", [](Card *c) { CardInjectEngineEvent(c, 3); }, 0x8, [](Card *c) { AckEngine(c, 3); }},
    {"Status1CD", [](Card *c) { CardInjectStatusByte(c, 0x1CD, 0x10); }, 0x40, [](Card *c) { ReadBack(c, 0x1CD); }},
    {"Status4A1", [](Card *c) { CardInjectStatusByte(c, 0x4A1, 0x01); }, 0x80, [](Card *c) { ReadBack(c, 0x4A1); }},
    {"AuxLow", [](Card *c) { CardInjectAuxEvent(c, 0x01); }, 0x100,
     [](Card *c) { CardMmioWrite(c, AUX_EVENT, 1, CardMmioRead(c, AUX_EVENT, 1)); }},
    {"AuxHigh", [](Card *c) { CardInjectAuxEvent(c, 0x80); }, 0x8000,
     [](Card *c) { CardMmioWrite(c, AUX_EVENT, 1, CardMmioRead(c, AUX_EVENT, 1)); }},
    {"Midi", [](Card *c) { CardInjectMidiEvent(c, 0x02); }, 0x10000,
     [](Card *c) { CardMmioWrite(c, MIDI_STATUS, 1, CardMmioRead(c, MIDI_STATUS, 1) | 0x0F); }},
    {"I2cEeprom", [](Card *c) { CardInjectStatusByte(c, 0x467, 0x04); }, 0x40000, [](Card *c) { ReadBack(c, 0x467); }},
    {"I2cCodec", [](Card *c) { CardInjectStatusByte(c, 0x4C7, 0x04); }, 0x80000, [](Card *c) { ReadBack(c, 0x4C7); }},
    {"Status435", [](Card *c) { CardInjectStatusByte(c, 0x435, 0x80); }, 0x100000, [](Card *c) { ReadBack(c, 0x435); }},
    {"Status455", [](Card *c) { CardInjectStatusByte(c, 0x455, 0x01); }, 0x200000, [](Card *c) { ReadBack(c, 0x455); }},
};

class IrqTest : public CardFixture {
protected:
  void SetUp() override
  {
    CardFixture::SetUp();
    ReleaseCore();
  }
};

class IrqSourceTest : public IrqTest, public ::testing::WithParamInterface<Source> {};

TEST_P(IrqSourceTest, SourceShowsItsBitAndTheDriversAnswerDropsTheLine)
{
  EXPECT_EQ(R32(INTERRUPT_STATUS), 0u);
  GetParam().Inject(C);
  EXPECT_EQ(R32(INTERRUPT_STATUS), GetParam().Bit);
  EXPECT_TRUE(Irq);
  EXPECT_TRUE(CardConfigRead(C, 0x06, 2) & 0x0008) << "PCI status shows the pending interrupt";
  GetParam().Answer(C);
  EXPECT_EQ(R32(INTERRUPT_STATUS), 0u);
  EXPECT_FALSE(Irq);
  EXPECT_EQ(IrqRises, 1u);
}

INSTANTIATE_TEST_SUITE_P(EverySource, IrqSourceTest, ::testing::ValuesIn(SOURCES),
                         [](const ::testing::TestParamInfo<Source> &i) { return std::string(i.param.Name); });

TEST_F(IrqTest, LineStaysUpUntilTheLastSourceIsAnswered)
{
  uint32_t all = 0;
  for (const Source &s : SOURCES) {
    s.Inject(C);
    all |= s.Bit;
  }
  EXPECT_EQ(R32(INTERRUPT_STATUS), all);
  for (const Source &s : SOURCES) {
    EXPECT_TRUE(Irq) << s.Name;
    s.Answer(C); /* the aux answer writes back every bit it read */
    all &= ~s.Bit;
    EXPECT_EQ(R32(INTERRUPT_STATUS) & s.Bit, 0u) << s.Name;
    EXPECT_EQ(R32(INTERRUPT_STATUS) & ~0xFF00u, all & ~0xFF00u) << s.Name;
  }
  EXPECT_FALSE(Irq);
}

TEST_F(IrqTest, StatusByteClearsOnlyWhenReadAsAByte)
{
  CardInjectStatusByte(C, 0x435, 0x05);
  EXPECT_EQ((R32(0x434) >> 8) & 0xFF, 0x05u);
  EXPECT_EQ((R16(0x434) >> 8) & 0xFF, 0x05u);
  EXPECT_TRUE(Irq);
  EXPECT_EQ(R8(0x435), 0x05u);
  EXPECT_EQ(R8(0x435), 0u);
  EXPECT_FALSE(Irq);

  CardInjectStatusByte(C, 0x4C7, 0x20);
  EXPECT_TRUE(WaitI2c(I2C_CODEC)) << "the driver's wait reads the control dword";
  EXPECT_EQ(R32(I2C_CODEC + I2C_CONTROL) >> 24, 0x20u);
  EXPECT_TRUE(Irq);
}

TEST_F(IrqTest, OnlyTheStatusBytesTakeInjection)
{
  EXPECT_FALSE(CardInjectStatusByte(C, 0x436, 1));
  EXPECT_FALSE(CardInjectStatusByte(C, 0x4B0, 1));
  EXPECT_EQ(R32(INTERRUPT_STATUS), 0u);
}

TEST_F(IrqTest, AuxLatchesClearOnlyWhereOnesAreWritten)
{
  CardInjectAuxEvent(C, 0x81);
  W8(AUX_EVENT, 0x01);
  EXPECT_EQ(R8(AUX_EVENT), 0x80u);
  EXPECT_EQ(R32(INTERRUPT_STATUS), 0x8000u);
}

TEST_F(IrqTest, InterruptDisableInTheCommandRegisterHoldsTheLineLow)
{
  CardInjectAuxEvent(C, 0x04);
  ASSERT_TRUE(Irq);
  uint32_t cmd = CardConfigRead(C, 0x04, 2);
  CardConfigWrite(C, 0x04, 2, cmd | 0x0400);
  EXPECT_FALSE(Irq);
  EXPECT_TRUE(CardConfigRead(C, 0x06, 2) & 0x0008);
  CardConfigWrite(C, 0x04, 2, cmd);
  EXPECT_TRUE(Irq);
}

TEST_F(IrqTest, LeavingD0DropsTheLine)
{
  CardInjectEngineEvent(C, 1);
  ASSERT_TRUE(Irq);
  CardConfigWrite(C, CARD_CFG_PM_CONTROL, 2, 3);
  EXPECT_FALSE(Irq);
  CardConfigWrite(C, CARD_CFG_PM_CONTROL, 2, 0);
  EXPECT_FALSE(Irq) << "leaving D0 stopped the card and cleared its latches";
}

/* Hosts with their own SetIrq, to see how and when the line is delivered. */
struct LineHost {
  Card *C = nullptr;
  std::vector<bool> Levels;
  uint32_t SeenFromThread = 0;
  bool AnswerAtOnce = false;
  std::atomic<bool> Level{false};
};

Card *CreateWith(LineHost *h, void (*SetIrq)(void *, bool))
{
  CardHost host{};
  host.Context = h;
  host.SetIrq = SetIrq;
  h->C = CardCreate(&host, nullptr);
  CardMmioWrite(h->C, GLOBAL_CONTROL, 4, 0x80000000);
  return h->C;
}

TEST(CardLine, SetIrqIsCalledWithoutTheCardsLock)
{
  LineHost h;
  CreateWith(&h, [](void *ctx, bool asserted) {
    LineHost *h = (LineHost *)ctx;
    if (asserted) { /* another thread uses the card while SetIrq waits for it */
      std::thread t([h] { h->SeenFromThread = CardMmioRead(h->C, INTERRUPT_STATUS, 4); });
      t.join();
    }
  });
  CardInjectAuxEvent(h.C, 0x02);
  EXPECT_EQ(h.SeenFromThread, 0x200u);
  CardDestroy(h.C);
}

TEST(CardLine, InterruptRoutineRunInsideSetIrqLeavesTheHostWithTheFinalLevel)
{
  LineHost h;
  CreateWith(&h, [](void *ctx, bool asserted) {
    LineHost *h = (LineHost *)ctx;
    h->Levels.push_back(asserted);
    if (asserted) /* the routine answers at once, from inside SetIrq */
      CardMmioWrite(h->C, AUX_EVENT, 1, CardMmioRead(h->C, AUX_EVENT, 1));
  });
  CardInjectAuxEvent(h.C, 0x10);
  EXPECT_EQ(h.Levels, (std::vector<bool>{true, false}));
  EXPECT_FALSE(CardIrqLevel(h.C));
  CardDestroy(h.C);
}

TEST(CardLine, ConcurrentCallersLeaveTheHostWithTheCurrentLevel)
{
  LineHost h;
  CreateWith(&h, [](void *ctx, bool asserted) { ((LineHost *)ctx)->Level = asserted; });
  auto work = [&h](uint8_t bit) {
    for (unsigned i = 0; i < 2000; i++) {
      CardInjectAuxEvent(h.C, bit);
      CardMmioWrite(h.C, AUX_EVENT, 1, bit);
    }
  };
  std::thread a(work, 0x01), b(work, 0x02);
  a.join();
  b.join();
  EXPECT_FALSE(CardIrqLevel(h.C));
  EXPECT_FALSE(h.Level);
  CardInjectAuxEvent(h.C, 0x04);
  EXPECT_TRUE(h.Level);
  CardDestroy(h.C);
}

} // namespace
} // namespace cardtest
