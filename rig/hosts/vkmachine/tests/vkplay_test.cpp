/*
 * vkplay_test - the main job as tools/run.sh runs it: vkplay, in a process
 * of its own, streams through the ASIO driver on vkmachine's card and
 * writes what it played and what came back. The recording must be the
 * played tone, sample for sample, two buffers later (the driver's output
 * ready takes a half the period after next; the record engine hands it
 * back at the switch after), and nothing before it; what vkplay reports of
 * it must be what an analysis of its two WAV files of its own finds.
 *
 * The machine runs in real time here, as in the live run; the longest
 * buffer leaves the host a period of 21 ms for each switch. On a loaded
 * machine blocks may still come back late or not at all: vkplay then runs
 * with --allow-loss, the test checks that the report says exactly so (the
 * files are the judge) and prints what was lost, rather than failing for
 * the load. vkplay's verdict on lost audio is checked on files with known
 * lost and late blocks (--check).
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
#include "rig/hosts/vkmachine/wav_file.h"
#include "rig/hosts/vkmachine/loopback_card.h"
#include "vk_ids.h"

namespace {

const uint32_t RATE = 48000;
const uint32_t FRAMES = 1024;
const DWORD METER_POLL_MS = 20;
const int METER_POLLS = 500;

/* What vkplay's report says of its comparison. */
struct Said {
  long Latency = -1;
  long Compared = -1, OnTime = -1, Late = -1, Lost = -1;
};

Said ParseReport(const std::string &Output)
{
  Said r;
  size_t at = Output.find("round trip: ");
  if (at != std::string::npos)
    sscanf(Output.c_str() + at, "round trip: %ld frames", &r.Latency);
  at = Output.find("blocks: ");
  if (at != std::string::npos) {
    long frames = 0;
    sscanf(Output.c_str() + at, "blocks: %ld of %ld frames compared: %ld on time, %ld late, %ld lost", &r.Compared,
           &frames, &r.OnTime, &r.Late, &r.Lost);
  }
  return r;
}

/* The test's own reading of the two files: the delay, a whole number of
 * blocks, at which most recorded blocks equal the played ones, and the
 * blocks that do not equal the played ones there. */
struct Found {
  long Latency = -1;
  long Compared = 0, Bad = 0;
};

bool BlockEqual(const std::vector<std::vector<int32_t>> &P, const std::vector<std::vector<int32_t>> &R, size_t Block,
                size_t Frames, long Delay)
{
  for (size_t ch = 0; ch < R.size(); ch++)
    for (size_t i = Block * Frames; i < (Block + 1) * Frames; i++) {
      long p = (long)i - Delay;
      if (R[ch][i] != (p < 0 ? 0 : P[ch][(size_t)p]))
        return false;
    }
  return true;
}

Found Analyse(const std::vector<std::vector<int32_t>> &P, const std::vector<std::vector<int32_t>> &R, size_t Frames)
{
  Found f;
  size_t blocks = R[0].size() / Frames, best = 0;
  for (long shift = 0; shift <= 8; shift++) {
    size_t equal = 0;
    for (size_t b = (size_t)shift; b < blocks; b++)
      equal += BlockEqual(P, R, b, Frames, shift * (long)Frames) ? 1 : 0;
    if (equal > best) {
      best = equal;
      f.Latency = shift * (long)Frames;
    }
  }
  for (size_t b = (size_t)f.Latency / Frames; f.Latency >= 0 && b < blocks; b++) {
    f.Compared++;
    f.Bad += BlockEqual(P, R, b, Frames, f.Latency) ? 0 : 1;
  }
  return f;
}

std::wstring Wide(const std::string &Text) { return std::wstring(Text.begin(), Text.end()); }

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

TEST_F(MainJobTest, TheToneComesBackTwoBuffersLaterAndTheReportSaysWhatTheFilesHold)
{
  std::string prefix = TempPrefix();
  std::wstring arguments = L"--seconds 1 --rate 48000 --frames 1024 --allow-loss --out " + Wide(prefix);
  std::string output;
  ASSERT_EQ(VkplayRunReporting(arguments.c_str(), &output), 0u) << "vkplay reported a failure:\n" << output;

  std::vector<std::vector<int32_t>> played, recorded;
  uint32_t playedRate = 0, recordedRate = 0;
  ASSERT_TRUE(WavRead((prefix + "-played.wav").c_str(), &played, &playedRate));
  ASSERT_TRUE(WavRead((prefix + "-recorded.wav").c_str(), &recorded, &recordedRate));
  DeleteFileA((prefix + "-played.wav").c_str());
  DeleteFileA((prefix + "-recorded.wav").c_str());
  EXPECT_EQ(playedRate, RATE);
  EXPECT_EQ(recordedRate, RATE);
  ASSERT_EQ(played.size(), 2u);
  ASSERT_EQ(recorded.size(), 2u);
  ASSERT_EQ(played[0].size(), recorded[0].size());
  ASSERT_GT(played[0].size(), 4 * FRAMES);

  Found found = Analyse(played, recorded, FRAMES);
  Said said = ParseReport(output);
  EXPECT_EQ(found.Latency, (long)(2 * FRAMES)) << output;
  EXPECT_EQ(said.Latency, found.Latency) << output;
  EXPECT_EQ(said.Compared, found.Compared) << output;
  EXPECT_EQ(said.Late + said.Lost, found.Bad) << output;
  EXPECT_EQ(said.OnTime, found.Compared - found.Bad) << output;
  /* Nothing comes back before the first two buffers have gone round. */
  for (size_t i = 0; i < 2 * FRAMES; i++)
    ASSERT_EQ(recorded[0][i], 0) << "frame " << i;
  if (found.Bad != 0)
    printf("note: %ld of %ld blocks came back late or not at all (the machine is loaded?); vkplay said so:\n%s",
           found.Bad, found.Compared, output.c_str());
  EXPECT_EQ(found.Bad != 0, output.find("AUDIO LOST") != std::string::npos) << output;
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
  /* Streams again, whatever a loaded machine drops of it. */
  std::wstring arguments = L"--seconds 0.5 --frames 1024 --allow-loss --out ";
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
  EXPECT_EQ(record.Input12Source, INPUT12_DIGITAL);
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

namespace {

/* A played signal that never repeats, and a recording of it two blocks
 * later with block LostBlock silent and block LateBlock one period late (it
 * holds what the block before it should). */
const size_t CHECK_FRAMES = 64;
const size_t CHECK_BLOCKS = 40;
const size_t LOST_BLOCK = 11;
const size_t LATE_BLOCK = 23;

void WriteFixture(const std::string &Prefix, bool Damaged)
{
  std::vector<std::vector<int32_t>> played(2, std::vector<int32_t>(CHECK_BLOCKS * CHECK_FRAMES));
  for (size_t ch = 0; ch < 2; ch++)
    for (size_t f = 0; f < played[ch].size(); f++)
      played[ch][f] = (int32_t)(f * 2654435761u + ch * 977u) | 1;
  std::vector<std::vector<int32_t>> recorded(2, std::vector<int32_t>(played[0].size(), 0));
  const size_t delay = 2 * CHECK_FRAMES;
  for (size_t ch = 0; ch < 2; ch++)
    for (size_t f = delay; f < played[ch].size(); f++) {
      size_t block = f / CHECK_FRAMES;
      size_t from = f - delay;
      if (Damaged && block == LOST_BLOCK)
        continue;
      if (Damaged && block == LATE_BLOCK)
        from -= CHECK_FRAMES;
      recorded[ch][f] = played[ch][from];
    }
  ASSERT_TRUE(WavWrite((Prefix + "-played.wav").c_str(), played, RATE));
  ASSERT_TRUE(WavWrite((Prefix + "-recorded.wav").c_str(), recorded, RATE));
}

std::wstring CheckArguments(const std::string &Prefix, bool AllowLoss)
{
  return L"--check " + Wide(Prefix + "-played.wav") + L" " + Wide(Prefix + "-recorded.wav") + L" --frames 64" +
         (AllowLoss ? L" --allow-loss" : L"");
}

void RemoveFixture(const std::string &Prefix)
{
  DeleteFileA((Prefix + "-played.wav").c_str());
  DeleteFileA((Prefix + "-recorded.wav").c_str());
}

TEST(MainJobReport, LostAndLateBlocksAreNamedAndFailTheRun)
{
  std::string prefix = TempPrefix() + "_damaged";
  WriteFixture(prefix, true);
  std::string output;
  EXPECT_EQ(VkplayRunReporting(CheckArguments(prefix, false).c_str(), &output), 6u) << output;
  Said said = ParseReport(output);
  EXPECT_EQ(said.Latency, (long)(2 * CHECK_FRAMES)) << output;
  EXPECT_EQ(said.Compared, (long)(CHECK_BLOCKS - 2)) << output;
  EXPECT_EQ(said.Lost, 1) << output;
  EXPECT_EQ(said.Late, 1) << output;
  EXPECT_NE(output.find("lost blocks: 11 (at 0.015 s)"), std::string::npos) << output;
  EXPECT_NE(output.find("late blocks: 23 (at 0.031 s)"), std::string::npos) << output;
  EXPECT_NE(output.find("AUDIO LOST: 2 of 38 blocks"), std::string::npos) << output;

  /* On a loaded machine the loss may be allowed; it is still told. */
  EXPECT_EQ(VkplayRunReporting(CheckArguments(prefix, true).c_str(), &output), 0u) << output;
  EXPECT_NE(output.find("allowed by --allow-loss"), std::string::npos) << output;
  RemoveFixture(prefix);
}

TEST(MainJobReport, AWholeRecordingPasses)
{
  std::string prefix = TempPrefix() + "_whole";
  WriteFixture(prefix, false);
  std::string output;
  EXPECT_EQ(VkplayRunReporting(CheckArguments(prefix, false).c_str(), &output), 0u) << output;
  Said said = ParseReport(output);
  EXPECT_EQ(said.Latency, (long)(2 * CHECK_FRAMES)) << output;
  EXPECT_EQ(said.OnTime, (long)(CHECK_BLOCKS - 2)) << output;
  EXPECT_EQ(said.Late + said.Lost, 0) << output;
  EXPECT_EQ(output.find("AUDIO LOST"), std::string::npos) << output;
  RemoveFixture(prefix);
}

} // namespace
