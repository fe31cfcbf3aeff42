/*
 * machine_test - the machine with its cards: each card's function gets a
 * window and a line of its own that reach the card, the card moves with
 * the machine's clock and takes the power states the bus gives it, and a
 * card's driver is bound and started by hardware identifier.
 */
#include "ddk.h"
#include "rig/prelude/rig_inline.h"

#include "rig/machine/machine.h"
#include "rig/kernel/tests/pc_test.h"
#include "rig/kernel/tests/testdrv_pnp.h"

#include <stdio.h>

namespace {

const ULONG CARD_GLOBAL_CONTROL = 0x008;

struct StartLine {
  ULONGLONG Memory;
  ULONG Bytes, Vector, Level;
};

std::vector<StartLine> StartLines(void)
{
  std::vector<StartLine> starts;
  for (const std::string &line : TakeDebugLines(TDPNP_COMPONENT)) {
    StartLine s = {};
    if (sscanf(line.c_str(), "bus: start memory=%llx bytes=%lu vector=%lu level=%lu", &s.Memory, &s.Bytes, &s.Vector,
               &s.Level) == 4)
      starts.push_back(s);
  }
  return starts;
}

class MachineTest : public ::testing::Test {
protected:
  Machine *M = NULL;

  void Boot(ULONG Cards, const wchar_t *Driver, const wchar_t *Service)
  {
    RigRegistryClear();
    MachineConfig config = {};
    config.Cards = Cards;
    config.Clock = RigClockVirtual;
    config.CardDriver = Driver;
    config.CardService = Service;
    ASSERT_EQ(MachineBoot(&config, &M), 0);
  }

  void TearDown() override
  {
    if (M != NULL)
      MachineShutdown(M);
  }
};

TEST_F(MachineTest, EachCardGetsAWindowAndALineOfItsOwn)
{
  Boot(2, L"testdrv_pnpbus.dll", L"testbus");
  std::vector<StartLine> starts = StartLines();
  ASSERT_EQ(starts.size(), 2u);
  for (ULONG i = 0; i < 2; i++) {
    EXPECT_EQ(RigPnpGetState(MachineCardDevice(M, i)), RigPnpStarted);
    EXPECT_EQ(starts[i].Memory, (ULONGLONG)RigPciFunctionMemoryBase(MachineCardFunction(M, i)));
    EXPECT_EQ(starts[i].Bytes, CARD_WINDOW_SIZE);
    EXPECT_EQ(starts[i].Vector, RigPciFunctionLine(MachineCardFunction(M, i)));
    EXPECT_GT(starts[i].Level, (ULONG)DISPATCH_LEVEL);
    EXPECT_LE(starts[i].Level, (ULONG)HIGH_LEVEL);
    /* The bus programmed the window into the card, as firmware does. */
    EXPECT_EQ(CardConfigRead(MachineCard(M, i), 0x10, 4) & ~0xFu, (ULONG)starts[i].Memory);
  }
  EXPECT_NE(starts[0].Memory, starts[1].Memory);
  EXPECT_NE(starts[0].Vector, starts[1].Vector);
}

TEST_F(MachineTest, TheWindowReachesTheCardUntilItLeavesD0)
{
  Boot(1, L"testdrv_pnpbus.dll", L"testbus");
  PHYSICAL_ADDRESS base;
  base.QuadPart = RigPciFunctionMemoryBase(MachineCardFunction(M, 0));
  PUCHAR window = static_cast<PUCHAR>(MmMapIoSpace(base, CARD_WINDOW_SIZE, MmNonCached));
  ASSERT_NE(window, nullptr);
  ULONG control = READ_REGISTER_ULONG((PULONG)(window + CARD_GLOBAL_CONTROL));
  EXPECT_EQ(control, CardMmioRead(MachineCard(M, 0), CARD_GLOBAL_CONTROL, 4));
  EXPECT_NE(control, 0xFFFFFFFFu);

  RigPnpDevice *card = MachineCardDevice(M, 0);
  ASSERT_EQ(RigPowerRequestDevice(card, IRP_MN_SET_POWER, PowerDeviceD3), 0);
  EXPECT_EQ(CardPowerState(MachineCard(M, 0)), 3u);
  EXPECT_EQ(READ_REGISTER_ULONG((PULONG)(window + CARD_GLOBAL_CONTROL)), 0xFFFFFFFFu);
  ASSERT_EQ(RigPowerRequestDevice(card, IRP_MN_SET_POWER, PowerDeviceD0), 0);
  EXPECT_EQ(CardPowerState(MachineCard(M, 0)), 0u);
  /* Back from D3 the function is reset: it decodes again only once its
   * driver turns memory decoding on. */
  EXPECT_EQ(READ_REGISTER_ULONG((PULONG)(window + CARD_GLOBAL_CONTROL)), 0xFFFFFFFFu);
  CardConfigWrite(MachineCard(M, 0), 0x04, 2, 0x0006);
  EXPECT_NE(READ_REGISTER_ULONG((PULONG)(window + CARD_GLOBAL_CONTROL)), 0xFFFFFFFFu);
  MmUnmapIoSpace(window, CARD_WINDOW_SIZE);
}

TEST_F(MachineTest, TheCardMovesWithTheMachinesClock)
{
  Boot(1, NULL, NULL);
  Card *card = MachineCard(M, 0);
  int64_t before = CardNow(card);
  RigClockAdvance(10000);
  EXPECT_EQ(CardNow(card), before + 10000);
}

TEST_F(MachineTest, WithoutADriverTheCardsAreEnumeratedOnly)
{
  Boot(2, NULL, NULL);
  for (ULONG i = 0; i < 2; i++)
    EXPECT_EQ(RigPnpGetState(MachineCardDevice(M, i)), RigPnpEnumerated);
  EXPECT_STREQ(MachineCardHardwareId(M, 0), L"PCI\\VEN_1F44&DEV_4404");
}

TEST_F(MachineTest, TheControllerDriverStartsTheCardAndReportsItsChild)
{
  Boot(1, L"vkdrv.dll", L"vkdrv");
  RigPnpDevice *card = MachineCardDevice(M, 0);
  EXPECT_EQ(RigPnpGetState(card), RigPnpStarted);
  ASSERT_EQ(RigPnpChildCount(card), 1u);
  EXPECT_NE(RigPnpGetState(RigPnpChild(card, 0)), RigPnpStarted); /* no driver for it here */
}

} // namespace
