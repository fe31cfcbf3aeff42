/*
 * device_list_test.cpp - finding, numbering, selecting and closing cards.
 *
 * Which slot holds which card is read back by sending a command after each
 * selection and seeing which fake card receives it.
 */
#include "devaccess_fixture.h"

#include "vk_ids.h"

#include <algorithm>
#include <vector>

namespace {

// Drives the device list against fake cards and checks which cards it keeps, in which slots, and
// what it sends them. A test adds its cards first, because the enumeration opens and identifies
// them at once; it then selects a card number and looks for the fake card that gets the next
// command. Slots follow the order in which cards were added, while card numbers run backwards from
// the last slot, so with three kept cards number 0 is slot 2. The expectations are stated in fake
// card indexes, which equal slots only when no earlier card was skipped.
enum CardKind {
  GOOD,
  OTHER_PRODUCT,
  OTHER_EDITION,
  IDENTITY_REFUSED,
  OPEN_FAILS,
  DETAIL_FAILS,
  DETAIL_SIZE_FAILS,
  OTHER_CLASS
};

/* {5E0A17C3-9D51-4E0B-8E7A-1B2C3D4E5F60}: a class no card of ours uses. */
const GUID OtherInterfaceClass = {0x5E0A17C3, 0x9D51, 0x4E0B, {0x8E, 0x7A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60}};

// Only faults that belong to the setup are made here. IDENTITY_REFUSED falls to the default branch
// like GOOD, because refusing a command needs the card's index, which exists only after AddCard;
// the test body sets that mode.
FakeCardSetup SetupOf(CardKind Kind)
{
  FakeCardSetup setup;
  FakeDefaultCard(&setup);
  switch (Kind) {
  case OTHER_PRODUCT:
    // Copies the four characters without the string's terminator, as the tag is a plain run of
    // bytes. The edition below is padded with spaces to the same length.
    memcpy(setup.ProductTag, "VELX", 4);
    break;
  case OTHER_EDITION:
    memcpy(setup.EditionTag, "Zq  ", 4);
    break;
  case OPEN_FAILS:
    setup.OpenFails = TRUE;
    break;
  case DETAIL_FAILS:
    setup.Detail = FAKE_DETAIL_QUERY_FAILS;
    break;
  case DETAIL_SIZE_FAILS:
    setup.Detail = FAKE_DETAIL_SIZE_FAILS;
    break;
  case OTHER_CLASS:
    setup.InterfaceClass = OtherInterfaceClass;
    break;
  default:
    break;
  }
  return setup;
}

// Kept and Opened differ where a card was opened, failed its identity check and was closed again.
// A card missing from both lists was not opened successfully at all.
struct EnumerationCase {
  const char *Name;
  std::vector<CardKind> Cards;
  bool ClassQueryFails;
  std::vector<int> Kept;   /* fake cards in slot order */
  std::vector<int> Opened; /* fake cards that were opened once */
};

std::vector<CardKind> Repeat(CardKind Kind, int Count) { return std::vector<CardKind>(Count, Kind); }

// A failed open passes over one card and the search goes on, so card 2 is still kept; a failed
// detail query ends the search, so the good card 2 behind it is not even opened. With nine cards
// the ninth is absent from Opened too: a full table stops the opening, not just the storing.
const EnumerationCase EnumerationCases[] = {
    {"NoCard", {}, false, {}, {}},
    {"ClassQueryFails", {GOOD}, true, {}, {}},
    {"OneCard", {GOOD}, false, {0}, {0}},
    {"ThreeCards", {GOOD, GOOD, GOOD}, false, {0, 1, 2}, {0, 1, 2}},
    {"OtherProductClosedAndSkipped", {GOOD, OTHER_PRODUCT, GOOD}, false, {0, 2}, {0, 1, 2}},
    {"OtherEditionClosedAndSkipped", {OTHER_EDITION, GOOD}, false, {1}, {0, 1}},
    {"RefusedIdentityClosedAndSkipped", {IDENTITY_REFUSED, GOOD}, false, {1}, {0, 1}},
    {"FailedOpenSkipped", {GOOD, OPEN_FAILS, GOOD}, false, {0, 2}, {0, 2}},
    {"FailedDetailQueryEnds", {GOOD, DETAIL_FAILS, GOOD}, false, {0}, {0}},
    {"FailedDetailSizeQueryEnds", {GOOD, DETAIL_SIZE_FAILS, GOOD}, false, {0}, {0}},
    {"OtherClassNotSeen", {OTHER_CLASS, GOOD}, false, {1}, {1}},
    {"NineCardsEightHeld", Repeat(GOOD, 9), false, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
};

class EnumerationTest : public FakeCardsTest, public ::testing::WithParamInterface<EnumerationCase> {};

bool Contains(const std::vector<int> &Cards, int Card)
{
  return std::find(Cards.begin(), Cards.end(), Card) != Cards.end();
}

} // namespace

// For the cards GOOD, OTHER_PRODUCT, GOOD the count is 2 and Kept is {0, 2}: number 0 must reach
// Kept[1], fake card 2, and number 1 must reach Kept[0], fake card 0.
TEST_P(EnumerationTest, KeepsTheIdentifiedCardsAndNumbersThemInReverse)
{
  const EnumerationCase &c = GetParam();
  for (size_t i = 0; i < c.Cards.size(); i++) {
    int card = AddCard(SetupOf(c.Cards[i]));
    if (c.Cards[i] == IDENTITY_REFUSED)
      FakeSetMode(card, CMD_GROUP_DEVICE, DEVICE_IDENTIFY, FAKE_MODE_REFUSE);
  }
  FakeSetClassQueryFails(c.ClassQueryFails);

  int32_t count = EnumerateDevices(&List, &GUID_DEVINTERFACE_CONTROLLER, VK_PRODUCT_TAG, VK_EDITION_TAG);

  // Has to stop the test on a mismatch, since the last loop uses count to index Kept.
  ASSERT_EQ(count, (int32_t)c.Kept.size());
  EXPECT_EQ(List.Count, count);
  EXPECT_EQ(List.Selected, count) << "the enumeration leaves the selection past the last card";
  EXPECT_EQ(FakeLiveInfoSets(), 0) << "the device information set is destroyed";
  // Open counts cover successful opens only, so a card with OpenFails is expected at 0. A skipped
  // card shows one open and no handle left, which proves that it was closed.
  for (int i = 0; i < (int)c.Cards.size(); i++) {
    EXPECT_EQ(FakeOpenCount(i), Contains(c.Opened, i) ? 1 : 0) << "opens of card " << i;
    EXPECT_EQ(FakeHandlesOpen(i), Contains(c.Kept, i) ? 1 : 0) << "handles held of card " << i;
  }
  for (int32_t d = 0; d < count; d++) {
    SelectDevice(&List, d);
    EXPECT_EQ(CardReceivingCommands(), c.Kept[count - 1 - d]) << "card number " << d;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EnumerationTest, ::testing::ValuesIn(EnumerationCases),
                         [](const ::testing::TestParamInfo<EnumerationCase> &Info) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // table and made of letters, digits or underscores.
                           return std::string(Info.param.Name);
                         });

// The fake records a block before it answers, so the bytes compared here are those the caller sent
// and not the card's tags.
TEST_F(FakeCardsTest, IdentityRequestCarriesUnansweredTagsAndNothingElse)
{
  int card = AddCard();
  ASSERT_EQ(EnumerateDevices(&List, &GUID_DEVINTERFACE_CONTROLLER, VK_PRODUCT_TAG, VK_EDITION_TAG), 1);
  ASSERT_EQ(FakeRequestCount(card), 1);
  CommandBlock sent;
  ASSERT_TRUE(FakeGetRequest(card, 0, &sent));

  // Starts from all zeros and compares the whole block, so a stray value in any other field fails
  // the test as well.
  unsigned char expected[COMMAND_BLOCK_BYTES] = {0};
  expected[0x00] = CMD_GROUP_DEVICE;
  expected[0x08] = DEVICE_IDENTIFY;
  memset(expected + 0x0C, 0xFF, 4);
  memset(expected + 0x10, 0xFF, 4);
  EXPECT_EQ(memcmp(&sent, expected, sizeof(expected)), 0);
}

// The fake stores the arguments of the last successful open, which lets the test check them one by
// one. Opening without an overlapped flag matters because the requests are sent without an
// OVERLAPPED structure.
TEST_F(FakeCardsTest, OpensTheInterfacePathForSharedSynchronousReadAndWrite)
{
  int card = AddCard();
  ASSERT_EQ(EnumerateDevices(&List, &GUID_DEVINTERFACE_CONTROLLER, VK_PRODUCT_TAG, VK_EDITION_TAG), 1);
  FakeOpenRecord open;
  ASSERT_TRUE(FakeLastOpen(card, &open));
  EXPECT_EQ(open.Access, (DWORD)(GENERIC_READ | GENERIC_WRITE));
  EXPECT_EQ(open.Share, (DWORD)(FILE_SHARE_READ | FILE_SHARE_WRITE));
  EXPECT_EQ(open.Disposition, (DWORD)OPEN_EXISTING);
  EXPECT_EQ(open.Flags, (DWORD)FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(open.SecurityGiven);
  EXPECT_FALSE(open.TemplateGiven);
}

// Uses a list of its own instead of the fixture's, so it has to delete it as well.
TEST_F(FakeCardsTest, ListFromCreateDeviceListIsEmpty)
{
  DeviceList *list = CreateDeviceList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count, 0);
  EXPECT_EQ(list->Selected, 0);
  for (HANDLE handle : list->Handles)
    EXPECT_EQ(handle, nullptr);
  DeleteDeviceList(list);
}

/* Before any selection the enumeration leaves Selected one past the last
 * card (with eight cards, past the table): nothing may be sent there. */
class UnselectedTest : public FakeCardsTest, public ::testing::WithParamInterface<int> {};

TEST_P(UnselectedTest, WrappersFailAndSendNothingBeforeASelection)
{
  const int cards = GetParam();
  for (int i = 0; i < cards; i++)
    AddCard();
  ASSERT_EQ(EnumerateDevices(&List, &GUID_DEVINTERFACE_CONTROLLER, VK_PRODUCT_TAG, VK_EDITION_TAG), cards);
  // Gives the card in the last slot a latency of 512 to report. A GetLatency that slipped through
  // to that neighbour would then return 512 and not the 0 that stands for failure.
  FakeSetReply(cards - 1, CMD_GROUP_MIXER, MIXER_GET_LATENCY, 0x28, 4, 512);

  EXPECT_FALSE(UpdateMeters(&List));
  EXPECT_EQ(GetLatency(&List), 0u);
  EXPECT_FALSE(IdentifySelected(&List, VK_PRODUCT_TAG, VK_EDITION_TAG));
  // The one request is the identity query of the enumeration; a second would mean that a wrapper
  // had fallen back to some card.
  for (int i = 0; i < cards; i++)
    EXPECT_EQ(FakeRequestCount(i), 1) << "card " << i << " got more than its identity request";
  EXPECT_EQ(FakeStrayRequests(), 0) << "a request went to a slot that holds no card";
  EXPECT_EQ(FakeMalformedRequests(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cards, UnselectedTest, ::testing::Values(1, 8));

// Selecting number 0 with no cards must not make slot 0 usable. The stray count shows that no
// request went out on the empty handle either.
TEST_F(FakeCardsTest, WrappersFailOnAnEmptyList)
{
  SelectDevice(&List, 0);
  EXPECT_FALSE(UpdateMeters(&List));
  EXPECT_EQ(QueryAsioBusy(&List), 0u);
  EXPECT_EQ(FakeStrayRequests(), 0);
}

// Card is the number asked for, which may be out of range; Slot is where the selection must end
// up.
struct SelectionCase {
  int32_t Card;
  int32_t Slot;
};

class SelectionTest : public FakeCardsTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, SelectsTheSlotCountedFromTheEnd)
{
  for (int i = 0; i < 3; i++)
    AddCard();
  ASSERT_EQ(EnumerateDevices(&List, &GUID_DEVINTERFACE_CONTROLLER, VK_PRODUCT_TAG, VK_EDITION_TAG), 3);
  SelectDevice(&List, GetParam().Card);
  EXPECT_EQ(List.Selected, GetParam().Slot);
  // All three cards are good, so the fake card's index and its slot are the same number here.
  EXPECT_EQ(CardReceivingCommands(), GetParam().Slot);
  // Reads the selection back as a card number in range: asking for 7 selects slot 2, and 2 - 2
  // gives 0, not 7.
  EXPECT_EQ(SelectedDevice(&List), 2 - GetParam().Slot);
}

/* Three cards: card d is slot 2 - d; numbers outside 0..2 select card 0. */
INSTANTIATE_TEST_SUITE_P(Numbers, SelectionTest,
                         ::testing::Values(SelectionCase{0, 2}, SelectionCase{1, 1}, SelectionCase{2, 0},
                                           SelectionCase{3, 2}, SelectionCase{7, 2}, SelectionCase{-1, 2},
                                           SelectionCase{INT32_MIN, 2}));

// The first call does the enumeration, and its requests are taken as the baseline. The second must
// find the list filled and neither open nor identify the cards again.
TEST_F(FakeCardsTest, EnsureOpenWithCardsSendsNothing)
{
  AddCard();
  AddCard();
  ASSERT_EQ(EnsureOpen(&List), 2);
  int requests[2] = {FakeRequestCount(0), FakeRequestCount(1)};

  EXPECT_EQ(EnsureOpen(&List), 2);
  EXPECT_EQ(FakeRequestCount(0), requests[0]);
  EXPECT_EQ(FakeRequestCount(1), requests[1]);
  EXPECT_EQ(FakeOpenCount(0), 1);
  EXPECT_EQ(FakeOpenCount(1), 1);
}

// EnsureOpen takes no class or tags, so the two decoys show what it looks for: one has the wrong
// edition, the other the wrong interface class. Only the third card, index 2, may be held.
TEST_F(FakeCardsTest, EnsureOpenFindsTheControllerCardsWithTheSystemTags)
{
  AddCardWithTags("VELK", "Zq  ");
  AddCard(SetupOf(OTHER_CLASS));
  int good = AddCard();
  ASSERT_EQ(EnsureOpen(&List), 1);
  SelectDevice(&List, 0);
  EXPECT_EQ(CardReceivingCommands(), good);
}

// An empty result must not be remembered as final, or a card that appears later would stay unseen.
TEST_F(FakeCardsTest, EnsureOpenWithoutCardsEnumeratesAgainNextTime)
{
  EXPECT_EQ(EnsureOpen(&List), 0);
  int card = AddCard();
  EXPECT_EQ(EnsureOpen(&List), 1);
  EXPECT_EQ(FakeHandlesOpen(card), 1);
}

TEST_F(FakeCardsTest, CloseAllDevicesClosesEveryHandleCardZeroFirst)
{
  for (int i = 0; i < 3; i++)
    AddCard();
  ASSERT_EQ(EnsureOpen(&List), 3);
  SelectDevice(&List, 1);

  CloseAllDevices(&List);

  EXPECT_EQ(List.Count, 0);
  EXPECT_EQ(List.Selected, 0);
  // Each close takes the next serial number, so a smaller serial below means an earlier close.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(FakeHandlesOpen(i), 0);
    EXPECT_EQ(List.Handles[i], nullptr);
  }
  /* Card 0 is the last card met, in the highest slot. */
  EXPECT_LT(FakeLastCloseSerial(2), FakeLastCloseSerial(1));
  EXPECT_LT(FakeLastCloseSerial(1), FakeLastCloseSerial(0));
  EXPECT_FALSE(UpdateMeters(&List));
  EXPECT_EQ(FakeStrayRequests(), 0);
}

// The card is present but was not opened, and Selected is set by hand to give the reset something
// to clear. A close serial of 0 means that no handle of the card was closed.
TEST_F(FakeCardsTest, CloseAllDevicesOnAnEmptyListOnlyResetsTheCounts)
{
  int card = AddCard();
  List.Selected = 3;
  CloseAllDevices(&List);
  EXPECT_EQ(List.Count, 0);
  EXPECT_EQ(List.Selected, 0);
  EXPECT_EQ(FakeLastCloseSerial(card), 0);
}

// Refusing the command stands in for the removed card. A failed request must not drop the card
// from the list or close its handle.
TEST_F(FakeCardsTest, RequestsToARemovedCardFailWhileItsHandleStays)
{
  int card = AddCard();
  ASSERT_EQ(EnsureOpen(&List), 1);
  SelectDevice(&List, 0);
  FakeSetMode(card, CMD_GROUP_MIXER, MIXER_UPDATE_METERS, FAKE_MODE_REFUSE);
  EXPECT_FALSE(UpdateMeters(&List));
  EXPECT_EQ(List.Count, 1);
  EXPECT_EQ(FakeHandlesOpen(card), 1);
}

// Refused makes the card fail the identity request although its tags would match.
struct IdentifyCase {
  const char *Name;
  const char *Product;
  const char *Edition;
  bool Refused;
  bool Expected;
};

class IdentifySelectedTest : public FakeCardsTest, public ::testing::WithParamInterface<IdentifyCase> {};

// The refusal is set only after EnsureOpen, which would otherwise not have kept the card. Two
// identity requests are expected in each case, one from opening and one from IdentifySelected, as
// the fake records refused requests too.
TEST_P(IdentifySelectedTest, MatchesBothTagsOfASuccessfulAnswer)
{
  int card = AddCard();
  ASSERT_EQ(EnsureOpen(&List), 1);
  SelectDevice(&List, 0);
  if (GetParam().Refused)
    FakeSetMode(card, CMD_GROUP_DEVICE, DEVICE_IDENTIFY, FAKE_MODE_REFUSE);
  EXPECT_EQ(IdentifySelected(&List, GetParam().Product, GetParam().Edition) != FALSE, GetParam().Expected);
  EXPECT_EQ(FakeCountRequests(card, CMD_GROUP_DEVICE, DEVICE_IDENTIFY), 2);
}

// The other edition differs from the card's in its fourth byte only, so a comparison that stopped
// early would wrongly match.
INSTANTIATE_TEST_SUITE_P(Tags, IdentifySelectedTest,
                         ::testing::Values(IdentifyCase{"Same", "VELK", "Zr  ", false, true},
                                           IdentifyCase{"OtherProduct", "VELX", "Zr  ", false, false},
                                           IdentifyCase{"OtherEdition", "VELK", "Zr Z", false, false},
                                           IdentifyCase{"Refused", "VELK", "Zr  ", true, false}),
                         [](const ::testing::TestParamInfo<IdentifyCase> &Info) {
                           return std::string(Info.param.Name);
                         });
