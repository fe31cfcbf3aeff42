/*
 * direct_calls_test.cpp - the direct-call command routine, called through
 * the interface that the card's child hands out, as the WDM driver calls
 * it: every code's effect on the period engine's tables and the card, the
 * requests it ignores, the staging halves seen in the period engine's
 * output, the notifications of each period, and the calls made while the
 * card has no adapter or has a new one.
 */
#include "controller/tests/child_test.h"

#include "rig/kernel/rig_ke.h"
#include "tests/support/test_bound.h"

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

const LONGLONG TICKS_PER_SECOND = 10000000;

class DirectCallTest : public ChildTest {
protected:
  void SetUp() override
  {
    ChildTest::SetUp();
    ASSERT_EQ(QueryController(sizeof(Record), 1, &Record), STATUS_SUCCESS);
    /* The tests stop and remove the card: they hold no reference. */
    Record.InterfaceDereference(Record.Context);
  }

  void Call(uint32_t Code, void *Params) { Record.CommandRoutine(Record.CommandContext, Code, Params); }

  PeriodEngine &Engine() { return Adapter()->Engine; }
  ULONG Frames() { return Adapter()->Hardware->EngineHalfBytes / FRAME_BYTES; }

  const ClientBufferEntry &ClientEntry(ULONG Client, ULONG Dir, ULONG Channel, ULONG Half)
  {
    return Engine().ClientBufferTable[ClientBufferIndex(Client, Dir, Channel, Half)];
  }
  ULONG OpenMask(ULONG Client, ULONG Dir) { return Engine().OpenMasks[Client * 2 + Dir]; }

  uint64_t EngineFrames(unsigned Engine = CARD_ENGINE_PLAY12)
  {
    CardEngineView view;
    CardEngineInfo(Model(), Engine, &view);
    return view.Frames;
  }
  /* The clock to the middle of the Count-th period from now; false (with
   * a failure) when the engines do not move with it. */
  bool RunPeriods(unsigned Count)
  {
    ULONG n = Frames();
    ULONG rate = Adapter()->Hardware->ClockRate;
    uint64_t target = (EngineFrames() / n + Count) * n + n / 2;
    for (unsigned step = 0; step < 4 * Count + 8; step++) {
      uint64_t now = EngineFrames();
      if (now >= target)
        return true;
      LONGLONG ticks = (LONGLONG)((target - now) * TICKS_PER_SECOND / rate);
      RigClockAdvance(ticks > 0 ? ticks : 1);
    }
    ADD_FAILURE() << "the engines did not run " << Count << " periods with the clock";
    return false;
  }

  void Attach(ULONG Capture, ULONG Device, ULONG Pin, ULONG Channels, void *Buffer, ULONG HalfBytes, ULONG Stride)
  {
    CtlBufferParams p = {Capture, Device, Pin, Channels, Buffer, HalfBytes, Stride};
    Call(CTLIF_ATTACH_BUFFER, &p);
  }
  void Channels(uint32_t Code, ULONG Capture, ULONG Device, ULONG Pin, ULONG Count)
  {
    CtlChannelParams p = {Capture, Device, Pin, Count};
    Call(Code, &p);
  }

  ControllerInterface Record = {};
};

/* What the ignored requests must leave as it was. */
struct EngineSnapshot {
  std::vector<UCHAR> Tables;
  std::vector<UCHAR> Status;
  ULONG Midi[HW_MIDI_PORTS];
};

EngineSnapshot Snapshot(CardAdapter *Adapter)
{
  EngineSnapshot s;
  const PeriodEngine &e = Adapter->Engine;
  const UCHAR *parts[] = {(const UCHAR *)e.ClientBufferTable, (const UCHAR *)e.OpenMasks, (const UCHAR *)e.NotifyTable,
                          (const UCHAR *)e.CallbackSlotTable};
  const size_t sizes[] = {sizeof(e.ClientBufferTable), sizeof(e.OpenMasks), sizeof(e.NotifyTable),
                          sizeof(e.CallbackSlotTable)};
  for (size_t i = 0; i < 4; i++)
    s.Tables.insert(s.Tables.end(), parts[i], parts[i] + sizes[i]);
  const UCHAR *status = (const UCHAR *)Adapter->StatusBlockAddress;
  s.Status.assign(status, status + 0x58);
  memcpy(s.Midi, Adapter->MidiOpenCount, sizeof(s.Midi));
  return s;
}

bool Same(const EngineSnapshot &A, const EngineSnapshot &B)
{
  return A.Tables == B.Tables && A.Status == B.Status && memcmp(A.Midi, B.Midi, sizeof(A.Midi)) == 0;
}

void NTAPI NoteCall(uint32_t Capture, uint32_t Pin, void *Context);

TEST_F(DirectCallTest, IgnoredRequestsChangeNothing)
{
  LONG staging[64] = {};
  int context = 0;
  EngineSnapshot before = Snapshot(Adapter());
  /* Codes above 19 and the reserved ones. */
  for (uint32_t code : {13u, 14u, 15u, 16u, 20u, 21u, 0x100u, 0xFFFFFFFFu}) {
    CtlNotifyParams p = {0, 0, 0, NoteCall, &context};
    Call(code, &p);
    EXPECT_TRUE(Same(before, Snapshot(Adapter()))) << "code " << code;
  }
  /* Indexes outside the tables. */
  const CtlNotifyParams outside[] = {
      {2, 0, 0, NoteCall, &context},
      {0, 16, 0, NoteCall, &context},
      {0, 0, 16, NoteCall, &context},
      {0xFFFFFFFF, 0, 0, NoteCall, &context},
  };
  for (CtlNotifyParams p : outside)
    Call(CTLIF_REGISTER_NOTIFY, &p);
  CtlCallbackParams slot = {16, NoteCall, &context};
  Call(CTLIF_REGISTER_CALLBACK, &slot);
  for (ULONG port : {2u, 0xFFu}) {
    CtlMidiParams midi = {(uint8_t)port, 0x90, 1};
    Call(CTLIF_MIDI_OPEN_CLOSE, &midi);
  }
  EXPECT_TRUE(Same(before, Snapshot(Adapter())));
  /* Channels without a card channel: devices 3 and above, pin 4 of the
   * 4-channel device, stream channels beyond the card's. */
  for (ULONG device : {3u, 15u, 0xFFFFFFFFu}) {
    Attach(0, device, 0, 2, staging, 64, 2);
    Channels(CTLIF_START, 0, device, 0, 2);
  }
  Attach(0, WDM_DEVICE_MULTICHANNEL, WAVE_PIN_DIGITAL_OUT, 4, staging, 64, 4);
  Attach(0, WDM_DEVICE_PAIR34, 0, 0, staging, 64, 2);
  EngineSnapshot after = Snapshot(Adapter());
  EXPECT_EQ(after.Tables, before.Tables);
  /* Only the attached flag of pin 4 and the last device moved. */
  EXPECT_EQ(Adapter()->StatusBlockAddress->MultichannelDigitalAttached, 1u);
  Attach(0, WDM_DEVICE_MULTICHANNEL, WAVE_PIN_DIGITAL_OUT, 4, nullptr, 0, 0);
  EXPECT_EQ(Adapter()->StatusBlockAddress->MultichannelDigitalAttached, 0u);
  RemoveAll();
}

TEST_F(DirectCallTest, TheNotificationTableIsWrittenWholeAndEnabledByItsContext)
{
  int context = 0;
  struct Case {
    CtlNotifyParams Params;
    ULONG Enabled;
  } cases[] = {
      {{0, 0, 0, NoteCall, &context}, 1}, {{1, 2, 4, NoteCall, &context}, 1}, {{1, 15, 15, NoteCall, &context}, 1},
      {{0, 1, 2, NoteCall, nullptr}, 0},  {{0, 0, 0, nullptr, nullptr}, 0},
  };
  for (const Case &c : cases) {
    CtlNotifyParams p = c.Params;
    Call(CTLIF_REGISTER_NOTIFY, &p);
    const CtlNotifyEntry &e = Engine().NotifyTable[p.Capture * 256 + p.Device * 16 + p.Pin];
    EXPECT_EQ(e.Enabled, c.Enabled);
    EXPECT_EQ(e.Callback, p.Callback);
    EXPECT_EQ(e.Context, p.Context);
  }
  /* The callback slots: written, their Enabled left alone. */
  Engine().CallbackSlotTable[3].Enabled = 7;
  CtlCallbackParams slot = {3, NoteCall, &context};
  Call(CTLIF_REGISTER_CALLBACK, &slot);
  EXPECT_EQ(Engine().CallbackSlotTable[3].Callback, NoteCall);
  EXPECT_EQ(Engine().CallbackSlotTable[3].Context, &context);
  EXPECT_EQ(Engine().CallbackSlotTable[3].Enabled, 7u);
  RemoveAll();
}

struct AttachCase {
  const char *Name;
  ULONG Capture, Device, Pin, Channels, HalfBytes, Stride;
  ULONG Client;
  ULONG CardChannel[4]; /* of stream channels 0-3; 9: none */
};

TEST_F(DirectCallTest, AttachPointsEachStreamChannelAtItsSlotOfBothHalves)
{
  const AttachCase cases[] = {
      {"device 0 render", 0, 0, 0, 2, 1024, 2, CLIENT_MME, {0, 1, 9, 9}},
      {"device 1 render", 0, 1, 0, 2, 1024, 2, CLIENT_MME, {2, 3, 9, 9}},
      {"device 1 capture, 4 channels", 1, 1, 2, 4, 1024, 4, CLIENT_MME, {2, 3, 9, 9}},
      {"device 2, 4 channels", 0, 2, 0, 4, 2048, 4, CLIENT_WDM, {0, 1, 2, 3}},
      {"device 2, 6 channels", 0, 2, 0, 6, 2048, 6, CLIENT_WDM, {0, 1, 9, 9}},
      {"slots beyond the half", 0, 0, 0, 2, 4, 2, CLIENT_MME, {0, 9, 9, 9}},
  };
  static LONG staging[4096];
  for (const AttachCase &c : cases) {
    Attach(c.Capture, c.Device, c.Pin, c.Channels, staging, c.HalfBytes, c.Stride);
    for (ULONG j = 0; j < 4; j++) {
      ULONG ch = c.CardChannel[j];
      if (ch == 9)
        continue;
      for (ULONG half = 0; half < 2; half++) {
        const ClientBufferEntry &e = ClientEntry(c.Client, c.Capture, ch, half);
        EXPECT_EQ((PUCHAR)e.Address, (PUCHAR)staging + half * c.HalfBytes + 4 * j)
            << c.Name << ", channel " << j << ", half " << half;
        EXPECT_EQ(e.Stride, (LONG)c.Stride) << c.Name;
        EXPECT_EQ(e.Span, c.HalfBytes - 4 * j) << c.Name;
      }
    }
    /* A 6-channel stream's channels 2 and 3 lie on card channels 4 and
     * 5, and its channels 4 and 5 on 2 and 3. */
    if (c.Channels == 6) {
      for (ULONG half = 0; half < 2; half++)
        EXPECT_EQ((PUCHAR)ClientEntry(c.Client, c.Capture, 2, half).Address,
                  (PUCHAR)staging + half * c.HalfBytes + 4 * 4);
    }
    /* A slot that does not fit in the half has no buffer. */
    if (c.HalfBytes == 4) {
      for (ULONG half = 0; half < 2; half++) {
        EXPECT_EQ(ClientEntry(c.Client, c.Capture, 1, half).Address, nullptr);
        EXPECT_EQ(ClientEntry(c.Client, c.Capture, 1, half).Span, 0u);
      }
    }
    Attach(c.Capture, c.Device, c.Pin, c.Channels, nullptr, 0, 0);
    for (ULONG ch = 0; ch < 4; ch++)
      for (ULONG half = 0; half < 2; half++)
        EXPECT_EQ(ClientEntry(c.Client, c.Capture, ch, half).Address, nullptr) << c.Name << " detached";
  }
  RemoveAll();
}

TEST_F(DirectCallTest, StartAndStopOpenAndCloseTheStreamsCardChannels)
{
  Channels(CTLIF_START, 0, WDM_DEVICE_PAIR34, 0, 2);
  EXPECT_EQ(OpenMask(CLIENT_MME, 0), 0xCu);
  EXPECT_EQ(Adapter()->StatusBlockAddress->LastWdmDevice, 2u);
  Channels(CTLIF_START, 1, WDM_DEVICE_MULTICHANNEL, 2, 4);
  EXPECT_EQ(OpenMask(CLIENT_WDM, 1), 0xFu);
  EXPECT_EQ(Adapter()->StatusBlockAddress->LastWdmDevice, 3u);
  Channels(CTLIF_START, 0, WDM_DEVICE_MULTICHANNEL, WAVE_PIN_DIGITAL_OUT, 2);
  EXPECT_EQ(OpenMask(CLIENT_WDM, 0), 0u) << "pin 4 has no card channels";

  LONG staging[16] = {};
  Attach(0, WDM_DEVICE_MULTICHANNEL, WAVE_PIN_DIGITAL_OUT, 2, staging, 32, 2);
  EXPECT_EQ(Adapter()->StatusBlockAddress->MultichannelDigitalAttached, 1u);
  Channels(CTLIF_STOP, 0, WDM_DEVICE_MULTICHANNEL, WAVE_PIN_DIGITAL_OUT, 2);
  EXPECT_EQ(Adapter()->StatusBlockAddress->MultichannelDigitalAttached, 0u);

  Channels(CTLIF_STOP, 1, WDM_DEVICE_MULTICHANNEL, 2, 4);
  EXPECT_EQ(OpenMask(CLIENT_WDM, 1), 0u);
  EXPECT_EQ(OpenMask(CLIENT_MME, 0), 0xCu);
  RemoveAll();
}

TEST_F(DirectCallTest, StopWithCapture4StopsTheEnginesAndLeavesTheChannelsOpen)
{
  Channels(CTLIF_START, 0, WDM_DEVICE_PAIR12, 0, 2);
  ASSERT_TRUE(EnginesRun());
  Channels(CTLIF_STOP, CTLIF_STOP_ALL_ENGINES, 0, 0, 0);
  EXPECT_FALSE(EnginesRun());
  EXPECT_EQ(OpenMask(CLIENT_MME, 0), 0x3u);
  /* The next first open restarts them. */
  Channels(CTLIF_STOP, 0, WDM_DEVICE_PAIR12, 0, 2);
  Channels(CTLIF_START, 0, WDM_DEVICE_PAIR12, 0, 2);
  EXPECT_TRUE(EnginesRun());
  RemoveAll();
}

TEST_F(DirectCallTest, TheQueriesAnswerTheRateTheBufferSizeThePositionAndTheOpenChannels)
{
  CtlRateParams rate = {0, 0};
  Call(CTLIF_GET_SAMPLE_RATE, &rate);
  EXPECT_EQ(rate.Rate, 44100u);
  EXPECT_EQ(rate.Rate, Adapter()->Hardware->ClockRate);

  CtlValueParams frames = {0};
  Call(CTLIF_GET_BUFFER_FRAMES, &frames);
  EXPECT_EQ(frames.Value, Frames());

  /* With the engines standing, the position is the engine's, in frames
   * from 1. */
  RunPeriods(1);
  Channels(CTLIF_STOP, CTLIF_STOP_ALL_ENGINES, 0, 0, 0);
  for (ULONG capture = 0; capture < 2; capture++) {
    CardEngineView view;
    CardEngineInfo(Model(), capture ? CARD_ENGINE_REC12 : CARD_ENGINE_PLAY12, &view);
    CtlPositionParams position = {capture, 0, 0};
    Call(CTLIF_GET_POSITION, &position);
    EXPECT_EQ(position.Position, view.PositionBytes / FRAME_BYTES + 1) << "capture " << capture;
    EXPECT_GE(position.Position, 1u);
    EXPECT_LE(position.Position, 2 * Frames());
  }

  Channels(CTLIF_START, 0, WDM_DEVICE_PAIR12, 0, 1);
  CtlChannelQueryParams others = {0, 7};
  Call(CTLIF_OTHERS_OPEN, &others);
  EXPECT_EQ(others.Result, 0u) << "only channel 0 is open";
  others = {1, 7};
  Call(CTLIF_OTHERS_OPEN, &others);
  EXPECT_EQ(others.Result, 1u);
  Channels(CTLIF_START, 1, WDM_DEVICE_PAIR34, 2, 1);
  others = {0, 7};
  Call(CTLIF_OTHERS_OPEN, &others);
  EXPECT_EQ(others.Result, 1u) << "channel 2 is open for input";
  RemoveAll();
}

TEST_F(DirectCallTest, TheMidiCodesKeepTheOpenCountsAndReachTheUart)
{
  CtlMidiParams open0 = {0, 0, 1}, open1 = {1, 0, 1}, close0 = {0, 0, 0}, other = {0, 0, 5};
  Call(CTLIF_MIDI_OPEN_CLOSE, &open0);
  Call(CTLIF_MIDI_OPEN_CLOSE, &open0);
  Call(CTLIF_MIDI_OPEN_CLOSE, &open1);
  Call(CTLIF_MIDI_OPEN_CLOSE, &other);
  EXPECT_EQ(Adapter()->MidiOpenCount[0], 2u);
  EXPECT_EQ(Adapter()->MidiOpenCount[1], 1u);
  Call(CTLIF_MIDI_OPEN_CLOSE, &close0);
  EXPECT_EQ(Adapter()->MidiOpenCount[0], 1u);

  CtlMidiParams write = {0, 0x90, 7}, read = {1, 0, 7};
  Call(CTLIF_MIDI_WRITE, &write);
  EXPECT_EQ(write.Value, 1u) << "the free transmitter takes the byte";
  Call(CTLIF_MIDI_READ, &read);
  EXPECT_EQ(read.Value, 0xFFFFu) << "nothing received";

  Call(CTLIF_MIDI_CLEAR, nullptr);
  EXPECT_EQ(Adapter()->MidiOpenCount[0], 0u);
  EXPECT_EQ(Adapter()->MidiOpenCount[1], 0u);
  Call(CTLIF_MIDI_OPEN_CLOSE, &open1);
  CtlValueParams ports = {0};
  Call(CTLIF_MIDI_RESET, &ports);
  EXPECT_EQ(ports.Value, 1u);
  EXPECT_EQ(Adapter()->MidiOpenCount[1], 0u);
  RemoveAll();
}

/* ---- The staging halves in the period engine's output ---- */

int32_t StreamSample(ULONG Channel, ULONG Frame) { return (int32_t)(((Channel + 1) << 24) | (Frame + 1)); }

/* Every sample of both DMA halves of the card channel. */
void ExpectDmaHalves(CardAdapter *Adapter, ULONG Direction, ULONG Channel, ULONG Frames, ULONG StreamChannel,
                     bool Attached, const char *What)
{
  for (ULONG half = 0; half < 2; half++) {
    const HalfBufferEntry &h = Adapter->Hardware->HalfBuffers[HalfBufferIndex(Direction, Channel, half)];
    ASSERT_NE(h.Address, nullptr);
    for (ULONG f = 0; f < Frames; f++) {
      int32_t expected = Attached ? StreamSample(StreamChannel, f) : 0;
      ASSERT_EQ(h.Address[f * h.Stride], expected)
          << What << ": card channel " << Channel << ", half " << half << ", frame " << f;
    }
  }
}

struct DeviceCase {
  ULONG Device, Pin, Channels;
  ULONG CardChannel[4];
};

TEST_F(DirectCallTest, EachDevicesStagingHalvesAreMovedSampleForSampleWhileAttached)
{
  const DeviceCase devices[] = {
      {WDM_DEVICE_PAIR12, WAVE_PIN_RENDER, 2, {0, 1}},
      {WDM_DEVICE_PAIR34, WAVE_PIN_RENDER, 2, {2, 3}},
      {WDM_DEVICE_MULTICHANNEL, WAVE_PIN_RENDER, 4, {0, 1, 2, 3}},
  };
  ULONG n = Frames();
  for (const DeviceCase &d : devices) {
    std::vector<LONG> staging(2 * n * d.Channels);
    for (ULONG half = 0; half < 2; half++)
      for (ULONG f = 0; f < n; f++)
        for (ULONG j = 0; j < d.Channels; j++)
          staging[(half * n + f) * d.Channels + j] = StreamSample(j, f);
    ULONG halfBytes = n * d.Channels * 4;
    Attach(0, d.Device, d.Pin, d.Channels, staging.data(), halfBytes, d.Channels);
    Channels(CTLIF_START, 0, d.Device, d.Pin, d.Channels);
    RunPeriods(3);
    for (ULONG j = 0; j < d.Channels; j++)
      ExpectDmaHalves(Adapter(), HW_OUTPUT, d.CardChannel[j], n, j, true, "attached");

    Attach(0, d.Device, d.Pin, d.Channels, nullptr, 0, 0);
    RunPeriods(3);
    for (ULONG j = 0; j < d.Channels; j++)
      ExpectDmaHalves(Adapter(), HW_OUTPUT, d.CardChannel[j], n, j, false, "detached");
    Channels(CTLIF_STOP, 0, d.Device, d.Pin, d.Channels);
  }
  RemoveAll();
}

TEST_F(DirectCallTest, ACaptureStreamGetsTheRecordHalvesSampleForSample)
{
  ULONG n = Frames();
  CardSignal ramp = {};
  ramp.Kind = CARD_SIGNAL_RAMP;
  ramp.Value = 1000;
  ramp.Step = 3;
  for (unsigned input = 0; input < 2; input++)
    CardSetSource(Model(), CARD_IN_1 + input, &ramp);
  std::vector<LONG> staging(2 * n * 2, 0x11111111);
  Attach(1, WDM_DEVICE_PAIR12, WAVE_PIN_CAPTURE, 2, staging.data(), n * 2 * 4, 2);
  Channels(CTLIF_START, 1, WDM_DEVICE_PAIR12, WAVE_PIN_CAPTURE, 2);
  RunPeriods(3);
  /* Each staging half holds one of the record halves, whole. */
  for (ULONG half = 0; half < 2; half++) {
    for (ULONG j = 0; j < 2; j++) {
      bool found = false;
      for (ULONG record = 0; record < 2 && !found; record++) {
        const HalfBufferEntry &h = Adapter()->Hardware->HalfBuffers[HalfBufferIndex(HW_INPUT, j, record)];
        bool all = true;
        for (ULONG f = 0; f < n && all; f++)
          all = staging[(half * n + f) * 2 + j] == h.Address[f * h.Stride];
        found = all;
      }
      EXPECT_TRUE(found) << "staging half " << half << ", channel " << j;
      EXPECT_NE(staging[half * n * 2 + j], 0x11111111) << "written";
    }
  }
  Attach(1, WDM_DEVICE_PAIR12, WAVE_PIN_CAPTURE, 2, nullptr, 0, 0);
  std::fill(staging.begin(), staging.end(), 0x22222222);
  RunPeriods(3);
  for (LONG v : staging)
    ASSERT_EQ(v, 0x22222222) << "detached: not written";
  Channels(CTLIF_STOP, 1, WDM_DEVICE_PAIR12, WAVE_PIN_CAPTURE, 2);
  RemoveAll();
}

/* ---- Notifications ---- */

struct NoteLog {
  std::atomic<int> Calls{0};
  std::atomic<int> NotAtDispatch{0};
  std::atomic<uint32_t> Capture{9}, Pin{9};
  std::atomic<bool> Hold{false};
  std::atomic<bool> Inside{false};
};

void NTAPI NoteCall(uint32_t Capture, uint32_t Pin, void *Context)
{
  NoteLog *log = static_cast<NoteLog *>(Context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL)
    log->NotAtDispatch++;
  log->Capture = Capture;
  log->Pin = Pin;
  log->Calls++;
  log->Inside = true;
  while (log->Hold.load())
    std::this_thread::yield();
  log->Inside = false;
}

TEST_F(DirectCallTest, ANotificationIsCalledOncePerPeriodAtDispatchLevelWhileEnabled)
{
  struct Entry {
    ULONG Capture, Device, Pin;
  } entries[] = {
      {0, 0, WAVE_PIN_RENDER}, {1, 1, WAVE_PIN_CAPTURE}, {0, 2, WAVE_PIN_DIGITAL_OUT}, {1, 2, WAVE_PIN_DIGITAL_OUT}};
  for (const Entry &e : entries) {
    NoteLog log;
    CtlNotifyParams on = {e.Capture, e.Device, e.Pin, NoteCall, &log};
    Call(CTLIF_REGISTER_NOTIFY, &on);
    RunPeriods(1);
    int start = log.Calls;
    RunPeriods(5);
    EXPECT_EQ(log.Calls - start, 5) << "device " << e.Device << " pin " << e.Pin;
    EXPECT_EQ(log.NotAtDispatch, 0);
    EXPECT_EQ(log.Capture, e.Capture);
    EXPECT_EQ(log.Pin, e.Pin);

    CtlNotifyParams off = {e.Capture, e.Device, e.Pin, NoteCall, nullptr};
    Call(CTLIF_REGISTER_NOTIFY, &off);
    int stopped = log.Calls;
    RunPeriods(3);
    EXPECT_EQ(log.Calls, stopped) << "not called while disabled";
  }
  /* A pin the period engine does not notify: never called. */
  NoteLog never;
  CtlNotifyParams other = {0, 0, WAVE_PIN_CAPTURE, NoteCall, &never};
  Call(CTLIF_REGISTER_NOTIFY, &other);
  RunPeriods(3);
  EXPECT_EQ(never.Calls, 0);
  RemoveAll();
}

TEST_F(DirectCallTest, AnUnregistrationReturnsOnlyAfterARunningNotificationHasFinished)
{
  NoteLog log;
  log.Hold = true;
  CtlNotifyParams on = {0, 0, WAVE_PIN_RENDER, NoteCall, &log};
  Call(CTLIF_REGISTER_NOTIFY, &on);
  std::thread clock([&] { RunPeriods(1); });
  ASSERT_TRUE(vktest::Eventually([&] { return log.Inside.load(); })) << "the period's notification";

  std::atomic<bool> returned{false};
  std::thread unregister([&] {
    CtlNotifyParams off = {0, 0, WAVE_PIN_RENDER, NoteCall, nullptr};
    Call(CTLIF_REGISTER_NOTIFY, &off);
    returned = true;
  });
  ASSERT_TRUE(vktest::Eventually([&] { return Engine().NotifyTable[0].Enabled == 0; }))
      << "the unregistration wrote the entry";
  EXPECT_FALSE(vktest::Eventually([&] { return returned.load(); }, 200))
      << "returned while the notification was still running";
  log.Hold = false;
  vktest::JoinBounded(unregister, "the unregistration after the notification finished");
  vktest::JoinBounded(clock, "the period");
  EXPECT_TRUE(returned);
  EXPECT_FALSE(log.Inside);
  RemoveAll();
}

/* ---- Without an adapter, and with a new one ---- */

TEST_F(DirectCallTest, WithoutAnAdapterACallChangesNothingAndAnswersZeroes)
{
  ASSERT_EQ(RigPnpQueryStop(Node()), STATUS_SUCCESS);
  ASSERT_EQ(RigPnpStop(Node()), STATUS_SUCCESS);
  ASSERT_EQ(Adapter(), nullptr);

  CtlFormatParams format = {0, 48000, 0, 0, 0, 0};
  Call(CTLIF_SET_FORMAT, &format);
  EXPECT_FALSE(NT_SUCCESS(format.Status));
  CtlRateParams rate = {0, 7};
  Call(CTLIF_GET_SAMPLE_RATE, &rate);
  EXPECT_EQ(rate.Rate, 0u);
  for (uint32_t code : {(uint32_t)CTLIF_MIDI_RESET, (uint32_t)CTLIF_GET_BUFFER_FRAMES}) {
    CtlValueParams value = {7};
    Call(code, &value);
    EXPECT_EQ(value.Value, 0u) << "code " << code;
  }
  for (uint32_t code : {(uint32_t)CTLIF_MIDI_WRITE, (uint32_t)CTLIF_MIDI_READ}) {
    CtlMidiParams midi = {0, 0, 7};
    Call(code, &midi);
    EXPECT_EQ(midi.Value, 0u) << "code " << code;
  }
  CtlPositionParams position = {0, 0, 7};
  Call(CTLIF_GET_POSITION, &position);
  EXPECT_EQ(position.Position, 0u);
  CtlChannelQueryParams others = {0, 7};
  Call(CTLIF_OTHERS_OPEN, &others);
  EXPECT_EQ(others.Result, 0u);
  /* The rest do nothing and touch nothing. */
  NoteLog log;
  CtlNotifyParams notify = {0, 0, 0, NoteCall, &log};
  Call(CTLIF_REGISTER_NOTIFY, &notify);
  LONG staging[8];
  Attach(0, 0, 0, 2, staging, 16, 2);
  Channels(CTLIF_START, 0, 0, 0, 2);
  Channels(CTLIF_STOP, CTLIF_STOP_ALL_ENGINES, 0, 0, 0);
  CtlVolumeParams volume = {0, 1, 1, 0};
  Call(CTLIF_SET_VOLUME, &volume);
  Call(CTLIF_MIDI_CLEAR, nullptr);
  CtlMidiParams open = {0, 0, 1};
  Call(CTLIF_MIDI_OPEN_CLOSE, &open);

  ASSERT_EQ(RigPnpStart(Node()), STATUS_SUCCESS);
  ASSERT_NE(Adapter(), nullptr);
  EXPECT_EQ(Engine().NotifyTable[0].Callback, nullptr);
  EXPECT_EQ(Adapter()->MidiOpenCount[0], 0u);
  RemoveAll();
}

TEST_F(DirectCallTest, ACallAfterAStopAndRestartReachesTheNewAdapter)
{
  CardAdapter *old = Adapter();
  ASSERT_EQ(RigPnpRebalance(Node()), STATUS_SUCCESS);
  ASSERT_NE(Adapter(), nullptr);
  EXPECT_NE(Adapter(), old);
  NoteLog log;
  CtlNotifyParams on = {0, 1, WAVE_PIN_RENDER, NoteCall, &log};
  Call(CTLIF_REGISTER_NOTIFY, &on);
  EXPECT_EQ(Engine().NotifyTable[16].Context, &log);
  CtlValueParams frames = {0};
  Call(CTLIF_GET_BUFFER_FRAMES, &frames);
  EXPECT_EQ(frames.Value, Frames());
  CtlNotifyParams off = {0, 1, WAVE_PIN_RENDER, NoteCall, nullptr};
  Call(CTLIF_REGISTER_NOTIFY, &off);
  RemoveAll();
}

} // namespace
