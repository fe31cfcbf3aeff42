/*
 * device_commands_test.cpp - every command wrapper against a fake card of
 * the fake platform (the table and its checks: wrapper_cases.h), and the
 * wrappers' use of the selection and of the status mapping.
 */
#include "devaccess_fixture.h"
#include "wrapper_cases.h"

namespace {

/* A fake card of the fake platform. */
class FakePlatformCard : public WrapperCard {
public:
  explicit FakePlatformCard(int Card) : m_Card(Card) {}
  void Accept(const WrapperCase &Case) override
  {
    FakeSetMode(m_Card, Case.Group, Case.Command, FAKE_MODE_ACCEPT);
    Patch(Case);
  }
  void Refuse(const WrapperCase &Case) override
  {
    FakeSetMode(m_Card, Case.Group, Case.Command, FAKE_MODE_REFUSE);
    /* The patches would show if a refused answer were written back. */
    Patch(Case);
  }
  void Forget() override { m_Seen = FakeRequestCount(m_Card); }
  std::vector<CommandBlock> Received() override
  {
    std::vector<CommandBlock> blocks;
    CommandBlock block;
    for (int i = m_Seen; FakeGetRequest(m_Card, i, &block); i++)
      blocks.push_back(block);
    return blocks;
  }

private:
  void Patch(const WrapperCase &Case)
  {
    for (const Field &field : Case.Answer)
      FakeSetReply(m_Card, Case.Group, Case.Command, field.Offset, field.Bytes, field.Value);
  }
  int m_Card;
  int m_Seen = 0;
};

class WrapperTest : public FakeCardsTest, public ::testing::WithParamInterface<WrapperCase> {
protected:
  void SetUp() override
  {
    FakeCardsTest::SetUp();
    Card = AddCard();
    ASSERT_EQ(EnsureOpen(&List), 1);
    SelectDevice(&List, 0);
  }

  int Card = -1;
};

} // namespace

TEST_P(WrapperTest, SendsItsFieldsAndReadsTheAnswer)
{
  FakePlatformCard card(Card);
  CheckSendsAndReadsTheAnswer(&List, &card, GetParam());
}

TEST_P(WrapperTest, FailedRequestHandsBackTheValuesAsSent)
{
  FakePlatformCard card(Card);
  CheckFailureHandsBackAsSent(&List, &card, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Commands, WrapperTest, ::testing::ValuesIn(WrapperCases()),
                         [](const ::testing::TestParamInfo<WrapperCase> &Info) { return WrapperCaseName(Info.param); });

TEST_F(FakeCardsTest, WrappersSendToTheSelectedCardOnly)
{
  int first = AddCard();
  int second = AddCard();
  ASSERT_EQ(EnsureOpen(&List), 2);
  FakeStatusBlock(first)->BufferFrames = 64;
  FakeStatusBlock(second)->BufferFrames = 512;

  SelectDevice(&List, 0);
  EXPECT_EQ(GetLatency(&List), 512u) << "card 0 is the card met second";
  SelectDevice(&List, 1);
  EXPECT_EQ(GetLatency(&List), 64u);
  EXPECT_EQ(FakeCountRequests(first, CMD_GROUP_MIXER, MIXER_GET_LATENCY), 1);
  EXPECT_EQ(FakeCountRequests(second, CMD_GROUP_MIXER, MIXER_GET_LATENCY), 1);
}

TEST_F(FakeCardsTest, MappedStatusBlockIsTheCardsAndUnmapsWithThePair)
{
  int card = AddCard();
  ASSERT_EQ(EnsureOpen(&List), 1);
  SelectDevice(&List, 0);
  uint64_t mapping = 0;
  StatusBlock *status = NULL;

  EXPECT_NE(MapStatusBlock(&List, MAP_REQUEST_MAP, &mapping, &status), 0u);
  EXPECT_EQ(status, FakeStatusBlock(card));
  EXPECT_EQ(FakeStatusMappings(card), 1);

  uint64_t kept = mapping;
  StatusBlock *keptAddress = status;
  EXPECT_EQ(MapStatusBlock(&List, MAP_REQUEST_UNMAP, &mapping, &status), kept);
  EXPECT_EQ(mapping, kept) << "both fields come back as sent";
  EXPECT_EQ(status, keptAddress);
  EXPECT_EQ(FakeStatusMappings(card), 0);
}
