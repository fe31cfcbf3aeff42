/*
 * devaccess_rig_test.cpp - the device access library through the rig's
 * bridge: the library's SetupAPI enumeration, opens, device controls and
 * closes reach fake controller cards on the rig's PCI bus, served by a
 * real driver built the rig's way (testdrv_fakectl).
 *
 * The same wrapper table as against the fake platform runs here; a refused
 * request's buffer is scribbled by the driver, so the table also shows
 * that nothing of a failed request comes back through the I/O manager.
 */
#include <gtest/gtest.h>

#include "devaccess/device_commands.h"
#include "devaccess/device_list.h"
#include "devaccess/tests/rig/fakectl_rig.h"
#include "devaccess/tests/wrapper_cases.h"
#include "rig/bridge/rig_bridge.h"
#include "vk_ids.h"

#include <algorithm>
#include <string.h>

namespace {

/* One card of the rig, set up and read through its driver. */
class RigCard : public WrapperCard {
public:
  explicit RigCard(unsigned Card) : m_Card(Card) { FakeCtlDefaultSetup(&m_Setup); }

  void Accept(const WrapperCase &Case) override { Answer(Case, FAKECTL_ACCEPT); }
  void Refuse(const WrapperCase &Case) override { Answer(Case, FAKECTL_REFUSE); }
  void Forget() override { Received(); }
  std::vector<CommandBlock> Received() override
  {
    FakeCtlRecords records;
    EXPECT_TRUE(FakeCtlRigTake(m_Card, &records));
    std::vector<CommandBlock> blocks;
    for (uint32_t i = 0; i < records.Count && i < FAKECTL_RECORDS; i++)
      blocks.push_back(records.Blocks[i]);
    return blocks;
  }

private:
  /* The patches go in for a refusal too: they would show if a refused
   * answer came back. */
  void Answer(const WrapperCase &Case, int Mode)
  {
    m_Setup.Modes[Case.Group][Case.Command] = (uint8_t)Mode;
    m_Setup.PatchCount = 0;
    for (const Field &field : Case.Answer) {
      FakeCtlPatch &patch = m_Setup.Patches[m_Setup.PatchCount++];
      patch = FakeCtlPatch{Case.Group, Case.Command, field.Offset, field.Bytes, field.Value};
    }
    EXPECT_TRUE(FakeCtlRigSetup(m_Card, &m_Setup));
  }

  unsigned m_Card;
  FakeCtlSetup m_Setup;
};

class RigCardsTest : public ::testing::Test {
protected:
  void TearDown() override
  {
    CloseAllDevices(&List);
    EXPECT_EQ(RigBridgeOpenHandles(), 0u) << "every handle is closed through the bridge";
    RigBridgeProcessExit();
    if (Booted)
      FakeCtlRigShutdown();
  }

  void Boot(unsigned Cards)
  {
    memset(&List, 0, sizeof(List));
    Booted = FakeCtlRigBoot(Cards);
    ASSERT_TRUE(Booted);
    CardCount = Cards;
  }

  void SetUpCard(unsigned Card, void (*Change)(FakeCtlSetup *))
  {
    FakeCtlSetup setup;
    FakeCtlDefaultSetup(&setup);
    Change(&setup);
    ASSERT_TRUE(FakeCtlRigSetup(Card, &setup));
  }

  FakeCtlRecords Take(unsigned Card)
  {
    FakeCtlRecords records;
    memset(&records, 0, sizeof(records));
    EXPECT_TRUE(FakeCtlRigTake(Card, &records));
    return records;
  }

  /* The rig card that receives the commands of the current selection. */
  int CardReceivingCommands()
  {
    for (unsigned i = 0; i < CardCount; i++)
      Take(i);
    UpdateMeters(&List);
    int receiver = -1;
    for (unsigned i = 0; i < CardCount; i++) {
      if (Take(i).Count != 0) {
        EXPECT_EQ(receiver, -1) << "one command reached two cards";
        receiver = (int)i;
      }
    }
    return receiver;
  }

  DeviceList List = {};
  bool Booted = false;
  unsigned CardCount = 0;
};

enum RigCardKind { GOOD, OTHER_PRODUCT, OTHER_EDITION, IDENTITY_REFUSED, OPEN_REFUSED };

void ApplyKind(FakeCtlSetup *Setup, RigCardKind Kind)
{
  switch (Kind) {
  case OTHER_PRODUCT:
    memcpy(Setup->ProductTag, "VELX", 4);
    break;
  case OTHER_EDITION:
    memcpy(Setup->EditionTag, "Zq  ", 4);
    break;
  case IDENTITY_REFUSED:
    Setup->Modes[CMD_GROUP_DEVICE][DEVICE_IDENTIFY] = FAKECTL_REFUSE;
    break;
  case OPEN_REFUSED:
    Setup->RefuseCreate = 1;
    break;
  default:
    break;
  }
}

struct RigEnumerationCase {
  const char *Name;
  std::vector<RigCardKind> Cards;
  std::vector<int> Kept; /* rig cards in slot order */
};

class RigEnumerationTest : public RigCardsTest, public ::testing::WithParamInterface<RigEnumerationCase> {};

const RigEnumerationCase RigEnumerationCases[] = {
    {"NoCard", {}, {}},
    {"OneCard", {GOOD}, {0}},
    {"ThreeCards", {GOOD, GOOD, GOOD}, {0, 1, 2}},
    {"OtherProductSkipped", {GOOD, OTHER_PRODUCT, GOOD}, {0, 2}},
    {"OtherEditionSkipped", {OTHER_EDITION, GOOD}, {1}},
    {"RefusedIdentitySkipped", {GOOD, IDENTITY_REFUSED}, {0}},
    {"RefusedOpenSkipped", {OPEN_REFUSED, GOOD, GOOD}, {1, 2}},
    {"NineCardsEightHeld", std::vector<RigCardKind>(9, GOOD), {0, 1, 2, 3, 4, 5, 6, 7}},
};

} // namespace

TEST_P(RigEnumerationTest, KeepsTheIdentifiedCardsAndNumbersThemInReverse)
{
  const RigEnumerationCase &c = GetParam();
  Boot((unsigned)c.Cards.size());
  for (unsigned i = 0; i < c.Cards.size(); i++) {
    FakeCtlSetup setup;
    FakeCtlDefaultSetup(&setup);
    ApplyKind(&setup, c.Cards[i]);
    ASSERT_TRUE(FakeCtlRigSetup(i, &setup));
  }

  int32_t count = EnsureOpen(&List);

  ASSERT_EQ(count, (int32_t)c.Kept.size());
  EXPECT_EQ(RigBridgeOpenHandles(), (ULONG)count) << "skipped cards are closed again";
  for (unsigned i = 0; i < c.Cards.size(); i++) {
    bool kept = std::find(c.Kept.begin(), c.Kept.end(), (int)i) != c.Kept.end();
    FakeCtlRecords records = Take(i);
    EXPECT_EQ(records.HandlesOpen, kept ? 1u : 0u) << "card " << i;
    /* A card beyond the eighth kept one is never opened. */
    bool opened = c.Cards[i] != OPEN_REFUSED && (i < DEVICE_LIST_SLOTS || kept);
    EXPECT_EQ(records.Opens, opened ? 1u : 0u) << "card " << i;
  }
  for (int32_t d = 0; d < count; d++) {
    SelectDevice(&List, d);
    EXPECT_EQ(CardReceivingCommands(), c.Kept[count - 1 - d]) << "card number " << d;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RigEnumerationTest, ::testing::ValuesIn(RigEnumerationCases),
                         [](const ::testing::TestParamInfo<RigEnumerationCase> &Info) {
                           return std::string(Info.param.Name);
                         });

TEST_F(RigCardsTest, EnsureOpenWithCardsSendsNothing)
{
  Boot(2);
  ASSERT_EQ(EnsureOpen(&List), 2);
  FakeCtlRecords first[2] = {Take(0), Take(1)};
  EXPECT_EQ(first[0].Count, 1u) << "the identity request";
  EXPECT_EQ(first[1].Count, 1u);

  EXPECT_EQ(EnsureOpen(&List), 2);

  for (unsigned i = 0; i < 2; i++) {
    FakeCtlRecords records = Take(i);
    EXPECT_EQ(records.Count, 0u);
    EXPECT_EQ(records.Opens, 1u);
  }
}

TEST_F(RigCardsTest, NothingIsSentBeforeASelection)
{
  Boot(1);
  ASSERT_EQ(EnsureOpen(&List), 1);
  Take(0);
  EXPECT_FALSE(UpdateMeters(&List));
  EXPECT_EQ(Take(0).Count, 0u);
}

/* The wrapper table, one rig card, booted once for all rows. */
class RigWrapperTest : public ::testing::TestWithParam<WrapperCase> {
protected:
  static void SetUpTestSuite() { Booted = FakeCtlRigBoot(1); }
  static void TearDownTestSuite()
  {
    RigBridgeProcessExit();
    if (Booted)
      FakeCtlRigShutdown();
  }

  void SetUp() override
  {
    ASSERT_TRUE(Booted);
    FakeCtlSetup setup;
    FakeCtlDefaultSetup(&setup);
    ASSERT_TRUE(FakeCtlRigSetup(0, &setup));
    memset(&List, 0, sizeof(List));
    ASSERT_EQ(EnsureOpen(&List), 1);
    SelectDevice(&List, 0);
  }
  void TearDown() override
  {
    CloseAllDevices(&List);
    EXPECT_EQ(RigBridgeOpenHandles(), 0u);
  }

  static bool Booted;
  DeviceList List;
};

bool RigWrapperTest::Booted;

TEST_P(RigWrapperTest, SendsItsFieldsAndReadsTheAnswer)
{
  RigCard card(0);
  CheckSendsAndReadsTheAnswer(&List, &card, GetParam());
}

TEST_P(RigWrapperTest, FailedRequestHandsBackTheValuesAsSent)
{
  RigCard card(0);
  CheckFailureHandsBackAsSent(&List, &card, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Commands, RigWrapperTest, ::testing::ValuesIn(WrapperCases()),
                         [](const ::testing::TestParamInfo<WrapperCase> &Info) { return WrapperCaseName(Info.param); });
