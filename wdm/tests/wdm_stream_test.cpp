/*
 * wdm_stream_test - the wave miniport end to end on the rig, in virtual
 * time: the controller driver on the card, the wave filters on its child
 * device, and the kernel-streaming client in this process playing through
 * the filters' pins and recording from them, sample for sample against
 * what the card's outputs carry and its inputs are fed. Each test steps
 * the card period by period while the client's request is in flight.
 */
#include <windows.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

#include "devaccess/device_commands.h"
#include "devaccess/device_list.h"
#include "rig/bridge/rig_bridge.h"
#include "rig/card/card.h"
#include "rig/hosts/ksclient/ks_client.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_power.h"
#include "rig/kernel/rig_verifier.h"
#include "rig/machine/machine.h"
#include "tests/support/test_bound.h"
#include "tests/support/vkdrv_machine.h"
#include "wdm/tests/pending_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

/* Longest a stream request may take, in periods. */
const int MAX_PERIODS = 400;

/* The sample that stream channel Channel carries at frame Frame: distinct
 * per channel and frame, and using the sample's top bits, so that a lost,
 * repeated or misplaced sample shows. */
int32_t Sample(ULONG Channel, size_t Frame, ULONG Bits)
{
  int32_t v = (int32_t)((Frame + 1) * 16 + Channel + 1);
  if (Frame % 2)
    v = -v;
  if (Bits == 16)
    return (int16_t)v;
  return v * (Bits == 24 ? 1 : 4099);
}

/* What the card plays for a client sample of Bits (the left-justified
 * slot). */
int32_t Slot(int32_t Sample, ULONG Bits) { return Bits == 16 ? Sample * 65536 : Bits == 24 ? Sample * 256 : Sample; }

std::vector<BYTE> Interleave(ULONG Channels, size_t Frames, ULONG Bits)
{
  ULONG bytes = Bits / 8;
  std::vector<BYTE> data(Frames * Channels * bytes);
  for (size_t f = 0; f < Frames; f++)
    for (ULONG c = 0; c < Channels; c++) {
      int32_t s = Sample(c, f, Bits);
      memcpy(&data[(f * Channels + c) * bytes], &s, bytes);
    }
  return data;
}

struct StreamRequest {
  HANDLE Pin;
  bool Read;
  std::vector<BYTE> *Data;
  ULONG Used = 0;
  DWORD Error = ERROR_GEN_FAILURE;
};

class WdmStreamTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string error;
    ASSERT_TRUE(VkMachineBootInstalled(1, RigClockVirtual, &Pc, &error)) << error;
    C = MachineCard(Pc, 0);
    CardEngineView view;
    CardEngineInfo(C, CARD_ENGINE_PLAY12, &view);
    Frames = view.PeriodFrames;
    Rate = CardSampleRate(C);
    ASSERT_GT(Frames, 0u);
  }
  void TearDown() override
  {
    for (HANDLE h : Handles)
      KsClose(h);
    RigBridgeProcessExit();
    if (Pc != NULL)
      MachineShutdown(Pc);
    char texts[4][RIG_BUGCHECK_TEXT_CHARS];
    unsigned checks = RigVerifierTake(texts, 4);
    EXPECT_EQ(checks, 0u) << (checks > 0 ? texts[0] : "");
  }

  /* The wave filter of pair Pair (3: the 4-channel output). */
  HANDLE Filter(ULONG Pair)
  {
    std::vector<std::wstring> paths;
    EXPECT_EQ(KsFindFilters(KSCATEGORY_AUDIO, &paths), (DWORD)ERROR_SUCCESS);
    std::wstring name = L"KWO_Wave" + std::to_wstring(Pair) + L"_" + std::to_wstring(Rate / 1000);
    for (const std::wstring &p : paths)
      if (KsFilterName(p) == name) {
        HANDLE f = NULL;
        EXPECT_EQ(KsOpenFilter(p, &f), (DWORD)ERROR_SUCCESS);
        Handles.push_back(f);
        return f;
      }
    ADD_FAILURE() << "no filter " << std::string(name.begin(), name.end());
    return NULL;
  }

  DWORD OpenPin(HANDLE Filter, ULONG Pin, const KSDATAFORMAT *Format, HANDLE *Handle)
  {
    *Handle = NULL;
    DWORD e = KsCreatePinWithFormat(Filter, Pin, Format, Pin == 2 ? GENERIC_READ : GENERIC_WRITE, Handle);
    if (e == ERROR_SUCCESS)
      Handles.push_back(*Handle);
    return e;
  }

  /* A stereo 16-bit pin of pair Pair at the card's rate, running; NULL
   * (and a failure) when it does not open or run. */
  HANDLE RunningPin(ULONG Pair, ULONG Pin)
  {
    HANDLE filter = Filter(Pair);
    KSDATAFORMAT_WAVEFORMATEX format = KsPcmFormat(Rate, 2, 16);
    HANDLE pin = NULL;
    if (filter == NULL || OpenPin(filter, Pin, &format.DataFormat, &pin) != ERROR_SUCCESS ||
        KsSetState(pin, KSSTATE_RUN) != ERROR_SUCCESS) {
      ADD_FAILURE() << "pin " << Pin << " of pair " << Pair << " does not run";
      return NULL;
    }
    return pin;
  }

  void ClosePin(HANDLE Pin)
  {
    KsClose(Pin);
    for (HANDLE &h : Handles)
      if (h == Pin)
        h = NULL;
  }

  /* One period of the card. */
  void Period()
  {
    CardEngineView view;
    CardEngineInfo(C, CARD_ENGINE_PLAY12, &view);
    uint64_t before = view.PeriodEvents;
    while (view.PeriodEvents == before) {
      RigClockAdvance(100);
      CardEngineInfo(C, CARD_ENGINE_PLAY12, &view);
    }
  }

  /* Runs the requests on threads of their own, period by period, until
   * they are done, then Tail more periods. */
  void Stream(std::vector<StreamRequest *> Requests, int Tail = 4)
  {
    vktest::WaitingFor waiting("the client's stream requests, with the card's periods running");
    std::vector<ULONGLONG> queued(Requests.size());
    for (size_t i = 0; i < Requests.size(); i++) {
      KSAUDIO_POSITION p = {};
      EXPECT_EQ(KsGetPosition(Requests[i]->Pin, &p), (DWORD)ERROR_SUCCESS);
      queued[i] = p.WriteOffset + Requests[i]->Data->size();
    }
    std::vector<std::thread> threads;
    std::vector<std::atomic<bool>> done(Requests.size());
    for (std::atomic<bool> &d : done)
      d = false;
    for (size_t i = 0; i < Requests.size(); i++)
      threads.emplace_back([&, i] {
        StreamRequest *r = Requests[i];
        r->Error = r->Read ? KsReadStream(r->Pin, r->Data->data(), (ULONG)r->Data->size(), &r->Used)
                           : KsWriteStream(r->Pin, r->Data->data(), (ULONG)r->Data->size());
        done[i] = true;
      });
    auto allDone = [&] {
      for (size_t i = 0; i < done.size(); i++)
        if (!done[i])
          return false;
      return true;
    };
    int periods = 0;
    /* The requests are queued before the card moves: a stream that finds
     * no request when its half comes round plays or records silence. */
    EXPECT_TRUE(vktest::Eventually([&] {
      for (size_t i = 0; i < Requests.size(); i++) {
        KSAUDIO_POSITION p = {};
        if (KsGetPosition(Requests[i]->Pin, &p) != ERROR_SUCCESS || p.WriteOffset < queued[i])
          return false;
      }
      return true;
    })) << "the requests were queued";
    while (!allDone() && periods < MAX_PERIODS) {
      Period();
      periods++;
      Sleep(1);
    }
    for (std::thread &t : threads)
      t.join();
    EXPECT_LT(periods, MAX_PERIODS) << "the requests did not complete";
    for (int i = 0; i < Tail; i++)
      Period();
  }

  /* Frames of the card's output Output from where Expected[0] first
   * shows; the count of frames that differ from Expected (its size + 1
   * when it never starts). */
  size_t Unheard(unsigned Output, const std::vector<int32_t> &Expected)
  {
    size_t captured = CardCaptureFrames(C);
    std::vector<int32_t> out(captured);
    CardCaptureRead(C, Output, 0, out.data(), captured);
    size_t at = 0;
    while (at < captured && out[at] != Expected[0])
      at++;
    if (at + Expected.size() > captured)
      return Expected.size() + 1;
    size_t bad = 0;
    for (size_t i = 0; i < Expected.size(); i++)
      bad += out[at + i] != Expected[i];
    return bad;
  }

  Machine *Pc = NULL;
  Card *C = NULL;
  ULONG Frames = 0;
  ULONG Rate = 0;
  std::vector<HANDLE> Handles;
};

struct PlayCase {
  const char *Name;
  ULONG Pair;
  ULONG Channels;
  ULONG Bits;
  bool Extensible;      /* WAVE_FORMAT_EXTENSIBLE, 24 valid bits in 32 */
  unsigned FirstOutput; /* the card output of stream channel 0 */
};

class WdmPlayTest : public WdmStreamTest, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(WdmPlayTest, TheCardsOutputsCarryExactlyTheClientsSamples)
{
  const PlayCase &c = GetParam();
  HANDLE filter = Filter(c.Pair);
  ASSERT_NE(filter, nullptr);
  std::vector<BYTE> format(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE));
  KSDATAFORMAT_WAVEFORMATEX plain = KsPcmFormat(Rate, (USHORT)c.Channels, (USHORT)c.Bits);
  memcpy(format.data(), &plain, sizeof(plain));
  if (c.Extensible) {
    KSDATAFORMAT *f = reinterpret_cast<KSDATAFORMAT *>(format.data());
    f->FormatSize = (ULONG)format.size();
    WAVEFORMATEXTENSIBLE *x = reinterpret_cast<WAVEFORMATEXTENSIBLE *>(f + 1);
    x->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    x->Format.cbSize = 22;
    x->Samples.wValidBitsPerSample = 24;
    x->dwChannelMask = c.Channels == 4 ? 0x33 : 0x3;
    x->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  }
  HANDLE pin = NULL;
  ASSERT_EQ(OpenPin(filter, 0, reinterpret_cast<KSDATAFORMAT *>(format.data()), &pin), (DWORD)ERROR_SUCCESS);
  ASSERT_EQ(KsSetState(pin, KSSTATE_RUN), (DWORD)ERROR_SUCCESS);
  size_t frames = 6 * Frames;
  std::vector<BYTE> data = Interleave(c.Channels, frames, c.Bits);
  CardCaptureStart(C);
  StreamRequest r = {pin, false, &data};
  Stream({&r});
  EXPECT_EQ(r.Error, (DWORD)ERROR_SUCCESS);
  ASSERT_EQ(KsSetState(pin, KSSTATE_STOP), (DWORD)ERROR_SUCCESS);
  for (ULONG ch = 0; ch < c.Channels; ch++) {
    std::vector<int32_t> expected(frames);
    for (size_t f = 0; f < frames; f++)
      expected[f] = Slot(Sample(ch, f, c.Bits), c.Bits);
    EXPECT_EQ(Unheard(c.FirstOutput + ch, expected), 0u) << "stream channel " << ch;
  }
  for (unsigned out = CARD_OUT_1; out <= CARD_OUT_4; out++)
    if (out < c.FirstOutput || out >= c.FirstOutput + c.Channels) {
      std::vector<int32_t> silent(CardCaptureFrames(C));
      CardCaptureRead(C, out, 0, silent.data(), silent.size());
      EXPECT_EQ(std::count(silent.begin(), silent.end(), 0), (long)silent.size()) << "output " << out + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Endpoints, WdmPlayTest,
                         ::testing::Values(PlayCase{"Pair1_16", 1, 2, 16, false, CARD_OUT_1},
                                           PlayCase{"Pair1_24", 1, 2, 24, false, CARD_OUT_1},
                                           PlayCase{"Pair1_32", 1, 2, 32, false, CARD_OUT_1},
                                           PlayCase{"Pair2_16", 2, 2, 16, false, CARD_OUT_3},
                                           PlayCase{"Pair2_24In32", 2, 2, 32, true, CARD_OUT_3},
                                           PlayCase{"Multi_16", 3, 4, 16, false, CARD_OUT_1},
                                           PlayCase{"Multi_24", 3, 4, 24, false, CARD_OUT_1},
                                           PlayCase{"Multi_32", 3, 4, 32, false, CARD_OUT_1}),
                         [](const ::testing::TestParamInfo<PlayCase> &Info) { return std::string(Info.param.Name); });

/* ---- Recording ---- */

struct RecordCase {
  const char *Name;
  ULONG Pair;
  ULONG Bits;
  unsigned FirstInput;
};

class WdmRecordTest : public WdmStreamTest, public ::testing::WithParamInterface<RecordCase> {};

/* The inputs carry ramps of the client sample's size; the recording is
 * the ramps, sample for sample, from some frame on. */
TEST_P(WdmRecordTest, TheClientGetsWhatTheCardsInputsCarry)
{
  const RecordCase &c = GetParam();
  const int32_t unit = c.Bits == 16 ? 65536 : c.Bits == 24 ? 256 : 1;
  for (ULONG ch = 0; ch < 2; ch++) {
    CardSignal ramp = {};
    ramp.Kind = CARD_SIGNAL_RAMP;
    ramp.Value = (int32_t)(ch + 1) * 1000 * unit;
    ramp.Step = 2 * unit;
    CardSetSource(C, c.FirstInput + ch, &ramp);
  }
  HANDLE filter = Filter(c.Pair);
  ASSERT_NE(filter, nullptr);
  KSDATAFORMAT_WAVEFORMATEX format = KsPcmFormat(Rate, 2, (USHORT)c.Bits);
  HANDLE pin = NULL;
  ASSERT_EQ(OpenPin(filter, 2, &format.DataFormat, &pin), (DWORD)ERROR_SUCCESS);
  ASSERT_EQ(KsSetState(pin, KSSTATE_RUN), (DWORD)ERROR_SUCCESS);
  ULONG bytes = c.Bits / 8;
  std::vector<BYTE> data(5 * Frames * 2 * bytes, 0xEE);
  StreamRequest r = {pin, true, &data};
  Stream({&r}, 0);
  EXPECT_EQ(r.Error, (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(r.Used, data.size());
  ASSERT_EQ(KsSetState(pin, KSSTATE_STOP), (DWORD)ERROR_SUCCESS);
  for (ULONG ch = 0; ch < 2; ch++) {
    std::vector<int32_t> got(5 * Frames);
    for (size_t f = 0; f < got.size(); f++) {
      int32_t v = 0;
      memcpy(&v, &data[(f * 2 + ch) * bytes], bytes);
      got[f] = c.Bits == 16 ? (int16_t)v : c.Bits == 24 ? (v << 8) >> 8 : v;
    }
    EXPECT_GE(got[0], (int32_t)(ch + 1) * 1000) << "channel " << ch << ": a sample of the input's ramp";
    size_t bad = 0;
    for (size_t f = 1; f < got.size(); f++)
      bad += got[f] != got[f - 1] + 2;
    EXPECT_EQ(bad, 0u) << "channel " << ch << ": frames that do not follow the ramp";
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, WdmRecordTest,
                         ::testing::Values(RecordCase{"Pair1_16", 1, 16, CARD_IN_1},
                                           RecordCase{"Pair1_24", 1, 24, CARD_IN_1},
                                           RecordCase{"Pair1_32", 1, 32, CARD_IN_1},
                                           RecordCase{"Pair2_16", 2, 16, CARD_IN_3},
                                           RecordCase{"Pair2_32", 2, 32, CARD_IN_3}),
                         [](const ::testing::TestParamInfo<RecordCase> &Info) { return std::string(Info.param.Name); });

/* ---- The pin rule ---- */

/* With the digital pin open, pair 1's outputs carry its stream; the
 * render pin's stream runs beside it without reaching the card. */
TEST_F(WdmStreamTest, TheDigitalPinTakesOverOutputs1And2)
{
  HANDLE digital = RunningPin(1, 4);
  HANDLE render = RunningPin(1, 0);
  ASSERT_TRUE(digital != NULL && render != NULL);
  size_t frames = 4 * Frames;
  std::vector<BYTE> digitalData = Interleave(2, frames, 16);
  std::vector<BYTE> renderData(digitalData.size());
  for (size_t i = 0; i + 1 < renderData.size(); i += 2) {
    renderData[i] = 0x55;
    renderData[i + 1] = 0x15;
  }
  CardCaptureStart(C);
  /* The render pin's request waits, never served, until its stop. */
  PendingWrite waiting(render, renderData);
  StreamRequest d = {digital, false, &digitalData};
  Stream({&d});
  EXPECT_EQ(d.Error, (DWORD)ERROR_SUCCESS);
  for (ULONG ch = 0; ch < 2; ch++) {
    std::vector<int32_t> expected(frames);
    for (size_t f = 0; f < frames; f++)
      expected[f] = Slot(Sample(ch, f, 16), 16);
    EXPECT_EQ(Unheard(CARD_OUT_1 + ch, expected), 0u) << "stream channel " << ch;
    std::vector<int32_t> out(CardCaptureFrames(C));
    CardCaptureRead(C, CARD_OUT_1 + ch, 0, out.data(), out.size());
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x15550000), 0) << "the render pin's samples on output " << ch + 1;
  }
  EXPECT_EQ(waiting.End(), (DWORD)ERROR_SUCCESS);
  EXPECT_NE(waiting.Error, (DWORD)ERROR_SUCCESS) << "the request of a stream that never reached the card";
  ASSERT_EQ(KsSetState(digital, KSSTATE_STOP), (DWORD)ERROR_SUCCESS);
}

/* Pin 0 plays while pin 4 is closed, then pin 4 opens and goes away again:
 * pin 0's stop and close leave the card as they found it, and a new pin 0
 * stream plays again. */
TEST_F(WdmStreamTest, ARenderStreamThatStartedAloneStopsAloneAfterTheDigitalPinCame)
{
  HANDLE render = RunningPin(1, 0);
  ASSERT_NE(render, nullptr);
  KSDATAFORMAT_WAVEFORMATEX format = KsPcmFormat(Rate, 2, 16);
  HANDLE digital = NULL;
  ASSERT_EQ(OpenPin(Filter(1), 4, &format.DataFormat, &digital), (DWORD)ERROR_SUCCESS);
  ASSERT_EQ(KsSetState(render, KSSTATE_STOP), (DWORD)ERROR_SUCCESS);
  ClosePin(render);
  ClosePin(digital);
  for (int i = 0; i < 4; i++)
    Period();

  render = RunningPin(1, 0);
  ASSERT_NE(render, nullptr);
  size_t frames = 4 * Frames;
  std::vector<BYTE> data = Interleave(2, frames, 16);
  CardCaptureStart(C);
  StreamRequest r = {render, false, &data};
  Stream({&r});
  EXPECT_EQ(r.Error, (DWORD)ERROR_SUCCESS);
  std::vector<int32_t> expected(frames);
  for (size_t f = 0; f < frames; f++)
    expected[f] = Slot(Sample(0, f, 16), 16);
  EXPECT_EQ(Unheard(CARD_OUT_1, expected), 0u);
}

/* ---- Pause and stop in the middle of a half ---- */

/* The stream pauses (or stops) after its first periods, whatever half it
 * is in, and runs again: the rest of the client's data plays from the
 * start of the new buffer, the tail sample for sample. */
TEST_F(WdmStreamTest, PauseAndStopInTheMiddleOfAHalfThenRunAgain)
{
  for (KSSTATE hold : {KSSTATE_PAUSE, KSSTATE_STOP}) {
    HANDLE render = RunningPin(1, 0);
    ASSERT_NE(render, nullptr);
    /* One request of a half and a bit keeps the stream mid-half. */
    std::vector<BYTE> first = Interleave(2, Frames + Frames / 3, 16);
    StreamRequest a = {render, false, &first};
    Stream({&a}, 0);
    EXPECT_EQ(a.Error, (DWORD)ERROR_SUCCESS);
    ASSERT_EQ(KsSetState(render, hold), (DWORD)ERROR_SUCCESS);
    Period();
    ASSERT_EQ(KsSetState(render, KSSTATE_RUN), (DWORD)ERROR_SUCCESS);
    size_t frames = 4 * Frames;
    std::vector<BYTE> second = Interleave(2, frames, 16);
    CardCaptureStart(C);
    StreamRequest b = {render, false, &second};
    Stream({&b});
    EXPECT_EQ(b.Error, (DWORD)ERROR_SUCCESS);
    std::vector<int32_t> expected(frames);
    for (size_t f = 0; f < frames; f++)
      expected[f] = Slot(Sample(1, f, 16), 16);
    EXPECT_EQ(Unheard(CARD_OUT_2, expected), 0u) << "held in state " << hold;
    ASSERT_EQ(KsSetState(render, KSSTATE_STOP), (DWORD)ERROR_SUCCESS);
    ClosePin(render);
  }
}

TEST_F(WdmStreamTest, CapturePausedInTheMiddleOfAHalfRecordsOnInStep)
{
  CardSignal ramp = {};
  ramp.Kind = CARD_SIGNAL_RAMP;
  ramp.Value = 65536;
  ramp.Step = 65536;
  CardSetSource(C, CARD_IN_1, &ramp);
  HANDLE pin = RunningPin(1, 2);
  ASSERT_NE(pin, nullptr);
  std::vector<BYTE> first((Frames + Frames / 3) * 4);
  StreamRequest a = {pin, true, &first};
  Stream({&a}, 0);
  ASSERT_EQ(KsSetState(pin, KSSTATE_PAUSE), (DWORD)ERROR_SUCCESS);
  Period();
  ASSERT_EQ(KsSetState(pin, KSSTATE_RUN), (DWORD)ERROR_SUCCESS);
  std::vector<BYTE> data(6 * Frames * 4);
  StreamRequest b = {pin, true, &data};
  Stream({&b}, 0);
  EXPECT_EQ(b.Error, (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(b.Used, data.size());
  /* The engines start again with the stream, and what they record
   * before their first halves come round is silence; from the first
   * sample of the ramp on, every frame follows it. */
  std::vector<int16_t> left(6 * Frames);
  for (size_t f = 0; f < left.size(); f++)
    memcpy(&left[f], &data[f * 4], 2);
  size_t start = 0;
  while (start < left.size() && left[start] == 0)
    start++;
  EXPECT_LE(start, 2 * Frames) << "silent frames after the new start";
  size_t bad = 0;
  for (size_t f = start + 1; f < left.size(); f++)
    bad += (int16_t)(left[f] - left[f - 1]) != 1;
  EXPECT_EQ(bad, 0u) << "frames that do not follow the input's ramp";
  ASSERT_EQ(KsSetState(pin, KSSTATE_STOP), (DWORD)ERROR_SUCCESS);
}

/* ---- Formats, ranges and positions ---- */

TEST_F(WdmStreamTest, ARenderFormatAtAnotherRateFailsAndACaptureOneOpens)
{
  HANDLE filter = Filter(1);
  ASSERT_NE(filter, nullptr);
  ULONG other = Rate == 48000 ? 44100 : 48000;
  KSDATAFORMAT_WAVEFORMATEX format = KsPcmFormat(other, 2, 16);
  HANDLE pin = NULL;
  EXPECT_NE(OpenPin(filter, 0, &format.DataFormat, &pin), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(OpenPin(filter, 2, &format.DataFormat, &pin), (DWORD)ERROR_SUCCESS);
  HANDLE second = NULL;
  EXPECT_NE(OpenPin(filter, 2, &format.DataFormat, &second), (DWORD)ERROR_SUCCESS) << "one capture stream";
}

/* Each filter answers its own ranges: the 4-channel filter its 4
 * channels, pair 1 two, all at the card's rate, whatever was installed
 * after them. */
TEST_F(WdmStreamTest, EachFilterAnswersItsOwnRanges)
{
  struct {
    ULONG Pair;
    ULONG Pin;
    ULONG Channels;
  } cases[] = {{1, 0, 2}, {1, 2, 2}, {1, 4, 2}, {2, 0, 2}, {3, 0, 4}};
  for (const auto &c : cases) {
    HANDLE filter = Filter(c.Pair);
    ASSERT_NE(filter, nullptr);
    KsPinInfo info;
    ASSERT_EQ(KsReadPin(filter, c.Pin, &info), (DWORD)ERROR_SUCCESS);
    ASSERT_FALSE(info.Ranges.empty());
    const KSDATARANGE_AUDIO *range = reinterpret_cast<const KSDATARANGE_AUDIO *>(info.Ranges[0].data());
    EXPECT_EQ(range->MaximumChannels, c.Channels) << "pair " << c.Pair << " pin " << c.Pin;
    for (const std::vector<BYTE> &r : info.Ranges) {
      const KSDATARANGE_AUDIO *a = reinterpret_cast<const KSDATARANGE_AUDIO *>(r.data());
      EXPECT_EQ(a->MinimumSampleFrequency, Rate) << "pair " << c.Pair << " pin " << c.Pin;
      EXPECT_EQ(a->MaximumSampleFrequency, Rate) << "pair " << c.Pair << " pin " << c.Pin;
    }
    /* The proposal against the filter's own first range opens a pin. */
    std::vector<BYTE> proposal;
    ASSERT_EQ(KsIntersect(filter, c.Pin, reinterpret_cast<const KSDATARANGE *>(info.Ranges[0].data()), &proposal),
              (DWORD)ERROR_SUCCESS);
    const WAVEFORMATEX *w = reinterpret_cast<const WAVEFORMATEX *>(proposal.data() + sizeof(KSDATAFORMAT));
    EXPECT_EQ(w->nChannels, c.Channels);
    EXPECT_EQ(w->nSamplesPerSec, Rate);
  }
}

/* A short client range (a plain KSDATARANGE of PCM) gets no proposal. */
TEST_F(WdmStreamTest, AShortClientRangeGetsNoProposal)
{
  HANDLE filter = Filter(1);
  ASSERT_NE(filter, nullptr);
  KSDATARANGE range = {};
  range.FormatSize = sizeof(range);
  range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  range.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  for (ULONG pin : {0u, 2u, 4u}) {
    std::vector<BYTE> proposal;
    EXPECT_NE(KsIntersect(filter, pin, &range, &proposal), (DWORD)ERROR_SUCCESS) << "pin " << pin;
  }
}

TEST_F(WdmStreamTest, PositionsMoveWithThePlayedHalves)
{
  HANDLE filter = Filter(1);
  ASSERT_NE(filter, nullptr);
  KSDATAFORMAT_WAVEFORMATEX format = KsPcmFormat(Rate, 2, 16);
  HANDLE pin = NULL;
  ASSERT_EQ(OpenPin(filter, 0, &format.DataFormat, &pin), (DWORD)ERROR_SUCCESS);
  KSAUDIO_POSITION position = {1, 1};
  ASSERT_EQ(KsGetPosition(pin, &position), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(position.PlayOffset, 0u) << "a stopped stream";
  ASSERT_EQ(KsSetState(pin, KSSTATE_RUN), (DWORD)ERROR_SUCCESS);
  std::vector<BYTE> data = Interleave(2, 6 * Frames, 16);
  StreamRequest r = {pin, false, &data};
  Stream({&r}, 0);
  ASSERT_EQ(KsGetPosition(pin, &position), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(position.WriteOffset, data.size());
  EXPECT_GT(position.PlayOffset, 0u);
  EXPECT_LE(position.PlayOffset, data.size());
  ASSERT_EQ(KsSetState(pin, KSSTATE_STOP), (DWORD)ERROR_SUCCESS);
}

/* ---- A rate change while a stream is open ---- */

/* The set is registered again under the new rate while a render stream
 * plays: the stream runs on in its removed filter, stops and closes; the
 * new filter then plays at the new rate, sample for sample. */
TEST_F(WdmStreamTest, ARateChangeWhileAStreamPlaysIsSafe)
{
  HANDLE pin = RunningPin(1, 0);
  ASSERT_NE(pin, nullptr);
  std::vector<BYTE> data = Interleave(2, 4 * Frames, 16);
  PendingWrite playing(pin, data);
  Period();
  Period();
  DeviceList *list = CreateDeviceList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(EnsureOpen(list), 1);
  SelectDevice(list, 0);
  ULONG next = Rate == 48000 ? 44100 : 48000;
  EXPECT_TRUE(SetAsioRate(list, next));
  CloseAllDevices(list);
  DeleteDeviceList(list);
  for (int i = 0; i < 8; i++)
    Period();
  EXPECT_EQ(playing.End(), (DWORD)ERROR_SUCCESS) << "the stream whose filter went away stops";
  ClosePin(pin);

  Rate = CardSampleRate(C);
  ASSERT_EQ(Rate, next);
  pin = RunningPin(1, 0);
  ASSERT_NE(pin, nullptr);
  CardCaptureStart(C);
  StreamRequest again = {pin, false, &data};
  Stream({&again});
  EXPECT_EQ(again.Error, (DWORD)ERROR_SUCCESS);
  std::vector<int32_t> expected(4 * Frames);
  for (size_t f = 0; f < expected.size(); f++)
    expected[f] = Slot(Sample(0, f, 16), 16);
  EXPECT_EQ(Unheard(CARD_OUT_1, expected), 0u);
}

/* ---- Power ---- */

/* The child device goes to D3 while a stream plays: the card's engines
 * stop, and a second D3 changes nothing; the stream stops and closes
 * after it as ever. */
TEST_F(WdmStreamTest, D3StopsTheEngines)
{
  const UCHAR SET_POWER = 0x02; /* IRP_MN_SET_POWER */
  HANDLE pin = RunningPin(1, 0);
  ASSERT_NE(pin, nullptr);
  Period();
  CardEngineView view;
  CardEngineInfo(C, CARD_ENGINE_PLAY12, &view);
  ASSERT_TRUE(view.Running);
  RigPnpDevice *child = RigPnpFind(L"KWO\\VELK44ZR_01", 0);
  ASSERT_NE(child, nullptr);
  /* The requests' statuses are the child device's (the controller does
   * not carry device power out yet); the port passes each on to the
   * miniports first. */
  RigPowerRequestDevice(child, SET_POWER, PowerDeviceD3);
  CardEngineInfo(C, CARD_ENGINE_PLAY12, &view);
  EXPECT_FALSE(view.Running) << "the engines stopped at D3";
  RigPowerRequestDevice(child, SET_POWER, PowerDeviceD3);
  RigClockAdvance(10 * 10000);
  CardEngineInfo(C, CARD_ENGINE_PLAY12, &view);
  EXPECT_FALSE(view.Running);
  RigPowerRequestDevice(child, SET_POWER, PowerDeviceD0);
  EXPECT_EQ(KsSetState(pin, KSSTATE_STOP), (DWORD)ERROR_SUCCESS);
}

/* ---- Properties through the filters ---- */

TEST_F(WdmStreamTest, TheFiltersAnswerTheirComponentIdentityAndSpeakerConfiguration)
{
  for (ULONG pair = 1; pair <= 3; pair++) {
    HANDLE filter = Filter(pair);
    ASSERT_NE(filter, nullptr);
    KSPROPERTY id = {KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET};
    KSCOMPONENTID component = {};
    ULONG returned = 0;
    ASSERT_EQ(KsProperty(filter, &id, sizeof(id), &component, sizeof(component), &returned), (DWORD)ERROR_SUCCESS)
        << "pair " << pair;
    EXPECT_EQ(returned, sizeof(component));
    EXPECT_EQ(component.Version, 1u);
    EXPECT_EQ(component.Revision, 2u);
    BYTE larger[80] = {};
    EXPECT_NE(KsProperty(filter, &id, sizeof(id), larger, sizeof(larger), &returned), (DWORD)ERROR_SUCCESS)
        << "pair " << pair << ": a value of another size";
  }
  /* The DAC node of pair 2 and of the 4-channel output takes a speaker
   * configuration; pair 1's has no such property. */
  struct {
    ULONG Pair;
    ULONG Mask;
    bool Taken;
  } cases[] = {{2, 0x107, true}, {2, 0x7, false}, {3, 0x33, true}, {1, 0x3, false}};
  for (const auto &c : cases) {
    HANDLE filter = Filter(c.Pair);
    ASSERT_NE(filter, nullptr);
    KSNODEPROPERTY node = {};
    node.Property.Set = KSPROPSETID_Audio;
    node.Property.Id = KSPROPERTY_AUDIO_CHANNEL_CONFIG;
    node.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
    node.NodeId = 0;
    ULONG mask = c.Mask;
    DWORD e = KsProperty(filter, &node, sizeof(node), &mask, sizeof(mask), NULL);
    EXPECT_EQ(e == ERROR_SUCCESS, c.Taken) << "pair " << c.Pair << " mask " << std::hex << c.Mask;
  }
}

/* The render pin plays alone, then the digital pin starts and takes
 * outputs 1/2 over; the render pin's stop leaves the digital stream
 * playing, sample for sample. */
TEST_F(WdmStreamTest, TheDigitalPinKeepsTheOutputsWhenTheRenderPinThatHadThemStops)
{
  HANDLE render = RunningPin(1, 0);
  HANDLE digital = RunningPin(1, 4);
  ASSERT_TRUE(render != NULL && digital != NULL);
  std::vector<BYTE> silence(Frames * 4 * 40);
  PendingWrite waiting(render, silence);
  Period();
  Period();
  EXPECT_EQ(waiting.End(), (DWORD)ERROR_SUCCESS);
  size_t frames = 4 * Frames;
  std::vector<BYTE> data = Interleave(2, frames, 16);
  CardCaptureStart(C);
  StreamRequest d = {digital, false, &data};
  Stream({&d});
  EXPECT_EQ(d.Error, (DWORD)ERROR_SUCCESS);
  for (ULONG ch = 0; ch < 2; ch++) {
    std::vector<int32_t> expected(frames);
    for (size_t f = 0; f < frames; f++)
      expected[f] = Slot(Sample(ch, f, 16), 16);
    EXPECT_EQ(Unheard(CARD_OUT_1 + ch, expected), 0u) << "stream channel " << ch;
  }
  ASSERT_EQ(KsSetState(digital, KSSTATE_STOP), (DWORD)ERROR_SUCCESS);
}

} // namespace
