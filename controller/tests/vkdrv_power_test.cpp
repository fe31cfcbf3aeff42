/*
 * vkdrv_power_test.cpp - power management of the card's FDO and of the
 * child, and the card's PCI configuration, on the rig.
 *
 * The transition cases put the started card into a power state, make the
 * lower drivers (the tests' filter below the FDO) or the power manager
 * fail where the case says, send one request and check its status, the
 * requests that the managers sent (the log, in order, with the status each
 * completed with), the requests that reached the filter (in order), the
 * states that the FDO recorded and whether the card runs. The rig's bus
 * completes power requests inside the call that passes them to it, so
 * every case also takes the driver through completions that come back
 * before the call returns.
 */
#include "controller/tests/vkdrv_fixture.h"

#include "vk_ids.h"
#include "controller/vkdrv.h"
#include "rig/kernel/rig_pool.h"
#include "rig/kernel/rig_power.h"
#include "tests/support/test_bound.h"
#include "tests/support/vkdrv_machine.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

std::ostream &operator<<(std::ostream &Out, const FilterPowerRequest &R)
{
  return Out << (R.Minor == IRP_MN_SET_POWER ? "SET " : "QUERY ") << (R.Type == SystemPowerState ? "S" : "D")
             << R.State - 1;
}

namespace {

/* A power request as the log shows it. */
struct Logged {
  UCHAR Minor;
  POWER_STATE_TYPE Type;
  ULONG State;
  NTSTATUS Status;
  bool operator==(const Logged &Other) const
  {
    return Minor == Other.Minor && Type == Other.Type && State == Other.State && Status == Other.Status;
  }
};

std::ostream &operator<<(std::ostream &Out, const Logged &L)
{
  return Out << (L.Minor == IRP_MN_SET_POWER ? "SET " : "QUERY ") << (L.Type == SystemPowerState ? "S" : "D")
             << L.State - 1 << " -> 0x" << std::hex << (ULONG)L.Status << std::dec;
}

const UCHAR SET = IRP_MN_SET_POWER;
const UCHAR QUERY = IRP_MN_QUERY_POWER;
const POWER_STATE_TYPE SYS = SystemPowerState;
const POWER_STATE_TYPE DEV = DevicePowerState;
const ULONG S0 = PowerSystemWorking;
const ULONG S3 = PowerSystemSleeping3;
const ULONG D0 = PowerDeviceD0;
const ULONG D1 = PowerDeviceD1;
const ULONG D2 = PowerDeviceD2;
const ULONG D3 = PowerDeviceD3;
const NTSTATUS OK = STATUS_SUCCESS;
const NTSTATUS BELOW_FAILS = STATUS_DEVICE_NOT_READY;
const NTSTATUS NO_REQUEST = STATUS_NO_MEMORY;
const NTSTATUS NO_MEMORY = STATUS_INSUFFICIENT_RESOURCES;

/* Where a case starts from. */
enum Before {
  AWAKE,     /* started: S0 and D0 */
  DEVICE_D3, /* a device request put the card into D3 */
  ASLEEP     /* a system request put the machine to sleep (S3, D3) */
};

struct Fault {
  UCHAR Minor; /* 0: none */
  POWER_STATE_TYPE Type;
};

struct TransitionCase {
  const char *Name;
  Before Start;
  FilterPowerRequest Request;
  Fault Below;          /* the lower drivers fail this request with BELOW_FAILS */
  bool NoDeviceRequest; /* PoRequestPowerIrp fails with NO_REQUEST */
  bool NoMemory;        /* the driver's allocations fail */
  NTSTATUS Status;
  std::vector<Logged> Log;
  std::vector<FilterPowerRequest> Reached;
  ULONG SystemState, DeviceState; /* as the FDO records them */
  bool Accessing;                 /* the driver reaches the card's registers */
  bool CardRuns;                  /* the card's engines run */
};

const Fault NONE = {0, SYS};

const TransitionCase Cases[] = {
    {"device_set_D3",
     AWAKE,
     {SET, DEV, D3},
     NONE,
     false,
     false,
     OK,
     {{SET, DEV, D3, OK}},
     {{SET, DEV, D3}},
     S0,
     D3,
     false,
     false},
    /* D1 and D2: no work on the card; the bus quiesces it itself. */
    {"device_set_D2",
     AWAKE,
     {SET, DEV, D2},
     NONE,
     false,
     false,
     OK,
     {{SET, DEV, D2, OK}},
     {{SET, DEV, D2}},
     S0,
     D2,
     true,
     false},
    {"device_set_D1",
     AWAKE,
     {SET, DEV, D1},
     NONE,
     false,
     false,
     OK,
     {{SET, DEV, D1, OK}},
     {{SET, DEV, D1}},
     S0,
     D1,
     true,
     false},
    {"device_set_D0_from_D3",
     DEVICE_D3,
     {SET, DEV, D0},
     NONE,
     false,
     false,
     OK,
     {{SET, DEV, D0, OK}},
     {{SET, DEV, D0}},
     S0,
     D0,
     true,
     true},
    {"device_set_D0_while_D0",
     AWAKE,
     {SET, DEV, D0},
     NONE,
     false,
     false,
     OK,
     {{SET, DEV, D0, OK}},
     {{SET, DEV, D0}},
     S0,
     D0,
     true,
     true},
    {"device_set_D0_failed_below",
     DEVICE_D3,
     {SET, DEV, D0},
     {SET, DEV},
     false,
     false,
     BELOW_FAILS,
     {{SET, DEV, D0, BELOW_FAILS}},
     {{SET, DEV, D0}},
     S0,
     D3,
     false,
     false},
    {"device_set_D3_failed_below",
     AWAKE,
     {SET, DEV, D3},
     {SET, DEV},
     false,
     false,
     BELOW_FAILS,
     {{SET, DEV, D3, BELOW_FAILS}},
     {{SET, DEV, D3}},
     S0,
     D3,
     false,
     false},
    {"device_query_D3",
     AWAKE,
     {QUERY, DEV, D3},
     NONE,
     false,
     false,
     OK,
     {{QUERY, DEV, D3, OK}},
     {{QUERY, DEV, D3}},
     S0,
     D0,
     true,
     true},
    {"device_query_D0_from_D3",
     DEVICE_D3,
     {QUERY, DEV, D0},
     NONE,
     false,
     false,
     OK,
     {{QUERY, DEV, D0, OK}},
     {{QUERY, DEV, D0}},
     S0,
     D3,
     false,
     false},
    {"device_query_failed_below",
     AWAKE,
     {QUERY, DEV, D3},
     {QUERY, DEV},
     false,
     false,
     BELOW_FAILS,
     {{QUERY, DEV, D3, BELOW_FAILS}},
     {{QUERY, DEV, D3}},
     S0,
     D0,
     true,
     true},
    /* Sleep: the D3 request first, the system request below only after it. */
    {"system_set_sleep",
     AWAKE,
     {SET, SYS, S3},
     NONE,
     false,
     false,
     OK,
     {{SET, SYS, S3, OK}, {SET, DEV, D3, OK}},
     {{SET, DEV, D3}, {SET, SYS, S3}},
     S3,
     D3,
     false,
     false},
    /* Wake: the system request below first, then the D0 request. */
    {"system_set_wake",
     ASLEEP,
     {SET, SYS, S0},
     NONE,
     false,
     false,
     OK,
     {{SET, SYS, S0, OK}, {SET, DEV, D0, OK}},
     {{SET, SYS, S0}, {SET, DEV, D0}},
     S0,
     D0,
     true,
     true},
    /* The working state while working counts as down: D0 again first. */
    {"system_set_working_while_working",
     AWAKE,
     {SET, SYS, S0},
     NONE,
     false,
     false,
     OK,
     {{SET, SYS, S0, OK}, {SET, DEV, D0, OK}},
     {{SET, DEV, D0}, {SET, SYS, S0}},
     S0,
     D0,
     true,
     true},
    {"system_query_sleep",
     AWAKE,
     {QUERY, SYS, S3},
     NONE,
     false,
     false,
     OK,
     {{QUERY, SYS, S3, OK}, {QUERY, DEV, D3, OK}},
     {{QUERY, DEV, D3}, {QUERY, SYS, S3}},
     S0,
     D0,
     true,
     true},
    {"system_query_wake",
     ASLEEP,
     {QUERY, SYS, S0},
     NONE,
     false,
     false,
     OK,
     {{QUERY, SYS, S0, OK}, {QUERY, DEV, D0, OK}},
     {{QUERY, SYS, S0}, {QUERY, DEV, D0}},
     S3,
     D3,
     false,
     false},
    {"system_query_sleep_refused_below",
     AWAKE,
     {QUERY, SYS, S3},
     {QUERY, DEV},
     false,
     false,
     BELOW_FAILS,
     {{QUERY, SYS, S3, BELOW_FAILS}, {QUERY, DEV, D3, BELOW_FAILS}},
     {{QUERY, DEV, D3}},
     S0,
     D0,
     true,
     true},
    {"sleep_D3_failed_below",
     AWAKE,
     {SET, SYS, S3},
     {SET, DEV},
     false,
     false,
     BELOW_FAILS,
     {{SET, SYS, S3, BELOW_FAILS}, {SET, DEV, D3, BELOW_FAILS}},
     {{SET, DEV, D3}},
     S0,
     D3,
     false,
     false},
    /* A failed system request on the way down still records the state. */
    {"sleep_failed_below",
     AWAKE,
     {SET, SYS, S3},
     {SET, SYS},
     false,
     false,
     BELOW_FAILS,
     {{SET, SYS, S3, BELOW_FAILS}, {SET, DEV, D3, OK}},
     {{SET, DEV, D3}, {SET, SYS, S3}},
     S3,
     D3,
     false,
     false},
    {"wake_failed_below",
     ASLEEP,
     {SET, SYS, S0},
     {SET, SYS},
     false,
     false,
     BELOW_FAILS,
     {{SET, SYS, S0, BELOW_FAILS}},
     {{SET, SYS, S0}},
     S3,
     D3,
     false,
     false},
    {"sleep_without_device_request",
     AWAKE,
     {SET, SYS, S3},
     NONE,
     true,
     false,
     NO_REQUEST,
     {{SET, SYS, S3, NO_REQUEST}},
     {},
     S0,
     D0,
     true,
     true},
    /* Waking, the lower drivers' status stands. */
    {"wake_without_device_request",
     ASLEEP,
     {SET, SYS, S0},
     NONE,
     true,
     false,
     OK,
     {{SET, SYS, S0, OK}},
     {{SET, SYS, S0}},
     S0,
     D3,
     false,
     false},
    {"sleep_without_memory",
     AWAKE,
     {SET, SYS, S3},
     NONE,
     false,
     true,
     NO_MEMORY,
     {{SET, SYS, S3, NO_MEMORY}},
     {},
     S0,
     D0,
     true,
     true},
    /* The D3 work runs before the context is asked for. */
    {"device_set_D3_without_memory",
     AWAKE,
     {SET, DEV, D3},
     NONE,
     false,
     true,
     NO_MEMORY,
     {{SET, DEV, D3, NO_MEMORY}},
     {},
     S0,
     D0,
     false,
     false},
    {"device_set_D0_without_memory",
     DEVICE_D3,
     {SET, DEV, D0},
     NONE,
     false,
     true,
     NO_MEMORY,
     {{SET, DEV, D0, NO_MEMORY}},
     {},
     S0,
     D3,
     false,
     false},
};

class PowerTest : public FilteredVkdrvTest {
protected:
  void SetUp() override
  {
    FilteredVkdrvTest::SetUp();
    ASSERT_EQ(StartCard(), STATUS_SUCCESS);
    Forget();
  }

  void Forget()
  {
    FilterClearSeen();
    RigPnpLogClear();
  }

  LONG Send(const FilterPowerRequest &R)
  {
    if (R.Type == SystemPowerState)
      return RigPowerSendSystem(Node(), R.Minor, (SYSTEM_POWER_STATE)R.State);
    return RigPowerRequestDevice(Node(), R.Minor, (DEVICE_POWER_STATE)R.State);
  }

  /* The power requests of the log since the last Forget. */
  std::vector<Logged> PowerLog()
  {
    std::vector<RigPnpLogEntry> entries(RIG_PNP_LOG_KEPT);
    entries.resize(RigPnpLogTake(entries.data(), (ULONG)entries.size()));
    std::vector<Logged> power;
    for (const RigPnpLogEntry &e : entries)
      if (e.Major == IRP_MJ_POWER)
        power.push_back(Logged{e.Minor, (POWER_STATE_TYPE)(e.Detail >> 8), e.Detail & 0xFF, e.Status});
    return power;
  }

  /* The last steps of a request's end (the context freed, the machine's
   * remove lock reference given back) may still run on the thread that
   * completed it when the request's sender has been told. */
  bool MachineIdle()
  {
    return vktest::Eventually(
        [this]() { return RigPoolBlocksInUse(PNP_POWER_TAG, nullptr) == 0 && Ext()->RemoveLock.Count == 1; },
        IDLE_WAIT_MS);
  }

  ULONG Config(ULONG Offset) { return CardConfigRead(Model(), Offset, 4); }
  bool Accessing() { return Adapter()->Hardware->AccessFlag != 0; }

  void PutInto(Before Start)
  {
    if (Start == DEVICE_D3) {
      ASSERT_EQ(RigPowerRequestDevice(Node(), SET, PowerDeviceD3), STATUS_SUCCESS);
    } else if (Start == ASLEEP) {
      ASSERT_EQ(RigPowerSendSystem(Node(), SET, PowerSystemSleeping3), STATUS_SUCCESS);
    }
    Forget();
  }

  /* The card plays and records: its engines move through the common
   * buffer and interrupt at every half. */
  void ExpectStreams(const char *When)
  {
    CardEngineView before[CARD_ENGINE_COUNT], after[CARD_ENGINE_COUNT];
    for (unsigned e = 0; e < CARD_ENGINE_COUNT; e++)
      CardEngineInfo(Model(), e, &before[e]);
    RigClockAdvance(STREAM_SPAN);
    for (unsigned e = 0; e < CARD_ENGINE_COUNT; e++) {
      CardEngineInfo(Model(), e, &after[e]);
      EXPECT_TRUE(after[e].Running) << When << ", engine " << e;
      EXPECT_GT(after[e].Frames, before[e].Frames) << When << ", engine " << e;
      EXPECT_GT(after[e].PeriodEvents, before[e].PeriodEvents) << When << ", engine " << e;
      EXPECT_EQ(after[e].DmaFaults, before[e].DmaFaults) << When << ", engine " << e;
    }
    EXPECT_EQ(Config(0x04) & (PCI_ENABLE_MEMORY_SPACE | PCI_ENABLE_BUS_MASTER),
              (ULONG)(PCI_ENABLE_MEMORY_SPACE | PCI_ENABLE_BUS_MASTER))
        << When;
  }

  static const LONGLONG STREAM_SPAN = 200000; /* 20 ms */
  static const unsigned IDLE_WAIT_MS = 10000;
};

TEST_F(PowerTest, TheTransitionTable)
{
  for (const TransitionCase &c : Cases) {
    SCOPED_TRACE(c.Name);
    Shutdown();
    Boot(0);
    ASSERT_EQ(StartCard(), STATUS_SUCCESS);
    PutInto(c.Start);
    if (c.Below.Minor != 0)
      FilterAnswerPower(c.Below.Minor, c.Below.Type, BELOW_FAILS);
    if (c.NoDeviceRequest)
      RigPowerFailRequests(NO_REQUEST, 1);
    if (c.NoMemory)
      RigPoolFailAllocations(PNP_POWER_TAG, 0, 1);

    EXPECT_EQ(Send(c.Request), c.Status);
    RigPowerFailRequests(0, 0);
    RigPoolFailAllocations(0, 0, 0);
    FilterPassAll();

    EXPECT_EQ(PowerLog(), c.Log);
    EXPECT_EQ(FilterSeenPower(), c.Reached);
    EXPECT_EQ((ULONG)Ext()->CurrentSystemState, c.SystemState);
    EXPECT_EQ((ULONG)Ext()->CurrentDeviceState, c.DeviceState);
    EXPECT_EQ(Accessing(), c.Accessing);
    EXPECT_EQ(EnginesRun(), c.CardRuns);
    EXPECT_TRUE(MachineIdle()) << "every context freed and every reference of the machine given back";
    std::vector<std::string> checks = BugChecks();
    EXPECT_TRUE(checks.empty()) << (checks.empty() ? "" : checks[0]);
  }
}

/* The D0 work runs once the bus has put the card back into D0: the card
 * comes back reset, and everything the driver programs must reach it. */
TEST_F(PowerTest, AfterWakeTheCardIsProgrammedAgainAndStreams)
{
  std::vector<uint16_t> codecs;
  for (unsigned k = 0; k < CARD_CODEC_COUNT; k++)
    for (unsigned r = 0; r < CARD_CODEC_REGISTERS; r++)
      codecs.push_back(CardCodecRegister(Model(), k, r));
  ULONG bar = Config(0x10);
  ULONG rate = CardSampleRate(Model());
  ASSERT_NE(rate, 0u);

  ASSERT_EQ(RigPowerSendSystem(Node(), SET, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(CardPowerState(Model()), 3u);
  EXPECT_FALSE(EnginesRun());
  ASSERT_EQ(RigPowerSendSystem(Node(), SET, PowerSystemWorking), STATUS_SUCCESS);

  EXPECT_EQ(CardPowerState(Model()), 0u);
  EXPECT_EQ(Config(0x10), bar) << "the base address is written back";
  EXPECT_EQ(Config(0x2C), CardSubsystemId) << "the reset lost it; the fix-up programs it again";
  EXPECT_EQ(CardSampleRate(Model()), rate);
  for (unsigned k = 0, i = 0; k < CARD_CODEC_COUNT; k++)
    for (unsigned r = 0; r < CARD_CODEC_REGISTERS; r++, i++)
      EXPECT_EQ(CardCodecRegister(Model(), k, r), codecs[i]) << "codec " << k << " register " << r;
  EXPECT_EQ(Adapter()->FirstVolumePending, 1u);
  ExpectStreams("after wake");
}

/* A working-state request while the card is already in D0 has no saved
 * header to write back: the card's own header must stay. */
TEST_F(PowerTest, AWorkingStateRequestBeforeAnySleepKeepsTheHeader)
{
  ULONG header[16];
  for (ULONG i = 0; i < 16; i++)
    header[i] = Config(4 * i);
  ASSERT_EQ(RigPowerSendSystem(Node(), SET, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(Config(0x04) & 0xFFFF, header[1] & 0xFFFF);
  EXPECT_EQ(Config(0x10), header[4]);
  EXPECT_EQ(Config(0x3C) & 0xFF, header[15] & 0xFF);
  EXPECT_EQ(Config(0x2C), CardSubsystemId);
  ExpectStreams("after the working-state request");
}

/* After a stop the bus leaves decoding and bus mastering off; the fix-up
 * of the restart is what turns them on again. */
TEST_F(PowerTest, AStopAndRestartStreamsAgain)
{
  ExpectStreams("before the stop");
  ASSERT_EQ(RigPnpQueryStop(Node()), STATUS_SUCCESS);
  ASSERT_EQ(RigPnpStop(Node()), STATUS_SUCCESS);
  EXPECT_EQ(Config(0x04) & (PCI_ENABLE_MEMORY_SPACE | PCI_ENABLE_BUS_MASTER), 0u);
  ASSERT_EQ(RigPnpStart(Node()), STATUS_SUCCESS);
  ExpectStreams("after the restart");
  /* And a sleep of the restarted card. */
  ASSERT_EQ(RigPowerSleep(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(RigPowerWake(), STATUS_SUCCESS);
  ExpectStreams("after the restarted card's wake");
}

/* The card's registers, as far as they hold a setting. */
struct RegisterState {
  std::vector<ULONG> Config;
  std::vector<uint16_t> Codecs;
  ULONG GlobalControl, DescriptorBase, Rate;
  bool operator==(const RegisterState &O) const
  {
    return Config == O.Config && Codecs == O.Codecs && GlobalControl == O.GlobalControl &&
           DescriptorBase == O.DescriptorBase && Rate == O.Rate;
  }
};

TEST_F(PowerTest, TwoHundredSleepsAndWakesLeaveNothingBehindAndTheSameRegisters)
{
  auto snapshot = [this]() {
    RegisterState s;
    for (ULONG i = 0; i <= 0x40 / 4; i++)
      s.Config.push_back(Config(4 * i) & (i == 1 ? 0xFFFFu : 0xFFFFFFFFu)); /* not the status bits */
    for (unsigned k = 0; k < CARD_CODEC_COUNT; k++)
      for (unsigned r = 0; r < CARD_CODEC_REGISTERS; r++)
        s.Codecs.push_back(CardCodecRegister(Model(), k, r));
    s.GlobalControl = CardMmioRead(Model(), 0x008, 4);
    s.DescriptorBase = CardMmioRead(Model(), 0x070, 4);
    s.Rate = CardSampleRate(Model());
    return s;
  };
  /* The first wake settles what differs from the start (the reset
   * codecs' power-up, the subsystem identifier). */
  ASSERT_EQ(RigPowerSleep(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(RigPowerWake(), STATUS_SUCCESS);
  RegisterState first = snapshot();
  ASSERT_TRUE(MachineIdle());
  ULONG blocks = DriverPoolBlocks();
  for (int cycle = 0; cycle < 200; cycle++) {
    ASSERT_EQ(RigPowerSleep(PowerSystemSleeping3), STATUS_SUCCESS) << "cycle " << cycle;
    ASSERT_EQ(RigPowerWake(), STATUS_SUCCESS) << "cycle " << cycle;
    ASSERT_TRUE(snapshot() == first) << "cycle " << cycle;
    ASSERT_TRUE(EnginesRun()) << "cycle " << cycle;
    ASSERT_TRUE(MachineIdle()) << "cycle " << cycle;
    ASSERT_EQ(DriverPoolBlocks(), blocks) << "cycle " << cycle;
    std::vector<std::string> checks = BugChecks();
    ASSERT_TRUE(checks.empty()) << "cycle " << cycle << ": " << checks[0];
  }
  ExpectStreams("after 200 cycles");
}

/* ---- The configuration fix-up ---- */

struct ConfigWrite {
  ULONG Offset, Value;
  bool operator==(const ConfigWrite &O) const { return Offset == O.Offset && Value == O.Value; }
};

std::ostream &operator<<(std::ostream &Out, const ConfigWrite &W)
{
  return Out << "0x" << std::hex << W.Offset << "=0x" << W.Value << std::dec;
}

class FixupTest : public PowerTest {
protected:
  void SetUp() override { FilteredVkdrvTest::SetUp(); }

  /* Starts the card with the trace on: the configuration writes it saw
   * from the subsystem dword on (of the header's write-back, only that
   * dword, which is locked then). */
  std::vector<ConfigWrite> StartWrites()
  {
    CardTraceClear(Model());
    CardTraceEnable(Model(), true);
    EXPECT_EQ(StartCard(), STATUS_SUCCESS);
    CardTraceEnable(Model(), false);
    std::vector<ConfigWrite> writes;
    for (size_t i = 0; i < CardTraceCount(Model()); i++) {
      CardAccess a;
      if (CardTraceEntry(Model(), i, &a) && a.Kind == CARD_CONFIG_WRITE && (a.Offset == 0x2C || a.Offset >= 0x40))
        writes.push_back(ConfigWrite{a.Offset, a.Value});
    }
    return writes;
  }

  size_t AllConfigWrites()
  {
    size_t n = 0;
    for (size_t i = 0; i < CardTraceCount(Model()); i++) {
      CardAccess a;
      if (CardTraceEntry(Model(), i, &a) && a.Kind == CARD_CONFIG_WRITE)
        n++;
    }
    return n;
  }

  void Replug(const CardOptions &Options, const wchar_t *HardwareId)
  {
    Shutdown();
    Options_ = Options;
    CardPlugOptions = &Options_;
    Boot(0);
    CardPlugOptions = nullptr;
    RigPnpSetDriver(HardwareId, L"vkfilter.dll", LOWER_FILTER_SERVICE);
  }

  CardOptions Options_;
};

const ConfigWrite RESET_ON = {0x84, 3}, RESET_OFF = {0x84, 0};
const ConfigWrite OPEN = {0x40, 0x00800000}, CLOSE = {0x40, 0};
const ConfigWrite PROGRAM = {0x2C, CardSubsystemId};

TEST_F(FixupTest, EveryStartResetsTheChipTwiceAndProgramsTheSubsystemIdentifier)
{
  ASSERT_NE(Config(0x2C), CardSubsystemId) << "the card comes out of reset without it";
  /* Before the start goes down, and again at the adapter's creation; the
   * second finds the identifier lost by its own reset and programs it
   * again. */
  EXPECT_EQ(StartWrites(), (std::vector<ConfigWrite>{RESET_ON,
                                                     RESET_OFF,
                                                     {0x2C, 0},
                                                     OPEN,
                                                     PROGRAM,
                                                     CLOSE,
                                                     RESET_ON,
                                                     RESET_OFF,
                                                     {0x2C, CardSubsystemId},
                                                     OPEN,
                                                     PROGRAM,
                                                     CLOSE}));
  EXPECT_EQ(Config(0x2C), CardSubsystemId);
  EXPECT_EQ(Config(0x40) & 0x00800000, 0u) << "register 0x2C is closed again";
  EXPECT_EQ(Config(0x10), (ULONG)RigPciFunctionMemoryBase(Slot.Function)) << "the header survives the reset";
  ExpectStreams("after the start");
}

TEST_F(FixupTest, AChipThatAlreadyCarriesTheIdentifierIsResetButNotOpened)
{
  CardOptions o;
  CardDefaultOptions(&o);
  o.Subsystem = CardSubsystemId;
  Replug(o, CARD_HARDWARE_ID);
  /* Only the header's write-back touches 0x2C, while it is locked. */
  const ConfigWrite kept = {0x2C, CardSubsystemId};
  EXPECT_EQ(StartWrites(), (std::vector<ConfigWrite>{RESET_ON, RESET_OFF, kept, RESET_ON, RESET_OFF, kept}));
  EXPECT_EQ(Config(0x2C), CardSubsystemId);
  ExpectStreams("after the start");
}

TEST_F(FixupTest, TheOtherChipGetsNoConfigurationWriteAtAll)
{
  CardOptions o;
  CardDefaultOptions(&o);
  o.VendorId = 0x1412;
  o.DeviceId = 0x1712;
  Replug(o, L"PCI\\VEN_1412&DEV_1712");
  ULONG before = Config(0x2C);
  EXPECT_EQ(StartWrites(), std::vector<ConfigWrite>{});
  EXPECT_EQ(AllConfigWrites(), 0u);
  EXPECT_EQ(Config(0x2C), before);
  ExpectStreams("after the start");
}

/* ---- The child ---- */

struct ChildCase {
  const char *Name;
  UCHAR Minor;
  POWER_STATE_TYPE Type;
  ULONG State;
  NTSTATUS Status;
  DEVICE_POWER_STATE Recorded; /* what the child recorded afterwards */
};

const ChildCase ChildCases[] = {
    {"wait_wake", IRP_MN_WAIT_WAKE, SYS, S0, STATUS_NOT_SUPPORTED, PowerDeviceUnspecified},
    /* The manager sends it carrying STATUS_NOT_SUPPORTED. */
    {"power_sequence", IRP_MN_POWER_SEQUENCE, SYS, S0, STATUS_NOT_SUPPORTED, PowerDeviceUnspecified},
    {"set_system", SET, SYS, S3, OK, PowerDeviceUnspecified},
    {"query_system", QUERY, SYS, S3, OK, PowerDeviceUnspecified},
    {"set_device_D3", SET, DEV, D3, OK, PowerDeviceD3},
    {"set_device_D2", SET, DEV, D2, OK, PowerDeviceD2},
    {"query_device", QUERY, DEV, D3, OK, PowerDeviceUnspecified},
    {"unknown_minor", 0x07, SYS, S0, STATUS_NOT_SUPPORTED, PowerDeviceUnspecified},
};

TEST_F(PowerTest, TheChildAnswersByItsTableAndLeavesTheCardAlone)
{
  for (const ChildCase &c : ChildCases) {
    SCOPED_TRACE(c.Name);
    Shutdown();
    Boot(0);
    ASSERT_EQ(StartCard(), STATUS_SUCCESS);
    ASSERT_EQ(RigPnpChildCount(Node()), 1u);
    RigPnpDevice *child = RigPnpChild(Node(), 0);
    Forget();
    LONG status = c.Type == SystemPowerState ? RigPowerSendSystem(child, c.Minor, (SYSTEM_POWER_STATE)c.State)
                                             : RigPowerRequestDevice(child, c.Minor, (DEVICE_POWER_STATE)c.State);
    EXPECT_EQ(status, c.Status);
    EXPECT_EQ(RigPowerDeviceState(Child()), c.Recorded);
    EXPECT_EQ(FilterSeenPower(), std::vector<FilterPowerRequest>{}) << "nothing reaches the card's stack";
    EXPECT_EQ(Ext()->CurrentDeviceState, PowerDeviceD0);
    EXPECT_TRUE(EnginesRun());
  }
}

TEST_F(PowerTest, WaitWakeOnTheCardGoesDownUntouched)
{
  EXPECT_EQ(RigPowerSendSystem(Node(), IRP_MN_WAIT_WAKE, PowerSystemWorking), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(FilterSeenPower(), (std::vector<FilterPowerRequest>{{IRP_MN_WAIT_WAKE, SYS, S0}}));
  EXPECT_TRUE(MachineIdle());
}

/* Each card keeps its own header across the sleep: one save area for
 * the whole driver would give one card the other's base address. */
TEST(TwoCardsPowerTest, EachCardGetsItsOwnHeaderBackAtTheWake)
{
  Machine *pc = nullptr;
  std::string error;
  ASSERT_TRUE(VkdrvMachineBoot(2, RigClockVirtual, &pc, &error)) << error;
  ULONG bars[2], lines[2];
  for (ULONG i = 0; i < 2; i++) {
    bars[i] = CardConfigRead(MachineCard(pc, i), 0x10, 4);
    lines[i] = CardConfigRead(MachineCard(pc, i), 0x3C, 1);
  }
  EXPECT_NE(bars[0], bars[1]);
  EXPECT_EQ(MachineSleep(pc, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(MachineWake(pc), STATUS_SUCCESS);
  for (ULONG i = 0; i < 2; i++) {
    Card *card = MachineCard(pc, i);
    EXPECT_EQ(CardConfigRead(card, 0x10, 4), bars[i]) << "card " << i;
    EXPECT_EQ(CardConfigRead(card, 0x3C, 1), lines[i]) << "card " << i;
    EXPECT_EQ(CardConfigRead(card, 0x2C, 4), CardSubsystemId) << "card " << i;
    CardEngineView view;
    CardEngineInfo(card, CARD_ENGINE_PLAY12, &view);
    EXPECT_TRUE(view.Running) << "card " << i;
  }
  MachineShutdown(pc);
}

} // namespace
