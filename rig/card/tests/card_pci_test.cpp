/*
 * card_pci_test.cpp - configuration space: identity, command register, the
 * memory BAR, the subsystem lock, the chip reset and the power state.
 */
#include "rig/card/tests/card_test_host.h"

namespace cardtest {
namespace {

const uint32_t SUBSYSTEM = 0x5A5A1F44;

class PciTest : public CardFixture {
protected:
  uint32_t Cfg(uint32_t o) { return CardConfigRead(C, o, 4); }
  void SetCfg(uint32_t o, uint32_t v) { CardConfigWrite(C, o, 4, v); }

  /* The driver's chip fixup: save, reset through 0x84, restore, program 0x2C. */
  bool Fixup(uint32_t Value)
  {
    if (Cfg(0x00) == 0x17121412)
      return true;
    uint32_t cmd = Cfg(0x04);
    if (!(cmd & 5))
      SetCfg(0x04, cmd | 5);
    uint32_t saved[16];
    for (unsigned i = 0; i < 16; i++)
      saved[i] = Cfg(4 * i);
    SetCfg(0x84, 3);
    Stall(100000);
    SetCfg(0x84, 0);
    Stall(200000);
    cmd = Cfg(0x04);
    if (!(cmd & 5))
      SetCfg(0x04, cmd | 5);
    for (unsigned i = 0; i < 16; i++)
      SetCfg(4 * i, saved[i]);
    if (Cfg(0x2C) == Value)
      return true;
    SetCfg(0x40, 0x00800000);
    SetCfg(0x2C, Value);
    SetCfg(0x40, 0);
    return Cfg(0x2C) == Value;
  }
};

TEST_F(PciTest, IdentityClassAndCapabilities)
{
  EXPECT_EQ(Cfg(0x00), (uint32_t)CARD_DEFAULT_DEVICE_ID << 16 | CARD_DEFAULT_VENDOR_ID);
  EXPECT_EQ(Cfg(0x08) >> 8, 0x040100u) << "multimedia audio";
  EXPECT_EQ(CardConfigRead(C, 0x3D, 1), 1u) << "INTA";
  EXPECT_TRUE(CardConfigRead(C, 0x06, 2) & 0x10);
  uint32_t cap = CardConfigRead(C, 0x34, 1);
  EXPECT_EQ(CardConfigRead(C, cap, 1), 1u) << "power management capability";
  EXPECT_EQ(cap + 4, CARD_CFG_PM_CONTROL);
  SetCfg(0x00, 0);
  EXPECT_EQ(CardConfigRead(C, 0x00, 2), CARD_DEFAULT_VENDOR_ID);
}

TEST_F(PciTest, OptionsSetIdentityAndFirmwareState)
{
  CardOptions o;
  CardDefaultOptions(&o);
  o.VendorId = 0x1412;
  o.DeviceId = 0x1712;
  o.Bar0 = 0xFEB04000;
  o.Subsystem = 0x12345678;
  Recreate(&o);
  EXPECT_EQ(Cfg(0x00), 0x17121412u);
  EXPECT_EQ(Cfg(0x10), 0xFEB04000u);
  EXPECT_EQ(Cfg(0x2C), 0x12345678u);
  EXPECT_EQ(Cfg(0x04) & 0x6, 0x6u) << "memory and bus master as the firmware left them";
}

TEST_F(PciTest, Bar0DecodesSixteenKilobytesOfMemory)
{
  SetCfg(0x10, 0xFFFFFFFF);
  EXPECT_EQ(Cfg(0x10), 0xFFFFC000u);
  SetCfg(0x10, 0xE0001234);
  EXPECT_EQ(Cfg(0x10), 0xE0000000u);
  SetCfg(0x14, 0xFFFFFFFF);
  EXPECT_EQ(Cfg(0x14), 0u) << "no second BAR";
}

TEST_F(PciTest, CommandRegisterKeepsOnlyItsWritableBits)
{
  CardConfigWrite(C, 0x04, 2, 0xFFFF);
  EXPECT_EQ(CardConfigRead(C, 0x04, 2), 0x0547u);
  CardConfigWrite(C, 0x04, 1, 0x02);
  EXPECT_EQ(CardConfigRead(C, 0x04, 2), 0x0502u);
}

TEST_F(PciTest, SubsystemIsWritableOnlyWhileTheVendorBitIsSet)
{
  SetCfg(0x2C, SUBSYSTEM);
  EXPECT_EQ(Cfg(0x2C), 0u);
  SetCfg(0x40, 0x00800000);
  SetCfg(0x2C, SUBSYSTEM);
  SetCfg(0x40, 0);
  EXPECT_EQ(Cfg(0x2C), SUBSYSTEM);
  SetCfg(0x2C, 0);
  EXPECT_EQ(Cfg(0x2C), SUBSYSTEM);
}

TEST_F(PciTest, ChipResetReturnsHeaderAndCoreToPowerOn)
{
  ReleaseCore();
  W32(0x070, 0x1234);
  CodecWrite(CARD_CODEC_12, 21, 0x002);
  WaitI2c(I2C_CODEC);
  SetCfg(0x3C, 0x0B);
  SetCfg(0x84, 1); /* core only */
  EXPECT_EQ(Cfg(0x04) & 0xFFFF, 0u);
  EXPECT_EQ(Cfg(0x10), 0u);
  EXPECT_EQ(CardConfigRead(C, 0x3C, 1), 0u);
  EXPECT_EQ(Cfg(0x84), 1u);
  CardConfigWrite(C, 0x04, 2, 0x0006);
  EXPECT_EQ(R32(GLOBAL_CONTROL), 0u) << "held in reset again";
  EXPECT_EQ(R32(0x070), 0u);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_12, 21), 0x002u) << "bit 1 was not set";
  SetCfg(0x84, 3);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_12, 21), 0u);
}

TEST_F(PciTest, DriverFixupProgramsTheSubsystemAndKeepsTheHeader)
{
  SetCfg(0x10, 0xFEB00000);
  SetCfg(0x3C, 0x0A);
  EXPECT_TRUE(Fixup(SUBSYSTEM));
  EXPECT_EQ(Cfg(0x2C), SUBSYSTEM);
  EXPECT_EQ(Cfg(0x10), 0xFEB00000u);
  EXPECT_EQ(CardConfigRead(C, 0x3C, 1), 0x0Au);
  EXPECT_EQ(Cfg(0x04) & 0x6, 0x6u);
  EXPECT_EQ(Cfg(0x40) & 0x00800000, 0u) << "the lock is closed again";
  EXPECT_TRUE(Fixup(SUBSYSTEM)) << "the reset returns 0x2C to its power-on value; the fixup programs it again";
}

TEST_F(PciTest, OutsideD0TheWindowReadsAllOnesAndDropsWrites)
{
  ReleaseCore();
  W32(0x070, 0x11223344);
  CardConfigWrite(C, CARD_CFG_PM_CONTROL, 2, 3);
  EXPECT_EQ(CardPowerState(C), 3u);
  EXPECT_EQ(CardConfigRead(C, CARD_CFG_PM_CONTROL, 2) & 3, 3u);
  EXPECT_EQ(R32(0x070), 0xFFFFFFFFu);
  EXPECT_EQ(R16(0x070), 0xFFFFu);
  EXPECT_EQ(R8(0x070), 0xFFu);
  W32(0x070, 0);
  CardConfigWrite(C, CARD_CFG_PM_CONTROL, 2, 0);
  EXPECT_EQ(R32(0x070), 0xFFFFFFFFu) << "back from D3 the function does not decode";
  CardConfigWrite(C, 0x04, 2, 0x0006);
  EXPECT_EQ(R32(0x070), 0u) << "the way from D3 to D0 resets the function (the write in D3 was dropped)";
}

TEST_F(PciTest, D1AndD2KeepTheRegisters)
{
  ReleaseCore();
  W32(0x070, 0x11223344);
  for (unsigned state : {1u, 2u}) {
    CardConfigWrite(C, CARD_CFG_PM_CONTROL, 2, state);
    EXPECT_EQ(R32(0x070), 0xFFFFFFFFu) << "D" << state;
    CardConfigWrite(C, CARD_CFG_PM_CONTROL, 2, 0);
    EXPECT_EQ(R32(0x070), 0x11223344u) << "D" << state;
  }
}

TEST_F(PciTest, D3ToD0ResetsTheFunctionWithoutSoftResetPreservation)
{
  ReleaseCore();
  W32(0x070, 0x11223344);
  CodecWrite(CARD_CODEC_12, 21, 0x002);
  WaitI2c(I2C_CODEC);
  SetCfg(0x10, 0xFEB00000);
  SetCfg(0x3C, 0x0A);
  SetCfg(0x40, 0x00800000);
  SetCfg(0x2C, SUBSYSTEM);
  SetCfg(0x40, 0);
  EXPECT_EQ(CardConfigRead(C, CARD_CFG_PM_CONTROL, 2) & 0x8, 0u) << "No_Soft_Reset clear";
  CardSetPowerState(C, 3);
  CardSetPowerState(C, 0);
  EXPECT_EQ(CardPowerState(C), 0u);
  EXPECT_EQ(Cfg(0x04) & 0xFFFF, 0u) << "decoding and bus mastering off";
  EXPECT_EQ(Cfg(0x10), 0u);
  EXPECT_EQ(CardConfigRead(C, 0x3C, 1), 0u);
  EXPECT_EQ(Cfg(0x2C), 0u) << "the subsystem identifier as the card powers on";
  CardConfigWrite(C, 0x04, 2, 0x0006);
  EXPECT_EQ(R32(GLOBAL_CONTROL), 0u) << "core held in reset";
  EXPECT_EQ(R32(0x070), 0u);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_12, 21), 0u) << "codecs reset";
}

TEST_F(PciTest, LeavingD0StopsTheEnginesAndThePowerHookIsTheSameSwitch)
{
  ReleaseCore();
  SetRate(48000);
  ProgramAllEngines(64);
  CardSetPowerState(C, 2);
  EXPECT_EQ(CardConfigRead(C, CARD_CFG_PM_CONTROL, 1) & 3, 2u);
  CardSetPowerState(C, 0);
  for (unsigned k = 0; k < 4; k++) {
    CardEngineView v;
    CardEngineInfo(C, k, &v);
    EXPECT_FALSE(v.Running) << "engine " << k;
  }
}

TEST_F(PciTest, MemoryDecodingOffHidesTheWindow)
{
  W32(0x070, 5);
  CardConfigWrite(C, 0x04, 2, 0x0004);
  EXPECT_EQ(R32(0x070), 0xFFFFFFFFu);
  CardConfigWrite(C, 0x04, 2, 0x0006);
  EXPECT_EQ(R32(0x070), 5u);
}

} // namespace
} // namespace cardtest
