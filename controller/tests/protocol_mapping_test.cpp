/*
 * protocol_mapping_test.cpp - the status block in the caller's process:
 * each mapping is the driver's live block, independent of the others,
 * undone only by the process that holds it (or with its handle or its
 * card); and what the meter command refreshes in it.
 */
#include "controller/tests/protocol_test.h"

#include <string.h>

#include "rig/kernel/rig_mm.h"
#include "rig/kernel/rig_pnp.h"

namespace {

class MappingTest : public ProtocolTest {
protected:
  const StatusBlock *Mapped(uint64_t Address) { return (const StatusBlock *)(uintptr_t)Address; }

  void SetRate(ULONG Rate)
  {
    CommandBlock b = Block(CMD_GROUP_ASIO, ASIO_SET_RATE);
    b.SampleRate = Rate;
    ASSERT_EQ(Send(b).Error, 0u);
  }

  void UpdateMeters()
  {
    CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_UPDATE_METERS);
    ASSERT_EQ(Send(b).Error, 0u);
  }
};

TEST_F(MappingTest, AMappingShowsTheDriversLiveBlock)
{
  uint64_t mapping = 0, address = 0;
  Reply reply = Map(&mapping, &address);
  ASSERT_EQ(reply.Error, 0u);
  EXPECT_EQ(reply.Returned, (ULONG)COMMAND_BLOCK_BYTES);
  ASSERT_NE(address, 0u);
  EXPECT_NE(mapping, 0u);
  /* Neither answer is a kernel address. */
  EXPECT_LT(address, ProtocolKernelAddress());
  EXPECT_LT(mapping, ProtocolKernelAddress());

  ControllerView view = View();
  const StatusBlock *block = Mapped(address);
  EXPECT_NE((const void *)block, (const void *)view.Status);
  EXPECT_EQ(memcmp(block, view.Status, sizeof(StatusBlock)), 0);
  EXPECT_EQ(block->BufferFrames, view.BufferFrames);
  EXPECT_EQ(block->RegionBytes, 16 * view.BufferFrames);
  EXPECT_EQ(block->SampleRate, view.ClockRate);
  EXPECT_EQ(block->SelfAddress, 0u);
  for (uint32_t word : block->Reserved80)
    ASSERT_EQ(word, 0u);

  SetRate(48000);
  EXPECT_EQ(block->SampleRate, 48000u);
}

TEST_F(MappingTest, TwoMappingsAreIndependent)
{
  ULONG before = RigMmUserMappings();
  uint64_t m1, a1, m2, a2;
  ASSERT_EQ(Map(&m1, &a1).Error, 0u);
  ASSERT_EQ(Map(&m2, &a2).Error, 0u);
  EXPECT_NE(a1, a2);
  EXPECT_NE(m1, m2);
  EXPECT_EQ(RigMmUserMappings(), before + 2);

  /* Both show the one block: the ASIO driver's clear of the stall
   * counter lands where the driver reads it. */
  ((StatusBlock *)(uintptr_t)a1)->AsioStallCount = 3;
  EXPECT_EQ(Mapped(a2)->AsioStallCount, 3u);
  EXPECT_EQ(View().Status->AsioStallCount, 3u);

  ASSERT_EQ(Unmap(m1, a1).Error, 0u);
  EXPECT_FALSE(Readable(Mapped(a1)));
  EXPECT_EQ(RigMmUserMappings(), before + 1);
  SetRate(32000);
  ASSERT_TRUE(Readable(Mapped(a2)));
  EXPECT_EQ(Mapped(a2)->SampleRate, 32000u);

  /* Undone once only. */
  EXPECT_EQ(Unmap(m1, a1).Error, ErrorOf(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(Unmap(m2, a2).Error, 0u);
  EXPECT_EQ(RigMmUserMappings(), before);
}

TEST_F(MappingTest, OnlyTheHoldersOwnPairUndoesAMapping)
{
  uint64_t mine, mineAt;
  ASSERT_EQ(Map(&mine, &mineAt).Error, 0u);
  OtherCaller other;
  ASSERT_TRUE(other.Open());
  CommandBlock map = Block(CMD_GROUP_MIXER, MIXER_MAP_STATUS);
  map.MapRequest = MAP_REQUEST_MAP;
  ASSERT_EQ(other.Send(map).Error, 0u);
  uint64_t theirs = map.StatusMapping, theirsAt = map.StatusAddress;
  ULONG mappings = RigMmUserMappings();

  struct {
    uint64_t Mapping, Address;
  } wrong[] = {
      {mine, mineAt + 4},   /* the right record, not its address */
      {mine + 100, mineAt}, /* an address, not its record */
      {theirs, theirsAt},   /* the other process's mapping */
      {0, 0},
  };
  for (const auto &pair : wrong) {
    CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_MAP_STATUS);
    b.StatusMapping = pair.Mapping;
    b.StatusAddress = pair.Address;
    CommandBlock sent = b;
    EXPECT_EQ(Send(b).Error, ErrorOf(STATUS_INVALID_PARAMETER)) << pair.Mapping;
    EXPECT_TRUE(SameBytes(b, sent));
  }
  CommandBlock steal = Block(CMD_GROUP_MIXER, MIXER_MAP_STATUS);
  steal.StatusMapping = mine;
  steal.StatusAddress = mineAt;
  EXPECT_EQ(other.Send(steal).Error, ErrorOf(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(RigMmUserMappings(), mappings);
  EXPECT_TRUE(Readable(Mapped(mineAt)));

  /* Through another handle of the same process it may. */
  HANDLE second = OpenCard();
  CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_MAP_STATUS);
  b.StatusMapping = mine;
  b.StatusAddress = mineAt;
  CommandBlock sent = b;
  EXPECT_EQ(Send(b, second).Error, 0u);
  EXPECT_TRUE(SameBytes(b, sent));
  EXPECT_EQ(RigMmUserMappings(), mappings - 1);
  CloseHandle(second);
}

TEST_F(MappingTest, AFailedMappingAnswersNoResourcesAndLeavesNothing)
{
  ULONG mappings = RigMmUserMappings();
  ULONG pool = ProtocolDriverPoolBlocks();
  RigMmFailMappings(0, 1);
  CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_MAP_STATUS);
  b.MapRequest = MAP_REQUEST_MAP;
  b.StatusAddress = 0x1234;
  b.StatusMapping = 0x5678;
  CommandBlock sent = b;
  EXPECT_EQ(Send(b).Error, ErrorOf(STATUS_INSUFFICIENT_RESOURCES));
  EXPECT_TRUE(SameBytes(b, sent));
  EXPECT_EQ(RigMmUserMappings(), mappings);
  EXPECT_EQ(ProtocolDriverPoolBlocks(), pool);

  /* The next one maps. */
  uint64_t m, a;
  EXPECT_EQ(Map(&m, &a).Error, 0u);
}

TEST_F(MappingTest, MappingsGoWithTheHandleThatMadeThem)
{
  HANDLE second = OpenCard();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  uint64_t m1, a1, m2, a2, m3, a3;
  ASSERT_EQ(Map(&m1, &a1).Error, 0u);
  ASSERT_EQ(Map(&m2, &a2, second).Error, 0u);
  ASSERT_EQ(Map(&m3, &a3, second).Error, 0u);
  ULONG mappings = RigMmUserMappings();

  CloseHandle(second);
  EXPECT_EQ(RigMmUserMappings(), mappings - 2);
  EXPECT_FALSE(Readable(Mapped(a2)));
  EXPECT_FALSE(Readable(Mapped(a3)));
  EXPECT_TRUE(Readable(Mapped(a1)));

  CloseHandle(Card);
  Card = INVALID_HANDLE_VALUE;
  EXPECT_EQ(RigMmUserMappings(), mappings - 3);
  EXPECT_FALSE(Readable(Mapped(a1)));
}

/* A program may still be reading the block when the card goes: its
 * mapping stays, says the card is removed, and goes with its handle. */
TEST_F(MappingTest, AMappingOutlivesTheCardUntilItsHandleCloses)
{
  uint64_t m, a;
  ASSERT_EQ(Map(&m, &a).Error, 0u);
  ULONG mappings = RigMmUserMappings();
  ASSERT_EQ(RigPnpSurpriseRemove(ProtocolCardNode()), STATUS_SUCCESS);
  EXPECT_EQ(RigMmUserMappings(), mappings);
  ASSERT_TRUE(Readable(Mapped(a)));
  EXPECT_EQ(Mapped(a)->DeviceRemoved, 1u);
  /* The handle stays, the card's requests fail. */
  CommandBlock b = Block(CMD_GROUP_DEVICE, DEVICE_IDENTIFY);
  EXPECT_EQ(Send(b).Error, ErrorOf(STATUS_INVALID_DEVICE_REQUEST));
  EXPECT_EQ(Unmap(m, a).Error, ErrorOf(STATUS_INVALID_DEVICE_REQUEST));
  EXPECT_TRUE(Readable(Mapped(a)));
  /* The card's remove request waits for its last handle. */
  EXPECT_TRUE(ProtocolDriverLoaded());

  CloseHandle(Card);
  Card = INVALID_HANDLE_VALUE;
  EXPECT_EQ(RigMmUserMappings(), mappings - 1);
  EXPECT_FALSE(Readable(Mapped(a)));
  EXPECT_FALSE(ProtocolDriverLoaded());
  EXPECT_EQ(ProtocolDriverPoolBlocks(), 0u);
}

struct DigitalCase {
  bool Locked;
  unsigned RateCode;
  bool Professional;
  uint32_t Rate;
  uint32_t ProfessionalShown;
};

TEST_F(MappingTest, TheMeterCommandShowsTheDigitalInput)
{
  /* In order: an unlocked input keeps the professional flag it had. */
  const DigitalCase cases[] = {
      {true, 10, false, 96000, 0}, {true, 0, true, 44100, 1}, {false, 2, false, 0, 1}, {true, 2, false, 48000, 0},
      {true, 3, true, 32000, 1},   {true, 5, false, 0, 0},    {false, 10, true, 0, 0},
  };
  uint64_t m, a;
  ASSERT_EQ(Map(&m, &a).Error, 0u);
  for (const DigitalCase &c : cases) {
    CardSetDigitalInput(ProtocolCard(), c.Locked, c.RateCode, c.Professional);
    UpdateMeters();
    EXPECT_EQ(Mapped(a)->DigitalInRate, c.Rate) << c.Locked << " " << c.RateCode;
    EXPECT_EQ(Mapped(a)->DigitalInProfessional, c.ProfessionalShown) << c.Locked << " " << c.RateCode;
  }
}

TEST_F(MappingTest, TheMeterCommandShowsOutputsThenInputs)
{
  for (unsigned input = 0; input < 4; input++) {
    CardSignal signal = {};
    signal.Kind = CARD_SIGNAL_CONSTANT;
    signal.Value = (int32_t)((input + 1) << 24); /* meter 2 x (input + 1) */
    CardSetSource(ProtocolCard(), CARD_IN_1 + input, &signal);
  }
  ProtocolRunPeriods(3);
  uint64_t m, a;
  ASSERT_EQ(Map(&m, &a).Error, 0u);
  UpdateMeters();
  const uint32_t expected[STATUS_METER_COUNT] = {0, 0, 0, 0, 2, 4, 6, 8};
  for (unsigned i = 0; i < STATUS_METER_COUNT; i++)
    EXPECT_EQ(Mapped(a)->Meters[i], expected[i]) << i;
}

} // namespace
