/*
 * reset_init_test.cpp - the card after ResetHardware, InitController in its
 * two forms, the engines' start and stop, and the destruction.
 */
#include "controller/hw/tests/hw_fixture.h"
#include "rig/kernel/rig_pool.h"

namespace {

using ResetTest = HwTest;

const ULONG EngineBlocks[4] = {DMA_ENGINE_REC12, DMA_ENGINE_REC34, DMA_ENGINE_PLAY12, DMA_ENGINE_PLAY34};

TEST_F(ResetTest, LeavesTheCardInItsResetState)
{
  uint8_t image[CARD_EEPROM_SIZE];
  for (unsigned i = 0; i < CARD_EEPROM_SIZE; i++)
    image[i] = (uint8_t)(0xC3 ^ i);
  CardEepromLoad(Slot.Card, image, sizeof(image));

  /* Disturb what the reset is to set or keep. */
  HwWrite8(Hw, REG_ROUTE_CONTROL_0, 0xFF);
  HwWrite8(Hw, REG_ROUTE_CONTROL_1, 0xFF);
  HwWrite32(Hw, REG_SPDIF_OUT_STATUS, 0x4000F003u);
  HwWrite32(Hw, REG_SPDIF_IN_STATUS, 0x40000000u);
  const USHORT rates[4] = {0x0831, 0xFFFF, 0x0000, 0x4A30};
  for (int k = 0; k < 4; k++)
    HwWrite16(Hw, EngineBlocks[k] + ENG_RATE, rates[k]);
  HwWrite32(Hw, REG_MIDI_STATUS, 0x52078200u);
  HwWrite32(Hw, REG_INIT_CONTROL, 0x00400005u);
  StartTrace();

  ResetHardware(Hw);
  Settle();

  std::vector<CardAccess> trace = Trace();
  /* The core went through reset and runs again. */
  std::vector<ULONG> global;
  for (const CardAccess &a : trace)
    if (a.Kind == CARD_MMIO_WRITE && a.Offset == REG_GLOBAL_CONTROL)
      global.push_back(a.Value);
  ASSERT_EQ(global.size(), 2u);
  EXPECT_EQ(global[0] & GLOBAL_CONTROL_RUN, 0u);
  EXPECT_EQ(global[1] & GLOBAL_CONTROL_RUN, GLOBAL_CONTROL_RUN);
  EXPECT_TRUE(Reg32(REG_GLOBAL_CONTROL) & GLOBAL_CONTROL_RUN);

  EXPECT_EQ(Reg32(REG_INIT_CONFIG), INIT_CONFIG_VALUE);
  EXPECT_EQ(CardInitPulses(Slot.Card), 20u);
  EXPECT_EQ(Reg32(REG_INIT_CONTROL), 0x00000005u);

  EXPECT_EQ(Reg8(REG_ROUTE_CONTROL_0), 0xF8);
  EXPECT_EQ(Reg8(REG_ROUTE_CONTROL_1), 0x98);
  EXPECT_EQ(Reg32(REG_SPDIF_OUT_STATUS), SPDIF_OUT_RESET);
  EXPECT_EQ(Reg32(REG_SPDIF_IN_STATUS) & (SPDIF_IN_RESET | SPDIF_IN_LOOPBACK), SPDIF_IN_RESET);

  for (int k = 0; k < 4; k++)
    EXPECT_EQ(CardMmioRead(Slot.Card, EngineBlocks[k] + ENG_RATE, 2), (rates[k] & 0xFFB1u) | 0x4031u) << k;

  for (unsigned i = 0; i < EEPROM_IMAGE_BYTES; i++)
    EXPECT_EQ(Hw->EepromImage[i], image[i]) << i;

  EXPECT_EQ(CardCodecLogCount(Slot.Card, CARD_CODEC_12), 115u);
  EXPECT_EQ(CardCodecLogCount(Slot.Card, CARD_CODEC_34), 115u);
  EXPECT_EQ(Reg8(REG_GPIO_A), 0xFF);
  EXPECT_EQ(Reg8(REG_GPIO_B), 0x2A);

  EXPECT_EQ(Reg32(REG_MIDI_STATUS) & 0xFFFFFF00u, MIDI_STATUS_CLOSED & 0xFFFFFF00u);
  EXPECT_EQ(CardMmioRead(Slot.Card, REG_MIDI_CONFIG, 2), MIDI_CONFIG_VALUE);
}

TEST_F(ResetTest, TheInitPulsesEndClearAlsoWhenTheBitReadSet)
{
  HwWrite32(Hw, REG_INIT_CONTROL, 0x00C00000u);
  StartTrace();
  ResetHardware(Hw);
  std::vector<ULONG> pulses;
  bool configFirst = false;
  for (const CardAccess &a : Trace()) {
    if (a.Kind == CARD_MMIO_WRITE && a.Offset == REG_INIT_CONFIG)
      configFirst = pulses.empty();
    if (a.Kind == CARD_MMIO_WRITE && a.Offset == REG_INIT_CONTROL)
      pulses.push_back(a.Value);
  }
  EXPECT_TRUE(configFirst);
  ASSERT_EQ(pulses.size(), 40u);
  for (size_t i = 0; i < pulses.size(); i++)
    EXPECT_EQ(pulses[i], i % 2 ? 0x00800000u : 0x00C00000u) << i;
}

/* ---- InitController ---- */

using InitTest = HwTest;

TEST_F(InitTest, FirstInitialisationLaysOutTheFactoryBufferSize)
{
  RtlFillMemory(Buffer(), HW_COMMON_BUFFER_BYTES, 0xAB);
  ASSERT_EQ(Init(), STATUS_SUCCESS);

  const ULONG n = MIXER_FACTORY_BUFFER_FRAMES;
  EXPECT_EQ(GetBufferFrames(Hw), n);
  EXPECT_EQ(Hw->EngineHalfBytes, 8 * n);
  StatusBlock *status = Status();
  EXPECT_EQ(status->BufferFrames, n);
  EXPECT_EQ(status->ChannelsPerRegion, 2u);
  EXPECT_EQ(status->RegionBytes, 16 * n);
  EXPECT_EQ(status->RegionBytesCopy, 16 * n);
  EXPECT_EQ(status->DeviceRemoved, 0u);
  EXPECT_EQ(status->AsioStallCount, 0u);
  EXPECT_EQ(status->Reserved44, 0u);
  EXPECT_EQ(status->SelfAddress, 0xABABABABABABABABull) << "the status block is not cleared";
  EXPECT_EQ(Hw->StatusBlock, status);
  EXPECT_EQ(Hw->CommonBufferAddress, Buffer());
  EXPECT_EQ(Hw->CommonBufferPhysical, BufferPhysical());
  EXPECT_EQ(Hw->CommonBufferSize, HW_COMMON_BUFFER_BYTES);

  /* The sample area was cleared (the record engines have only just begun). */
  for (ULONG i = 0; i < HW_SAMPLE_AREA_BYTES; i += 4) {
    if (i >= 0x10100 && i < 0x10500)
      continue;
    ASSERT_EQ(*(ULONG *)(Buffer() + i), 0u) << std::hex << i;
  }

  MixerRecord factory;
  InitFactoryMixerRecord(&factory);
  EXPECT_EQ(memcmp(&Hw->StoredRecord, &factory, sizeof(factory)), 0);
  EXPECT_EQ(Hw->ClockRate, VK_FACTORY_SAMPLE_RATE);
}

/* The routing pages are the period engine's (its tests take them): the
 * hardware's initialisations allocate nothing that outlives them. */
TEST_F(InitTest, TheReinitialisationTakesTheStoredRecordAndAllocatesNothing)
{
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  EXPECT_EQ(RigPoolBlocksInUse('WHie', nullptr), 0u);
  Hw->StoredRecord.BufferFrames = 128;
  Hw->StoredRecord.Reserved88 = 0x1234;
  ASSERT_EQ(Init(0, 1), STATUS_SUCCESS);
  EXPECT_EQ(RigPoolBlocksInUse('WHie', nullptr), 0u);
  EXPECT_EQ(GetBufferFrames(Hw), 128u);
  EXPECT_EQ(Status()->BufferFrames, 128u);
  EXPECT_EQ(Status()->Reserved20, 0x1234u);
  EXPECT_EQ(Hw->StoredRecord.BufferFrames, 128);
}

TEST_F(InitTest, StoredBufferFramesOutsideTheRangeGiveTheLargestSize)
{
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  for (LONG frames : {47, 1025, -1, 0}) {
    Hw->StoredRecord.BufferFrames = frames;
    ASSERT_EQ(Init(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(GetBufferFrames(Hw), 1024u) << frames;
  }
}

TEST_F(InitTest, StartingAndStoppingTheEnginesPublishesTheRateAndClearsTheCounters)
{
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  Status()->AsioStallCount = 7;
  Hw->PeriodEvents = 0x100;
  Hw->ClockRate = 44100;
  SetEnginesRunning(Hw, 1);
  EXPECT_EQ(Status()->AsioStallCount, 0u);
  EXPECT_EQ(Hw->PeriodEvents, 0u);
  EXPECT_EQ(Status()->SampleRate, 44100u);
  for (unsigned k = 0; k < CARD_ENGINE_COUNT; k++) {
    CardEngineView v;
    CardEngineInfo(Slot.Card, k, &v);
    EXPECT_TRUE(v.Running) << k;
  }

  Status()->AsioStallCount = 3;
  Hw->ClockRate = HW_NO_CLOCK_RATE;
  StartTrace();
  SetEnginesRunning(Hw, 0);
  EXPECT_EQ(Status()->AsioStallCount, 0u);
  EXPECT_EQ(Status()->SampleRate, HW_NO_CLOCK_RATE);
  for (unsigned k = 0; k < CARD_ENGINE_COUNT; k++) {
    CardEngineView v;
    CardEngineInfo(Slot.Card, k, &v);
    EXPECT_FALSE(v.Running) << k;
  }

  /* Stop order: 3/4 before 1/2, record before playback; each engine's
   * status cleared, then its interrupt state byte. */
  std::vector<std::pair<ULONG, ULONG>> writes;
  for (const CardAccess &a : Trace())
    if (a.Kind == CARD_MMIO_WRITE)
      writes.push_back({a.Offset, a.Value});
  const std::pair<ULONG, ULONG> expected[] = {
      {DMA_ENGINE_REC34 + ENG_IRQ_STATUS, 0xFF},  {REG_ENGINE_IRQ_STATE(1), 3}, {DMA_ENGINE_REC34 + ENG_CONTROL, 2},
      {DMA_ENGINE_REC12 + ENG_IRQ_STATUS, 0xFF},  {REG_ENGINE_IRQ_STATE(0), 3}, {DMA_ENGINE_REC12 + ENG_CONTROL, 2},
      {DMA_ENGINE_PLAY34 + ENG_IRQ_STATUS, 0xFF}, {REG_ENGINE_IRQ_STATE(3), 3}, {DMA_ENGINE_PLAY34 + ENG_CONTROL, 2},
      {DMA_ENGINE_PLAY12 + ENG_IRQ_STATUS, 0xFF}, {REG_ENGINE_IRQ_STATE(2), 7}, {DMA_ENGINE_PLAY12 + ENG_CONTROL, 2},
  };
  ASSERT_EQ(writes.size(), sizeof(expected) / sizeof(expected[0]));
  for (size_t i = 0; i < writes.size(); i++)
    EXPECT_EQ(writes[i], expected[i]) << i;
}

TEST_F(InitTest, DestructionMarksTheStatusBlockAndFreesWhatItHolds)
{
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  SetEnginesRunning(Hw, 0);
  EXPECT_EQ(RigPoolBlocksInUse(CODEC_DEVICE_TAG, nullptr), 2u);
  DestructHwController(Hw);
  Constructed = false;
  EXPECT_EQ(Status()->DeviceRemoved, 1u);
  EXPECT_EQ(Hw->Codec12, nullptr);
  EXPECT_EQ(Hw->Codec34, nullptr);
  EXPECT_EQ(Hw->RegisterBase, nullptr);
  EXPECT_EQ(RigPoolBlocksInUse(CODEC_DEVICE_TAG, nullptr), 0u);
  EXPECT_EQ(RigPoolBlocksInUse('WHie', nullptr), 0u);
}

} // namespace
