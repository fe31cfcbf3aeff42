/*
 * codec_test.cpp - the codec operations and the card-level mixer
 * operations, seen as what the card's codecs and registers hold afterwards;
 * the power-up sequence; EEPROM reads; and the I2C sequences on a bus that
 * does not answer.
 */
#include "controller/hw/tests/hw_fixture.h"

namespace {

/* Codec tests start on powered codecs with clean logs; nothing has been
 * written to the driver's shadows. */
class CodecTest : public HwTest {
protected:
  // The base set-up's ASSERTs leave only the base function, so a failure must be checked for here
  // before Hw is used. The logs are marked last, which keeps the power-up writes out of the first
  // Writes call.
  void SetUp() override
  {
    HwTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_EQ(InitCodecs(Hw), STATUS_SUCCESS);
    MarkCodecLogs();
  }

  // Sets only the driver's copy and sends nothing over the bus, so a test can choose the state an
  // operation starts from without adding a write to the log. The valid flag marks the entry as one
  // that has been written.
  static void Preset(CodecDevice *Codec, unsigned Reg, USHORT Value)
  {
    Codec->Shadow[Reg].Value = Value;
    Codec->Shadow[Reg].Flags = CODEC_ENTRY_VALID;
  }
};

using W = std::vector<CodecWriteSeen>;

// Codec values have nine bits, so this cannot collide with a real R21 value.
const USHORT UNSET = 0xFFFF;

// Expected is an ordered list: the same writes in another order fail the comparison. An empty list
// means the operation must write nothing.
struct CodecCase {
  const char *Name;
  USHORT InputShadow; /* R21 before, UNSET: never written */
  void (*Operation)(CodecDevice *Codec);
  W Expected;
};

// In R21 the bits 0x0C0 are the input mute, and 0x002 or 0x008 is the selected input. Selecting 1
// from 0x0C2 keeps 0x0C0 and swaps 0x002 for 0x008, giving 0x0C8. Volume levels are cut to 8 bits,
// headphone levels to 7, and 0x100 is added: 0xC5 becomes 0x45, then 0x145. Muting the dac or
// headphone sends level 0, which is 0x100.
const CodecCase CodecCases[] = {
    {"select 1 keeps the mute bits", 0x0C2, [](CodecDevice *c) { CodecSetInputSelect(c, 1); }, {{21, 0x0C8}}},
    {"select 0 from nothing written", UNSET, [](CodecDevice *c) { CodecSetInputSelect(c, 0); }, {{21, 0x002}}},
    {"select 2 deselects", 0x0CA, [](CodecDevice *c) { CodecSetInputSelect(c, 2); }, {{21, 0x0C0}}},
    {"select 9 deselects", 0x008, [](CodecDevice *c) { CodecSetInputSelect(c, 9); }, {{21, 0x000}}},
    {"adc mute on an unmuted input mutes through R21 only",
     0x002,
     [](CodecDevice *c) { CodecSetVolume(c, 0, 0xC0, 0xB0, 1); },
     {{21, 0x0C2}}},
    {"adc mute on a muted input drops the gains",
     0x0C2,
     [](CodecDevice *c) { CodecSetVolume(c, 0, 0xC0, 0xB0, 1); },
     {{14, 0x100}, {15, 0x100}}},
    {"adc unmute clears the mute bits, then the gains",
     0x0C8,
     [](CodecDevice *c) { CodecSetVolume(c, 0, 0xC0, 0xB0, 0); },
     {{21, 0x008}, {14, 0x1C0}, {15, 0x1B0}}},
    {"adc gains on an unmuted input",
     0x002,
     [](CodecDevice *c) { CodecSetVolume(c, 0, 0x1AB, 0x05, 0); },
     {{14, 0x1AB}, {15, 0x105}}},
    {"adc gains from nothing written",
     UNSET,
     [](CodecDevice *c) { CodecSetVolume(c, 0, 0x60, 0x61, 0); },
     {{14, 0x160}, {15, 0x161}}},
    {"dac mute", UNSET, [](CodecDevice *c) { CodecSetVolume(c, 1, 0xFF, 0x7F, 1); }, {{3, 0x100}, {4, 0x100}}},
    {"dac levels", UNSET, [](CodecDevice *c) { CodecSetVolume(c, 1, 0xFF, 0x7F, 0); }, {{3, 0x1FF}, {4, 0x17F}}},
    {"other volume types do nothing", 0x002, [](CodecDevice *c) { CodecSetVolume(c, 2, 1, 1, 0); }, {}},
    {"headphone level keeps 7 bits", UNSET, [](CodecDevice *c) { CodecSetHeadphone(c, 0xC5, 0); }, {{2, 0x145}}},
    {"headphone mute", UNSET, [](CodecDevice *c) { CodecSetHeadphone(c, 0x45, 1); }, {{2, 0x100}}},
    {"output mux on", UNSET, [](CodecDevice *c) { CodecSetOutputMux(c, 1); }, {{22, 5}}},
    {"output mux off", UNSET, [](CodecDevice *c) { CodecSetOutputMux(c, 0); }, {{22, 1}}},
};

TEST_F(CodecTest, EachOperationWritesItsRegistersInOrderOnItsOwnCodec)
{
  for (const CodecCase &c : CodecCases) {
    SCOPED_TRACE(c.Name);
    // Each case runs on both codecs, since the operations take the codec as an argument and must
    // not favour one of them.
    for (CodecDevice *codec : {Hw->Codec12, Hw->Codec34}) {
      unsigned which = codec == Hw->Codec12 ? CARD_CODEC_12 : CARD_CODEC_34;
      // Relies on the two codec indices being 0 and 1.
      unsigned other = 1 - which;
      // Earlier cases leave valid shadows behind. Clearing them all makes each case independent of
      // the table's order, and leaves R21 without its valid flag when InputShadow is UNSET.
      RtlZeroMemory(codec->Shadow, sizeof(codec->Shadow));
      if (c.InputShadow != UNSET)
        Preset(codec, 21, c.InputShadow);
      c.Operation(codec);
      // Writes hands out what was logged since its previous call, so it is called once per
      // operation and the result kept.
      W seen = Writes(which);
      EXPECT_EQ(seen, c.Expected);
      EXPECT_TRUE(Writes(other).empty());
      for (const CodecWriteSeen &w : c.Expected) {
        // The codec's register and the driver's shadow must agree afterwards, because later
        // operations work out their values from the shadow.
        EXPECT_EQ(Codec(which, w.Reg), w.Value) << w;
        EXPECT_EQ(codec->Shadow[w.Reg].Value, w.Value) << w;
        EXPECT_TRUE(codec->Shadow[w.Reg].Flags & CODEC_ENTRY_VALID) << w;
      }
    }
  }
}

// Runs the ADC cases as one sequence in which each call starts from the shadow the previous one
// left. R21 goes from 0x002 to 0x0C2 on the first mute. The second mute finds 0x0C0 already set
// and sends only the zero gains. The unmute restores 0x002 before it sends the gains 0x190 and
// 0x191.
TEST_F(CodecTest, MuteThenMuteThenUnmuteWalksTheAdcThroughItsThreeStates)
{
  CodecDevice *codec = Hw->Codec12;
  Preset(codec, 21, 0x002);
  CodecSetVolume(codec, 0, 0x90, 0x91, 1);
  EXPECT_EQ(Writes(CARD_CODEC_12), (W{{21, 0x0C2}}));
  CodecSetVolume(codec, 0, 0x90, 0x91, 1);
  EXPECT_EQ(Writes(CARD_CODEC_12), (W{{14, 0x100}, {15, 0x100}}));
  CodecSetVolume(codec, 0, 0x90, 0x91, 0);
  EXPECT_EQ(Writes(CARD_CODEC_12), (W{{21, 0x002}, {14, 0x190}, {15, 0x191}}));
}

/* The card-level operations: which codec and which registers. */
struct GroupCase {
  const char *Name;
  void (*Operation)(HwController *Hw);
  unsigned Codec;
  W Expected;
};

// The mix rows cross over: the 1/2 mix belongs to the codec that carries channels 3/4, and the 3/4
// mix to the other one. The rest stay on the codec of their own pair.
const GroupCase GroupCases[] = {
    {"inputs 1/2", [](HwController *h) { SetVolume(h, 0, 0x80, 0x81, 0); }, CARD_CODEC_12, {{14, 0x180}, {15, 0x181}}},
    {"inputs 3/4", [](HwController *h) { SetVolume(h, 1, 0x80, 0x81, 0); }, CARD_CODEC_34, {{14, 0x180}, {15, 0x181}}},
    {"outputs 1/2", [](HwController *h) { SetVolume(h, 2, 0x80, 0x81, 0); }, CARD_CODEC_12, {{3, 0x180}, {4, 0x181}}},
    {"outputs 3/4", [](HwController *h) { SetVolume(h, 3, 0x80, 0x81, 0); }, CARD_CODEC_34, {{3, 0x180}, {4, 0x181}}},
    {"mix 1/2 is the second codec's headphone stage",
     [](HwController *h) { SetMix12Level(h, 0x79, 0); },
     CARD_CODEC_34,
     {{2, 0x179}}},
    {"mix 3/4 is the first codec's headphone stage",
     [](HwController *h) { SetMix34Level(h, 0x79, 0); },
     CARD_CODEC_12,
     {{2, 0x179}}},
    {"monitor 1/2", [](HwController *h) { SetMonitor12(h, 1); }, CARD_CODEC_12, {{22, 5}}},
    {"monitor 3/4", [](HwController *h) { SetMonitor34(h, 1); }, CARD_CODEC_34, {{22, 5}}},
};

// Shadows are not cleared between these cases. That is harmless because no row writes R21, so the
// input rows find it unwritten and send the gains alone.
TEST_F(CodecTest, GroupOperationsReachTheirCodec)
{
  for (const GroupCase &c : GroupCases) {
    SCOPED_TRACE(c.Name);
    c.Operation(Hw);
    EXPECT_EQ(Writes(c.Codec), c.Expected);
    EXPECT_TRUE(Writes(1 - c.Codec).empty());
  }
}

TEST_F(CodecTest, VolumeKindsBeyondTheFourGroupsDoNothing)
{
  // 4 is the first value past the groups, and 0xFFFFFFFF would slip through a range check made on
  // a signed number.
  for (ULONG kind : {4u, 5u, 0xFFFFFFFFu}) {
    SetVolume(Hw, kind, 0x80, 0x80, 0);
    EXPECT_TRUE(Writes(CARD_CODEC_12).empty()) << kind;
    EXPECT_TRUE(Writes(CARD_CODEC_34).empty()) << kind;
  }
}

/* Input-source switches: the card's GPIO and routing bytes, and the input
 * select of the pair's codec. */
struct SourceCase {
  const char *Name;
  bool Pair34;
  ULONG Source;
  UCHAR GpioBefore, RouteBefore;
  USHORT InputShadow;
  UCHAR GpioAfter, RouteAfter;
  // Tells a byte written back unchanged from one not written at all, which GpioAfter alone cannot
  // show.
  bool GpioWritten;
  USHORT InputAfter;
};

// The before values differ from the after values in the bits each switch must change, and the
// other bits must survive. For 1/2, GPIO bit 0x10 is the microphone and 0x40 its 48 V, so line
// turns 0x7A into 0x2A. Routing bit 0x20 selects digital. For 3/4, GPIO bit 0x20 is line and
// routing bit 0x40 goes with source 2. An unknown source keeps the GPIO bits, clears the routing
// bit and selects codec input 0. Digital and source 2 deselect the codec input.
const SourceCase SourceCases[] = {
    {"1/2 line", false, 0, 0x7A, 0x38, 0x0C8, 0x2A, 0x18, true, 0x0C2},
    {"1/2 microphone", false, 1, 0x6A, 0x38, 0x002, 0x3A, 0x18, true, 0x008},
    {"1/2 microphone 48 V", false, 2, 0x2A, 0x18, 0x002, 0x7A, 0x18, true, 0x008},
    {"1/2 digital", false, 3, 0x3A, 0x18, 0x0C8, 0x3A, 0x38, false, 0x0C0},
    {"1/2 unknown", false, 7, 0x7A, 0x38, 0x008, 0x7A, 0x18, true, 0x002},
    {"3/4 line", true, 0, 0x0A, 0x58, 0x008, 0x2A, 0x18, true, 0x002},
    {"3/4 guitar", true, 1, 0x2A, 0x18, 0x0C2, 0x0A, 0x18, true, 0x0C8},
    {"3/4 source 2", true, 2, 0x2A, 0x18, 0x002, 0x2A, 0x58, false, 0x000},
    {"3/4 unknown", true, 5, 0x0A, 0x58, 0x008, 0x0A, 0x18, true, 0x002},
};

TEST_F(CodecTest, SourceSwitchesSetGpioRoutingAndTheCodecInput)
{
  for (const SourceCase &c : SourceCases) {
    SCOPED_TRACE(c.Name);
    CodecDevice *codec = c.Pair34 ? Hw->Codec34 : Hw->Codec12;
    unsigned which = c.Pair34 ? CARD_CODEC_34 : CARD_CODEC_12;
    HwWrite8Settled(Hw, REG_GPIO_B, c.GpioBefore);
    HwWrite8(Hw, REG_ROUTE_CONTROL_1, c.RouteBefore);
    Preset(codec, 21, c.InputShadow);
    // Called only to empty the log, so that the check below sees just the switch's own R21 write.
    Writes(which);

    // Started after the preset writes; otherwise the preset of REG_GPIO_B would count as the
    // switch's.
    StartTrace();
    if (c.Pair34)
      SelectInput34Source(Hw, c.Source);
    else
      SelectInput12Source(Hw, c.Source);
    std::vector<CardAccess> trace = Trace();

    EXPECT_EQ(Reg8(REG_GPIO_B), c.GpioAfter);
    EXPECT_EQ(Reg8(REG_ROUTE_CONTROL_1), c.RouteAfter);
    EXPECT_EQ(Writes(which), (W{{21, c.InputAfter}}));
    bool gpioWritten = false;
    // The trace holds reads as well, so the offset alone would not prove a write.
    for (const CardAccess &a : trace)
      gpioWritten |= a.Kind == CARD_MMIO_WRITE && a.Offset == REG_GPIO_B;
    EXPECT_EQ(gpioWritten, c.GpioWritten);
  }
}

// Checks the same switches through the card's own decoding of its registers instead of raw bytes.
// Source 3 does not write the GPIO byte, so the microphone and 48 V set by source 2 are still on
// until source 0 clears them.
TEST_F(CodecTest, SourceSwitchesShowOnTheCardsInputs)
{
  CardGpioState gpio;
  CardRouteState route;

  SelectInput12Source(Hw, 2);
  SelectInput34Source(Hw, 1);
  CardGpio(Slot.Card, &gpio);
  EXPECT_TRUE(gpio.Input12Mic);
  EXPECT_TRUE(gpio.Input12Phantom);
  EXPECT_FALSE(gpio.Input34Line);

  SelectInput12Source(Hw, 3);
  CardRoute(Slot.Card, &route);
  EXPECT_TRUE(route.Input12Digital);

  SelectInput12Source(Hw, 0);
  SelectInput34Source(Hw, 0);
  CardGpio(Slot.Card, &gpio);
  CardRoute(Slot.Card, &route);
  EXPECT_FALSE(gpio.Input12Mic);
  EXPECT_FALSE(gpio.Input12Phantom);
  EXPECT_TRUE(gpio.Input34Line);
  EXPECT_FALSE(route.Input12Digital);
}

// The mute is bit 0x80: 0x2A becomes 0xAA and goes back, with the input-source bits in the same
// byte untouched.
TEST_F(CodecTest, OutputMuteChangesOnlyItsBit)
{
  HwWrite8Settled(Hw, REG_GPIO_B, 0x2A);
  SetOutputMute(Hw, 1);
  EXPECT_EQ(Reg8(REG_GPIO_B), 0xAA);
  SetOutputMute(Hw, 0);
  EXPECT_EQ(Reg8(REG_GPIO_B), 0x2A);
}

/* ---- Power-up ---- */

const USHORT PowerUpValues[CODEC_POWER_UP_COUNT] = {
    0x1F9, 0x1F9, 0x180, 0x100, 0x100, 0x1FF, 0x000, 0x095, 0x000, 0x000, 0x022, 0x022,
    0x022, 0x000, 0x1CF, 0x1CF, 0x07A, 0x000, 0x032, 0x000, 0x0BC, 0x002, 0x001,
};

using PowerUpTest = HwTest;

// One pass sends 23 registers to the first codec and then 23 to the second, so five passes make 5
// * 46 = 230 transfers.
TEST_F(PowerUpTest, FivePassesOfTwentyThreeRegistersToEachCodec)
{
  StartTrace();
  ASSERT_EQ(InitCodecs(Hw), STATUS_SUCCESS);
  // The last write is only started when InitCodecs returns, and would be missing from the log
  // without this wait.
  Settle();

  size_t transfers = CardI2cLogCount(Slot.Card, CARD_I2C_CODEC);
  ASSERT_EQ(transfers, 230u);
  for (size_t i = 0; i < transfers; i++) {
    CardI2cTransfer t;
    ASSERT_TRUE(CardI2cLogEntry(Slot.Card, CARD_I2C_CODEC, i, &t));
    // Transfer 30, for example, is the second codec's R7 with value 0x095.
    size_t inPass = i % 46;
    UCHAR device = inPass < 23 ? CODEC12_DEVICE : CODEC34_DEVICE;
    unsigned reg = inPass % 23;
    EXPECT_EQ(t.Device, device) << i;
    EXPECT_FALSE(t.Read) << i;
    // A codec write carries the register number and the value's ninth bit in the first byte, and
    // the low eight bits in the second. R0 with 0x1F9 goes out as 0x01, 0xF9.
    EXPECT_EQ(t.SubAddress, (reg << 1) | (PowerUpValues[reg] >> 8)) << i;
    EXPECT_EQ(t.Data, PowerUpValues[reg] & 0xFF) << i;
  }
  for (unsigned codec : {CARD_CODEC_12, CARD_CODEC_34}) {
    EXPECT_EQ(CardCodecLogCount(Slot.Card, codec), 115u);
    for (unsigned r = 0; r < CODEC_POWER_UP_COUNT; r++)
      EXPECT_EQ(Codec(codec, r), PowerUpValues[r]) << "R" << r;
  }

  /* Outputs muted around the passes, unmuted after them. */
  std::vector<CardAccess> gpio;
  for (const CardAccess &a : Trace())
    if (a.Kind == CARD_MMIO_WRITE && (a.Offset == REG_GPIO_A || a.Offset == REG_GPIO_B))
      gpio.push_back(a);
  ASSERT_EQ(gpio.size(), 3u);
  EXPECT_EQ(gpio[0].Offset, REG_GPIO_A);
  EXPECT_EQ(gpio[0].Value, 0xFFu);
  EXPECT_EQ(gpio[1].Offset, REG_GPIO_B);
  EXPECT_EQ(gpio[1].Value, 0xAAu);
  EXPECT_EQ(gpio[2].Value, 0x2Au);
  CardI2cTransfer first;
  ASSERT_TRUE(CardI2cLogEntry(Slot.Card, CARD_I2C_CODEC, 0, &first));
  // The mute must reach the card before the first codec register changes.
  EXPECT_LT(gpio[1].Time, first.Start);

  /* The shadows are the mixer's, not the power-up's. */
  for (unsigned r = 0; r < CODEC_REGISTER_COUNT; r++) {
    // With no valid entries left by the power-up, the first mixer operation on a register starts
    // as if nothing had been written to it.
    EXPECT_EQ(Hw->Codec12->Shadow[r].Flags, 0) << r;
    EXPECT_EQ(Hw->Codec34->Shadow[r].Flags, 0) << r;
  }
}

// Even when the sequence fails, the outputs end unmuted: REG_GPIO_B holds 0x2A, the same value as
// after a complete power-up.
TEST_F(PowerUpTest, ADeadCodecBusEndsThePowerUpAtItsFirstTimeout)
{
  CardSetI2cStuck(Slot.Card, CARD_I2C_CODEC, true);
  EXPECT_EQ(InitCodecs(Hw), STATUS_IO_TIMEOUT);
  EXPECT_EQ(CardI2cLogCount(Slot.Card, CARD_I2C_CODEC), 0u);
  EXPECT_EQ(Reg8(REG_GPIO_B), 0x2A);
}

TEST_F(PowerUpTest, AWriteReturnsBeforeItsTransferEndsAndTheNextReadWaitsForIt)
{
  ASSERT_EQ(I2cWrite(Hw, I2C_ENGINE_CODEC, CODEC12_DEVICE, 22 << 1, 5), STATUS_SUCCESS);
  EXPECT_TRUE(HwRead32(Hw, I2C_ENGINE_CODEC + I2C_CONTROL) & I2C_CONTROL_BUSY);
  // Taken while the engine is still busy, so a write that ends later than this proves that
  // I2cWrite did not wait for it.
  LONGLONG issued = Now();
  UCHAR byte;
  ASSERT_EQ(I2cRead(Hw, I2C_ENGINE_CODEC, CODEC12_DEVICE, 0, &byte), STATUS_SUCCESS);
  CardI2cTransfer write, read;
  ASSERT_EQ(CardI2cLogCount(Slot.Card, CARD_I2C_CODEC), 2u);
  ASSERT_TRUE(CardI2cLogEntry(Slot.Card, CARD_I2C_CODEC, 0, &write));
  ASSERT_TRUE(CardI2cLogEntry(Slot.Card, CARD_I2C_CODEC, 1, &read));
  EXPECT_GT(write.End, issued);
  // The read has to wait for the engine to become free; starting earlier would overlap the write
  // still on the bus.
  EXPECT_GE(read.Start, write.End);
  EXPECT_EQ(Codec(CARD_CODEC_12, 22), 5);
}

/* ---- EEPROM ---- */

class EepromTest : public HwTest {
protected:
  void SetUp() override
  {
    HwTest::SetUp();
    if (HasFatalFailure())
      return;
    // Since 37 is odd, neighbouring offsets get different bytes, and a read from the wrong address
    // shows up. The bytes used by the failure tests are neither 0 nor 0xFF: offset 3 holds 122 and
    // offset 5 holds 196.
    for (unsigned i = 0; i < CARD_EEPROM_SIZE; i++)
      Image[i] = (uint8_t)(i * 37 + 11);
    CardEepromLoad(Slot.Card, Image, sizeof(Image));
  }
  uint8_t Image[CARD_EEPROM_SIZE];
};

TEST_F(EepromTest, ReadsGiveTheEepromBytes)
{
  // 39 and 40 lie on either side of the image's end, and 255 is the highest address a one-byte
  // subaddress can reach.
  for (USHORT a : {0, 1, 39, 40, 128, 255})
    EXPECT_EQ(ReadEepromByte(Hw, a), Image[a]) << a;
  CardI2cTransfer t;
  size_t n = CardI2cLogCount(Slot.Card, CARD_I2C_EEPROM);
  ASSERT_TRUE(CardI2cLogEntry(Slot.Card, CARD_I2C_EEPROM, n - 1, &t));
  EXPECT_EQ(t.Device, EEPROM_DEVICE);
  EXPECT_TRUE(t.Read);
  EXPECT_EQ(t.SubAddress, 255);
}

TEST_F(EepromTest, TheImageHoldsTheFirstFortyBytes)
{
  ASSERT_EQ(ReadEepromImage(Hw), STATUS_SUCCESS);
  for (unsigned i = 0; i < EEPROM_IMAGE_BYTES; i++)
    EXPECT_EQ(Hw->EepromImage[i], Image[i]) << i;
  // One transfer per byte, and an exact count, so nothing in the set-up may read the EEPROM
  // either.
  EXPECT_EQ(CardI2cLogCount(Slot.Card, CARD_I2C_EEPROM), (size_t)EEPROM_IMAGE_BYTES);
}

// ReadEepromByte returns no status, so its caller cannot tell a failed read from a stored 0xFF;
// I2cRead reports the timeout as well.
TEST_F(EepromTest, AFailedReadGivesAllOnes)
{
  CardSetI2cStuck(Slot.Card, CARD_I2C_EEPROM, true);
  EXPECT_EQ(ReadEepromByte(Hw, 3), 0xFF);
  // Starts at 0 so that the 0xFF below can only come from the failed read.
  UCHAR byte = 0;
  EXPECT_EQ(I2cRead(Hw, I2C_ENGINE_EEPROM, EEPROM_DEVICE, 3, &byte), STATUS_IO_TIMEOUT);
  EXPECT_EQ(byte, 0xFF);
}

TEST_F(EepromTest, ADeadEepromBusEndsTheImageAtItsFirstTimeoutAndLeavesTheCodecsAlone)
{
  CardSetI2cStuck(Slot.Card, CARD_I2C_EEPROM, true);
  // Cleared first, so the 0xFF bytes are known to be written by this reset.
  RtlZeroMemory(Hw->EepromImage, sizeof(Hw->EepromImage));
  ResetHardware(Hw);
  for (unsigned i = 0; i < EEPROM_IMAGE_BYTES; i++)
    EXPECT_EQ(Hw->EepromImage[i], 0xFF) << i;
  Settle();
  EXPECT_EQ(CardCodecLogCount(Slot.Card, CARD_CODEC_12), 115u);
  EXPECT_EQ(CardCodecLogCount(Slot.Card, CARD_CODEC_34), 115u);
}

// With AccessFlag at 0 no register is touched, so nothing can time out. The read gives 0, neither
// the stored 196 nor the 0xFF of a failure. The fixture's TearDown sets the flag again.
TEST_F(EepromTest, WithAccessClosedTransfersSucceedWithoutEffect)
{
  Hw->AccessFlag = 0;
  StartTrace();
  EXPECT_EQ(ReadEepromByte(Hw, 5), 0);
  EXPECT_EQ(I2cWrite(Hw, I2C_ENGINE_CODEC, CODEC12_DEVICE, 4, 1), STATUS_SUCCESS);
  EXPECT_EQ(InitCodecs(Hw), STATUS_SUCCESS);
  EXPECT_TRUE(Trace().empty());
}

/* ---- A card that has gone ---- */

using GoneCardTest = HwTest;

/* One wait polls the engine every 100 us for 2 s. */
const ULONG POLLS_PER_WAIT = 20000;

TEST_F(GoneCardTest, TheResetGivesUpEachI2cSequenceAtItsFirstTimeout)
{
  // From here the control registers read all ones, so the busy bit stays set and a wait can end
  // only by its timeout.
  Slot.Gone = true;
  ResetHardware(Hw);
  for (unsigned i = 0; i < EEPROM_IMAGE_BYTES; i++)
    EXPECT_EQ(Hw->EepromImage[i], 0xFF) << i;
  /* 40 EEPROM reads and 230 codec writes would each wait out the bus. */
  ULONG eepromPolls = Slot.GoneReads[I2C_ENGINE_EEPROM + I2C_CONTROL];
  ULONG codecPolls = Slot.GoneReads[I2C_ENGINE_CODEC + I2C_CONTROL];
  EXPECT_GT(eepromPolls, 0u);
  // One full wait plus two spare reads. Waiting for each of the 40 bytes would take about 800000
  // polls. The check for more than zero rules out passing because the engine was not polled at
  // all.
  EXPECT_LE(eepromPolls, POLLS_PER_WAIT + 2);
  EXPECT_GT(codecPolls, 0u);
  EXPECT_LE(codecPolls, POLLS_PER_WAIT + 2);
  /* The reset still ran to its end. */
  EXPECT_GT(Slot.GoneReads[REG_MIDI_STATUS], 0u);
}

} // namespace
