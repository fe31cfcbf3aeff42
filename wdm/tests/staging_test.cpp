/*
 * staging_test - the placement of client samples in the staging buffer's
 * 32-bit slots, per sample width and direction, with samples split
 * between two moves and moves that would run past the buffer's end.
 */
#include "wdm/tests/wave_fakes.h"

#include "wdm/staging_buffer.h"

#include <cstring>

namespace {

std::vector<LONG> Slots(const UCHAR *Staging, size_t Count)
{
  std::vector<LONG> slots(Count);
  std::memcpy(slots.data(), Staging, Count * 4);
  return slots;
}

struct PlacementCase {
  const char *Name;
  ULONG SampleBytes;
  std::vector<UCHAR> Client;
  std::vector<LONG> Slots;
};

class StagingPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

/* Render places the client's samples; capture of those slots gives the
 * same client bytes back. */
TEST_P(StagingPlacementTest, RenderPlacesAndCaptureTakesBack)
{
  const PlacementCase &c = GetParam();
  alignas(4) UCHAR staging[64];
  std::memset(staging, 0xCC, sizeof(staging));
  ULONG offset = 0;
  StagingRender(staging, sizeof(staging), &offset, c.Client.data(), (ULONG)c.Client.size(), c.SampleBytes);
  EXPECT_EQ(offset, c.Slots.size() * 4);
  EXPECT_EQ(Slots(staging, c.Slots.size()), c.Slots);
  EXPECT_EQ(staging[c.Slots.size() * 4], 0xCC) << "the slot after the last sample is left alone";

  std::vector<UCHAR> back(c.Client.size(), 0xEE);
  offset = 0;
  StagingCapture(staging, sizeof(staging), &offset, back.data(), (ULONG)back.size(), c.SampleBytes);
  EXPECT_EQ(back, c.Client);
  EXPECT_EQ(offset, c.Slots.size() * 4);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, StagingPlacementTest,
    ::testing::Values(PlacementCase{"s16", 2, {1, 0, 0xFF, 0xFF, 0x34, 0x12}, {65536, -65536, 0x12340000}},
                      PlacementCase{"s24", 3, {1, 0, 0, 0xFF, 0xFF, 0xFF, 0x56, 0x34, 0x12}, {256, -256, 0x12345600}},
                      PlacementCase{"s32", 4, {1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}, {1, -2}}),
    [](const ::testing::TestParamInfo<PlacementCase> &Info) { return std::string(Info.param.Name); });

TEST(StagingPlacement, CaptureOf24BitsDropsTheSlotsLowestByte)
{
  alignas(4) UCHAR staging[4] = {7, 1, 0, 0};
  UCHAR sample[3] = {0xEE, 0xEE, 0xEE};
  ULONG offset = 0;
  StagingCapture(staging, sizeof(staging), &offset, sample, 3, 3);
  EXPECT_EQ(sample[0], 1);
  EXPECT_EQ(sample[1], 0);
  EXPECT_EQ(sample[2], 0);
}

/* A mapping may end inside a sample: the next move goes on with its
 * remaining bytes in the same slot. */
TEST(StagingPlacement, SamplesSplitBetweenMovesLandInTheirSlots)
{
  const UCHAR client[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  for (ULONG width : {2u, 3u, 4u}) {
    for (ULONG split = 1; split < 9; split++) {
      ULONG bytes = 9 / width * width;
      if (split >= bytes)
        continue;
      alignas(4) UCHAR whole[32] = {}, twoMoves[32] = {};
      ULONG a = 0, b = 0;
      StagingRender(whole, sizeof(whole), &a, client, bytes, width);
      StagingRender(twoMoves, sizeof(twoMoves), &b, client, split, width);
      StagingRender(twoMoves, sizeof(twoMoves), &b, client + split, bytes - split, width);
      EXPECT_EQ(a, b) << "width " << width << " split " << split;
      EXPECT_EQ(std::memcmp(whole, twoMoves, sizeof(whole)), 0) << "width " << width << " split " << split;

      UCHAR back[9] = {};
      ULONG c = 0;
      StagingCapture(whole, sizeof(whole), &c, back, split, width);
      StagingCapture(whole, sizeof(whole), &c, back + split, bytes - split, width);
      EXPECT_EQ(std::memcmp(back, client, bytes), 0) << "width " << width << " split " << split;
    }
  }
}

/* A move that would run past the buffer touches nothing beyond it; a
 * capture reads what lies beyond as silence. */
TEST(StagingPlacement, MovesStopAtTheBuffersEnd)
{
  for (ULONG width : {2u, 3u, 4u}) {
    alignas(4) UCHAR memory[24];
    std::memset(memory, 0xCC, sizeof(memory));
    const ULONG bufferBytes = 16;
    std::vector<UCHAR> client(width * 6, 0x5A);
    ULONG offset = 8;
    StagingRender(memory, bufferBytes, &offset, client.data(), (ULONG)client.size(), width);
    for (ULONG i = bufferBytes; i < sizeof(memory); i++)
      EXPECT_EQ(memory[i], 0xCC) << "width " << width << " byte " << i;
    EXPECT_EQ(offset, 8 + 6 * 4u);
    std::vector<UCHAR> back(client.size(), 0xEE);
    offset = 8;
    StagingCapture(memory, bufferBytes, &offset, back.data(), (ULONG)back.size(), width);
    for (ULONG i = 2 * width; i < back.size(); i++)
      EXPECT_EQ(back[i], 0) << "width " << width << " client byte " << i;
  }
}

TEST(StagingPlacement, OtherWidthsMoveNothing)
{
  alignas(4) UCHAR staging[16] = {};
  UCHAR client[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ULONG offset = 0;
  StagingRender(staging, sizeof(staging), &offset, client, sizeof(client), 1);
  EXPECT_EQ(offset, 0u);
  for (UCHAR b : staging)
    EXPECT_EQ(b, 0);
}

} // namespace
