/*
 * devaccess_machine_test - the device access library in a program of its
 * own (built 64-bit and 32-bit) against the controller driver in vkmachine
 * (always 64-bit): enumeration and reverse numbering of the cards, the
 * identity answer, the status block and the shared buffer mapped into this
 * program at addresses that fit its pointers, the record read and written
 * whole through its memory. Which card a selection reaches is read off the
 * machine: the rate a card's clock runs at after a rate was sent to it.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "devaccess/device_commands.h"
#include "rig/bridge/rig_bridge.h"
#include "rig/hosts/vkmachine/tests/machine_process.h"
#include "vk_ids.h"
#include "vk_rates.h"

namespace {

const uint32_t SHARED_BYTES = 32768;

class DeviceAccessMachineTest : public ::testing::Test {
protected:
  MachineProcess M = {};
  DeviceList List = {};

  void Start(ULONG Cards) { ASSERT_TRUE(MachineStart(&M, Cards)) << "vkmachine did not come up"; }

  void TearDown() override
  {
    CloseAllDevices(&List);
    EXPECT_EQ(RigBridgeOpenHandles(), 0u);
    RigBridgeProcessExit();
    EXPECT_EQ(MachineStop(&M), 0u) << "vkmachine did not shut down cleanly";
  }

  /* The machine's index of the card whose clock runs at Rate, or -1. */
  int CardAtRate(ULONG Cards, uint32_t Rate)
  {
    int found = -1;
    for (ULONG i = 0; i < Cards; i++)
      if (MachineCardRate(&M, i) == Rate) {
        EXPECT_EQ(found, -1) << "two cards run at " << Rate;
        found = (int)i;
      }
    return found;
  }
};

class EnumerationTest : public DeviceAccessMachineTest, public ::testing::WithParamInterface<ULONG> {};

/* Card 0 is the card met last: the one in the machine's highest slot. */
TEST_P(EnumerationTest, FindsEveryCardAndNumbersThemInReverse)
{
  const ULONG cards = GetParam();
  Start(cards);
  ASSERT_EQ(EnsureOpen(&List), (int32_t)cards);
  EXPECT_EQ(RigBridgeOpenHandles(), cards);
  for (ULONG d = 0; d < cards; d++) {
    SelectDevice(&List, (int32_t)d);
    EXPECT_TRUE(IdentifySelected(&List, VK_PRODUCT_TAG, VK_EDITION_TAG));
    EXPECT_FALSE(IdentifySelected(&List, VK_PRODUCT_TAG, "Zq  "));
    EXPECT_TRUE(SetAsioRate(&List, VkSampleRates[d]));
  }
  for (ULONG d = 0; d < cards; d++)
    EXPECT_EQ(CardAtRate(cards, VkSampleRates[d]), (int)(cards - 1 - d)) << "card number " << d;
}

INSTANTIATE_TEST_SUITE_P(Cards, EnumerationTest, ::testing::Values(0u, 1u, 3u));

TEST_F(DeviceAccessMachineTest, MappingsLandInThisProgramAndShowTheCard)
{
  Start(1);
  ASSERT_EQ(EnsureOpen(&List), 1);
  SelectDevice(&List, 0);
  uint64_t mapping = 0;
  StatusBlock *status = NULL;
  EXPECT_NE(MapStatusBlock(&List, MAP_REQUEST_MAP, &mapping, &status), 0u);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->SampleRate, MachineCardRate(&M, 0));
  EXPECT_EQ(status->BufferFrames, GetLatency(&List));

  uint64_t buffer = 0;
  ASSERT_TRUE(AllocAsioBuffer(&List, &buffer, SHARED_BYTES));
  ASSERT_NE(buffer, 0u);
  /* An address this program can hold in a pointer, of zeroed memory it
   * may write. */
  EXPECT_EQ(buffer, (uint64_t)(ULONG_PTR)VkFieldToPointer(buffer));
  int32_t *samples = static_cast<int32_t *>(VkFieldToPointer(buffer));
  EXPECT_EQ(samples[0], 0);
  EXPECT_EQ(samples[SHARED_BYTES / 4 - 1], 0);
  samples[0] = 0x12345678;
  EXPECT_EQ(QueryAsioBusy(&List), 1u);
  EXPECT_TRUE(AllocAsioBuffer(&List, &buffer, 0));
  EXPECT_EQ(QueryAsioBusy(&List), 0u);
  MapStatusBlock(&List, MAP_REQUEST_UNMAP, &mapping, &status);
}

TEST_F(DeviceAccessMachineTest, TheRecordIsReadAndWrittenWholeThroughThisProgramsMemory)
{
  Start(1);
  ASSERT_EQ(EnsureOpen(&List), 1);
  SelectDevice(&List, 0);
  MixerRecord record;
  memset(&record, 0x5A, sizeof(record));
  ASSERT_TRUE(ReadMixerState(&List, &record));
  EXPECT_EQ((uint32_t)record.SampleRate, MachineCardRate(&M, 0));
  record.Output12LevelL = 60;
  record.SampleRate = 32000;
  ASSERT_TRUE(WriteMixerState(&List, &record));
  EXPECT_EQ(MachineCardRate(&M, 0), 32000u);
  MixerRecord again;
  memset(&again, 0, sizeof(again));
  ASSERT_TRUE(ReadMixerState(&List, &again));
  EXPECT_EQ(memcmp(&again, &record, sizeof(record)), 0);
}

} // namespace
