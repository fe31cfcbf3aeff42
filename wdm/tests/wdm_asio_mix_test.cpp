/*
 * wdm_asio_mix_test - a WDM stream and an ASIO client on the same outputs:
 * the controller's period engine adds what the two play. The ASIO driver
 * built against the bridge plays a ramp on outputs 1/2 while the
 * kernel-streaming client plays a constant through pair 1's render pin;
 * the card's outputs carry the ramp plus the constant, frame for frame.
 */
#include <windows.h>
#include <objbase.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include "rig/bridge/rig_bridge.h"
#include "rig/card/card.h"
#include "rig/hosts/asiohost/asio_stream.h"
#include "rig/hosts/asiohost/rig_session.h"
#include "rig/hosts/ksclient/ks_client.h"
#include "tests/support/test_bound.h"
#include "wdm/tests/pending_write.h"

#include <string>
#include <thread>
#include <vector>

namespace {

const uint32_t RATE = 48000;
const uint32_t FRAMES = 256;
const LONG SWITCHES = 12;
const DWORD WAIT_MS = 20000;
/* The WDM stream's 16-bit sample on each channel, and what it adds. */
const int16_t WDM_SAMPLE[2] = {0x0100, -0x0200};

int32_t Signal(size_t Output, uint64_t Frame) { return (int32_t)((Frame + 1) * 8 + Output + 1); }

TEST(WdmAsioMixTest, TheCardsOutputsCarryBothClientsAdded)
{
  ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
  RigSession session{};
  ASSERT_TRUE(RigSessionBootInstalled(&session, RigClockVirtual, "vkasio_rig.dll"));
  ASSERT_TRUE(RigSessionSetMixer(&session, RATE, false));
  ASSERT_TRUE(RigSessionSetFrames(&session, FRAMES));
  Card *card = RigSessionCard(&session);

  /* The WDM stream, with more to play than the ASIO client's run. */
  std::vector<std::wstring> paths;
  ASSERT_EQ(KsFindFilters(KSCATEGORY_RENDER, &paths), (DWORD)ERROR_SUCCESS);
  HANDLE filter = NULL, pin = NULL;
  for (const std::wstring &p : paths)
    if (KsFilterName(p) == L"KWO_Wave1_48")
      ASSERT_EQ(KsOpenFilter(p, &filter), (DWORD)ERROR_SUCCESS);
  ASSERT_NE(filter, nullptr);
  KSDATAFORMAT_WAVEFORMATEX format = KsPcmFormat(RATE, 2, 16);
  ASSERT_EQ(KsCreatePinWithFormat(filter, 0, &format.DataFormat, GENERIC_WRITE, &pin), (DWORD)ERROR_SUCCESS);
  ASSERT_EQ(KsSetState(pin, KSSTATE_RUN), (DWORD)ERROR_SUCCESS);
  std::vector<BYTE> data((SWITCHES + 8) * FRAMES * 4);
  for (size_t f = 0; f < data.size() / 4; f++)
    memcpy(&data[f * 4], WDM_SAMPLE, 4);
  PendingWrite playing(pin, data);
  ASSERT_TRUE(vktest::Eventually([&] {
    KSAUDIO_POSITION p = {};
    return KsGetPosition(pin, &p) == ERROR_SUCCESS && p.WriteOffset >= data.size();
  })) << "the WDM request is queued";

  /* The ASIO client on outputs 1/2. */
  IASIO *driver = NULL;
  ASSERT_EQ(RigSessionCreateDriver(&session, &driver), S_OK);
  ASSERT_EQ(driver->init(NULL), ASIOTrue);
  HostStreamConfig config = {};
  config.Channels = {{false, 0}, {false, 1}};
  config.Signal = Signal;
  config.CallOutputReady = true;
  config.SupportsTimeInfo = true;
  config.SwitchRoom = SWITCHES + 4;
  config.StallCounter = &session.Status->AsioStallCount;
  HostStream stream{};
  ASSERT_EQ(HostStreamCreate(&stream, driver, config, FRAMES), ASE_OK);
  CardCaptureStart(card);
  ASSERT_EQ(driver->start(), ASE_OK);
  for (LONG i = 0; i < SWITCHES; i++) {
    LONG before = HostStreamSwitchCount(&stream);
    RigSessionNextPeriod(&session);
    ASSERT_TRUE(HostStreamWaitSwitches(&stream, before + 1, WAIT_MS)) << "the host's switch " << i;
    vktest::Eventually([&] { return session.Status->AsioStallCount == 0; }, WAIT_MS);
  }
  EXPECT_EQ(driver->stop(), ASE_OK);
  EXPECT_EQ(playing.End(), (DWORD)ERROR_SUCCESS);

  /* Each output: the host's ramp plus the WDM sample, over a run of
   * periods in which both played. */
  size_t captured = CardCaptureFrames(card);
  for (unsigned out = 0; out < 2; out++) {
    std::vector<int32_t> c(captured);
    CardCaptureRead(card, CARD_OUT_1 + out, 0, c.data(), captured);
    const int32_t wdm = WDM_SAMPLE[out] * 65536;
    size_t at = 0;
    uint64_t first = 0;
    for (; at < captured; at++) {
      int32_t asio = c[at] - wdm;
      if (asio > 0 && (asio - 1 - (int32_t)out) % 8 == 0) {
        first = (uint64_t)((asio - 1 - (int32_t)out) / 8) - 1;
        break;
      }
    }
    size_t run = (size_t)(SWITCHES - 4) * FRAMES;
    ASSERT_LE(at + run, captured) << "output " << out + 1 << " never carried both";
    size_t bad = 0;
    for (size_t i = 0; i < run; i++)
      bad += c[at + i] != Signal(out, first + i) + wdm;
    EXPECT_EQ(bad, 0u) << "output " << out + 1;
  }

  HostStreamClose(&stream);
  driver->Release();
  KsClose(pin);
  KsClose(filter);
  RigBridgeProcessExit();
  unsigned checks = 0;
  RigSessionShutdown(&session, &checks);
  EXPECT_EQ(checks, 0u) << "bug checks";
  CoUninitialize();
}

} // namespace
