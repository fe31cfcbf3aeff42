/*
 * vkmachine_test - the emulated PC as a program of its own, with programs
 * in other processes: this test program (64-bit or 32-bit) and vkprobe
 * reach the card in vkmachine through the bridge and the device access
 * library. Each case runs its own machine and ends by shutting it down,
 * which must be clean: a mapping or lock left in a program, or a buffer
 * left in pool at the drivers' unload, stops the machine with a bug check.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "devaccess/device_commands.h"
#include "devaccess/device_list.h"
#include "rig/bridge/pipe_protocol.h"
#include "rig/bridge/rig_bridge.h"
#include "rig/hosts/vkmachine/tests/machine_process.h"

namespace {

const DWORD PERIOD_WAIT_MS = 10000;
const DWORD METER_POLL_MS = 20;
const int METER_POLLS = 500;
const int ASIO_HALVES = 16; /* 4 outputs and 4 inputs, two halves each */
const LONGLONG CLOCK_UNITS_PER_SECOND = 10000000;
/* How long a standing clock is watched for a period end that must not come. */
const DWORD STILL_MS = 300;
const LONGLONG MIDI_BYTE_TIME = 3200; /* 10 bits at 31250 baud */

/* Whether Address lies in a view mapped into this program. */
bool Mapped(const void *Address)
{
  MEMORY_BASIC_INFORMATION info = {};
  return VirtualQuery(Address, &info, sizeof(info)) == sizeof(info) && info.State == MEM_COMMIT &&
         info.Type == MEM_MAPPED;
}

class MachineTest : public ::testing::Test {
protected:
  MachineProcess M = {};
  DeviceList *List = NULL;

  void SetUp() override
  {
    ASSERT_TRUE(MachineStart(&M)) << "vkmachine did not come up";
    List = CreateDeviceList();
    ASSERT_NE(List, nullptr);
    ASSERT_EQ(EnsureOpen(List), 1);
    SelectDevice(List, 0);
  }

  void TearDown() override
  {
    if (List != NULL) {
      CloseAllDevices(List);
      DeleteDeviceList(List);
    }
    RigBridgeProcessExit();
    if (M.Process != NULL)
      EXPECT_EQ(MachineStop(&M), 0u) << "vkmachine did not shut down cleanly";
  }
};

TEST_F(MachineTest, AProgramInAnotherProcessMapsReadsAndWritesTheCard)
{
  MixerRecord record;
  memset(&record, 0xEE, sizeof(record));
  ASSERT_TRUE(ReadMixerState(List, &record));
  uint64_t mapping = 0;
  StatusBlock *status = NULL;
  MapStatusBlock(List, MAP_REQUEST_MAP, &mapping, &status);
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(Mapped(status));
  /* The mapped block is the card's, as the record and the latency say. */
  EXPECT_EQ(status->SampleRate, (uint32_t)record.SampleRate);
  EXPECT_EQ(status->BufferFrames, GetLatency(List));
  EXPECT_EQ(status->BufferFrames, (uint32_t)record.BufferFrames);

  /* The record travels through this program's memory both ways. */
  MixerRecord changed = record;
  changed.Output12LevelL = record.Output12LevelL == 50 ? 51 : 50;
  ASSERT_TRUE(WriteMixerState(List, &changed));
  MixerRecord back;
  memset(&back, 0, sizeof(back));
  ASSERT_TRUE(ReadMixerState(List, &back));
  EXPECT_EQ(back.Output12LevelL, changed.Output12LevelL);
  EXPECT_EQ(back.Output12LevelR, record.Output12LevelR);

  MapStatusBlock(List, MAP_REQUEST_UNMAP, &mapping, &status);
  EXPECT_FALSE(Mapped(status)) << "the status block is still mapped here";
  EXPECT_EQ(MachineCallers(&M), 1u);
  CloseAllDevices(List);
  RigBridgeProcessExit();
  EXPECT_EQ(MachineCallers(&M), 0u);
}

TEST_F(MachineTest, TheProgramsEventIsSetEveryHalfWhileItStreams)
{
  uint32_t frames = GetLatency(List);
  ASSERT_NE(frames, 0u);
  ULONG before = MachineSharedBlocks(&M);
  uint64_t buffer = 0;
  ASSERT_TRUE(AllocAsioBuffer(List, &buffer, ASIO_HALVES * frames * sizeof(int32_t)));
  ASSERT_NE(buffer, 0u);
  EXPECT_GT(MachineSharedBlocks(&M), before);
  EXPECT_TRUE(Mapped((void *)(ULONG_PTR)buffer));
  /* The buffer is mapped here: every byte of it can be written. */
  memset((void *)(ULONG_PTR)buffer, 0, ASIO_HALVES * frames * sizeof(int32_t));
  HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
  ASSERT_TRUE(SetAsioNotifyEvent(List, event));
  StartStopAsio(List, 0x3, 0x3, 1);
  for (int period = 0; period < 3; period++)
    ASSERT_EQ(WaitForSingleObject(event, PERIOD_WAIT_MS), WAIT_OBJECT_0) << "period " << period;
  StartStopAsio(List, 0x3, 0x3, 0);
  EXPECT_TRUE(SetAsioNotifyEvent(List, NULL));
  EXPECT_TRUE(AllocAsioBuffer(List, &buffer, 0));
  EXPECT_EQ(MachineSharedBlocks(&M), before);
  CloseHandle(event);
}

TEST_F(MachineTest, AKilledStreamingProgramLeavesNothingAndTheNextOneStreams)
{
  ULONG before = MachineSharedBlocks(&M);
  HANDLE probe = ProbeStartStreaming();
  ASSERT_NE(probe, nullptr) << "vkprobe did not stream";
  EXPECT_GT(MachineSharedBlocks(&M), before);
  ProgramKill(probe);
  /* Only this program is left; the killed one's buffer went with it. */
  ASSERT_TRUE(MachineWaitCallers(&M, 1u));
  EXPECT_EQ(MachineSharedBlocks(&M), before);
  EXPECT_EQ(ProbeRun(L"--stream 50"), 0u);
  EXPECT_EQ(MachineSharedBlocks(&M), before);
}

/* The killed host never stopped its channels: they go with its handles,
 * and the panel may change the buffer size at once. */
TEST_F(MachineTest, AKilledStreamingProgramLeavesTheBufferSizeFree)
{
  uint32_t frames = GetLatency(List);
  uint32_t other = frames == 256 ? 128 : 256;
  HANDLE probe = ProbeStartStreaming();
  ASSERT_NE(probe, nullptr) << "vkprobe did not stream";
  EXPECT_EQ(GetBusyClient(List), 1u);
  EXPECT_FALSE(SetLatency(List, other, 1));
  ProgramKill(probe);
  ASSERT_TRUE(MachineWaitCallers(&M, 1u));
  EXPECT_EQ(GetBusyClient(List), 0u);
  EXPECT_EQ(QueryAsioBusy(List), 0u);
  EXPECT_TRUE(SetLatency(List, other, 1));
  EXPECT_EQ(GetLatency(List), other);
  EXPECT_TRUE(SetLatency(List, frames, 1));
}

TEST_F(MachineTest, ASecondProgramReadsTheRecordAndMetersWhileOneStreams)
{
  HANDLE probe = ProbeStartStreaming();
  ASSERT_NE(probe, nullptr) << "vkprobe did not stream";
  MixerRecord record;
  memset(&record, 0, sizeof(record));
  EXPECT_TRUE(ReadMixerState(List, &record));
  EXPECT_NE(record.SampleRate, 0);
  uint64_t mapping = 0;
  StatusBlock *status = NULL;
  MapStatusBlock(List, MAP_REQUEST_MAP, &mapping, &status);
  ASSERT_NE(status, nullptr);
  /* vkprobe plays a tone on outputs 1/2 and nothing on 3/4. */
  bool seen = false;
  for (int poll = 0; poll < METER_POLLS && !seen; poll++) {
    ASSERT_TRUE(UpdateMeters(List));
    seen = status->Meters[0] != 0 && status->Meters[1] != 0;
    if (!seen)
      Sleep(METER_POLL_MS);
  }
  EXPECT_TRUE(seen) << "the tone never reached the output meters";
  EXPECT_EQ(status->Meters[2], 0u);
  EXPECT_EQ(status->Meters[3], 0u);
  MapStatusBlock(List, MAP_REQUEST_UNMAP, &mapping, &status);
  ProgramKill(probe);
  ASSERT_TRUE(MachineWaitCallers(&M, 1u));
}

/* The objects of lane number N of this program. */
std::wstring LaneName(LONG Number)
{
  wchar_t name[96];
  swprintf(name, 96, L"%ls%lu_%ld", PIPE_LANE_PREFIX, (unsigned long)GetCurrentProcessId(), Number);
  return name;
}

/* The highest lane number of this program whose section exists. */
LONG NewestLane(void)
{
  const LONG PROBED = 4096;
  LONG newest = 0;
  for (LONG n = 1; n <= PROBED; n++) {
    HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, LaneName(n).c_str());
    if (section != NULL) {
      newest = n;
      CloseHandle(section);
    }
  }
  return newest;
}

/* A lane's objects as another module of the program that links the bridge
 * (an ASIO driver beside its host) makes them: its lanes count from one as
 * well. */
struct TakenLane {
  HANDLE Section;
  HANDLE Ask;
  HANDLE Answered;
  const PipeLaneBlock *Block;
};

TEST(MachineLaneTest, ALaneUsesNoObjectThatAnotherModuleOfTheProgramMade)
{
  const LONG TAKEN = 8;
  MachineProcess m = {};
  ASSERT_TRUE(MachineStart(&m)) << "vkmachine did not come up";
  DeviceList *list = CreateDeviceList();
  ASSERT_EQ(EnsureOpen(list), 1);
  SelectDevice(list, 0);
  MixerRecord record = {};
  ASSERT_TRUE(ReadMixerState(list, &record));
  LONG newest = NewestLane();
  ASSERT_NE(newest, 0) << "the request went on no lane";
  CloseAllDevices(list);
  DeleteDeviceList(list);
  RigBridgeProcessExit();
  ASSERT_EQ(MachineStop(&m), 0u) << "vkmachine did not shut down cleanly";

  /* The next machine's first lane is a new one, numbered on from there. */
  std::vector<TakenLane> taken;
  for (LONG n = newest + 1; n <= newest + TAKEN; n++) {
    std::wstring name = LaneName(n);
    TakenLane t = {};
    t.Section = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(PipeLaneBlock), name.c_str());
    t.Ask = CreateEventW(NULL, FALSE, FALSE, (name + PIPE_LANE_ASK_SUFFIX).c_str());
    t.Answered = CreateEventW(NULL, FALSE, FALSE, (name + PIPE_LANE_ANSWER_SUFFIX).c_str());
    ASSERT_TRUE(t.Section != NULL && t.Ask != NULL && t.Answered != NULL);
    t.Block = static_cast<const PipeLaneBlock *>(MapViewOfFile(t.Section, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(t.Block, nullptr);
    taken.push_back(t);
  }
  ASSERT_TRUE(MachineStart(&m)) << "the second vkmachine did not come up";
  list = CreateDeviceList();
  ASSERT_EQ(EnsureOpen(list), 1);
  SelectDevice(list, 0);
  EXPECT_TRUE(ReadMixerState(list, &record));
  EXPECT_GT(NewestLane(), newest + TAKEN) << "the request went on no lane of its own";
  const PipeLaneBlock zero = {};
  for (size_t i = 0; i < taken.size(); i++)
    EXPECT_EQ(memcmp(taken[i].Block, &zero, sizeof zero), 0)
        << "a request went into the block of lane " << newest + 1 + (LONG)i << ", which another module made";
  CloseAllDevices(list);
  DeleteDeviceList(list);
  RigBridgeProcessExit();
  EXPECT_EQ(MachineStop(&m), 0u) << "the second vkmachine did not shut down cleanly";
  for (TakenLane &t : taken) {
    UnmapViewOfFile(t.Block);
    CloseHandle(t.Section);
    CloseHandle(t.Ask);
    CloseHandle(t.Answered);
  }
}

/* A request answered at once is taken while the program spins for it; a
 * rate change (the endpoints registered again) takes the machine far
 * longer, and its answer must wake the program that went to sleep. Each
 * answer belongs to its own request. Requests in quick succession find
 * the machine looking for them; one after a quiet lane must wake the
 * machine's thread that went to sleep. */
TEST(MachineLaneTest, AnswersComeWhetherEitherSideSpinsOrSleeps)
{
  const int QUIET_REQUESTS = 3;
  const uint32_t RATES[] = {48000, 44100, 32000, 48000};
  const int QUICK_REQUESTS = 300;
  MachineProcess m = {};
  ASSERT_TRUE(MachineStart(&m)) << "vkmachine did not come up";
  DeviceList *list = CreateDeviceList();
  ASSERT_EQ(EnsureOpen(list), 1);
  SelectDevice(list, 0);
  for (uint32_t rate : RATES) {
    MixerRecord record = {};
    ASSERT_TRUE(ReadMixerState(list, &record));
    record.SampleRate = (int32_t)rate;
    ASSERT_TRUE(WriteMixerState(list, &record)) << rate << " Hz";
    for (int i = 0; i < QUICK_REQUESTS; i++) {
      MixerRecord now = {};
      ASSERT_TRUE(ReadMixerState(list, &now));
      ASSERT_EQ(now.SampleRate, (int32_t)rate) << "read " << i << " after the change to " << rate << " Hz";
    }
  }
  for (int i = 0; i < QUIET_REQUESTS; i++) {
    Sleep(2 * PIPE_LANE_QUIET_MS);
    MixerRecord now = {};
    ASSERT_TRUE(ReadMixerState(list, &now)) << "read " << i << " after a quiet lane";
    EXPECT_EQ(now.SampleRate, (int32_t)RATES[3]);
  }
  EXPECT_NE(NewestLane(), 0) << "the requests went on no lane";
  CloseAllDevices(list);
  DeleteDeviceList(list);
  RigBridgeProcessExit();
  EXPECT_EQ(MachineStop(&m), 0u) << "vkmachine did not shut down cleanly";
}

/* In virtual time the card moves only when a program moves the clock. */
TEST(MachineClockTest, InVirtualTimeTheCardMovesOnlyWithTheClock)
{
  MachineProcess m = {};
  ASSERT_TRUE(MachineStart(&m, 1, true)) << "vkmachine did not come up";
  DeviceList *list = CreateDeviceList();
  ASSERT_EQ(EnsureOpen(list), 1);
  SelectDevice(list, 0);
  uint32_t frames = GetLatency(list);
  uint64_t buffer = 0;
  ASSERT_TRUE(AllocAsioBuffer(list, &buffer, ASIO_HALVES * frames * sizeof(int32_t)));
  MixerRecord record;
  ASSERT_TRUE(ReadMixerState(list, &record));
  HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
  ASSERT_TRUE(SetAsioNotifyEvent(list, event));
  StartStopAsio(list, 0x3, 0x3, 1);

  LONGLONG before = MachineClockNow(&m);
  EXPECT_EQ(WaitForSingleObject(event, STILL_MS), (DWORD)WAIT_TIMEOUT) << "a period ended with the clock standing";
  EXPECT_EQ(MachineClockNow(&m), before);
  /* One half buffer of time, and a little more: one period end. */
  LONGLONG half = (LONGLONG)frames * CLOCK_UNITS_PER_SECOND / record.SampleRate + 1;
  ASSERT_TRUE(MachineClockAdvance(&m, half));
  EXPECT_EQ(MachineClockNow(&m), before + half);
  EXPECT_EQ(WaitForSingleObject(event, PERIOD_WAIT_MS), (DWORD)WAIT_OBJECT_0);

  StartStopAsio(list, 0x3, 0x3, 0);
  SetAsioNotifyEvent(list, NULL);
  AllocAsioBuffer(list, &buffer, 0);
  CloseAllDevices(list);
  DeleteDeviceList(list);
  CloseHandle(event);
  RigBridgeProcessExit();
  EXPECT_EQ(MachineStop(&m), 0u) << "vkmachine did not shut down cleanly";
}

/* Bytes that a program puts on the card's MIDI input arrive one per MIDI
 * byte time; the driver's receive service notes each in the status block. */
TEST(MachineMidiTest, BytesOnTheMidiInputReachTheDriverOnePerByteTime)
{
  MachineProcess m = {};
  ASSERT_TRUE(MachineStart(&m, 1, true)) << "vkmachine did not come up";
  DeviceList *list = CreateDeviceList();
  ASSERT_EQ(EnsureOpen(list), 1);
  SelectDevice(list, 0);
  uint64_t mapping = 0;
  StatusBlock *status = NULL;
  MapStatusBlock(list, MAP_REQUEST_MAP, &mapping, &status);
  ASSERT_NE(status, nullptr);

  const BYTE bytes[2] = {0x90, 0x3C};
  EXPECT_FALSE(MachineCardMidiIn(&m, 1, bytes, 2)) << "there is no second card";
  ASSERT_TRUE(MachineCardMidiIn(&m, 0, bytes, 2));
  EXPECT_EQ(status->MidiLastReceived, 0u);
  ASSERT_TRUE(MachineClockAdvance(&m, MIDI_BYTE_TIME));
  EXPECT_EQ(status->MidiLastReceived, 0x90u);
  ASSERT_TRUE(MachineClockAdvance(&m, MIDI_BYTE_TIME));
  EXPECT_EQ(status->MidiLastReceived, 0x3Cu);

  MapStatusBlock(list, MAP_REQUEST_UNMAP, &mapping, &status);
  CloseAllDevices(list);
  DeleteDeviceList(list);
  RigBridgeProcessExit();
  EXPECT_EQ(MachineStop(&m), 0u) << "vkmachine did not shut down cleanly";
}

TEST_F(MachineTest, ARealTimeClockCannotBeMovedByAProgram)
{
  EXPECT_FALSE(MachineClockAdvance(&M, CLOCK_UNITS_PER_SECOND));
}

/* The machine shuts down under a program that streams: the program's
 * handles are closed for it, the drivers unload cleanly, and what it has
 * mapped stays readable and writable in it (the block says the card is
 * gone); its later calls fail and it goes on running. */
TEST_F(MachineTest, AProgramStreamingWhenTheMachineStopsKeepsItsMemory)
{
  uint32_t frames = GetLatency(List);
  ASSERT_NE(frames, 0u);
  const size_t bytes = ASIO_HALVES * frames * sizeof(int32_t);
  uint64_t buffer = 0, mapping = 0;
  StatusBlock *status = NULL;
  ASSERT_TRUE(AllocAsioBuffer(List, &buffer, (uint32_t)bytes));
  ASSERT_NE(buffer, 0u);
  MapStatusBlock(List, MAP_REQUEST_MAP, &mapping, &status);
  ASSERT_NE(status, nullptr);
  HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
  ASSERT_TRUE(SetAsioNotifyEvent(List, event));
  StartStopAsio(List, 0x3, 0x3, 1);
  ASSERT_EQ(WaitForSingleObject(event, PERIOD_WAIT_MS), WAIT_OBJECT_0) << "no period while streaming";

  EXPECT_EQ(MachineStop(&M), 0u) << "vkmachine did not shut down cleanly under a program";
  ASSERT_TRUE(Mapped(status)) << "the status block went from under the program";
  ASSERT_TRUE(Mapped((void *)(ULONG_PTR)buffer)) << "the shared buffer went from under the program";
  EXPECT_EQ(status->DeviceRemoved, 1u);
  memset((void *)(ULONG_PTR)buffer, 0x11, bytes);
  MixerRecord record;
  EXPECT_FALSE(ReadMixerState(List, &record));
  CloseHandle(event);
}

} // namespace
