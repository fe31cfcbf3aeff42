/*
 * driver_describe_test.cpp - what an open driver says about itself: the
 * host's describing calls for one and two cards, channel information,
 * rates asked for and set, clock sources, future selectors, output ready,
 * and the registry settings with their defaults.
 */
#include "host_fixture.h"

#include <functional>
#include <limits>
#include <math.h>

namespace {

struct DescribeCase {
  const char *Name;
  int Cards;
  uint32_t Frames;
  uint32_t Rate;
};

class DescribeTest : public AsioHostTest, public ::testing::WithParamInterface<DescribeCase> {};

std::string ChannelName(long Channel)
{
  char name[64];
  if (Channel % 2 == 0)
    snprintf(name, sizeof(name), DRIVER_NAME " %ld/%ld:L", Channel + 1, Channel + 2);
  else
    snprintf(name, sizeof(name), DRIVER_NAME " %ld/%ld:R", Channel, Channel + 1);
  return name;
}

} // namespace

TEST_P(DescribeTest, HostSeesFourChannelsEachWayPerCardAndTheCardsClock)
{
  const DescribeCase &c = GetParam();
  AddCards(c.Cards);
  for (int i = 0; i < c.Cards; i++) {
    FakeStatusBlock(i)->BufferFrames = 64; /* not card 0: never read */
    FakeStatusBlock(i)->SampleRate = 32000;
  }
  FakeStatusBlock(c.Cards - 1)->BufferFrames = c.Frames;
  FakeStatusBlock(c.Cards - 1)->SampleRate = c.Rate;
  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);

  HostDescription d = HostDescribe(driver);

  ASSERT_EQ(d.Initialised, ASIOTrue);
  EXPECT_EQ(d.DriverName, DRIVER_NAME);
  EXPECT_EQ(d.Version, 2);
  EXPECT_EQ(d.ErrorText, DRIVER_NAME) << "no error yet: the name alone";
  ASSERT_EQ(d.ChannelsResult, ASE_OK);
  EXPECT_EQ(d.Inputs, 4 * c.Cards);
  EXPECT_EQ(d.Outputs, 4 * c.Cards);
  ASSERT_EQ(d.LatenciesResult, ASE_OK);
  EXPECT_EQ(d.InputLatency, (long)c.Frames);
  EXPECT_EQ(d.OutputLatency, (long)c.Frames);
  ASSERT_EQ(d.BufferSizeResult, ASE_OK);
  EXPECT_EQ(d.MinSize, (long)c.Frames);
  EXPECT_EQ(d.MaxSize, (long)c.Frames);
  EXPECT_EQ(d.PreferredSize, (long)c.Frames);
  EXPECT_EQ(d.Granularity, 0);
  ASSERT_EQ(d.SampleRateResult, ASE_OK);
  EXPECT_EQ(d.SampleRate, (double)c.Rate);
  EXPECT_EQ(d.Rates, (std::vector<ASIOSampleRate>{32000, 44100, 48000, 88200, 96000}));
  ASSERT_EQ(d.ClockSourcesResult, ASE_OK);
  ASSERT_EQ(d.Clocks.size(), 1u);
  EXPECT_EQ(d.Clocks[0].index, 0);
  EXPECT_EQ(d.Clocks[0].associatedChannel, -1);
  EXPECT_EQ(d.Clocks[0].associatedGroup, -1);
  EXPECT_EQ(d.Clocks[0].isCurrentSource, ASIOTrue);
  EXPECT_STREQ(d.Clocks[0].name, DRIVER_NAME " Clock");
  ASSERT_EQ(d.Channels.size(), 8u * c.Cards);
  for (const HostChannel &channel : d.Channels) {
    EXPECT_EQ(channel.Result, ASE_OK);
    EXPECT_EQ(channel.IsActive, ASIOTrue);
    EXPECT_EQ(channel.Group, 0);
    EXPECT_EQ(channel.Type, ASIOSTInt32LSB);
    EXPECT_EQ(channel.Name, ChannelName(channel.Channel))
        << (channel.IsInput ? "input " : "output ") << channel.Channel;
  }
  EXPECT_EQ(FakeStrayRequests(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cards, DescribeTest,
                         ::testing::Values(DescribeCase{"OneCard", 1, 256, 44100},
                                           DescribeCase{"TwoCards", 2, 128, 96000}),
                         [](const ::testing::TestParamInfo<DescribeCase> &Info) {
                           return std::string(Info.param.Name);
                         });

TEST_F(AsioHostTest, ChannelNamesCountPairsAcrossCards)
{
  IASIO *driver = OpenDriver(2);
  ASSERT_NE(driver, nullptr);
  const struct {
    ASIOBool IsInput;
    long Channel;
    const char *Name;
  } cases[] = {
      {ASIOTrue, 0, DRIVER_NAME " 1/2:L"}, {ASIOTrue, 1, DRIVER_NAME " 1/2:R"},  {ASIOFalse, 3, DRIVER_NAME " 3/4:R"},
      {ASIOTrue, 4, DRIVER_NAME " 5/6:L"}, {ASIOFalse, 6, DRIVER_NAME " 7/8:L"}, {ASIOFalse, 7, DRIVER_NAME " 7/8:R"},
  };
  for (const auto &c : cases) {
    ASIOChannelInfo info = {};
    info.channel = c.Channel;
    info.isInput = c.IsInput;
    EXPECT_EQ(driver->getChannelInfo(&info), ASE_OK);
    EXPECT_STREQ(info.name, c.Name);
  }
}

TEST_F(AsioHostTest, ChannelInfoOfAMissingChannel)
{
  IASIO *driver = OpenDriver(1);
  ASSERT_NE(driver, nullptr);
  const ASIOChannelInfo untouched = {0, ASIOTrue, -7, -7, -7, "untouched"};

  ASIOChannelInfo negative = untouched;
  negative.channel = -1;
  EXPECT_EQ(driver->getChannelInfo(&negative), ASE_InvalidParameter);
  EXPECT_EQ(negative.isActive, -7) << "a negative channel is refused before anything is set";

  for (ASIOBool isInput : {ASIOTrue, ASIOFalse}) {
    ASIOChannelInfo beyond = untouched;
    beyond.channel = 4;
    beyond.isInput = isInput;
    EXPECT_EQ(driver->getChannelInfo(&beyond), ASE_InvalidParameter);
    EXPECT_EQ(beyond.isActive, ASIOTrue);
    EXPECT_EQ(beyond.channelGroup, 0);
    EXPECT_EQ(beyond.type, ASIOSTInt32LSB);
    EXPECT_STREQ(beyond.name, "untouched");
  }
}

struct RateCase {
  const char *Name;
  double Rate;
  ASIOError Expected;
};

class CanSampleRateTest : public AsioHostTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(CanSampleRateTest, OffersTheFiveRatesCutToWholeHertz)
{
  IASIO *driver = OpenDriver(1);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->canSampleRate(GetParam().Rate), GetParam().Expected);
  EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_SET_RATE), 0) << "asking sends nothing";
}

const double INF = std::numeric_limits<double>::infinity();
const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

const RateCase RateCases[] = {
    {"Rate32000", 32000.0, ASE_OK},
    {"Rate44100", 44100.0, ASE_OK},
    {"Rate48000", 48000.0, ASE_OK},
    {"Rate88200", 88200.0, ASE_OK},
    {"Rate96000", 96000.0, ASE_OK},
    {"FractionCut", 44100.7, ASE_OK},
    {"FractionBelowCut", 44099.9, ASE_NoClock},
    {"Rate22050", 22050.0, ASE_NoClock},
    {"Rate192000", 192000.0, ASE_NoClock},
    {"Zero", 0.0, ASE_NoClock},
    {"Negative", -44100.0, ASE_NoClock},
    {"NotANumber", NOT_A_NUMBER, ASE_NoClock},
    {"Infinite", INF, ASE_NoClock},
    {"NegativeInfinite", -INF, ASE_NoClock},
    {"Huge", 1e300, ASE_NoClock},
    {"HugeNegative", -1e300, ASE_NoClock},
    {"JustPastTheIntegerRange", 2147483648.0, ASE_NoClock},
    {"WrapsToAnOfferedRate", 4294967296.0 + 44100.0, ASE_NoClock},
};

INSTANTIATE_TEST_SUITE_P(Rates, CanSampleRateTest, ::testing::ValuesIn(RateCases),
                         [](const ::testing::TestParamInfo<RateCase> &Info) { return std::string(Info.param.Name); });

class SetSampleRateTest : public AsioHostTest, public ::testing::WithParamInterface<RateCase> {};

std::vector<RateCase> RefusedRates()
{
  std::vector<RateCase> refused;
  for (const RateCase &c : RateCases) {
    if (c.Expected != ASE_OK)
      refused.push_back(c);
  }
  return refused;
}

TEST_P(SetSampleRateTest, RefusedRatesSendNothing)
{
  IASIO *driver = OpenDriver(2);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->setSampleRate(GetParam().Rate), ASE_NoClock);
  EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_SET_RATE), 0);
  EXPECT_EQ(FakeCountRequests(1, CMD_GROUP_ASIO, ASIO_SET_RATE), 0);
  EXPECT_EQ(ErrorText(driver), DRIVER_NAME);
}

INSTANTIATE_TEST_SUITE_P(Rates, SetSampleRateTest, ::testing::ValuesIn(RefusedRates()),
                         [](const ::testing::TestParamInfo<RateCase> &Info) { return std::string(Info.param.Name); });

TEST_F(AsioHostTest, SetSampleRateSendsTheRateToEveryCard)
{
  IASIO *driver = OpenDriver(2);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
  for (int card = 0; card < 2; card++) {
    EXPECT_EQ(FakeCountRequests(card, CMD_GROUP_ASIO, ASIO_SET_RATE), 1) << "card " << card;
    CommandBlock sent;
    ASSERT_TRUE(FakeLastRequestOf(card, CMD_GROUP_ASIO, ASIO_SET_RATE, &sent));
    EXPECT_EQ(sent.SampleRate, 48000u);
  }
  ASIOSampleRate rate = 0;
  EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 48000.0) << "card 0's status block shows the new rate";
}

TEST_F(AsioHostTest, SetSampleRateToTheCurrentRateSendsNothing)
{
  IASIO *driver = OpenDriver(2);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->setSampleRate(44100.0), ASE_OK) << "the card starts at 44100";
  EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_SET_RATE), 0);
  EXPECT_EQ(FakeCountRequests(1, CMD_GROUP_ASIO, ASIO_SET_RATE), 0);
}

TEST_F(AsioHostTest, SetSampleRateComparesWithTheRateLastReadFromTheCard)
{
  IASIO *driver = OpenDriver(1);
  ASSERT_NE(driver, nullptr);
  FakeStatusBlock(0)->SampleRate = 96000;
  ASIOSampleRate rate = 0;
  ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 96000.0);
  EXPECT_EQ(driver->setSampleRate(96000.0), ASE_OK);
  EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_SET_RATE), 0);
  EXPECT_EQ(driver->setSampleRate(44100.7), ASE_OK);
  CommandBlock sent;
  ASSERT_TRUE(FakeLastRequestOf(0, CMD_GROUP_ASIO, ASIO_SET_RATE, &sent));
  EXPECT_EQ(sent.SampleRate, 44100u) << "the table rate goes to the card";
}

TEST_F(AsioHostTest, RefusedRateReportsNoClockWithItsTextAndIsSentAgainNextTime)
{
  IASIO *driver = OpenDriver(2);
  ASSERT_NE(driver, nullptr);
  FakeSetMode(0, CMD_GROUP_ASIO, ASIO_SET_RATE, FAKE_MODE_REFUSE);

  EXPECT_EQ(driver->setSampleRate(48000.0), ASE_NoClock);
  EXPECT_EQ(ErrorText(driver), DRIVER_NAME "Sample Rate Can't cahnge to 48000Khz\nPlease setup by audio panel");
  EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_SET_RATE), 1);
  EXPECT_EQ(FakeCountRequests(1, CMD_GROUP_ASIO, ASIO_SET_RATE), 1) << "every card is asked, also after a refusal";

  FakeSetMode(0, CMD_GROUP_ASIO, ASIO_SET_RATE, FAKE_MODE_MODEL);
  EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
  EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_SET_RATE), 2) << "a rate that was not set is sent again";
}

struct ClockCountCase {
  long Room;
  int Written;
};

class ClockSourcesTest : public AsioHostTest, public ::testing::WithParamInterface<ClockCountCase> {};

TEST_P(ClockSourcesTest, WritesOneRecordOnlyWhereTheHostHasRoom)
{
  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  ASIOClockSource clocks[3];
  memset(clocks, 0x5A, sizeof(clocks));
  long count = GetParam().Room;

  EXPECT_EQ(driver->getClockSources(clocks, &count), ASE_OK) << "also when not open";

  EXPECT_EQ(count, 1);
  for (int i = 0; i < 3; i++) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&clocks[i]);
    bool untouched = true;
    for (size_t b = 0; b < sizeof(clocks[i]); b++)
      untouched = untouched && bytes[b] == 0x5A;
    EXPECT_EQ(untouched, i >= GetParam().Written) << "record " << i;
  }
  if (GetParam().Written > 0)
    EXPECT_STREQ(clocks[0].name, DRIVER_NAME " Clock");
}

INSTANTIATE_TEST_SUITE_P(Room, ClockSourcesTest,
                         ::testing::Values(ClockCountCase{0, 0}, ClockCountCase{-1, 0}, ClockCountCase{1, 1},
                                           ClockCountCase{3, 1}));

/* Every getter refuses a missing place for its answer, each one left
 * out in turn. */
TEST_F(AsioHostTest, GettersRefuseNullArguments)
{
  IASIO *driver = OpenDriver(1);
  ASSERT_NE(driver, nullptr);
  long a, b, c, d;
  ASIOSampleRate rate;
  ASIOSamples position;
  ASIOTimeStamp stamp;
  long one = 1;
  const struct {
    const char *Call;
    std::function<ASIOError()> Run;
  } calls[] = {
      {"getChannels(NULL, n)", [&] { return driver->getChannels(NULL, &b); }},
      {"getChannels(n, NULL)", [&] { return driver->getChannels(&a, NULL); }},
      {"getLatencies(NULL, n)", [&] { return driver->getLatencies(NULL, &b); }},
      {"getLatencies(n, NULL)", [&] { return driver->getLatencies(&a, NULL); }},
      {"getBufferSize(NULL, ...)", [&] { return driver->getBufferSize(NULL, &b, &c, &d); }},
      {"getBufferSize(., NULL, ...)", [&] { return driver->getBufferSize(&a, NULL, &c, &d); }},
      {"getBufferSize(., ., NULL, .)", [&] { return driver->getBufferSize(&a, &b, NULL, &d); }},
      {"getBufferSize(..., NULL)", [&] { return driver->getBufferSize(&a, &b, &c, NULL); }},
      {"getSampleRate(NULL)", [&] { return driver->getSampleRate(NULL); }},
      {"getSamplePosition(NULL, s)", [&] { return driver->getSamplePosition(NULL, &stamp); }},
      {"getSamplePosition(p, NULL)", [&] { return driver->getSamplePosition(&position, NULL); }},
      {"getChannelInfo(NULL)", [&] { return driver->getChannelInfo(NULL); }},
      {"getClockSources(c, NULL)",
       [&] {
         ASIOClockSource clock;
         return driver->getClockSources(&clock, NULL);
       }},
      {"getClockSources(NULL, 1)", [&] { return driver->getClockSources(NULL, &one); }},
  };
  for (const auto &call : calls)
    EXPECT_EQ(call.Run(), ASE_InvalidParameter) << call.Call;
  EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK) << "and the driver goes on";
}

/* A host's record the driver cannot write: the fault stays inside the
 * driver, which answers it as a malfunction with the call's name in its
 * text and goes on answering. */
TEST_F(AsioHostTest, AFaultInsideACallIsAnsweredAndStaysInTheDriver)
{
  IASIO *driver = OpenDriver(1);
  ASSERT_NE(driver, nullptr);
  void *page = VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(page, nullptr);
  long room = 1;
  EXPECT_EQ(driver->getClockSources(static_cast<ASIOClockSource *>(page), &room), ASE_HWMalfunction);
  EXPECT_EQ(ErrorText(driver), DRIVER_NAME " getClockSources: fault 0xc0000005");
  EXPECT_EQ(driver->getChannelInfo(static_cast<ASIOChannelInfo *>(page)), ASE_HWMalfunction);
  EXPECT_EQ(ErrorText(driver), DRIVER_NAME " getChannelInfo: fault 0xc0000005");
  VirtualFree(page, 0, MEM_RELEASE);

  ASIOClockSource clock = {};
  EXPECT_EQ(driver->getClockSources(&clock, &room), ASE_OK);
  long inputs = 0, outputs = 0;
  EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
  EXPECT_EQ(inputs, 4);
}

TEST_F(AsioHostTest, OnlyTheInternalClockCanBeSelected)
{
  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->setClockSource(0), ASE_OK);
  EXPECT_EQ(driver->setClockSource(1), ASE_InvalidParameter);
  EXPECT_EQ(driver->setClockSource(-1), ASE_InvalidParameter);
}

TEST_F(AsioHostTest, FutureAcceptsTheTimeCodeAndMonitorSelectorsOnly)
{
  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->future(kAsioEnableTimeCodeRead, NULL), ASE_SUCCESS);
  EXPECT_EQ(driver->future(kAsioDisableTimeCodeRead, NULL), ASE_SUCCESS);
  EXPECT_EQ(driver->future(kAsioSetInputMonitor, NULL), ASE_SUCCESS);
  for (long selector :
       {0L, (long)kAsioTransport, (long)kAsioCanTimeInfo, (long)kAsioCanInputMonitor, (long)kAsioSetIoFormat, -1L})
    EXPECT_EQ(driver->future(selector, NULL), ASE_NotPresent) << "selector " << selector;
  EXPECT_EQ(driver->controlPanel(), ASE_OK);
}

TEST_F(AsioHostTest, SamplePositionIsZeroBeforeStreaming)
{
  IASIO *driver = OpenDriver(1);
  ASSERT_NE(driver, nullptr);
  ASIOSamples position = {7, 7};
  ASIOTimeStamp stamp = {7, 7};
  EXPECT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
  EXPECT_EQ(position.hi, 0u);
  EXPECT_EQ(position.lo, 0u);
  EXPECT_EQ(stamp.hi, 0u);
  EXPECT_EQ(stamp.lo, 0u);
}

/* The settings, read when the object is created. */
struct SettingsCase {
  const char *Name;
  std::function<void()> Write;
  long InputBlocks;
  long OutputBlocks;
  bool OutputReadySupported;
};

class SettingsTest : public AsioHostTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTest, LatenciesAndOutputReadyFollowTheRegistry)
{
  const SettingsCase &c = GetParam();
  c.Write();
  AddCards(1);
  FakeStatusBlock(0)->BufferFrames = 256;
  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(driver->init(NULL), ASIOTrue);

  long input = 0, output = 0;
  ASSERT_EQ(driver->getLatencies(&input, &output), ASE_OK);
  EXPECT_EQ(input, c.InputBlocks * 256);
  EXPECT_EQ(output, c.OutputBlocks * 256);

  if (c.OutputReadySupported) {
    EXPECT_EQ(driver->outputReady(), ASE_OK);
    EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_OUTPUT_READY), 0) << "the first report only arms output ready";
    EXPECT_EQ(driver->outputReady(), ASE_OK);
    CommandBlock sent;
    ASSERT_TRUE(FakeLastRequestOf(0, CMD_GROUP_ASIO, ASIO_OUTPUT_READY, &sent));
    EXPECT_EQ(sent.ReadyHalf, 0u);
    EXPECT_EQ(sent.ReadyFlag, 1u);
    EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_OUTPUT_READY), 1);
  } else {
    EXPECT_EQ(driver->outputReady(), ASE_NotPresent);
    EXPECT_EQ(driver->outputReady(), ASE_NotPresent);
    EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_OUTPUT_READY), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, SettingsTest,
    ::testing::Values(SettingsCase{"Defaults", [] {}, 1, 1, true},
                      SettingsCase{"Latencies",
                                   [] {
                                     SetSetting("InLatency", 2);
                                     SetSetting("OutLatency", 1);
                                   },
                                   2, 1, true},
                      SettingsCase{"ThreeBlocksOut", [] { SetSetting("OutLatency", 3); }, 1, 3, true},
                      SettingsCase{"NoOutputReady", [] { SetSetting("UseOutReady", 0); }, 1, 1, false},
                      SettingsCase{"OutputReadyAnyNonZero", [] { SetSetting("UseOutReady", 7); }, 1, 1, true},
                      SettingsCase{"TypeIsNotChecked",
                                   [] {
                                     const unsigned char four[4] = {3, 0, 0, 0};
                                     SetRawSetting("InLatency", REG_BINARY, four, 4);
                                   },
                                   3, 1, true},
                      SettingsCase{"ShortValueIntoAZeroedVariable",
                                   [] {
                                     const unsigned char two[2] = {5, 0};
                                     SetRawSetting("OutLatency", REG_BINARY, two, 2);
                                   },
                                   1, 5, true},
                      SettingsCase{"LongValueIsNotRead",
                                   [] {
                                     const unsigned char eight[8] = {4, 0, 0, 0, 0, 0, 0, 0};
                                     SetRawSetting("InLatency", REG_QWORD, eight, 8);
                                   },
                                   1, 1, true}),
    [](const ::testing::TestParamInfo<SettingsCase> &Info) { return std::string(Info.param.Name); });

TEST_F(AsioHostTest, OutputReadyOfAnObjectThatIsNotOpenSendsNothing)
{
  AddCards(1);
  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->outputReady(), ASE_OK);
  EXPECT_EQ(driver->outputReady(), ASE_OK);
  EXPECT_EQ(FakeRequestCount(0), 0);
  EXPECT_EQ(FakeStrayRequests(), 0);
}

TEST_F(AsioHostTest, NoFileIsCreatedNextToTheHost)
{
  auto htmlFiles = [] {
    std::vector<std::string> names;
    std::string pattern = DriverDllPath();
    pattern = pattern.substr(0, pattern.rfind('\\') + 1) + "*.htm*";
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do
        names.push_back(found.cFileName);
      while (FindNextFileA(search, &found));
      FindClose(search);
    }
    return names;
  };
  std::vector<std::string> before = htmlFiles();
  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  HostDescribe(driver);
  driver->setSampleRate(48000.0);
  driver->outputReady();
  EXPECT_EQ(htmlFiles(), before);
}
