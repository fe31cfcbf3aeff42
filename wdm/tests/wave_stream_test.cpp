/*
 * wave_stream_test - the wave stream on a stand-in controller and port:
 * sizes, positions and framing; halves filled ahead of the controller and
 * drained behind it; the offsets that every new buffer starts again at 0;
 * the order of the teardown at STOP; and the pin rule as it stood at RUN.
 */
#include "wdm/tests/wave_fakes.h"

#include <algorithm>
#include <cstring>

namespace {

/* 16-bit samples 1, 2, 3, ... as client bytes. */
std::vector<UCHAR> Ramp16(size_t Samples, int First = 1)
{
  std::vector<UCHAR> bytes(Samples * 2);
  for (size_t i = 0; i < Samples; i++) {
    USHORT v = (USHORT)(First + (int)i);
    bytes[2 * i] = (UCHAR)v;
    bytes[2 * i + 1] = (UCHAR)(v >> 8);
  }
  return bytes;
}

LONG SlotAt(const CMiniportWaveStream *S, ULONG Index)
{
  LONG v;
  std::memcpy(&v, S->Staging + Index * 4, 4);
  return v;
}

bool Is(const FakeCommand &C, ULONG Code, ULONG Pin)
{
  if (C.Code != Code)
    return false;
  switch (Code) {
  case CTLIF_REGISTER_NOTIFY:
    return C.Notify.Pin == Pin;
  case CTLIF_ATTACH_BUFFER:
    return C.Buffer.Pin == Pin;
  default:
    return C.Channel.Pin == Pin;
  }
}

size_t CountOf(const FakeController &Controller, ULONG Code, ULONG Pin)
{
  return (size_t)std::count_if(Controller.Commands.begin(), Controller.Commands.end(),
                               [&](const FakeCommand &C) { return Is(C, Code, Pin); });
}

class WaveStreamTest : public WaveTest {
public:
  /* A stereo 16-bit stream of pin 0 (or Pin) on pair 1 at 48000 Hz, F 256. */
  CMiniportWaveStream *Open(FakePortStream *Client, ULONG Pin = 0, bool Capture = false,
                            WaveFormatBlock Format = PcmFormat(48000, 2, 16))
  {
    Formats.push_back(Format);
    CMiniportWaveStream *s = NULL;
    EXPECT_EQ(OpenStream(Pin, Capture, Formats.back().Format(), Client, &s), STATUS_SUCCESS);
    return s;
  }
  std::vector<WaveFormatBlock> Formats{};

  void SetUp() override
  {
    WaveTest::SetUp();
    Formats.reserve(8);
  }
};

TEST_F(WaveStreamTest, SizesPositionsAndFraming)
{
  FakePortStream client;
  CMiniportWaveStream *s = Open(&client);
  EXPECT_EQ(s->HwHalfBytes, 2048u);
  EXPECT_EQ(s->HwBufferBytes, 4096u);
  EXPECT_EQ(s->ClientHalfBytes, 1024u);
  EXPECT_EQ(s->SampleBytes, 2u);
  ULONGLONG position = 99;
  Controller.Position = 10;
  EXPECT_EQ(s->GetPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 0u) << "a stopped stream is at 0";
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  s->CompletedBytes = 3 * 1024;
  EXPECT_EQ(s->GetPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 2 * 1024u + 40);
  std::vector<FakeCommand> asked = Controller.Of(CTLIF_GET_POSITION);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().Position.Channel, 0u);

  LONGLONG second = 48000 * 2 * 2;
  EXPECT_EQ(s->NormalizePhysicalPosition(&second), STATUS_SUCCESS);
  EXPECT_EQ(second, 10000000);

  KSALLOCATOR_FRAMING framing;
  std::memset(&framing, 0x3C, sizeof(framing));
  ULONG reserved = framing.Reserved;
  EXPECT_EQ(s->GetAllocatorFraming(&framing), STATUS_SUCCESS);
  EXPECT_EQ(framing.RequirementsFlags, 0x80000002u);
  EXPECT_EQ(framing.PoolType, NonPagedPool);
  EXPECT_EQ(framing.Frames, 1u);
  EXPECT_EQ(framing.FrameSize, 1024u);
  EXPECT_EQ(framing.FileAlignment, (ULONG)FILE_LONG_ALIGNMENT);
  EXPECT_EQ(framing.Reserved, reserved);
  CloseStream(s);

  FakePortStream wide;
  s = Open(&wide, 0, false, ExtensibleFormat(48000, 2, 32, 24));
  LONGLONG wideSecond = 48000 * 2 * 4;
  s->NormalizePhysicalPosition(&wideSecond);
  EXPECT_EQ(wideSecond, 10000000);
  CloseStream(s);
}

TEST_F(WaveStreamTest, RenderStaysOneHalfAheadOfTheController)
{
  FakePortStream client;
  client.Client = Ramp16(3 * 512);
  client.MappingSizes = {700}; /* the second mapping crosses the end of a client half */
  client.Offer(client.Client.size());
  CMiniportWaveStream *s = Open(&client);
  Controller.Clear();
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);

  std::vector<ULONG> actions = Controller.Actions();
  ASSERT_EQ(actions, (std::vector<ULONG>{CTLIF_REGISTER_NOTIFY, CTLIF_ATTACH_BUFFER, CTLIF_START}));
  const FakeCommand &reg = Controller.Of(CTLIF_REGISTER_NOTIFY)[0];
  EXPECT_EQ(reg.Notify.Callback, NotifyCallback);
  EXPECT_EQ(reg.Notify.Context, Miniport);
  const FakeCommand &attach = Controller.Of(CTLIF_ATTACH_BUFFER)[0];
  EXPECT_EQ(attach.Buffer.Buffer, s->Staging);
  EXPECT_EQ(attach.Buffer.HalfBytes, 2048u);
  EXPECT_EQ(attach.Buffer.Stride, 2u);
  EXPECT_EQ(attach.Buffer.Channels, 2u);

  /* RUN prefilled half 0, and no more. */
  EXPECT_EQ(s->CompletedBytes, 1024u);
  EXPECT_EQ(s->HwOffset, 2048u);
  for (ULONG i = 0; i < 512; i++)
    ASSERT_EQ(SlotAt(s, i), (LONG)(i + 1) << 16) << "slot " << i;
  EXPECT_EQ(SlotAt(s, 512), 0);

  /* The controller's notification reaches the stream's group. */
  NotifyCallback(0, 0, Miniport);
  ASSERT_EQ(Port.Notified.size(), 1u);
  EXPECT_EQ(Port.Notified[0], s->ServiceGroup);
  s->Service();
  for (ULONG i = 512; i < 1024; i++)
    ASSERT_EQ(SlotAt(s, i), (LONG)(i + 1) << 16) << "slot " << i;
  EXPECT_EQ(s->HwOffset, 0u);
  s->Service();
  EXPECT_EQ(SlotAt(s, 0), (LONG)(1024 + 1) << 16);
  EXPECT_EQ(client.Released, (3 * 1024 + 699) / 700);

  /* Nothing more to play: the buffer goes silent. */
  s->Service();
  for (ULONG i = 0; i < 1024; i++)
    ASSERT_EQ(SlotAt(s, i), 0) << "slot " << i;
  CloseStream(s);
}

TEST_F(WaveStreamTest, CaptureSkipsTwoNotificationsThenDrainsWhatTheControllerWrote)
{
  FakePortStream client;
  client.Client.assign(4096, 0xEE);
  client.Offer(4096);
  CMiniportWaveStream *s = Open(&client, 2, true);
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  for (ULONG i = 0; i < 1024; i++) {
    LONG slot = (LONG)(i + 7) << 16 | 0x1234;
    std::memcpy(s->Staging + i * 4, &slot, 4);
  }
  s->Service();
  s->Service();
  EXPECT_EQ(client.HandedOut, 0u) << "the first two notifications move nothing";
  s->Service();
  EXPECT_EQ(s->CompletedBytes, 1024u);
  EXPECT_EQ(std::vector<UCHAR>(client.Client.begin(), client.Client.begin() + 1024), Ramp16(512, 7));
  CloseStream(s);
}

/* A capture PAUSE in the middle of a half, then RUN: the new buffer is
 * drained from its start, half by half, and never beyond its end, from
 * the third notification on. */
TEST_F(WaveStreamTest, EveryNewBufferStartsItsOffsetsTogether)
{
  FakePortStream client;
  client.Client.assign(6 * 1024, 0xEE);
  client.Offer(300);
  CMiniportWaveStream *s = Open(&client, 2, true);
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  for (int i = 0; i < 3; i++)
    s->Service();
  EXPECT_EQ(s->HwOffset, 600u);
  ASSERT_EQ(s->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(s->HwOffset, 0u);
  EXPECT_EQ(s->ClientOffset, 0u);
  EXPECT_EQ(s->HalfProgress, 0u);
  client.Offer(5 * 1024);
  /* The controller starts again: the halves it writes first are skipped,
   * as after the stream's creation. */
  size_t before = client.HandedOut;
  s->Service();
  s->Service();
  EXPECT_EQ(client.HandedOut, before) << "the first two notifications after the new start move nothing";
  for (ULONG half = 0; half < 5; half++) {
    ULONG base = (half % 2) * 512;
    for (ULONG i = 0; i < 512; i++) {
      LONG slot = (LONG)(half * 512 + i + 1) << 16;
      std::memcpy(s->Staging + (base + i) * 4, &slot, 4);
    }
    s->Service();
    ASSERT_EQ(s->HwOffset, ((half + 1) % 2) * 2048u) << "half " << half;
    ASSERT_LE(s->HwOffset, s->HwBufferBytes);
  }
  EXPECT_EQ(std::vector<UCHAR>(client.Client.begin() + 300, client.Client.begin() + 300 + 5 * 1024),
            Ramp16(5 * 512, 1));
  CloseStream(s);

  /* The same for a render stream stopped in the middle of a half. */
  FakePortStream render;
  render.Client = Ramp16(2 * 512);
  render.Offer(300);
  s = Open(&render);
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(s->HalfProgress, 300u);
  ASSERT_EQ(s->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  render.Offer(1024);
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(s->CompletedBytes, 1024u);
  EXPECT_EQ(s->HwOffset, 2048u);
  EXPECT_EQ(SlotAt(s, 0), 151 << 16) << "the new buffer begins with the client's next sample";
  CloseStream(s);
}

/* STOP stops the controller's channels and detaches the buffer while it
 * still exists, and frees it after. */
TEST_F(WaveStreamTest, StopDetachesBeforeItFrees)
{
  FakePortStream client;
  CMiniportWaveStream *s = Open(&client);
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Controller.Clear();
  ASSERT_EQ(s->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  std::vector<FakeCommand> &c = Controller.Commands;
  auto stop = std::find_if(c.begin(), c.end(), [](const FakeCommand &k) { return k.Code == CTLIF_STOP; });
  auto detach = std::find_if(c.begin(), c.end(), [](const FakeCommand &k) {
    return k.Code == CTLIF_ATTACH_BUFFER && k.Buffer.Buffer == NULL;
  });
  ASSERT_NE(stop, c.end());
  ASSERT_NE(detach, c.end());
  EXPECT_LT(stop - c.begin(), detach - c.begin()) << "the channels stop before the buffer is detached";
  EXPECT_EQ(stop->StagingBlocks, 1u);
  EXPECT_EQ(detach->StagingBlocks, 1u) << "the buffer is freed only after the detach";
  EXPECT_EQ(detach->Buffer.HalfBytes, 0u);
  EXPECT_EQ(detach->Buffer.Stride, 0u);
  ASSERT_FALSE(Controller.Of(CTLIF_REGISTER_NOTIFY).empty());
  EXPECT_EQ(Controller.Of(CTLIF_REGISTER_NOTIFY)[0].Notify.Context, nullptr);
  EXPECT_EQ(StagingBlocks(), 0u);
  EXPECT_EQ(s->Staging, nullptr);
  CloseStream(s);
}

TEST_F(WaveStreamTest, PauseThenRunAttachesOneNewBuffer)
{
  FakePortStream client;
  CMiniportWaveStream *s = Open(&client);
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(s->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Controller.Clear();
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(StagingBlocks(), 1u);
  std::vector<FakeCommand> attaches = Controller.Of(CTLIF_ATTACH_BUFFER);
  ASSERT_EQ(attaches.size(), 2u);
  EXPECT_EQ(attaches[0].Buffer.Buffer, nullptr);
  EXPECT_EQ(attaches[1].Buffer.Buffer, s->Staging);
  EXPECT_EQ(Controller.Of(CTLIF_REGISTER_NOTIFY).back().Notify.Context, Miniport);
  EXPECT_EQ(Controller.Of(CTLIF_START).size(), 1u);
  CloseStream(s);
}

TEST_F(WaveStreamTest, RevokingLeavesARunningStreamRunning)
{
  FakePortStream client;
  CMiniportWaveStream *s = Open(&client);
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Controller.Clear();
  ULONG revoked = 0;
  EXPECT_EQ(s->RevokeMappings(NULL, NULL, &revoked), STATUS_SUCCESS);
  EXPECT_EQ(revoked, 1u);
  EXPECT_EQ(s->Running, 1u);
  std::vector<ULONG> actions = Controller.Actions();
  ASSERT_EQ(actions, (std::vector<ULONG>{CTLIF_REGISTER_NOTIFY, CTLIF_STOP, CTLIF_REGISTER_NOTIFY, CTLIF_START}));
  EXPECT_EQ(Controller.Of(CTLIF_REGISTER_NOTIFY).back().Notify.Context, Miniport);
  EXPECT_EQ(Miniport->ServiceGroups[0][0], s->ServiceGroup);
  CloseStream(s);
}

/* Pin 4 open first: pin 0 never touches the controller, before or after
 * pin 4 goes away. */
TEST_F(WaveStreamTest, WithTheDigitalPinOpenPinZeroLeavesTheControllerAlone)
{
  FakePortStream digitalClient, client;
  CMiniportWaveStream *digital = Open(&digitalClient, 4);
  ASSERT_EQ(digital->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  CMiniportWaveStream *s = Open(&client, 0);
  Controller.Clear();
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_TRUE(Controller.Actions().empty());
  EXPECT_EQ(s->Running, 1u);
  CloseStream(digital);
  Controller.Clear();
  ASSERT_EQ(s->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  CloseStream(s);
  EXPECT_TRUE(Controller.Actions().empty());
}

/* Pin 0 started the controller while pin 4 was closed: whatever opens
 * later, its stop undoes exactly what its RUN did. */
TEST_F(WaveStreamTest, PinZeroUndoesWhatItsRunDid)
{
  for (bool destroyRunning : {false, true}) {
    FakePortStream client, digitalClient;
    CMiniportWaveStream *s = Open(&client, 0);
    ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    CMiniportWaveStream *digital = Open(&digitalClient, 4);
    Controller.Clear();
    if (destroyRunning)
      static_cast<IMiniportWavePciStream *>(s)->Release();
    else
      CloseStream(s);
    EXPECT_EQ(CountOf(Controller, CTLIF_STOP, 0), 1u) << "destroyed running: " << destroyRunning;
    EXPECT_EQ(CountOf(Controller, CTLIF_ATTACH_BUFFER, 0), 1u) << "destroyed running: " << destroyRunning;
    EXPECT_GE(CountOf(Controller, CTLIF_REGISTER_NOTIFY, 0), 1u) << "destroyed running: " << destroyRunning;
    for (const FakeCommand &k : Controller.Of(CTLIF_REGISTER_NOTIFY))
      EXPECT_EQ(k.Notify.Context, nullptr);
    EXPECT_EQ(StagingBlocks(), 0u);
    CloseStream(digital);
  }
}

/* Pin 0 drives the channels when the digital stream goes to RUN: the
 * digital stream takes them over, pin 0 undoing what it did first, and pin
 * 0's later stop leaves what the digital stream did alone. */
TEST_F(WaveStreamTest, TheDigitalStreamTakesTheChannelsOverFromARunningRenderStream)
{
  FakePortStream client, digitalClient;
  CMiniportWaveStream *s = Open(&client, 0);
  ASSERT_EQ(s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  CMiniportWaveStream *digital = Open(&digitalClient, 4);
  Controller.Clear();
  ASSERT_EQ(digital->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<ULONG> pins;
  for (const FakeCommand &k : Controller.Commands)
    if (k.Code != CTLIF_GET_SAMPLE_RATE && k.Code != CTLIF_GET_BUFFER_FRAMES && k.Code != CTLIF_GET_POSITION)
      pins.push_back(k.Code == CTLIF_REGISTER_NOTIFY ? k.Notify.Pin
                     : k.Code == CTLIF_ATTACH_BUFFER ? k.Buffer.Pin
                                                     : k.Channel.Pin);
  ASSERT_EQ(Controller.Actions(), (std::vector<ULONG>{CTLIF_REGISTER_NOTIFY, CTLIF_STOP, CTLIF_ATTACH_BUFFER,
                                                      CTLIF_REGISTER_NOTIFY, CTLIF_ATTACH_BUFFER, CTLIF_START}));
  EXPECT_EQ(pins, (std::vector<ULONG>{0, 0, 0, 4, 4, 4}));
  EXPECT_EQ(Controller.Of(CTLIF_ATTACH_BUFFER)[0].Buffer.Buffer, nullptr);
  EXPECT_EQ(s->Running, 1u) << "the render stream runs on without the controller";
  Controller.Clear();
  CloseStream(s);
  EXPECT_TRUE(Controller.Actions().empty()) << "its stop undoes nothing more";
  CloseStream(digital);
  EXPECT_EQ(CountOf(Controller, CTLIF_STOP, 4), 1u);
}

} // namespace
