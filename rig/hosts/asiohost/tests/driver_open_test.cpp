/*
 * driver_open_test.cpp - init and release of the driver: opening the cards
 * and mapping card 0's status block, each way init can fail and the error
 * text it leaves, a second init, a second object in the process, and the
 * release of an open driver undoing the mapping and the handles.
 *
 * Card 0 is the card the enumeration met last: fake card Count - 1.
 */
#include "host_fixture.h"

#include <functional>

namespace {

// Adds up the handles still open on fake cards 0 to Cards - 1, so one comparison with 0 shows that
// none of them was left open.
int HandlesOpen(int Cards)
{
  int open = 0;
  for (int i = 0; i < Cards; i++)
    open += FakeHandlesOpen(i);
  return open;
}

// Adjacent literals join at compile time, so the expected text begins with DRIVER_NAME directly,
// with no separator added here.
const char OPEN_FAILS[] = DRIVER_NAME "ASIO Open Fails";

} // namespace

// AddCards is not called, so init finds nothing to open. The object stays usable all the same:
// calls that need a card answer ASE_NotPresent, while those that only describe the driver succeed.
TEST_F(AsioHostTest, InitWithoutACardFailsAndOnlyTheTextMethodsAnswer)
{
  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->init(NULL), ASIOFalse);
  EXPECT_EQ(ErrorText(driver), OPEN_FAILS);

  // -7 is a marker no real answer would give. If it is still there after the calls, the driver
  // refused before it wrote to the caller's variables.
  long a = -7, b = -7, c = -7, d = -7;
  EXPECT_EQ(driver->getChannels(&a, &b), ASE_NotPresent);
  EXPECT_EQ(driver->getLatencies(&a, &b), ASE_NotPresent);
  EXPECT_EQ(driver->getBufferSize(&a, &b, &c, &d), ASE_NotPresent);
  EXPECT_EQ(a, -7) << "nothing is written while not open";
  EXPECT_EQ(driver->canSampleRate(44100.0), ASE_NotPresent);
  ASIOSampleRate rate = -1.0;
  EXPECT_EQ(driver->getSampleRate(&rate), ASE_NotPresent);
  EXPECT_EQ(rate, -1.0);
  EXPECT_EQ(driver->setSampleRate(48000.0), ASE_NotPresent);
  ASIOChannelInfo info = {};
  // isActive is a field getChannelInfo fills in, so the marker shows whether the record was
  // touched.
  info.isActive = -7;
  EXPECT_EQ(driver->getChannelInfo(&info), ASE_NotPresent);
  EXPECT_EQ(info.isActive, -7);
  ASIOSamples position;
  ASIOTimeStamp stamp;
  EXPECT_EQ(driver->getSamplePosition(&position, &stamp), ASE_NotPresent);
  EXPECT_EQ(driver->disposeBuffers(), ASE_NotPresent);

  char name[ASIO_DRIVER_NAME_CHARS] = {0};
  driver->getDriverName(name);
  EXPECT_STREQ(name, DRIVER_NAME);
  EXPECT_EQ(driver->getDriverVersion(), 2);
  ASIOClockSource clock = {};
  // On entry the count is the room in the caller's array, here the single record clock.
  long clocks = 1;
  EXPECT_EQ(driver->getClockSources(&clock, &clocks), ASE_OK);
  EXPECT_EQ(driver->setClockSource(0), ASE_OK);
  EXPECT_EQ(driver->future(kAsioEnableTimeCodeRead, NULL), ASE_SUCCESS);
  EXPECT_EQ(driver->controlPanel(), ASE_OK);
}

struct OpenFailureCase {
  const char *Name;
  int Cards;
  // Runs before the driver object exists and gets the fake index of card 0, so the fault is in
  // place when init sends its first request.
  std::function<void(int CardZero)> Arrange;
  // Tells how far init came: true when it got past the busy query and asked for the status block,
  // even if that request then failed.
  bool MapRequested;
};

class OpenFailureTest : public AsioHostTest, public ::testing::WithParamInterface<OpenFailureCase> {};

// A failed init must leave the object as if it had not been tried: no handle, no mapping, and
// calls that need a card still refused. The cases with two cards also show that the handle of the
// card without a fault is closed.
TEST_P(OpenFailureTest, InitFailsAndGivesTheCardsBack)
{
  const OpenFailureCase &c = GetParam();
  AddCards(c.Cards);
  int cardZero = c.Cards - 1;
  c.Arrange(cardZero);
  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);

  EXPECT_EQ(driver->init(NULL), ASIOFalse);
  EXPECT_EQ(ErrorText(driver), OPEN_FAILS);
  EXPECT_EQ(HandlesOpen(c.Cards), 0) << "every card is closed again";
  EXPECT_EQ(FakeStatusMappings(cardZero), 0);
  // Mapping and unmapping use the same command. A count of 1 therefore also shows that no unmap
  // follows a mapping that failed.
  EXPECT_EQ(FakeCountRequests(cardZero, CMD_GROUP_MIXER, MIXER_MAP_STATUS), c.MapRequested ? 1 : 0);
  long inputs, outputs;
  EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_NotPresent);

  // Taken after the failed init, so that a request sent by the final Release would show as a
  // difference.
  int requests = FakeRequestCount(cardZero);
  ForgetDriver(driver);
  driver->Release();
  EXPECT_EQ(FakeRequestCount(cardZero), requests) << "releasing an object that is not open sends nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailureTest,
    ::testing::Values(
        OpenFailureCase{"BusyCard", 1,
                        [](int Card) { FakeSetReply(Card, CMD_GROUP_ASIO, ASIO_QUERY_BUSY, 0x40, 4, 1); }, false},
        OpenFailureCase{"BusyCardZeroOfTwo", 2,
                        [](int Card) { FakeSetReply(Card, CMD_GROUP_ASIO, ASIO_QUERY_BUSY, 0x40, 4, 1); }, false},
        OpenFailureCase{"BusyQueryRefused", 1,
                        [](int Card) {
                          /* A refused query answers Busy as sent, 0: the open goes on. */
                          FakeSetMode(Card, CMD_GROUP_ASIO, ASIO_QUERY_BUSY, FAKE_MODE_REFUSE);
                          // With the busy query refused, init needs another reason to fail. The
                          // refused mapping gives it one, and the mapping request counted by the
                          // test proves that the open went past the query.
                          FakeSetMode(Card, CMD_GROUP_MIXER, MIXER_MAP_STATUS, FAKE_MODE_REFUSE);
                        },
                        true},
        OpenFailureCase{"MappingRefused", 1,
                        [](int Card) { FakeSetMode(Card, CMD_GROUP_MIXER, MIXER_MAP_STATUS, FAKE_MODE_REFUSE); }, true},
        OpenFailureCase{"MappingWithoutAddress", 2,
                        [](int Card) { FakeSetMode(Card, CMD_GROUP_MIXER, MIXER_MAP_STATUS, FAKE_MODE_ACCEPT); },
                        true}),
    [](const ::testing::TestParamInfo<OpenFailureCase> &Info) { return std::string(Info.param.Name); });

TEST_F(AsioHostTest, BusyCardOtherThanCardZeroDoesNotStopTheOpen)
{
  AddCards(2);
  // Of two cards, fake card 0 is the driver's second card. Its busy answer is not even asked for:
  // the query goes once, to fake card 1.
  FakeSetReply(0, CMD_GROUP_ASIO, ASIO_QUERY_BUSY, 0x40, 4, 1);
  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->init(NULL), ASIOTrue);
  EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_QUERY_BUSY), 0);
  EXPECT_EQ(FakeCountRequests(1, CMD_GROUP_ASIO, ASIO_QUERY_BUSY), 1);
}

TEST_F(AsioHostTest, InitMapsCardZerosStatusBlockAndReadsItsFrames)
{
  AddCards(2);
  // The two blocks hold different frame counts, so reading the wrong card would give 512 instead
  // of 128.
  FakeStatusBlock(1)->BufferFrames = 128;
  FakeStatusBlock(0)->BufferFrames = 512;
  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(driver->init(NULL), ASIOTrue);

  EXPECT_EQ(FakeStatusMappings(1), 1);
  EXPECT_EQ(FakeStatusMappings(0), 0);
  CommandBlock map;
  ASSERT_TRUE(FakeLastRequestOf(1, CMD_GROUP_MIXER, MIXER_MAP_STATUS, &map));
  // MapRequest tells the two uses of the command apart: 1 maps the block, 0 unmaps it, as the
  // release test below checks.
  EXPECT_EQ(map.MapRequest, 1u);
  EXPECT_EQ(FakeHandlesOpen(0), 1);
  EXPECT_EQ(FakeHandlesOpen(1), 1);
  long min, max, preferred, granularity;
  ASSERT_EQ(driver->getBufferSize(&min, &max, &preferred, &granularity), ASE_OK);
  EXPECT_EQ(preferred, 128) << "the frames of card 0";
  EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_MIXER, MIXER_GET_LATENCY), 0);
  EXPECT_EQ(FakeStrayRequests(), 0);
}

TEST_F(AsioHostTest, SecondInitOfAnOpenDriverChangesNothing)
{
  IASIO *driver = OpenDriver(2);
  ASSERT_NE(driver, nullptr);
  // Counted after the first init, so that one extra request to either card during the second init
  // would be seen.
  int requests[2] = {FakeRequestCount(0), FakeRequestCount(1)};

  EXPECT_EQ(driver->init(NULL), ASIOTrue);

  EXPECT_EQ(FakeRequestCount(0), requests[0]);
  EXPECT_EQ(FakeRequestCount(1), requests[1]);
  EXPECT_EQ(FakeOpenCount(0), 1);
  EXPECT_EQ(FakeOpenCount(1), 1);
  EXPECT_EQ(FakeStatusMappings(1), 1);
  long inputs = 0, outputs = 0;
  EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
  // Two cards with four inputs each; a single card gives 4, as the last test of this file shows.
  EXPECT_EQ(inputs, 8);

  ForgetDriver(driver);
  driver->Release();
  EXPECT_EQ(FakeStatusMappings(1), 0) << "the one mapping is undone once";
  EXPECT_EQ(HandlesOpen(2), 0);
}

// The text of a failure outlives a later success, so a host has to judge init by its return value
// and not by whether there is an error text.
TEST_F(AsioHostTest, LaterSuccessfulInitKeepsTheErrorText)
{
  AddCards(1);
  FakeSetMode(0, CMD_GROUP_MIXER, MIXER_MAP_STATUS, FAKE_MODE_REFUSE);
  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(driver->init(NULL), ASIOFalse);
  // Puts the fake's normal answer back, so the same object can be opened after its failed attempt.
  FakeSetMode(0, CMD_GROUP_MIXER, MIXER_MAP_STATUS, FAKE_MODE_MODEL);
  ASSERT_EQ(driver->init(NULL), ASIOTrue);
  EXPECT_EQ(ErrorText(driver), OPEN_FAILS);
}

TEST_F(AsioHostTest, ReleaseWhileOpenUnmapsTheStatusBlockAndClosesEveryCard)
{
  IASIO *driver = OpenDriver(3);
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(FakeStatusMappings(2), 1);

  ForgetDriver(driver);
  // 0 is the count of references left: this was the last one, so the object shuts everything down
  // within this call.
  EXPECT_EQ(driver->Release(), 0u);

  CommandBlock unmap;
  ASSERT_TRUE(FakeLastRequestOf(2, CMD_GROUP_MIXER, MIXER_MAP_STATUS, &unmap));
  EXPECT_EQ(unmap.MapRequest, 0u);
  // The unmap has to carry the address the map returned. With another address the fake's mapping
  // count would not come back to 0.
  EXPECT_EQ(unmap.StatusAddress, VkPointerToField(FakeStatusBlock(2)));
  EXPECT_EQ(FakeStatusMappings(2), 0) << "the pair from the map names the mapping";
  EXPECT_EQ(HandlesOpen(3), 0);
  EXPECT_EQ(FakeStrayRequests(), 0);
}

// The cards belong to one object at a time. A second object fails with the ordinary open error,
// its release leaves the first one working, and only the release of the first lets another object
// open them.
TEST_F(AsioHostTest, SecondObjectCannotOpenWhileTheFirstHoldsTheCards)
{
  IASIO *first = OpenDriver(1);
  ASSERT_NE(first, nullptr);
  IASIO *second = CreateDriver();
  ASSERT_NE(second, nullptr);

  EXPECT_EQ(second->init(NULL), ASIOFalse);
  EXPECT_EQ(ErrorText(second), OPEN_FAILS);
  EXPECT_EQ(FakeOpenCount(0), 1) << "the second object opens nothing";
  ForgetDriver(second);
  // Released while the first object is still open: a cleanup that did not check which object holds
  // the cards would take away the mapping and handle checked next.
  second->Release();

  EXPECT_EQ(FakeStatusMappings(0), 1) << "the first object keeps its mapping";
  EXPECT_EQ(FakeHandlesOpen(0), 1);
  long inputs = 0, outputs = 0;
  EXPECT_EQ(first->getChannels(&inputs, &outputs), ASE_OK);
  EXPECT_EQ(inputs, 4);

  ForgetDriver(first);
  first->Release();
  IASIO *third = CreateDriver();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->init(NULL), ASIOTrue) << "the cards are free again";
}
