/*
 * mixer_test.cpp - the mixer record's application: what the factory start
 * leaves on the card, each field's effect (and that stored-only fields have
 * none), the combined steps, the stored record during the first
 * application, and the record's round trip through the registry across a
 * reboot of the rig.
 */
#include "controller/hw/tests/hw_fixture.h"
#include "rig/kernel/rig_reg.h"

#include <functional>

namespace {

using W = std::vector<CodecWriteSeen>;

/* The window registers that mixer fields reach besides the codecs. */
struct CardRegisters {
  UCHAR Gpio, Route1;
  ULONG SpdifOut, SpdifIn;
  USHORT Rate;
};

// Starts each test from an initialised card. The codec logs are marked afterwards, so Writes()
// does not report the writes of the start itself.
class MixerTest : public HwTest {
protected:
  void SetUp() override
  {
    HwTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    MarkCodecLogs();
  }

  CardRegisters Registers()
  {
    // The values follow the member order of CardRegisters. The S/PDIF input word is cut down to
    // its reset and loopback bits, the ones these tests compare, and the rate is taken from one
    // engine, REC12.
    return {Reg8(REG_GPIO_B), Reg8(REG_ROUTE_CONTROL_1), Reg32(REG_SPDIF_OUT_STATUS),
            Reg32(REG_SPDIF_IN_STATUS) & (SPDIF_IN_RESET | SPDIF_IN_LOOPBACK),
            (USHORT)CardMmioRead(Slot.Card, DMA_ENGINE_REC12 + ENG_RATE, 2)};
  }

  /* The saved value, or an empty vector. */
  std::vector<UCHAR> SavedValue(ULONG *Type = nullptr)
  {
    // The buffer is larger than a record, so a saved value that is somewhat too long still shows
    // its true size instead of failing the query.
    std::vector<UCHAR> data(1024);
    ULONG type = 0, bytes = 0;
    if (RigRegistryQueryValue(DriverKeyPath().c_str(), L"MixerVL44Qvo", &type, data.data(), (ULONG)data.size(),
                              &bytes) < 0)
      return {};
    data.resize(bytes);
    if (Type)
      *Type = type;
    return data;
  }
};

// The expected factory record, built without the controller so that it can be compared with what
// the controller stored.
MixerRecord Factory()
{
  MixerRecord r;
  InitFactoryMixerRecord(&r);
  return r;
}

// Goes straight to the base SetUp, leaving the first Init to the test, which needs that start's
// codec writes in the log.
class FactoryStartTest : public MixerTest {
protected:
  void SetUp() override { HwTest::SetUp(); }
};

TEST_F(FactoryStartTest, TheFactoryStartProgramsEverySetting)
{
  /* Codec writes of the first application, in order, after the power-up. */
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  Settle();
  for (unsigned c = 0; c < 2; c++) {
    SCOPED_TRACE(c);
    W all;
    size_t count = CardCodecLogCount(Slot.Card, c);
    ASSERT_GE(count, 115u);
    // The first 115 entries of each codec belong to the power-up, so the comparison starts after
    // them.
    for (size_t i = 115; i < count; i++) {
      CardCodecWrite w;
      ASSERT_TRUE(CardCodecLogEntry(Slot.Card, c, i, &w));
      all.push_back({w.Reg, w.Value});
    }
    /* Input gains 96 + 111, output gains 96 + 96 + 63, the MIX paths
     * muted, monitoring off, line inputs. */
    EXPECT_EQ(all, (W{{14, 0x1CF}, {15, 0x1CF}, {3, 0x1FF}, {4, 0x1FF}, {2, 0x100}, {22, 1}, {21, 0x002}}));
  }

  EXPECT_EQ(Hw->ClockRate, 44100u);
  EXPECT_EQ(Status()->SampleRate, 44100u);
  EXPECT_EQ(CardSampleRate(Slot.Card), 44100u);
  CardRegisters r = Registers();
  EXPECT_EQ(r.Rate, 0x4031);
  EXPECT_EQ(r.Gpio, 0x2A);
  EXPECT_EQ(r.Route1 & (ROUTE1_IN12_DIGITAL | ROUTE1_IN34_SOURCE2), 0);
  EXPECT_EQ(r.SpdifOut, 0x80000000u);
  EXPECT_EQ(r.SpdifIn, SPDIF_IN_RESET);
  EXPECT_EQ(Hw->SoftwareMonitor, 0u);

  // The same settings as the card model decodes them, so that the raw GPIO byte above is also
  // checked for its effect.
  CardGpioState gpio;
  CardGpio(Slot.Card, &gpio);
  EXPECT_FALSE(gpio.OutputsMuted);
  EXPECT_FALSE(gpio.Input12Mic);
  EXPECT_TRUE(gpio.Input34Line);
  EXPECT_TRUE(gpio.Powered12);
  EXPECT_TRUE(gpio.Powered34);

  MixerRecord factory = Factory();
  EXPECT_EQ(memcmp(&Hw->StoredRecord, &factory, sizeof(factory)), 0);
  // The start saves the record it applied, so the registry holds a complete one even though no
  // setting was changed.
  std::vector<UCHAR> saved = SavedValue();
  ASSERT_EQ(saved.size(), (size_t)MIXER_RECORD_BYTES);
  EXPECT_EQ(memcmp(saved.data(), &factory, MIXER_RECORD_BYTES), 0);
}

/* One field changed from the factory record, and what it does. */
struct FieldCase {
  // Codec12 and Codec34 list the exact writes expected in order, and an empty list means that
  // codec must not be written. Registers edits a copy of the factory state, so a case names just
  // what differs.
  const char *Name;
  std::function<void(MixerRecord &)> Change;
  W Codec12, Codec34;
  std::function<void(CardRegisters &)> Registers; /* from the factory state */
};

void Same(CardRegisters &) {}

// The gains in this table follow two sums, each with 0x100 added. Input is level + gain + 111:
// level 90 gives 201 = 0xC9, and gain 48 at level 96 gives 255 = 0xFF. Output is level + master +
// 63: level 50 gives 50 + 96 + 63 = 209 = 0xD1. A muted output is plain 0x100. Left and right are
// written together even if one side changed, and a master field reaches both codecs.
std::vector<FieldCase> FieldCases()
{
  // The MIX paths cross over: Mix12 fields write codec 34 and Mix34 fields write codec 12. A level
  // changed while its path is muted still causes a write, but of the muted word 0x100.
  return {
      {"Input12Mute", [](MixerRecord &r) { r.Input12Mute = 1; }, {{21, 0x0C2}}, {}, Same},
      {"Input12LevelL", [](MixerRecord &r) { r.Input12LevelL = 90; }, {{14, 0x1C9}, {15, 0x1CF}}, {}, Same},
      {"Input12LevelR", [](MixerRecord &r) { r.Input12LevelR = 80; }, {{14, 0x1CF}, {15, 0x1BF}}, {}, Same},
      {"Input12Gain", [](MixerRecord &r) { r.Input12Gain = 10; }, {{14, 0x1D9}, {15, 0x1D9}}, {}, Same},
      {"Input34Mute", [](MixerRecord &r) { r.Input34Mute = 1; }, {}, {{21, 0x0C2}}, Same},
      {"Input34LevelL", [](MixerRecord &r) { r.Input34LevelL = 0; }, {}, {{14, 0x16F}, {15, 0x1CF}}, Same},
      {"Input34LevelR", [](MixerRecord &r) { r.Input34LevelR = 1; }, {}, {{14, 0x1CF}, {15, 0x170}}, Same},
      {"Input34Gain", [](MixerRecord &r) { r.Input34Gain = 48; }, {}, {{14, 0x1FF}, {15, 0x1FF}}, Same},
      {"Output12Mute", [](MixerRecord &r) { r.Output12Mute = 1; }, {{3, 0x100}, {4, 0x100}}, {}, Same},
      {"Output12LevelL", [](MixerRecord &r) { r.Output12LevelL = 90; }, {{3, 0x1F9}, {4, 0x1FF}}, {}, Same},
      {"Output12LevelR", [](MixerRecord &r) { r.Output12LevelR = 0; }, {{3, 0x1FF}, {4, 0x19F}}, {}, Same},
      {"Output34Mute", [](MixerRecord &r) { r.Output34Mute = 1; }, {}, {{3, 0x100}, {4, 0x100}}, Same},
      {"Output34LevelL", [](MixerRecord &r) { r.Output34LevelL = 50; }, {}, {{3, 0x1D1}, {4, 0x1FF}}, Same},
      {"Output34LevelR", [](MixerRecord &r) { r.Output34LevelR = 0; }, {}, {{3, 0x1FF}, {4, 0x19F}}, Same},
      {"MasterMute",
       [](MixerRecord &r) { r.MasterMute = 1; },
       {{3, 0x100}, {4, 0x100}},
       {{3, 0x100}, {4, 0x100}},
       Same},
      {"MasterLevelL",
       [](MixerRecord &r) { r.MasterLevelL = 50; },
       {{3, 0x1D1}, {4, 0x1FF}},
       {{3, 0x1D1}, {4, 0x1FF}},
       Same},
      {"MasterLevelR",
       [](MixerRecord &r) { r.MasterLevelR = 0; },
       {{3, 0x1FF}, {4, 0x19F}},
       {{3, 0x1FF}, {4, 0x19F}},
       Same},
      {"Mix12Mute", [](MixerRecord &r) { r.Mix12Mute = 0; }, {}, {{2, 0x179}}, Same},
      {"Mix12LevelL", [](MixerRecord &r) { r.Mix12LevelL = 10; }, {}, {{2, 0x100}}, Same},
      {"Mix34Mute", [](MixerRecord &r) { r.Mix34Mute = 0; }, {{2, 0x179}}, {}, Same},
      {"Mix34LevelL",
       [](MixerRecord &r) {
         // The path is unmuted as well, since a muted one gives 0x100 at any level and would hide
         // the change. Level 0 gives 0x149, which is 48 below the 0x179 of the factory level.
         r.Mix34LevelL = 0;
         r.Mix34Mute = 0;
       },
       {{2, 0x149}},
       {},
       Same},
      {"Monitor12", [](MixerRecord &r) { r.Monitor12 = 1; }, {{22, 5}}, {}, Same},
      {"Monitor34", [](MixerRecord &r) { r.Monitor34 = 1; }, {}, {{22, 5}}, Same},
      {"Input12Source mic",
       [](MixerRecord &r) { r.Input12Source = 1; },
       {{21, 0x008}},
       {},
       [](CardRegisters &c) { c.Gpio = 0x3A; }},
      {"Input12Source 48 V",
       [](MixerRecord &r) { r.Input12Source = 2; },
       {{21, 0x008}},
       {},
       [](CardRegisters &c) { c.Gpio = 0x7A; }},
      {"Input12Source digital",
       [](MixerRecord &r) { r.Input12Source = 3; },
       {{21, 0x000}},
       {},
       [](CardRegisters &c) { c.Route1 |= 0x20; }},
      {"Input34Source guitar",
       [](MixerRecord &r) { r.Input34Source = 1; },
       {},
       {{21, 0x008}},
       [](CardRegisters &c) { c.Gpio = 0x0A; }},
      {"Input34Source 2",
       [](MixerRecord &r) { r.Input34Source = 2; },
       {},
       {{21, 0x000}},
       [](CardRegisters &c) { c.Route1 |= 0x40; }},
      {"DigitalOutSource",
       [](MixerRecord &r) { r.DigitalOutSource = 1; },
       {},
       {},
       [](CardRegisters &c) { c.SpdifOut = 0xC0000000u; }},
      {"DigitalOutProfessional",
       [](MixerRecord &r) { r.DigitalOutProfessional = 1; },
       {},
       {},
       [](CardRegisters &c) { c.SpdifOut = 0x80000001u; }},
      {"DigitalInLoopback",
       [](MixerRecord &r) { r.DigitalInLoopback = 1; },
       {},
       {},
       [](CardRegisters &c) { c.SpdifIn |= SPDIF_IN_LOOPBACK; }},
      {"SampleRate 48000",
       [](MixerRecord &r) { r.SampleRate = 48000; },
       {},
       {},
       [](CardRegisters &c) {
         // A new rate also changes the S/PDIF output status word, here from 0x80000000 to
         // 0x80002000, although no digital output field was touched.
         c.Rate = 0x0031;
         c.SpdifOut = 0x80002000u;
       }},
      {"SampleRate 22050",
       [](MixerRecord &r) { r.SampleRate = 22050; },
       {},
       {},
       [](CardRegisters &c) {
         c.Rate = 0x4131;
         c.SpdifOut = 0x80004000u;
       }},
      {"SampleRate 96000",
       [](MixerRecord &r) { r.SampleRate = 96000; },
       {},
       {},
       [](CardRegisters &c) {
         c.Rate = 0x0831;
         // 96000 is the one rate in this table that moves the GPIO byte too, from 0x2A to 0x2F.
         // The codecs still get no writes.
         c.Gpio = 0x2F;
         c.SpdifOut = 0x8000A000u;
       }},
      {"SampleRate 192000 refused", [](MixerRecord &r) { r.SampleRate = 192000; }, {}, {}, Same},
      /* Stored only. */
      {"Mix12LevelR", [](MixerRecord &r) { r.Mix12LevelR = 3; }, {}, {}, Same},
      {"Mix34LevelR", [](MixerRecord &r) { r.Mix34LevelR = 3; }, {}, {}, Same},
      {"DigitalInProfessional", [](MixerRecord &r) { r.DigitalInProfessional = 1; }, {}, {}, Same},
      {"DigitalInRate", [](MixerRecord &r) { r.DigitalInRate = 48000; }, {}, {}, Same},
      {"BufferFrames", [](MixerRecord &r) { r.BufferFrames = 64; }, {}, {}, Same},
      {"Reserved88", [](MixerRecord &r) { r.Reserved88 = 5; }, {}, {}, Same},
      {"WheelStep", [](MixerRecord &r) { r.WheelStep = 16; }, {}, {}, Same},
      {"PanelTouched", [](MixerRecord &r) { r.PanelTouched = 1; }, {}, {}, Same},
      {"LinkFaders", [](MixerRecord &r) { r.LinkFaders = 0; }, {}, {}, Same},
      {"Reserved98", [](MixerRecord &r) { r.Reserved98 = 7; }, {}, {}, Same},
      {"Links",
       [](MixerRecord &r) {
         // A route change is kept in the record and causes no register write when it is applied.
         r.Links.Entry[0][1] = {1, 0, 2, 1, 3, 1};
         r.Links.Entry[2][3] = {0, 1, 0, 1, 0, 0};
       },
       {},
       {},
       Same},
  };
}

TEST_F(MixerTest, EachFieldReachesTheCardAsItShouldAndStoredOnlyFieldsDoNot)
{
  const MixerRecord factory = Factory();
  const CardRegisters base = Registers();
  // BufferFrames is one of the fields changed below, so the running size is remembered to show
  // that applying it leaves the size alone.
  const ULONG n = GetBufferFrames(Hw);
  for (const FieldCase &c : FieldCases()) {
    SCOPED_TRACE(c.Name);
    /* Back to the factory state on the card, then one change. */
    Hw->StoredRecord = factory;
    // This form of Init applies the stored record instead of reading the registry, so the
    // assignment above is what brings the card back to factory settings, whatever the previous
    // case saved.
    ASSERT_EQ(Init(0, 1), STATUS_SUCCESS);
    // Marked after the initialisation, so the lists compared below hold the writes of the one
    // application and nothing of the reset.
    MarkCodecLogs();
    MixerRecord next = factory;
    c.Change(next);
    StartTrace();
    EXPECT_EQ(ApplyMixerRecord(Hw, &next), STATUS_SUCCESS);
    EXPECT_EQ(Writes(CARD_CODEC_12), c.Codec12);
    EXPECT_EQ(Writes(CARD_CODEC_34), c.Codec34);
    CardRegisters expected = base;
    // The expectation starts as the factory state and the case edits it. Registers a case does not
    // mention are therefore checked for staying unchanged.
    c.Registers(expected);
    CardRegisters now = Registers();
    EXPECT_EQ(now.Gpio, expected.Gpio);
    EXPECT_EQ(now.Route1, expected.Route1);
    EXPECT_EQ(now.SpdifOut, expected.SpdifOut);
    EXPECT_EQ(now.SpdifIn, expected.SpdifIn);
    EXPECT_EQ(now.Rate, expected.Rate);
    // A case that expects no codec write and no register change is held to a stricter rule: not a
    // single register write during the application, not even of an unchanged value. Reads are
    // allowed. The refused 192000 falls under this too.
    if (c.Codec12.empty() && c.Codec34.empty() && memcmp(&expected, &base, sizeof(base)) == 0) {
      for (const CardAccess &a : Trace())
        EXPECT_NE(a.Kind, CARD_MMIO_WRITE) << std::hex << a.Offset;
    }
    // The whole record is stored and saved whatever the card made of it, including stored-only
    // fields and a rate that was refused.
    EXPECT_EQ(memcmp(&Hw->StoredRecord, &next, sizeof(next)), 0);
    std::vector<UCHAR> saved = SavedValue();
    ASSERT_EQ(saved.size(), (size_t)MIXER_RECORD_BYTES);
    EXPECT_EQ(memcmp(saved.data(), &next, MIXER_RECORD_BYTES), 0);
    EXPECT_EQ(GetBufferFrames(Hw), n) << "the running size stays";
  }
}

TEST_F(MixerTest, ARefusedRateIsStoredAndSavedButLeavesTheClock)
{
  MixerRecord next = Hw->StoredRecord;
  next.SampleRate = 192000;
  ApplyMixerRecord(Hw, &next);
  EXPECT_EQ(Hw->ClockRate, 44100u);
  EXPECT_EQ(Status()->SampleRate, 44100u);
  // The stored rate and the running clock now disagree, 192000 against 44100. Code that needs the
  // actual rate must take ClockRate or the status block, not the record.
  EXPECT_EQ(Hw->StoredRecord.SampleRate, 192000);
  EXPECT_EQ(CardSampleRate(Slot.Card), 44100u);
  /* The next application tries it again; a valid one then comes through. */
  next.SampleRate = 32000;
  ApplyMixerRecord(Hw, &next);
  EXPECT_EQ(Hw->ClockRate, 32000u);
  EXPECT_EQ(Status()->SampleRate, 32000u);
  EXPECT_EQ(CardSampleRate(Slot.Card), 32000u);
}

TEST_F(MixerTest, ASourceChangeUnderMonitoringSwitchesTheMonitorOffAndOnAroundIt)
{
  MixerRecord next = Hw->StoredRecord;
  next.Monitor12 = 1;
  ApplyMixerRecord(Hw, &next);
  // Each call of Writes() returns what was written to that codec since the call before, which is
  // why the next expectation does not repeat this entry.
  EXPECT_EQ(Writes(CARD_CODEC_12), (W{{22, 5}}));
  next.Input12Source = 1;
  ApplyMixerRecord(Hw, &next);
  // The monitor goes off (22, 1), the input is switched (21, 0x008), and the monitor comes back on
  // (22, 5).
  EXPECT_EQ(Writes(CARD_CODEC_12), (W{{22, 1}, {21, 0x008}, {22, 5}}));
  next.Monitor34 = 1;
  next.Input34Source = 1;
  ApplyMixerRecord(Hw, &next);
  // With both fields changed at once the monitor is applied first. The source change then finds it
  // on and goes through the off and on steps again, which makes four writes instead of two.
  EXPECT_EQ(Writes(CARD_CODEC_34), (W{{22, 5}, {22, 1}, {21, 0x008}, {22, 5}}));
}

struct MonitorCase {
  LONG Monitor12, Source12;
  ULONG Software;
};

TEST_F(MixerTest, MonitoringTheDigitalInputIsLeftToSoftware)
{
  // The software monitor needs source 3 together with a Monitor12 of exactly 1; a value of 2 does
  // not count. Each case continues from the one before, so the second also shows that the flag is
  // cleared again.
  const MonitorCase cases[] = {{1, 3, 1}, {1, 0, 0}, {0, 3, 0}, {1, 2, 0}, {2, 3, 0}};
  for (const MonitorCase &c : cases) {
    MixerRecord next = Hw->StoredRecord;
    next.Monitor12 = c.Monitor12;
    next.Input12Source = c.Source12;
    ApplyMixerRecord(Hw, &next);
    EXPECT_EQ(Hw->SoftwareMonitor, c.Software) << c.Monitor12 << " " << c.Source12;
    // The flag is mirrored in the status block, and the two copies must agree after each
    // application.
    EXPECT_EQ(Status()->SoftwareMonitor, c.Software) << c.Monitor12 << " " << c.Source12;
  }
}

TEST_F(MixerTest, RateAndDigitalOutputInOneApplicationEndWithTheOutputsCode)
{
  MixerRecord next = Hw->StoredRecord;
  next.SampleRate = 88200;
  next.DigitalOutSource = 1;
  ApplyMixerRecord(Hw, &next);
  // The rate step comes before the output step, whose word replaces it. What remains is the
  // 0xC0000000 that DigitalOutSource gives at 44100, without rate bits, while the engine does run
  // with the code for 88200.
  EXPECT_EQ(Reg32(REG_SPDIF_OUT_STATUS), 0xC0000000u);
  EXPECT_EQ(CardMmioRead(Slot.Card, DMA_ENGINE_PLAY34 + ENG_RATE, 2), 0x4831u);
}

TEST_F(MixerTest, ApplyingTheStoredRecordAgainChangesNothingButStillSaves)
{
  // Removing the value first makes the save visible: if it exists again at the end, this
  // application wrote it.
  ASSERT_EQ(RigRegistryDeleteValue(DriverKeyPath().c_str(), L"MixerVL44Qvo"), 0);
  StartTrace();
  // The stored record is passed as its own source, so the application must cope with input and
  // destination being the same memory.
  EXPECT_EQ(ApplyMixerRecord(Hw, &Hw->StoredRecord), STATUS_SUCCESS);
  for (const CardAccess &a : Trace())
    EXPECT_NE(a.Kind, CARD_MMIO_WRITE) << std::hex << a.Offset;
  EXPECT_TRUE(Writes(CARD_CODEC_12).empty());
  EXPECT_TRUE(Writes(CARD_CODEC_34).empty());
  EXPECT_EQ(SavedValue().size(), (size_t)MIXER_RECORD_BYTES);
}

TEST(MixerVolumeRange, OnlyTheMasterLevelHasARange)
{
  // Values outside the expected answer, to tell outputs that were left alone from outputs set to
  // 0. For selectors 0 and 2 the function must not write them, and it takes a null controller for
  // all three.
  LONG lo = -5, hi = -5;
  GetVolumeRange(nullptr, 0, &lo, &hi);
  EXPECT_EQ(lo, -5);
  EXPECT_EQ(hi, -5);
  GetVolumeRange(nullptr, 1, &lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 96);
  lo = hi = 7;
  GetVolumeRange(nullptr, 2, &lo, &hi);
  EXPECT_EQ(lo, 7);
  EXPECT_EQ(hi, 7);
}

/* A clock client that looks at the stored routing table at every step of
 * the clock, as the period engine may at any period. */
struct RoutingWatch {
  // Looks counts the visits and Invalid the bad entries, so one visit can add more than one to
  // Invalid.
  HwController *Hw;
  ULONG Looks = 0, Invalid = 0;
  RigClockClient Client;
};

void WatchAdvance(void *Context, LONGLONG)
{
  RoutingWatch *w = (RoutingWatch *)Context;
  w->Looks++;
  for (int c = 0; c < LINK_COLUMNS; c++)
    for (int p = 0; p < LINK_PINS; p++) {
      const LinkEntry &e = w->Hw->StoredRecord.Links.Entry[c][p];
      // Inactive entries may hold anything. An active one must point to column 0 to 3 and pin 0 to
      // 3, since whoever follows the route would use them as indices.
      if (e.Active && (e.TargetColumn < 0 || e.TargetColumn > 3 || e.TargetPin < 0 || e.TargetPin > 3))
        w->Invalid++;
    }
}

LONGLONG WatchNext(void *Context)
{
  (void)Context;
  // Asks for another look 50 us on, so the table is also examined in the middle of the
  // initialisation's waits.
  return RigClockNow() + 50 * US;
}

TEST_F(MixerTest, TheStoredRoutingTableStaysValidWhileTheRecordIsApplied)
{
  RoutingWatch watch = {Hw};
  // The client carries the address of watch as its context, so it can be filled in only once watch
  // exists.
  watch.Client = {&watch, WatchAdvance, WatchNext};
  RigClockAddClient(&watch.Client);
  ASSERT_EQ(Init(0, 1), STATUS_SUCCESS);
  RigClockRemoveClient(&watch.Client);
  // Guards against an empty success: without enough looks during the initialisation, a count of
  // zero invalid entries would prove nothing.
  EXPECT_GT(watch.Looks, 1000u);
  EXPECT_EQ(watch.Invalid, 0u);
}

/* ---- The registry across reboots ---- */

class MixerStoreTest : public MixerTest {
protected:
  // No Init here, so a test can put a value into the registry before the driver first reads it.
  void SetUp() override { HwTest::SetUp(); }
};

TEST_F(MixerStoreTest, TheSavedRecordComesBackAfterARebootOfTheRig)
{
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  MixerRecord mine = Hw->StoredRecord;
  // The changes are spread over a codec gain, an input source, the buffer size, the rate and the
  // routing table, so that each kind of setting is seen to survive.
  mine.Output12LevelL = 40;
  mine.Input34Source = 1;
  mine.BufferFrames = 128;
  mine.SampleRate = 48000;
  mine.Links.Entry[3][0] = {1, 0, 1, 1, 2, 0};
  ApplyMixerRecord(Hw, &mine);

  Reboot();
  // Reboot can fail with a fatal assertion of its own, which would not stop this test without the
  // check.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  EXPECT_EQ(memcmp(&Hw->StoredRecord, &mine, sizeof(mine)), 0);
  // Applying the record left the running buffer size alone; the new size takes effect with the
  // start after the reboot.
  EXPECT_EQ(GetBufferFrames(Hw), 128u);
  EXPECT_EQ(Hw->ClockRate, 48000u);
  // 40 + 96 + 63 = 199 = 0xC7, so the register holds 0x1C7.
  EXPECT_EQ(Codec(CARD_CODEC_12, 3), 0x100 | (40 + 96 + 63));
  CardGpioState gpio;
  CardGpio(Slot.Card, &gpio);
  EXPECT_FALSE(gpio.Input34Line);
}

struct SavedValueCase {
  const char *Name;
  ULONG Type;
  ULONG Bytes;
  bool Taken;
};

TEST_F(MixerStoreTest, OnlyAValueOfExactlyOneRecordIsTaken)
{
  // The length alone decides. One byte less or more than 540 is refused, while a wrong registry
  // type is accepted as long as the length fits.
  const SavedValueCase cases[] = {
      {"540 bytes", REG_BINARY, 540, true},  {"540 bytes of another type", REG_DWORD, 540, true},
      {"539 bytes", REG_BINARY, 539, false}, {"541 bytes", REG_BINARY, 541, false},
      {"4 bytes", REG_BINARY, 4, false},     {"empty", REG_BINARY, 0, false},
  };
  for (const SavedValueCase &c : cases) {
    SCOPED_TRACE(c.Name);
    // Larger than the longest case of 541 bytes, so the write below never reads past the buffer.
    // The bytes after the record are zero.
    std::vector<UCHAR> data(600, 0);
    MixerRecord mine = Factory();
    // Two fields that differ from the factory record, so that a taken value and a refused one lead
    // to different results.
    mine.Output34LevelR = 12;
    mine.BufferFrames = 96;
    memcpy(data.data(), &mine, sizeof(mine));
    ASSERT_EQ(RigRegistrySetValue(DriverKeyPath().c_str(), L"MixerVL44Qvo", c.Type, data.data(), c.Bytes), 0);
    Reboot();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    MixerRecord expected = c.Taken ? mine : Factory();
    EXPECT_EQ(memcmp(&Hw->StoredRecord, &expected, sizeof(expected)), 0);
    // A refused value is dropped as a whole: the size is the factory's 256 and not the 96 in the
    // bytes that were there.
    EXPECT_EQ(GetBufferFrames(Hw), c.Taken ? 96u : 256u);
    /* Saved back whole, as REG_BINARY. */
    ULONG type = 0;
    // The start writes its record back, which replaces a value of the wrong length or type with a
    // proper one.
    std::vector<UCHAR> saved = SavedValue(&type);
    ASSERT_EQ(saved.size(), (size_t)MIXER_RECORD_BYTES);
    EXPECT_EQ(type, (ULONG)REG_BINARY);
    EXPECT_EQ(memcmp(saved.data(), &expected, MIXER_RECORD_BYTES), 0);
  }
}

TEST_F(MixerStoreTest, NoValueGivesTheFactoryRecord)
{
  RigRegistryDeleteValue(DriverKeyPath().c_str(), L"MixerVL44Qvo");
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  MixerRecord factory = Factory();
  EXPECT_EQ(memcmp(&Hw->StoredRecord, &factory, sizeof(factory)), 0);
}

TEST_F(MixerStoreTest, ThePowerUpInitialisationUsesTheStoredRecordNotTheRegistry)
{
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  MixerRecord stored = Hw->StoredRecord;
  // The stored record gets 11 and the registry 77, so the level found after the initialisation
  // tells which of the two was used.
  stored.Output12LevelL = 11;
  ApplyMixerRecord(Hw, &stored);
  MixerRecord other = Factory();
  other.Output12LevelL = 77;
  ASSERT_EQ(RigRegistrySetValue(DriverKeyPath().c_str(), L"MixerVL44Qvo", REG_BINARY, &other, sizeof(other)), 0);
  // Compare the plain Init() of the tests above, which takes its record from the registry.
  ASSERT_EQ(Init(0, 1), STATUS_SUCCESS);
  EXPECT_EQ(Hw->StoredRecord.Output12LevelL, 11);
  /* And saves it. */
  std::vector<UCHAR> data(1024);
  ULONG type, bytes;
  ASSERT_EQ(RigRegistryQueryValue(DriverKeyPath().c_str(), L"MixerVL44Qvo", &type, data.data(), 1024, &bytes), 0);
  // The 77 is gone from the registry as well: a value written there while the driver runs is lost
  // at the next save.
  EXPECT_EQ(((MixerRecord *)data.data())->Output12LevelL, 11);
}

} // namespace
