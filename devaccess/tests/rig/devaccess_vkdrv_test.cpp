/*
 * devaccess_vkdrv_test.cpp - the device access library against the
 * controller driver itself: the rig's machine with its cards on the PCI
 * bus, vkdrv started on each, reached through the bridge.
 *
 * Which card a selection reaches is read off the card: a rate sent to it
 * is the rate its clock then runs at.
 */
#include <gtest/gtest.h>

#include "devaccess/device_commands.h"
#include "devaccess/device_list.h"
#include "rig/bridge/rig_bridge.h"
#include "rig/kernel/rig_reg.h"
#include "rig/machine/machine.h"
#include "tests/support/vkdrv_machine.h"
#include "vk_ids.h"
#include "vk_rates.h"

#include <string.h>

namespace {

class VkdrvCardsTest : public ::testing::Test {
protected:
  void Boot(ULONG Cards)
  {
    std::string error;
    ASSERT_TRUE(VkdrvMachineBoot(Cards, RigClockVirtual, &M, &error)) << error;
    memset(&List, 0, sizeof(List));
  }
  void TearDown() override
  {
    CloseAllDevices(&List);
    EXPECT_EQ(RigBridgeOpenHandles(), 0u);
    RigBridgeProcessExit();
    if (M != NULL)
      MachineShutdown(M);
  }

  /* The machine card whose clock runs at Rate, or -1. */
  int CardAtRate(uint32_t Rate)
  {
    int found = -1;
    for (ULONG i = 0; i < MachineCardCount(M); i++) {
      if (CardSampleRate(MachineCard(M, i)) == Rate) {
        EXPECT_EQ(found, -1) << "two cards run at " << Rate;
        found = (int)i;
      }
    }
    return found;
  }

  Machine *M = NULL;
  DeviceList List;
};

class VkdrvEnumerationTest : public VkdrvCardsTest, public ::testing::WithParamInterface<ULONG> {};

} // namespace

/* Card 0 is the card met last: the one in the highest slot. */
TEST_P(VkdrvEnumerationTest, FindsEveryCardAndNumbersThemInReverse)
{
  const ULONG cards = GetParam();
  Boot(cards);
  ASSERT_EQ(EnsureOpen(&List), (int32_t)cards);
  EXPECT_EQ(RigBridgeOpenHandles(), cards);
  /* A different offered rate per card number. */
  for (ULONG d = 0; d < cards; d++) {
    SelectDevice(&List, (int32_t)d);
    EXPECT_TRUE(IdentifySelected(&List, VK_PRODUCT_TAG, VK_EDITION_TAG));
    EXPECT_TRUE(SetAsioRate(&List, VkSampleRates[d]));
  }
  for (ULONG d = 0; d < cards; d++)
    EXPECT_EQ(CardAtRate(VkSampleRates[d]), (int)(cards - 1 - d)) << "card number " << d;
}

INSTANTIATE_TEST_SUITE_P(Cards, VkdrvEnumerationTest, ::testing::Values(0u, 1u, 3u));

TEST_F(VkdrvCardsTest, ControllerRefusesOtherTags)
{
  Boot(1);
  ASSERT_EQ(EnumerateDevices(&List, &GUID_DEVINTERFACE_CONTROLLER, "VELK", "Zq  "), 0);
  EXPECT_EQ(RigBridgeOpenHandles(), 0u) << "the card that answered other tags is closed";
  ASSERT_EQ(EnsureOpen(&List), 1);
  SelectDevice(&List, 0);
  EXPECT_FALSE(IdentifySelected(&List, "VELK", "Zq  "));
  EXPECT_TRUE(IdentifySelected(&List, VK_PRODUCT_TAG, VK_EDITION_TAG));
}

TEST_F(VkdrvCardsTest, StatusBlockMapsShowsTheCardAndUnmapsWithItsPair)
{
  Boot(1);
  ASSERT_EQ(EnsureOpen(&List), 1);
  SelectDevice(&List, 0);
  uint64_t mapping = 0;
  StatusBlock *status = NULL;
  EXPECT_NE(MapStatusBlock(&List, MAP_REQUEST_MAP, &mapping, &status), 0u);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->SampleRate, CardSampleRate(MachineCard(M, 0)));
  EXPECT_EQ(status->BufferFrames, GetLatency(&List));

  uint64_t kept = mapping;
  StatusBlock *keptAddress = status;
  EXPECT_EQ(MapStatusBlock(&List, MAP_REQUEST_UNMAP, &mapping, &status), kept);
  EXPECT_EQ(status, keptAddress) << "both fields come back as sent";
  /* The pair names no mapping now: the controller refuses it, and the
   * variables keep their values. */
  EXPECT_EQ(MapStatusBlock(&List, MAP_REQUEST_UNMAP, &mapping, &status), kept);
  EXPECT_EQ(status, keptAddress);
}

TEST_F(VkdrvCardsTest, LatencyIsSetAndReadBack)
{
  Boot(1);
  ASSERT_EQ(EnsureOpen(&List), 1);
  SelectDevice(&List, 0);
  const struct {
    uint32_t Asked;
    uint32_t Frames;
  } cases[] = {{128, 128}, {48, 48}, {2000, 1024}, {32, 1024}, {256, 256}};
  for (const auto &c : cases) {
    EXPECT_TRUE(SetLatency(&List, c.Asked, 0)) << c.Asked;
    EXPECT_EQ(GetLatency(&List), c.Frames) << c.Asked;
  }
}

TEST_F(VkdrvCardsTest, SharedBufferMakesTheAsioPathBusyUntilFreed)
{
  Boot(1);
  ASSERT_EQ(EnsureOpen(&List), 1);
  SelectDevice(&List, 0);
  EXPECT_EQ(QueryAsioBusy(&List), 0u);
  uint64_t buffer = 0;
  ASSERT_TRUE(AllocAsioBuffer(&List, &buffer, 32768));
  ASSERT_NE(buffer, 0u);
  const int32_t *samples = static_cast<const int32_t *>(VkFieldToPointer(buffer));
  EXPECT_EQ(samples[0], 0);
  EXPECT_EQ(samples[32768 / 4 - 1], 0);
  EXPECT_EQ(QueryAsioBusy(&List), 1u);
  EXPECT_TRUE(AllocAsioBuffer(&List, &buffer, 0));
  EXPECT_EQ(QueryAsioBusy(&List), 0u);
}

TEST_F(VkdrvCardsTest, FieldResultsOfTheControllersAnswers)
{
  Boot(1);
  ASSERT_EQ(EnsureOpen(&List), 1);
  SelectDevice(&List, 0);
  EXPECT_EQ(DeviceReservedQuery(&List, 1, 2, 3, 4), 0u);
  EXPECT_TRUE(DeviceReservedSet(&List, 1, 2, 3, 4, 5));
  EXPECT_EQ(ReadClearAsioCounter(&List), 0u);
  EXPECT_EQ(GetBusyClient(&List), 0u);
  EXPECT_EQ(MixerReserved12(&List, 1, 2, 3), 0u);
  EXPECT_TRUE(MixerReserved7(&List, 1, 2, 3, 4, 5, 6));
  EXPECT_TRUE(MixerReserved9(&List));
  EXPECT_TRUE(UpdateMeters(&List));

  /* 2/6 is refused: both variables keep their values. */
  uint64_t param68 = 0x68, param60 = 0x60;
  EXPECT_EQ(AsioReserved6(&List, 1, &param68, &param60), 0x60u);
  EXPECT_EQ(param68, 0x68u);
}

TEST_F(VkdrvCardsTest, MixerRecordIsReadAndWrittenWhole)
{
  Boot(1);
  ASSERT_EQ(EnsureOpen(&List), 1);
  SelectDevice(&List, 0);
  MixerRecord record;
  memset(&record, 0x5A, sizeof(record));
  ASSERT_TRUE(ReadMixerState(&List, &record));
  EXPECT_EQ((uint32_t)record.SampleRate, CardSampleRate(MachineCard(M, 0)));

  record.Output12LevelL = 60;
  ASSERT_TRUE(WriteMixerState(&List, &record));
  MixerRecord again;
  memset(&again, 0, sizeof(again));
  ASSERT_TRUE(ReadMixerState(&List, &again));
  EXPECT_EQ(memcmp(&again, &record, sizeof(record)), 0);
}
