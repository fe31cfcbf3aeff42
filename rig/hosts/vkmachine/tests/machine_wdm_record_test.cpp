/*
 * machine_wdm_record_test - the WDM driver's pair-1 capture endpoint
 * recorded by vkks, the kernel-streaming client program, while an ASIO
 * host in this program plays a known signal on outputs 1/2, which the
 * card's digital loopback brings back into inputs 1/2. The machine runs in
 * a process of its own on a virtual clock that this test moves one period
 * at a time, waiting for the host's answer to each; the recording is the
 * upper half of the host's samples, sample for sample, from its first
 * sound on.
 *
 * The card is set up (rate, buffer size, loopback) before the client's
 * stream opens: the stream takes the card's buffer size when it is
 * created, and a change of it forced under an open stream leaves the
 * stream's buffer of the old size, which the card no longer fills.
 */
#include <gtest/gtest.h>

#include <objbase.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "devaccess/device_commands.h"
#include "rig/bridge/rig_bridge.h"
#include "rig/hosts/asiohost/asio_host.h"
#include "rig/hosts/asiohost/asio_stream.h"
#include "rig/hosts/vkmachine/tests/machine_host_fixture.h"
#include "rig/hosts/vkmachine/tests/machine_process.h"
#include "rig/hosts/vkmachine/loopback_card.h"
#include "tests/support/test_bound.h"
#include "vk_ids.h"

namespace {

const uint32_t RATE = 48000;
const long FRAMES = 256;
/* The client's recording, and the longest the test moves the clock for
 * it (the client starts in real time meanwhile). */
const size_t RECORD_FRAMES = 32 * FRAMES;
const DWORD RECORD_WAIT_MS = 60000;
const size_t SWITCH_ROOM = 16;
/* The host's signal repeats after this many frames; each frame of it, on
 * each output, has an upper half of its own. */
const uint64_t SIGNAL_FRAMES = 16000;

int16_t Level(size_t Output, uint64_t Frame) { return (int16_t)((Frame % SIGNAL_FRAMES + 1) * 2 + Output); }
int32_t Signal(size_t Output, uint64_t Frame) { return (int32_t)((uint32_t)(uint16_t)Level(Output, Frame) << 16); }

class MachineWdmRecordTest : public MachineHostTest {
protected:
  MachineWdmRecordTest() : MachineHostTest(RATE, FRAMES) {}

  /* Outputs 1/2 on the digital output, looped back into inputs 1/2, at
   * RATE and FRAMES, as the panel sets them. */
  void SetUpCard()
  {
    MixerRecord record;
    ASSERT_TRUE(ReadMixerState(List, &record));
    LoopbackRecord(&record, RATE);
    record.BufferFrames = FRAMES;
    ASSERT_TRUE(WriteMixerState(List, &record));
    ASSERT_TRUE(SetLatency(List, FRAMES, 0));
    ASSERT_EQ(MachineCardRate(&M, 0), RATE);
  }

  /* The host streaming the signal on outputs 1/2, with inputs 1/2 open. */
  void StartHost()
  {
    CreateDriver();
    ASSERT_EQ(Driver->init(NULL), ASIOTrue);
    HostStreamConfig config = {};
    HostStreamAddChannels(&config, 2, 2);
    config.Signal = Signal;
    config.CallOutputReady = true;
    config.SwitchRoom = SWITCH_ROOM;
    config.RecordFrames = SWITCH_ROOM * FRAMES;
    config.StallCounter = &Status->AsioStallCount;
    ASSERT_EQ(HostStreamCreate(&Stream, Driver, config, FRAMES), ASE_OK);
    ASSERT_EQ(Driver->start(), ASE_OK);
  }
};

TEST_F(MachineWdmRecordTest, TheWdmClientRecordsTheLoopedBackSignalSampleForSample)
{
  SetUpCard();
  StartHost();
  if (HasFatalFailure())
    return;
  /* The signal goes round the loopback before the client starts. */
  for (int i = 0; i < 4; i++) {
    Period();
    if (HasFatalFailure())
      return;
  }

  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  std::string raw = std::string(dir) + "machine_wdm_record_" + std::to_string(GetCurrentProcessId()) + ".raw";
  std::wstring arguments = L"record KWO_Wave1_48 2 " + std::to_wstring(RECORD_FRAMES * 4) + L" \"" +
                           std::wstring(raw.begin(), raw.end()) + L"\"";
  HANDLE client = ProgramStart(L"vkks.exe", arguments.c_str());
  ASSERT_NE(client, (HANDLE)NULL) << "vkks did not start";
  /* The client opens, runs and queues its request in real time; the
   * card's periods go on meanwhile, each answered by the host, until the
   * request is complete. */
  {
    vktest::WaitingFor waiting("vkks to record with the card's periods running");
    DWORD start = GetTickCount();
    while (WaitForSingleObject(client, 0) != WAIT_OBJECT_0 && GetTickCount() - start < RECORD_WAIT_MS) {
      Period();
      if (HasFatalFailure()) {
        ProgramKill(client);
        return;
      }
      Sleep(1);
    }
  }
  EXPECT_EQ(ProgramEnd(client), 0u) << "vkks did not record";
  EXPECT_EQ(Driver->stop(), ASE_OK);

  std::vector<int16_t> left, right;
  FILE *file = fopen(raw.c_str(), "rb");
  ASSERT_NE(file, (FILE *)NULL) << "vkks wrote no recording";
  int16_t frame[2];
  while (fread(frame, sizeof frame, 1, file) == 1) {
    left.push_back(frame[0]);
    right.push_back(frame[1]);
  }
  fclose(file);
  DeleteFileA(raw.c_str());
  ASSERT_EQ(left.size(), RECORD_FRAMES);

  /* The first sound names the signal's frame; from there on every frame
   * of both channels follows the signal. */
  size_t came = 0;
  while (came < left.size() && left[came] == 0)
    came++;
  ASSERT_LT(came, left.size()) << "the client recorded silence on input 1";
  EXPECT_LT(came, RECORD_FRAMES / 2) << "frames of silence before the signal";
  ASSERT_EQ(left[came] % 2, 0) << "input 1 does not carry output 1";
  uint64_t first = (uint64_t)(left[came] / 2 - 1);
  size_t mismatches = 0, at = SIZE_MAX;
  for (size_t i = came; i < left.size(); i++) {
    uint64_t f = first + (i - came);
    if ((left[i] != Level(0, f) || right[i] != Level(1, f)) && mismatches++ == 0)
      at = i;
  }
  EXPECT_EQ(mismatches, 0u) << "first at frame " << at << ": " << (at != SIZE_MAX ? left[at] : 0) << "/"
                            << (at != SIZE_MAX ? right[at] : 0);
}

} // namespace
