/*
 * layout_test.cpp - the DMA area for every buffer size, on aligned and
 * unaligned common buffers; the engines' registers and descriptors; stream
 * positions; and the four engines streaming after InitController.
 */
#include "controller/hw/tests/hw_fixture.h"

namespace {

const ULONG EngineBlocks[4] = {DMA_ENGINE_REC12, DMA_ENGINE_REC34, DMA_ENGINE_PLAY12, DMA_ENGINE_PLAY34};
/* Region of each engine index in the sample area: playback first. */
const ULONG EngineRegion[4] = {2, 3, 0, 1};

struct ClampCase {
  LONG Frames;
  ULONG N;
};

TEST(BufferFrames, OutsideFortyEightToTenTwentyFourGiveTenTwentyFour)
{
  const ClampCase cases[] = {{47, 1024}, {48, 48},     {49, 49},
                             {256, 256}, {1024, 1024}, {1025, 1024},
                             {-1, 1024}, {0, 1024},    {(LONG)0x80000030, 1024}};
  for (const ClampCase &c : cases)
    EXPECT_EQ(ClampBufferFrames(c.Frames), c.N) << c.Frames;
}

using LayoutTest = HwTest;

/* Everything the layout for N promises, on the buffer at Offset. */
void CheckLayout(HwTest *T, HwController *Hw, Card *Card, PUCHAR Buffer, ULONG Physical, ULONG N,
                 ULONG DescriptorOffset)
{
  const ULONG half = 8 * N, region = 16 * N;
  ASSERT_EQ(Hw->EngineHalfBytes, half);
  ASSERT_EQ(Hw->DescriptorAreaAddress, Buffer + DescriptorOffset);
  ASSERT_EQ(Hw->DescriptorAreaPhysical, Physical + DescriptorOffset);
  ASSERT_EQ(CardMmioRead(Card, REG_DESCRIPTOR_BASE, 4), Physical + DescriptorOffset + 0xA00);

  for (ULONG dir = 0; dir < 2; dir++) {
    for (ULONG ch = 0; ch < 4; ch++) {
      ULONG r = (dir == HW_OUTPUT ? 0 : 2) + ch / 2;
      for (ULONG h = 0; h < 2; h++) {
        const HalfBufferEntry &e = Hw->HalfBuffers[HalfBufferIndex(dir, ch, h)];
        ASSERT_EQ((PUCHAR)e.Address, Buffer + r * region + h * half + (ch % 2) * 4)
            << "N " << N << " dir " << dir << " ch " << ch << " half " << h;
        ASSERT_EQ(e.Stride, 2);
      }
    }
  }

  for (ULONG k = 0; k < 4; k++) {
    ULONG regionPhys = Physical + EngineRegion[k] * region;
    ULONG slotPhys = Physical + DescriptorOffset + 256 * k;
    const ULONG *slot = (const ULONG *)(Buffer + DescriptorOffset + 256 * k);
    const ULONG expected[8] = {regionPhys, 0, half, 0, regionPhys + half, 0, half, 0};
    for (int i = 0; i < 8; i++)
      ASSERT_EQ(slot[i], expected[i]) << "N " << N << " slot " << k << " word " << i;

    ULONG e = EngineBlocks[k];
    ASSERT_EQ(CardMmioRead(Card, e + ENG_DESCRIPTOR, 4), slotPhys);
    ASSERT_EQ(CardMmioRead(Card, e + ENG_DESCRIPTOR_HIGH, 4), 0u);
    ASSERT_EQ(CardMmioRead(Card, e + ENG_LENGTH, 4), region);
    ASSERT_EQ(CardMmioRead(Card, e + ENG_FORMAT, 2), k < 2 ? 0x77u : 0xBFu);
    ASSERT_EQ(CardMmioRead(Card, e + ENG_SETUP_WORD, 2), 4u);
    ASSERT_EQ(CardMmioRead(Card, e + ENG_SETUP_BYTE, 1), 1u);
    ASSERT_EQ(CardMmioRead(Card, REG_ENGINE_IRQ(k), 2), N);

    CardEngineView v;
    CardEngineInfo(Card, k, &v);
    ASSERT_TRUE(v.Running) << "N " << N << " engine " << k;
    ASSERT_EQ(v.PeriodFrames, N);
    ASSERT_EQ(v.HalfPhys[0], regionPhys);
    ASSERT_EQ(v.HalfPhys[1], regionPhys + half);
    ASSERT_EQ(v.HalfBytes[0], half);
    ASSERT_EQ(v.HalfBytes[1], half);
    ASSERT_EQ(v.DmaFaults, 0u);
  }
  (void)T;
}

TEST_F(LayoutTest, EveryBufferSizeGivesItsRegionsDescriptorsAndEngines)
{
  ASSERT_EQ(BufferPhysical() & 0xFFF, 0u);
  for (ULONG n = VK_MIN_BUFFER_FRAMES; n <= VK_MAX_BUFFER_FRAMES; n++) {
    RtlFillMemory(Buffer(), HW_COMMON_BUFFER_BYTES, 0xAB);
    RelayoutBuffers(Hw, Buffer(), BufferPhysical(), Status(), HW_COMMON_BUFFER_BYTES, (LONG)n);
    CheckLayout(this, Hw, Slot.Card, Buffer(), BufferPhysical(), n, 0x10100);
    if (HasFatalFailure())
      return;
    ASSERT_EQ(Status()->BufferFrames, n);
    ASSERT_EQ(Status()->RegionBytes, 16 * n);
    ASSERT_EQ(Status()->RegionBytesCopy, 16 * n);
    ASSERT_EQ(Status()->Reserved80[0], 0xABABABABu) << "the status block is not cleared";
    ASSERT_EQ(Hw->CommonBufferSize, HW_COMMON_BUFFER_BYTES);
    /* Playback regions cleared; the rest of the area too, the descriptors
     * aside (the record engines have not finished a half yet). */
    for (ULONG i = 0; i < HW_SAMPLE_AREA_BYTES; i += 4) {
      if (i >= 0x10100 && i < 0x10500)
        continue;
      ASSERT_EQ(*(ULONG *)(Buffer() + i), 0u) << "N " << n << " offset " << std::hex << i;
    }
  }
}

TEST_F(LayoutTest, LargestSizeFillsTheFirstSixtyFourKilobytesExactly)
{
  RelayoutBuffers(Hw, Buffer(), BufferPhysical(), Status(), HW_COMMON_BUFFER_BYTES, 1024);
  const HalfBufferEntry &last = Hw->HalfBuffers[HalfBufferIndex(HW_INPUT, 3, 1)];
  /* The last sample of input 4's second half is the area's 64 KB boundary's
   * last sample. */
  EXPECT_EQ((PUCHAR)(last.Address + 2 * 1023) + 4, Buffer() + 0x10000);
  EXPECT_EQ(Hw->DescriptorAreaAddress, Buffer() + 0x10100);
}

struct AlignCase {
  ULONG Offset;           /* of the common buffer in a page-aligned block */
  ULONG DescriptorOffset; /* of the descriptor area in the common buffer */
};

TEST_F(LayoutTest, TheDescriptorAreaTakesTheFirst256ByteBoundaryAboveTheMiddle)
{
  const AlignCase cases[] = {
      {0x000, 0x10100}, /* page aligned */
      {0x100, 0x10100}, /* already 256-byte aligned: still moves up */
      {0x040, 0x100C0}, {0x0FC, 0x10004}, {0x008, 0x100F8}, {0x3F0, 0x10010},
  };
  for (const AlignCase &c : cases) {
    SCOPED_TRACE(c.Offset);
    for (ULONG n : {48u, 256u, 1024u}) {
      RelayoutBuffers(Hw, Buffer(c.Offset), BufferPhysical(c.Offset), Status(c.Offset), HW_COMMON_BUFFER_BYTES,
                      (LONG)n);
      CheckLayout(this, Hw, Slot.Card, Buffer(c.Offset), BufferPhysical(c.Offset), n, c.DescriptorOffset);
      if (HasFatalFailure())
        return;
      EXPECT_GE(c.DescriptorOffset, 64 * n);
      EXPECT_LE(c.DescriptorOffset + 0x400, HW_SAMPLE_AREA_BYTES);
    }
  }
}

TEST_F(LayoutTest, ANullDescriptorAreaChangesNothing)
{
  RelayoutBuffers(Hw, Buffer(), BufferPhysical(), Status(), HW_COMMON_BUFFER_BYTES, 256);
  StartTrace();
  SetDescriptorBase(Hw, nullptr, 0x12345678u);
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(Hw->DescriptorAreaAddress, Buffer() + 0x10100);
}

TEST_F(LayoutTest, ProgrammingAnEngineWaitsForItToTakeTheLoad)
{
  RelayoutBuffers(Hw, Buffer(), BufferPhysical(), Status(), HW_COMMON_BUFFER_BYTES, 256);
  StartTrace();
  RestartEngine(Hw, DMA_ENGINE_PLAY34, Hw->DescriptorAreaPhysical + 3 * 256, 8 * 256);
  std::vector<CardAccess> trace = Trace();
  /* The release (byte 0) comes only after bit 0 read 1. */
  bool ready = false, released = false;
  for (const CardAccess &a : trace) {
    if (a.Offset != DMA_ENGINE_PLAY34 + ENG_CONTROL)
      continue;
    if (a.Kind == CARD_MMIO_READ && (a.Value & ENG_CONTROL_READY))
      ready = true;
    if (a.Kind == CARD_MMIO_WRITE && a.Width == 1 && a.Value == ENG_CONTROL_IDLE) {
      released = true;
      EXPECT_TRUE(ready);
    }
  }
  EXPECT_TRUE(released);
  CardEngineView v;
  CardEngineInfo(Slot.Card, CARD_ENGINE_PLAY34, &v);
  EXPECT_TRUE(v.Running);
  /* A block that is no engine is not programmed. */
  StartTrace();
  RestartEngine(Hw, 0x100, 0, 8 * 256);
  EXPECT_TRUE(Trace().empty());
}

TEST_F(LayoutTest, WithAccessClosedTheEngineProgrammingDoesNotWaitForTheEngines)
{
  RelayoutBuffers(Hw, Buffer(), BufferPhysical(), Status(), HW_COMMON_BUFFER_BYTES, 256);
  Hw->AccessFlag = 0;
  LONGLONG start = Now();
  RelayoutBuffers(Hw, Buffer(), BufferPhysical(), Status(), HW_COMMON_BUFFER_BYTES, 128);
  RunEngines(Hw, 1);
  /* Each of the eight programmings would have polled for 2 s. */
  EXPECT_LT(Now() - start, (LONGLONG)HW_HARDWARE_TIMEOUT);
  /* The layout itself is the driver's: it follows the new size. */
  EXPECT_EQ(Hw->EngineHalfBytes, 8u * 128);
  EXPECT_EQ(Status()->BufferFrames, 128u);
}

TEST_F(LayoutTest, AnEngineThatNeverTakesTheLoadIsProgrammedOnRegardless)
{
  CardSetEngineNoResetAck(Slot.Card, CARD_ENGINE_REC34, true);
  RelayoutBuffers(Hw, Buffer(), BufferPhysical(), Status(), HW_COMMON_BUFFER_BYTES, 256);
  EXPECT_EQ(CardMmioRead(Slot.Card, DMA_ENGINE_REC34 + ENG_LENGTH, 4), 16u * 256);
  EXPECT_EQ(CardMmioRead(Slot.Card, REG_ENGINE_IRQ(1), 2), 256u);
  CardEngineView v;
  CardEngineInfo(Slot.Card, CARD_ENGINE_PLAY12, &v);
  EXPECT_TRUE(v.Running);
}

/* ---- Positions ---- */

class PositionTest : public HwTest {
protected:
  /* Runs the card's clock at 44.1 kHz, the rate words the reset leaves. */
  void StartClock()
  {
    for (ULONG e : EngineBlocks)
      HwWrite16(Hw, e + ENG_RATE, ENG_RATE_RESET_SET);
  }

  /* Steps the clock until the engine's position is Bytes. */
  bool RunTo(unsigned Engine, uint32_t Bytes)
  {
    for (int i = 0; i < 200000; i++) {
      CardEngineView v;
      CardEngineInfo(Slot.Card, Engine, &v);
      if (v.PositionBytes == Bytes)
        return true;
      RigClockAdvance(20);
    }
    return false;
  }
};

TEST_F(PositionTest, PositionsRunFromOneToTwiceTheBufferFrames)
{
  const ULONG n = 48;
  /* Started with the clock stopped: the engines stand at 0. */
  RelayoutBuffers(Hw, Buffer(), BufferPhysical(), Status(), HW_COMMON_BUFFER_BYTES, (LONG)n);
  RigClockAdvance(10 * MS);
  EXPECT_EQ(ReadEnginePosition(Hw, 0, 0), 0u);
  EXPECT_EQ(GetStreamPosition(Hw, 0, 0), 1u);
  StartClock();

  struct {
    uint32_t Bytes;
    ULONG Frames;
  } points[] = {
      {8, 2}, {8 * n - 8, n}, {8 * n, n + 1}, {16 * n - 8, 2 * n}, {16 * n, 1}, {8, 2},
  };
  for (auto &p : points) {
    ASSERT_TRUE(RunTo(CARD_ENGINE_PLAY12, p.Bytes)) << p.Bytes;
    EXPECT_EQ(ReadEnginePosition(Hw, 0, 0), p.Bytes);
    EXPECT_EQ(GetStreamPosition(Hw, 0, 0), p.Frames) << p.Bytes;
  }
}

TEST_F(PositionTest, EachChannelReadsItsOwnEngine)
{
  const ULONG n = 64;
  StartClock();
  RelayoutBuffers(Hw, Buffer(), BufferPhysical(), Status(), HW_COMMON_BUFFER_BYTES, (LONG)n);
  /* Stop all but one engine at a time: only its channels see it move. */
  struct {
    ULONG Capture, First;
    unsigned Engine;
  } pairs[] = {
      {1, 0, CARD_ENGINE_REC12},
      {1, 2, CARD_ENGINE_REC34},
      {0, 0, CARD_ENGINE_PLAY12},
      {0, 2, CARD_ENGINE_PLAY34},
  };
  for (auto &p : pairs) {
    SetEnginesRunning(Hw, 0);
    RestartEngine(Hw, EngineBlocks[p.Engine], Hw->DescriptorAreaPhysical + 256 * p.Engine, 8 * n);
    RigClockAdvance(10 * 227);
    for (auto &q : pairs) {
      for (ULONG ch = q.First; ch < q.First + 2; ch++) {
        ULONG pos = ReadEnginePosition(Hw, q.Capture, ch);
        CardEngineView v;
        CardEngineInfo(Slot.Card, q.Engine, &v);
        EXPECT_EQ(pos, v.PositionBytes);
        if (q.Engine == p.Engine) {
          EXPECT_GT(pos, 0u) << q.Engine;
        }
      }
    }
  }
}

/* ---- Streaming after InitController ---- */

using StreamTest = HwTest;

TEST_F(StreamTest, FourEnginesStreamThroughTheirRegionsAfterInitialisation)
{
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  SetEnginesRunning(Hw, 1);
  /* The factory mixer settings are not in place yet: open the DAC gains. */
  SetVolume(Hw, VOLUME_OUTPUT12, 0xFF, 0xFF, 0);
  SetVolume(Hw, VOLUME_OUTPUT34, 0xFF, 0xFF, 0);

  const ULONG n = GetBufferFrames(Hw);
  const int32_t in[4] = {0x01010100, -0x02020200, 0x03030300, -0x04040400};
  const int32_t out[4] = {0x11111100, -0x22222200, 0x33333300, -0x44444400};
  for (unsigned i = 0; i < 4; i++) {
    CardSignal s = {};
    s.Kind = CARD_SIGNAL_CONSTANT;
    s.Value = in[i];
    CardSetSource(Slot.Card, CARD_IN_1 + i, &s);
  }
  for (ULONG ch = 0; ch < 4; ch++)
    for (ULONG h = 0; h < 2; h++) {
      const HalfBufferEntry &e = Hw->HalfBuffers[HalfBufferIndex(HW_OUTPUT, ch, h)];
      for (ULONG f = 0; f < n; f++)
        e.Address[f * e.Stride] = out[ch];
    }
  Settle();
  CardCaptureStart(Slot.Card);
  /* Ten periods at 44.1 kHz. */
  RigClockAdvance((LONGLONG)10 * n * 10000000 / 44100);
  CardCaptureStop(Slot.Card);

  EXPECT_EQ(CardSampleRate(Slot.Card), 44100u);
  for (unsigned k = 0; k < CARD_ENGINE_COUNT; k++) {
    CardEngineView v;
    CardEngineInfo(Slot.Card, k, &v);
    EXPECT_TRUE(v.Running) << k;
    EXPECT_GE(v.PeriodEvents, 9u) << k;
    EXPECT_EQ(v.DmaFaults, 0u) << k;
    EXPECT_EQ(v.HalfPhys[0], BufferPhysical() + EngineRegion[k] * 16 * n) << k;
    EXPECT_EQ(v.HalfPhys[1], BufferPhysical() + EngineRegion[k] * 16 * n + 8 * n) << k;
  }

  /* Recorded: both halves of every input channel hold its signal. */
  for (ULONG ch = 0; ch < 4; ch++)
    for (ULONG h = 0; h < 2; h++) {
      const HalfBufferEntry &e = Hw->HalfBuffers[HalfBufferIndex(HW_INPUT, ch, h)];
      EXPECT_EQ(e.Address[0], in[ch]) << "input " << ch << " half " << h;
      EXPECT_EQ(e.Address[(n - 1) * e.Stride], in[ch]) << "input " << ch << " half " << h;
    }

  /* Played: the last captured frames of each output are its samples. */
  size_t frames = CardCaptureFrames(Slot.Card);
  ASSERT_GT(frames, 4 * n);
  const unsigned outputs[6] = {CARD_OUT_1, CARD_OUT_2, CARD_OUT_3, CARD_OUT_4, CARD_OUT_DIGITAL_L, CARD_OUT_DIGITAL_R};
  const int32_t expect[6] = {out[0], out[1], out[2], out[3], out[0], out[1]};
  for (unsigned i = 0; i < 6; i++) {
    std::vector<int32_t> tail(n);
    ASSERT_EQ(CardCaptureRead(Slot.Card, outputs[i], frames - n, tail.data(), n), n);
    for (ULONG f = 0; f < n; f++)
      ASSERT_EQ(tail[f], expect[i]) << "output " << i << " frame " << f;
  }
}

} // namespace
