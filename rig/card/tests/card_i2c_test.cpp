/*
 * card_i2c_test.cpp - the two I2C engines driven as the driver drives them:
 * codec writes, EEPROM reads, their bus timing, and the fault modes.
 */
#include "rig/card/tests/card_test_host.h"

namespace cardtest {
namespace {

// The tests load an engine's address and data registers, set its start bit, and then follow the
// busy bit until the transfer ends. StartWrite and StartRead return the start time and do not
// wait, so the caller can check the exact bus time or interfere midway; CodecWrite, I2cWrite and
// I2cRead run the sequences from the test host. Results are checked in the codec registers, the
// read-data register and the transfer logs. Fault modes are switched per engine or per device
// address.
const int64_t BIT = 10 * US;         /* 100 kHz */
// Start and stop take one bit each: 1 + 3 * 9 + 1 = 29 bits, or 290 us. A read adds a second start
// and one more byte, 1 + 18 + 1 + 18 + 1 = 39 bits.
const int64_t WRITE_TIME = 29 * BIT; /* start, device, sub-address, data (9 bits each), stop */
const int64_t READ_TIME = 39 * BIT;  /* ... repeated start, device again, data */

class I2cTest : public CardFixture {
protected:
  void SetUp() override
  {
    CardFixture::SetUp();
    ReleaseCore();
  }

  /* The driver's write sequence up to the byte that starts it; returns its time. */
  int64_t StartWrite(uint32_t Engine, uint8_t Device, uint8_t Sub, uint8_t Data)
  {
    W8(Engine + 0, Device);
    W8(Engine + 1, Sub);
    W8(Engine + 2, 0);
    W8(Engine + 3, 1);
    W32(Engine + I2C_CONTROL, 0xE0000010);
    // The data must be in place before the next write, because 0x90 is the earlier 0x10 with the
    // start bit 0x80 added and sets the transfer off. StartRead goes from 0x50 to 0xD0 in the same
    // way.
    W8(Engine + I2C_WRITE_DATA, Data);
    W8(Engine + I2C_CONTROL, 0x90);
    return Now();
  }

  int64_t StartRead(uint32_t Engine, uint8_t Device, uint8_t Sub)
  {
    W8(Engine + 0, Device);
    W8(Engine + 1, Sub);
    W8(Engine + 2, 0);
    W8(Engine + 3, 1);
    W32(Engine + I2C_CONTROL, 0xE0000450);
    W8(Engine + I2C_CONTROL, 0xD0);
    return Now();
  }

  bool Busy(uint32_t Engine) { return R32(Engine + I2C_CONTROL) & 0x80; }

  CardCodecWrite LastCodecWrite(unsigned Codec)
  {
    CardCodecWrite w{};
    size_t n = CardCodecLogCount(C, Codec);
    EXPECT_GT(n, 0u);
    // An empty log already fails the expectation above; the guard keeps n - 1 from wrapping
    // around, and the caller gets a zeroed entry.
    if (n)
      CardCodecLogEntry(C, Codec, n - 1, &w);
    return w;
  }
};

TEST_F(I2cTest, CodecWriteIsBusyForItsBusTimeAndLandsAtTheEnd)
{
  // The sub-address is the register number shifted left by one, with bit 8 of the value in its
  // lowest bit. R21 with 0x0C8 becomes sub-address 42 and data 0xC8.
  int64_t start = StartWrite(I2C_CODEC, 0x34, 21 * 2, 0xC8);
  EXPECT_TRUE(Busy(I2C_CODEC));
  RunTo(start + WRITE_TIME - 1);
  EXPECT_TRUE(Busy(I2C_CODEC));
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_12, 21), 0u) << "not written before the transfer ends";
  RunTo(start + WRITE_TIME);
  EXPECT_FALSE(Busy(I2C_CODEC));
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_12, 21), 0x0C8u);
  CardCodecWrite w = LastCodecWrite(CARD_CODEC_12);
  EXPECT_EQ(w.Reg, 21u);
  EXPECT_EQ(w.Value, 0x0C8u);
  EXPECT_EQ(w.Time, start + WRITE_TIME);
  EXPECT_EQ(CardCodecLogCount(C, CARD_CODEC_34), 0u);
}

TEST_F(I2cTest, SubAddressCarriesBit8OfTheCodecRegister)
{
  CodecWrite(CARD_CODEC_34, 2, 0x17F);
  CodecWrite(CARD_CODEC_34, 22, 0x005);
  WaitI2c(I2C_CODEC);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_34, 2), 0x17Fu);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_34, 22), 0x005u);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_12, 2), 0u);
}

TEST_F(I2cTest, EepromReadIsBusyForItsBusTimeAndGivesTheImageByte)
{
  uint8_t image[40];
  for (unsigned i = 0; i < 40; i++)
    image[i] = (uint8_t)(0xC0 + i);
  CardEepromLoad(C, image, sizeof image);
  int64_t start = StartRead(I2C_EEPROM, 0xA0, 17);
  RunTo(start + READ_TIME - 1);
  EXPECT_TRUE(Busy(I2C_EEPROM));
  RunTo(start + READ_TIME);
  EXPECT_FALSE(Busy(I2C_EEPROM));
  EXPECT_EQ(R16(I2C_EEPROM + I2C_READ_DATA), 0xC0u + 17);
}

TEST_F(I2cTest, DriverReadsTheWholeEepromImage)
{
  std::vector<uint8_t> image(40);
  // The factor 37 is odd, so the 40 bytes all differ and a read from a wrong address cannot pass
  // by chance.
  for (unsigned i = 0; i < 40; i++)
    image[i] = (uint8_t)(i * 37 + 11);
  CardEepromLoad(C, image.data(), image.size());
  for (unsigned i = 0; i < 40; i++) {
    uint8_t b;
    ASSERT_TRUE(I2cRead(I2C_EEPROM, 0xA0, (uint8_t)i, &b));
    EXPECT_EQ(b, image[i]) << "byte " << i;
  }
  EXPECT_EQ(CardI2cLogCount(C, CARD_I2C_EEPROM), 40u);
  EXPECT_EQ(CardI2cLogCount(C, CARD_I2C_CODEC), 0u);
}

TEST_F(I2cTest, WriteReturnsAtOnceAndTheNextTransferWaitsForIt)
{
  // Sub-address 3 * 2 | 1 = 7 names R3 with bit 8 set, so data 0x23 arrives as 0x123.
  I2cWrite(I2C_CODEC, 0x36, 3 * 2 | 1, 0x23);
  EXPECT_TRUE(Busy(I2C_CODEC)) << "the write sequence does not wait for its end";
  uint8_t b;
  ASSERT_TRUE(I2cRead(I2C_EEPROM, 0xA0, 0, &b)); /* another engine: independent */
  I2cWrite(I2C_CODEC, 0x36, 4 * 2 | 1, 0x24);
  WaitI2c(I2C_CODEC);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_34, 3), 0x123u);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_34, 4), 0x124u);
  CardI2cTransfer first, second;
  ASSERT_TRUE(CardI2cLogEntry(C, CARD_I2C_CODEC, 0, &first));
  ASSERT_TRUE(CardI2cLogEntry(C, CARD_I2C_CODEC, 1, &second));
  EXPECT_GE(second.Start, first.End);
}

TEST_F(I2cTest, StartWhileBusyIsLost)
{
  StartWrite(I2C_CODEC, 0x34, 3 * 2, 0x11);
  // This overwrites the address and data registers while the first transfer is running. R3 must
  // still receive 0x11, so a transfer uses the values it had at its start.
  StartWrite(I2C_CODEC, 0x34, 4 * 2, 0x22);
  WaitI2c(I2C_CODEC);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_12, 3), 0x011u);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_12, 4), 0u);
  EXPECT_EQ(CardI2cLogCount(C, CARD_I2C_CODEC), 1u);
}

TEST_F(I2cTest, NoAcknowledgeGivesFFAndBit15UntilTheNextTransfer)
{
  CardSetI2cNoAck(C, CARD_I2C_EEPROM, 0xA0, true);
  StartRead(I2C_EEPROM, 0xA0, 3);
  WaitI2c(I2C_EEPROM);
  EXPECT_EQ(R16(I2C_EEPROM + I2C_READ_DATA), 0x80FFu);
  CardI2cTransfer t;
  ASSERT_TRUE(CardI2cLogEntry(C, CARD_I2C_EEPROM, 0, &t));
  EXPECT_FALSE(t.Acknowledged);

  CardSetI2cNoAck(C, CARD_I2C_EEPROM, 0xA0, false);
  uint8_t b;
  ASSERT_TRUE(I2cRead(I2C_EEPROM, 0xA0, 3, &b));
  EXPECT_EQ(b, CardEepromByte(C, 3));
  EXPECT_EQ(R16(I2C_EEPROM + I2C_READ_DATA) & 0x8000, 0u);
}

TEST_F(I2cTest, CodecThatDoesNotAcknowledgeKeepsItsRegisters)
{
  CardSetI2cNoAck(C, CARD_I2C_CODEC, 0x36, true);
  // The unanswered write goes first, so that the answered one after it clears the error bit. In
  // the other order the final check of bit 15 would fail.
  CodecWrite(CARD_CODEC_34, 21, 0x008);
  CodecWrite(CARD_CODEC_12, 21, 0x008);
  WaitI2c(I2C_CODEC);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_34, 21), 0u);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_12, 21), 0x008u);
  EXPECT_EQ(R16(I2C_CODEC + I2C_READ_DATA) & 0x8000, 0u) << "the last transfer was answered";
}

struct Unanswered {
  const char *Name;
  uint32_t Engine;
  uint8_t Device;
  bool Read;
};

class I2cUnansweredTest : public I2cTest, public ::testing::WithParamInterface<Unanswered> {};

TEST_P(I2cUnansweredTest, NobodyAnswers)
{
  const Unanswered &u = GetParam();
  if (u.Read)
    StartRead(u.Engine, u.Device, 0);
  else
    StartWrite(u.Engine, u.Device, 0, 0x55);
  WaitI2c(u.Engine);
  EXPECT_TRUE(R16(u.Engine + I2C_READ_DATA) & 0x8000);
  if (u.Read)
    EXPECT_EQ(R8(u.Engine + I2C_READ_DATA), 0xFFu);
  // Byte 0 holds 0x5A before the test, so the 0x55 of the write case would be visible if it had
  // reached the EEPROM.
  EXPECT_EQ(CardEepromByte(C, 0), (uint8_t)(0 ^ 0x5A)) << "the EEPROM is untouched";
}

INSTANTIATE_TEST_SUITE_P(Devices, I2cUnansweredTest,
                         ::testing::Values(Unanswered{"CodecOnEepromBus", I2C_EEPROM, 0x34, false},
                                           Unanswered{"EepromOnCodecBus", I2C_CODEC, 0xA0, true},
                                           Unanswered{"CodecsAreWriteOnly", I2C_CODEC, 0x34, true},
                                           Unanswered{"NoSuchDevice", I2C_EEPROM, 0x50, true}),
                         [](const ::testing::TestParamInfo<Unanswered> &i) { return std::string(i.param.Name); });

TEST_F(I2cTest, StuckEngineCostsTheDriverItsTwoSecondWait)
{
  CardSetI2cStuck(C, CARD_I2C_CODEC, true);
  StartWrite(I2C_CODEC, 0x34, 3 * 2, 0x11);
  int64_t start = Now();
  // The stuck engine stays busy, so the wait gives up and returns false. The transfer never ends,
  // which is why neither the register nor the log changes.
  EXPECT_FALSE(WaitI2c(I2C_CODEC));
  EXPECT_GE(Now() - start, 2000 * MS);
  EXPECT_EQ(CardCodecRegister(C, CARD_CODEC_12, 3), 0u);
  EXPECT_EQ(CardI2cLogCount(C, CARD_I2C_CODEC), 0u);
  EXPECT_TRUE(WaitI2c(I2C_EEPROM)) << "the other engine is not affected";
  CardSetI2cStuck(C, CARD_I2C_CODEC, false);
  EXPECT_TRUE(WaitI2c(I2C_CODEC));
}

TEST_F(I2cTest, EepromWithoutSubAddressReadsOnFromTheLastByte)
{
  uint8_t b;
  ASSERT_TRUE(I2cRead(I2C_EEPROM, 0xA0, 9, &b));
  // Offset 3 was 1 for transfers with a sub-address and is now 0, and the control words lose bit
  // 0x10 to match. The EEPROM then continues from its own address counter: after byte 9 it returns
  // byte 10.
  W8(I2C_EEPROM + 3, 0);
  W32(I2C_EEPROM + I2C_CONTROL, 0xE0000440);
  W8(I2C_EEPROM + I2C_CONTROL, 0xC0); /* read without a sub-address */
  WaitI2c(I2C_EEPROM);
  EXPECT_EQ(R8(I2C_EEPROM + I2C_READ_DATA), CardEepromByte(C, 10));
}

TEST_F(I2cTest, CoreHeldInResetStartsNoTransfer)
{
  W32(GLOBAL_CONTROL, 0);
  StartWrite(I2C_CODEC, 0x34, 3 * 2, 0x11);
  EXPECT_FALSE(Busy(I2C_CODEC));
  // The stall gives a transfer that had started after all time to finish and appear in the log.
  Stall(1000);
  EXPECT_EQ(CardI2cLogCount(C, CARD_I2C_CODEC), 0u);
}

/* The codec power-up: five passes of R0-R22 to both codecs. */
TEST_F(I2cTest, PowerUpSequenceLeavesEveryRegisterAndLogsEveryWrite)
{
  static const uint16_t values[23] = {0x1F9, 0x1F9, 0x180, 0x100, 0x100, 0x1FF, 0x000, 0x095,
                                      0x000, 0x000, 0x022, 0x022, 0x022, 0x000, 0x1CF, 0x1CF,
                                      0x07A, 0x000, 0x032, 0x000, 0x0BC, 0x002, 0x001};
  for (unsigned pass = 0; pass < 5; pass++) {
    for (unsigned codec = 0; codec < 2; codec++)
      for (unsigned r = 0; r < 23; r++) {
        CodecWrite(codec, r, values[r]);
        Stall(2);
      }
    Stall(1000);
  }
  // CodecWrite returns before its transfer ends, so the last write has to be waited for before
  // counting. Five passes of 23 registers make 115 log entries per codec; a write lost to a busy
  // engine would lower the count.
  WaitI2c(I2C_CODEC);
  for (unsigned codec = 0; codec < 2; codec++) {
    EXPECT_EQ(CardCodecLogCount(C, codec), 115u);
    for (unsigned r = 0; r < 23; r++)
      EXPECT_EQ(CardCodecRegister(C, codec, r), values[r]) << "codec " << codec << " R" << r;
    EXPECT_EQ(CardCodecRegister(C, codec, 23), 0u);
  }
}

} // namespace
} // namespace cardtest
