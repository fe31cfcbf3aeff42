/*
 * register_access_test.cpp - the access rule of the register accessors (no
 * access while the flag is 0, the 1-us settles), the register shadow of the
 * power path, and the window's mapping.
 */
#include "controller/hw/tests/hw_fixture.h"

namespace {

const LONGLONG SETTLE = 1 * US;

using RegisterAccessTest = HwTest;

TEST_F(RegisterAccessTest, FlagZeroReadsGiveZeroAndWritesNeverReachTheCard)
{
  HwWrite32(Hw, REG_SPDIF_OUT_STATUS, 0x80003001u);
  HwWrite8Settled(Hw, REG_GPIO_B, 0x2A);
  ASSERT_EQ(HwRead32(Hw, REG_SPDIF_OUT_STATUS), 0x80003001u);

  Hw->AccessFlag = 0;
  StartTrace();
  EXPECT_EQ(HwRead32(Hw, REG_SPDIF_OUT_STATUS), 0u);
  EXPECT_EQ(HwRead16(Hw, REG_SPDIF_OUT_STATUS + 2), 0u);
  EXPECT_EQ(HwRead8(Hw, REG_GPIO_B), 0u);
  EXPECT_EQ(ReadMeterRegister(Hw, 0), 0u);
  EXPECT_EQ(ReadMeterRegister(Hw, 1), 0u);
  HwWrite32(Hw, REG_SPDIF_OUT_STATUS, 0x12345678u);
  HwWrite16(Hw, REG_SPDIF_OUT_STATUS, 0x1234);
  HwWrite8(Hw, REG_SPDIF_OUT_STATUS, 0x12);
  HwWrite8Settled(Hw, REG_GPIO_B, 0x80);
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(Reg32(REG_SPDIF_OUT_STATUS), 0x80003001u);
  EXPECT_EQ(Reg8(REG_GPIO_B), 0x2A);

  Hw->AccessFlag = 1;
  EXPECT_EQ(HwRead32(Hw, REG_SPDIF_OUT_STATUS), 0x80003001u);
}

/* Each accessor against where the card sees it and when it returns. */
struct StallCase {
  const char *Name;
  void (*Access)(HwController *Hw);
  LONGLONG CardSeesAt; /* after the call began */
  LONGLONG ReturnsAt;
};

const StallCase StallCases[] = {
    {"read8", [](HwController *Hw) { HwRead8(Hw, REG_GPIO_B); }, SETTLE, SETTLE},
    {"read16", [](HwController *Hw) { HwRead16(Hw, DMA_ENGINE_REC12 + ENG_RATE); }, SETTLE, SETTLE},
    {"read32", [](HwController *Hw) { HwRead32(Hw, REG_SPDIF_OUT_STATUS); }, SETTLE, SETTLE},
    {"write8", [](HwController *Hw) { HwWrite8(Hw, REG_ROUTE_CONTROL_1, 0x18); }, 0, SETTLE},
    {"write16", [](HwController *Hw) { HwWrite16(Hw, REG_MIDI_CONFIG, 0x0301); }, 0, SETTLE},
    {"write32", [](HwController *Hw) { HwWrite32(Hw, REG_SPDIF_OUT_STATUS, 1); }, 0, SETTLE},
    {"midi data", [](HwController *Hw) { HwWrite8(Hw, REG_MIDI_DATA, 0x90); }, 0, SETTLE},
    {"gpio a", [](HwController *Hw) { HwWrite8Settled(Hw, REG_GPIO_A, 0xFF); }, SETTLE, 2 * SETTLE},
    {"gpio b", [](HwController *Hw) { HwWrite8Settled(Hw, REG_GPIO_B, 0x2A); }, SETTLE, 2 * SETTLE},
    {"i2c device", [](HwController *Hw) { HwWrite8Settled(Hw, I2C_ENGINE_CODEC + I2C_DEVICE, 0x34); }, SETTLE,
     2 * SETTLE},
};

TEST_F(RegisterAccessTest, EveryAccessSettlesOneMicrosecondOnItsSide)
{
  for (const StallCase &c : StallCases) {
    SCOPED_TRACE(c.Name);
    StartTrace();
    LONGLONG start = Now();
    c.Access(Hw);
    LONGLONG end = Now();
    std::vector<CardAccess> trace = Trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].Time - start, c.CardSeesAt);
    EXPECT_EQ(end - start, c.ReturnsAt);
  }
}

/* A clock client that closes access at a given time, as the power path
 * would from another thread. */
struct FlagCloser {
  HwController *Hw;
  LONGLONG At;
  RigClockClient Client;
};

void CloserAdvance(void *Context, LONGLONG Now)
{
  FlagCloser *c = (FlagCloser *)Context;
  if (Now >= c->At)
    c->Hw->AccessFlag = 0;
}

LONGLONG CloserNext(void *Context)
{
  FlagCloser *c = (FlagCloser *)Context;
  return c->Hw->AccessFlag ? c->At : -1;
}

TEST_F(RegisterAccessTest, SettledByteWriteTestsTheFlagAgainAfterItsFirstStall)
{
  FlagCloser closer = {Hw, Now() + SETTLE / 2, {}};
  closer.Client = {&closer, CloserAdvance, CloserNext};
  RigClockAddClient(&closer.Client);
  StartTrace();
  HwWrite8Settled(Hw, REG_GPIO_B, 0x80);
  RigClockRemoveClient(&closer.Client);
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(Hw->AccessFlag, 0u);

  /* A plain write tests the flag only once, before it writes. */
  Hw->AccessFlag = 1;
  closer.At = Now() + SETTLE / 2;
  RigClockAddClient(&closer.Client);
  StartTrace();
  HwWrite8(Hw, REG_ROUTE_CONTROL_1, 0x18);
  RigClockRemoveClient(&closer.Client);
  EXPECT_EQ(Trace().size(), 1u);
}

TEST_F(RegisterAccessTest, RestoreBeforeAnyPowerUpWritesZerosAscendingAndClosesAccess)
{
  StartTrace();
  SaveRegisterShadow(Hw, 0);
  std::vector<CardAccess> trace = Trace();
  ASSERT_EQ(trace.size(), (size_t)REGISTER_SHADOW_BYTES);
  for (ULONG i = 0; i < REGISTER_SHADOW_BYTES; i++) {
    EXPECT_EQ(trace[i].Kind, CARD_MMIO_WRITE) << i;
    EXPECT_EQ(trace[i].Width, 1) << i;
    EXPECT_EQ(trace[i].Offset, i);
    EXPECT_EQ(trace[i].Value, 0u) << i;
  }
  EXPECT_EQ(Hw->AccessFlag, 0u);
}

TEST_F(RegisterAccessTest, PowerDownWritesBackExactlyWhatThePowerUpCaptured)
{
  HwWrite32(Hw, REG_SPDIF_OUT_STATUS, 0x80003001u);
  HwWrite8Settled(Hw, REG_GPIO_B, 0x2A);
  HwWrite32(Hw, REG_DESCRIPTOR_BASE, 0x12345600u);
  Hw->AccessFlag = 0;

  StartTrace();
  SaveRegisterShadow(Hw, 1);
  std::vector<CardAccess> reads = Trace();
  EXPECT_EQ(Hw->AccessFlag, 1u);
  ASSERT_EQ(reads.size(), (size_t)REGISTER_SHADOW_BYTES);
  for (ULONG i = 0; i < REGISTER_SHADOW_BYTES; i++) {
    EXPECT_EQ(reads[i].Kind, CARD_MMIO_READ) << i;
    EXPECT_EQ(reads[i].Width, 1) << i;
    EXPECT_EQ(reads[i].Offset, i);
    EXPECT_EQ(Hw->RegisterShadow[i], (UCHAR)reads[i].Value) << i;
  }
  EXPECT_EQ(Hw->RegisterShadow[REG_GPIO_B], 0x2A);
  EXPECT_EQ(Hw->RegisterShadow[REG_DESCRIPTOR_BASE + 1], 0x56);

  StartTrace();
  SaveRegisterShadow(Hw, 0);
  std::vector<CardAccess> writes = Trace();
  EXPECT_EQ(Hw->AccessFlag, 0u);
  ASSERT_EQ(writes.size(), (size_t)REGISTER_SHADOW_BYTES);
  for (ULONG i = 0; i < REGISTER_SHADOW_BYTES; i++) {
    EXPECT_EQ(writes[i].Kind, CARD_MMIO_WRITE) << i;
    EXPECT_EQ(writes[i].Offset, i);
    EXPECT_EQ(writes[i].Value, reads[i].Value) << i;
  }
}

TEST_F(RegisterAccessTest, ConstructionOnAWindowThatCannotBeMappedLeavesNothing)
{
  HwController *other = AllocateHwController();
  ASSERT_NE(other, nullptr);
  PHYSICAL_ADDRESS nowhere;
  nowhere.QuadPart = 0xFD000000ll;
  EXPECT_EQ(ConstructHwController(other, nullptr, nowhere), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(other->RegisterBase, nullptr);
  EXPECT_EQ(other->Codec12, nullptr);
  EXPECT_EQ(other->Codec34, nullptr);
  FreeHwController(other);
}

TEST_F(RegisterAccessTest, ConstructionSetsUpBothCodecsAndNoClockRate)
{
  ASSERT_NE(Hw->Codec12, nullptr);
  ASSERT_NE(Hw->Codec34, nullptr);
  EXPECT_EQ(Hw->Codec12->Device, (ULONG)CODEC12_DEVICE);
  EXPECT_EQ(Hw->Codec34->Device, (ULONG)CODEC34_DEVICE);
  EXPECT_EQ(Hw->Codec12->Hw, Hw);
  EXPECT_EQ(Hw->Codec12->Write, &CodecI2cWrite);
  EXPECT_EQ(Hw->Codec12->Read, &CodecI2cRead);
  EXPECT_EQ(Hw->ClockRate, HW_NO_CLOCK_RATE);
  EXPECT_EQ(Hw->AccessFlag, 1u);
  EXPECT_NE(Hw->RegisterBase, nullptr);
}

} // namespace
