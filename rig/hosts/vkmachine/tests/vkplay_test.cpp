/*
 * vkplay_test - the main job as tools/run.sh runs it: vkplay, in a process
 * of its own, streams through the ASIO driver on vkmachine's card and
 * writes what it played and what came back. The recording must be the
 * played tone, sample for sample, two buffers later (the driver's output
 * ready takes a half the period after next; the record engine hands it
 * back at the switch after), and nothing before it.
 *
 * The machine runs in real time here, as in the live run; the longest
 * buffer leaves the host a period of 21 ms for each switch.
 *
 * And the host as one of several programs: killed in the middle of its
 * stream, it leaves nothing in the machine (no caller, no shared buffer,
 * no mapping: one left would stop the machine when the caller is
 * retired) and the next host streams; while it streams, a second program
 * reads the mixer record it set and the meters of its tone.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "devaccess/device_commands.h"
#include "rig/bridge/rig_bridge.h"
#include "rig/hosts/asiohost/asio_host.h"
#include "rig/hosts/vkmachine/tests/machine_process.h"
#include "vk_ids.h"

namespace {

const uint32_t RATE = 48000;
const uint32_t FRAMES = 1024;
const size_t RIFF_HEADER_BYTES = 44;
const int INPUT_DIGITAL = 3;
const DWORD METER_POLL_MS = 20;
const int METER_POLLS = 500;

struct Wav {
  uint16_t Channels = 0;
  uint32_t Rate = 0;
  uint16_t Bits = 0;
  std::vector<int32_t> Samples; /* interleaved */
};

uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t Le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

bool ReadWav(const std::string &Path, Wav *W)
{
  FILE *file = fopen(Path.c_str(), "rb");
  if (file == NULL)
    return false;
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), file)) != 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  fclose(file);
  if (bytes.size() < RIFF_HEADER_BYTES || memcmp(&bytes[0], "RIFF", 4) != 0 || memcmp(&bytes[8], "WAVE", 4) != 0 ||
      memcmp(&bytes[12], "fmt ", 4) != 0 || memcmp(&bytes[36], "data", 4) != 0 || Le32(&bytes[4]) != bytes.size() - 8 ||
      Le32(&bytes[40]) != bytes.size() - RIFF_HEADER_BYTES || Le16(&bytes[20]) != 1)
    return false;
  W->Channels = Le16(&bytes[22]);
  W->Rate = Le32(&bytes[24]);
  W->Bits = Le16(&bytes[34]);
  for (size_t at = RIFF_HEADER_BYTES; at + 4 <= bytes.size(); at += 4)
    W->Samples.push_back((int32_t)Le32(&bytes[at]));
  return true;
}

std::string TempPrefix(void)
{
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  char prefix[MAX_PATH + 64];
  snprintf(prefix, sizeof(prefix), "%svkplay_test_%lu", dir, (unsigned long)GetCurrentProcessId());
  return prefix;
}

class MainJobTest : public ::testing::Test {
protected:
  MachineProcess M = {};
  bool RegisteredBefore = false;

  void SetUp() override
  {
    RegisteredBefore = HostDriverRegistered(ASIO_DRIVER_NAME, CLSID_AsioDriver);
    ASSERT_TRUE(MachineStart(&M)) << "vkmachine did not come up";
  }

  void TearDown() override
  {
    RigBridgeProcessExit();
    EXPECT_EQ(MachineStop(&M), 0u) << "vkmachine did not shut down cleanly";
    /* A host ended by force leaves the driver registered as it had it. */
    if (!RegisteredBefore)
      EXPECT_TRUE(HostRemoveRegistration(ASIO_DRIVER_NAME, CLSID_AsioDriver));
  }
};

TEST_F(MainJobTest, TheToneComesBackTwoBuffersLaterInTheRecording)
{
  std::string prefix = TempPrefix();
  std::wstring arguments = L"--seconds 1 --rate 48000 --frames 1024 --out ";
  arguments += std::wstring(prefix.begin(), prefix.end());
  ASSERT_EQ(VkplayRun(arguments.c_str()), 0u) << "vkplay reported a failure";

  Wav played, recorded;
  ASSERT_TRUE(ReadWav(prefix + "-played.wav", &played));
  ASSERT_TRUE(ReadWav(prefix + "-recorded.wav", &recorded));
  DeleteFileA((prefix + "-played.wav").c_str());
  DeleteFileA((prefix + "-recorded.wav").c_str());
  for (const Wav *w : {&played, &recorded}) {
    EXPECT_EQ(w->Channels, 2u);
    EXPECT_EQ(w->Rate, RATE);
    EXPECT_EQ(w->Bits, 32u);
  }
  ASSERT_EQ(played.Samples.size(), recorded.Samples.size());
  const size_t delay = 2 * FRAMES * 2; /* two buffers of stereo frames */
  ASSERT_GT(played.Samples.size(), delay);
  size_t silentBefore = 0, mismatches = 0, sounding = 0;
  for (size_t i = 0; i < delay; i++)
    silentBefore += recorded.Samples[i] == 0 ? 1 : 0;
  for (size_t i = delay; i < recorded.Samples.size(); i++) {
    mismatches += recorded.Samples[i] != played.Samples[i - delay] ? 1 : 0;
    sounding += recorded.Samples[i] != 0 ? 1 : 0;
  }
  EXPECT_EQ(silentBefore, delay);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(sounding, recorded.Samples.size() / 2);
}

TEST_F(MainJobTest, AHostKilledWhileItStreamsLeavesNothingAndTheNextOneStreams)
{
  ULONG callers = MachineCallers(&M);
  ULONG blocks = MachineSharedBlocks(&M);
  HANDLE host = StartStreaming(L"vkplay.exe", L"--seconds 60 --frames 256 --out killed");
  ASSERT_NE(host, nullptr) << "vkplay did not stream";
  EXPECT_GT(MachineSharedBlocks(&M), blocks);
  EXPECT_GT(MachineCallers(&M), callers);
  ProgramKill(host);
  ASSERT_TRUE(MachineWaitCallers(&M, callers)) << "the killed host is still a caller";
  EXPECT_EQ(MachineSharedBlocks(&M), blocks) << "the killed host's buffer is still there";

  std::string prefix = TempPrefix();
  std::wstring arguments = L"--seconds 0.5 --frames 1024 --out ";
  arguments += std::wstring(prefix.begin(), prefix.end());
  EXPECT_EQ(VkplayRun(arguments.c_str()), 0u) << "the next host did not get its tone back";
  DeleteFileA((prefix + "-played.wav").c_str());
  DeleteFileA((prefix + "-recorded.wav").c_str());
  EXPECT_EQ(MachineSharedBlocks(&M), blocks);
}

TEST_F(MainJobTest, ASecondProgramReadsTheRecordAndMetersWhileTheHostStreams)
{
  HANDLE host = StartStreaming(L"vkplay.exe", L"--seconds 60 --frames 256 --out twoclients");
  ASSERT_NE(host, nullptr) << "vkplay did not stream";
  DeviceList *list = CreateDeviceList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(EnsureOpen(list), 1);
  SelectDevice(list, 0);
  MixerRecord record;
  memset(&record, 0, sizeof(record));
  EXPECT_TRUE(ReadMixerState(list, &record));
  /* What the host set up for its loopback. */
  EXPECT_EQ(record.Input12Source, INPUT_DIGITAL);
  EXPECT_EQ(record.DigitalInLoopback, 1);
  EXPECT_EQ(record.SampleRate, (int32_t)RATE);
  uint64_t mapping = 0;
  StatusBlock *status = NULL;
  MapStatusBlock(list, MAP_REQUEST_MAP, &mapping, &status);
  ASSERT_NE(status, nullptr);
  /* The tone on outputs 1/2 and back on inputs 1/2; nothing on 3/4. */
  bool seen = false;
  for (int poll = 0; poll < METER_POLLS && !seen; poll++) {
    ASSERT_TRUE(UpdateMeters(list));
    seen = status->Meters[0] != 0 && status->Meters[1] != 0 && status->Meters[4] != 0 && status->Meters[5] != 0;
    if (!seen)
      Sleep(METER_POLL_MS);
  }
  EXPECT_TRUE(seen) << "the meters never showed the tone going out and coming back";
  EXPECT_EQ(status->Meters[2], 0u);
  EXPECT_EQ(status->Meters[3], 0u);
  MapStatusBlock(list, MAP_REQUEST_UNMAP, &mapping, &status);
  CloseAllDevices(list);
  DeleteDeviceList(list);
  ProgramKill(host);
}

} // namespace
