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

#include "rig/bridge/rig_bridge.h"
#include "rig/card/card.h"
#include "rig/hosts/ksclient/ks_client.h"
#include "rig/kernel/rig_verifier.h"
#include "rig/machine/machine.h"
#include "tests/support/test_bound.h"
#include "tests/support/vkdrv_machine.h"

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
    /* The requests are queued before the card moves. */
    Sleep(20);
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

} // namespace
