/*
 * driver_stream_test.cpp - buffers, start and stop, the streaming thread
 * and output ready against fake cards: the layout of the shared buffer
 * and the halves attached, the answers in every state, the switches a
 * period event gives (halves, positions, time records, the stall counter),
 * both output-ready settings, a stop from inside the host's switch, a
 * start whose event cannot be registered, positions past 32 bits, and the
 * release of a running driver.
 *
 * A fake card records the event the driver registers; the test sets it
 * as the controller does once per period. Card 0 is fake card Count - 1.
 */
#include "host_fixture.h"

#include "asio/asio_driver.h"
#include "rig/hosts/asiohost/asio_stream.h"

#include <tlhelp32.h>

namespace {

// Frames in one half of a channel's buffer. With 4 bytes a sample, a half is 1024 bytes and a
// channel takes 2048.
const long FRAMES = 256; /* the fake card's block */
// Upper limit in milliseconds for each wait on the streaming thread; a passing test goes on as
// soon as the condition holds.
const DWORD WAIT_MS = 10000;

// Gives outputs 0 to 3 different values in each frame and starts above 0, so that silence stands
// out. Frame 2 of output 1 is 2 * 4 + 1 + 1 = 10. Large frames wrap in the conversion to 32 bits.
int32_t Ramp(size_t Output, uint64_t Frame) { return (int32_t)(Frame * 4 + Output + 1); }

// The settings most tests share: a host that calls outputReady in its switches and does not take
// time records. A test changes its copy before it creates the stream.
HostStreamConfig Config(std::vector<HostStreamChannel> Channels)
{
  HostStreamConfig c = {};
  c.Channels = Channels;
  c.Signal = Ramp;
  c.CallOutputReady = true;
  c.SupportsTimeInfo = false;
  // Room for 64 switches, with RecordFrames matching it: 64 * 256 = 16384 frames. The tests here
  // run far fewer periods.
  c.SwitchRoom = 64;
  c.RecordFrames = 64 * FRAMES;
  return c;
}

// The flag is true for an input, and the number is the channel: inputs 0 and 1, then outputs 0 and
// 1. Expected offsets and channel masks below rest on this order.
const std::vector<HostStreamChannel> TWO_BY_TWO = {{true, 0}, {true, 1}, {false, 0}, {false, 1}};

// Returns copies of the matching requests in the order they were sent, refused ones included, so
// tests can check both the sequence and how many attempts were made.
std::vector<CommandBlock> Requests(int Card, uint32_t Group, uint32_t Command)
{
  std::vector<CommandBlock> out;
  for (int i = 0; i < FakeRequestCount(Card); i++) {
    CommandBlock b;
    if (FakeGetRequest(Card, i, &b) && b.Group == Group && b.Command == Command)
      out.push_back(b);
  }
  return out;
}

// Counts every thread of this process, not only the driver's. The number means something only when
// compared with one taken earlier in the same test.
int ProcessThreads()
{
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry = {};
  // Thread32First fails unless the caller has filled in the record's size.
  entry.dwSize = sizeof(entry);
  int count = 0;
  // A thread snapshot covers the whole system whatever process id is passed, so the threads of
  // this process have to be picked out by owner.
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId())
      count++;
  CloseHandle(snapshot);
  return count;
}

class StreamTest : public AsioHostTest {
protected:
  void TearDown() override
  {
    // A test that has given up the driver or closed its buffers through another stream sets Driver
    // to NULL, so nothing is closed through it here.
    if (Stream.Driver != NULL)
      HostStreamClose(&Stream);
    AsioHostTest::TearDown();
  }

  /* One card, the driver open and its buffers created for Channels. */
  IASIO *Prepare(const HostStreamConfig &C)
  {
    // gtest's ASSERT macros need a function returning void, so this helper uses EXPECT and returns
    // the driver even when creation failed.
    IASIO *driver = OpenDriver(1);
    EXPECT_EQ(HostStreamCreate(&Stream, driver, C, FRAMES), ASE_OK);
    return driver;
  }

  /* The event card 0 has now; NULL when none is registered. */
  HANDLE Event() { return (HANDLE)(uintptr_t)LastEvent(); }
  // Reads the newest request that sets the event. The result is 0 both when none was sent and when
  // the last one unregistered the event, which is how tests see that a stop has taken effect.
  uint64_t LastEvent()
  {
    CommandBlock b;
    return FakeLastRequestOf(0, CMD_GROUP_ASIO, ASIO_SET_NOTIFY_EVENT, &b) ? b.AsioEvent : 0;
  }

  /* One period as the controller ends it: the playback half turns over,
   * the counter goes up, the event is set; returns when the driver has
   * cleared the counter again after the host's switch. */
  void Period()
  {
    // Read before the event is set, so a switch that comes at once is still counted as the one
    // waited for.
    LONG before = HostStreamSwitchCount(&Stream);
    // Volatile because the streaming thread clears the counter while this function polls it;
    // otherwise the compiler could keep one old value for the whole loop.
    volatile uint32_t *stall = &FakeStatusBlock(0)->AsioStallCount;
    volatile uint32_t *playbackHalf = &FakeStatusBlock(0)->PlaybackHalf;
    *playbackHalf ^= 1;
    *stall = 1;
    // The half and the counter are written first, since the thread may read them as soon as the
    // event wakes it. A failed ASSERT here leaves only Period; the calling test goes on.
    ASSERT_TRUE(SetEvent(Event()));
    ASSERT_TRUE(HostStreamWaitSwitches(&Stream, before + 1, WAIT_MS));
    // The switch count goes up before the driver clears the counter. Without this second wait, a
    // late clear could wipe out the 1 written by the next Period. The unsigned tick difference
    // stays right when GetTickCount wraps.
    DWORD start = GetTickCount();
    while (*stall != 0 && GetTickCount() - start < WAIT_MS)
      Sleep(1);
    ASSERT_EQ(*stall, 0u) << "the counter is cleared after the switch";
  }

  HostStream Stream{};
};

} // namespace

TEST_F(StreamTest, HalvesLieInEntryOrderAndAreAttachedToTheirChannels)
{
  Prepare(Config(TWO_BY_TWO));
  uint32_t bytes = 0;
  uint8_t *buffer = static_cast<uint8_t *>(FakeSharedBuffer(&bytes));
  ASSERT_NE(buffer, nullptr);
  // Room for all channels of a card, not just the four asked for: 8 channels * 2 halves * 256
  // frames * 4 bytes = 16384.
  EXPECT_EQ(bytes, 16384u);
  // Entry i, half h starts at i * 2048 + h * 1024, so the two halves of a channel lie side by
  // side. Entry 2, half 1 is at 4096 + 1024 = 5120.
  const size_t offsets[4][2] = {{0, 1024}, {2048, 3072}, {4096, 5120}, {6144, 7168}};
  for (size_t i = 0; i < 4; i++)
    for (int h = 0; h < 2; h++)
      EXPECT_EQ(static_cast<uint8_t *>(Stream.Infos[i].buffers[h]), buffer + offsets[i][h])
          << "entry " << i << " half " << h;

  std::vector<CommandBlock> sets = Requests(0, CMD_GROUP_ASIO, ASIO_SET_BUFFER);
  ASSERT_EQ(sets.size(), 8u);
  for (size_t k = 0; k < 8; k++) {
    // Requests come in pairs, half 0 then half 1 of each entry. For k = 5 that is entry 2, half 1:
    // output 0 at offset 5120.
    size_t entry = k / 2;
    EXPECT_EQ(sets[k].Capture, entry < 2 ? 1u : 0u);
    EXPECT_EQ(sets[k].Channel, (uint32_t)(entry % 2));
    EXPECT_EQ(sets[k].Half, (uint32_t)(k % 2));
    EXPECT_EQ(sets[k].BufferAddress, (uint64_t)(uintptr_t)(buffer + offsets[entry][k % 2]));
    EXPECT_EQ(sets[k].Stride, 1u);
  }
  EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_SET_RATE), 1);
}

struct CreateFailure {
  const char *Name;
  std::vector<HostStreamChannel> Channels;
  long Frames;
  bool RefuseAlloc;
  ASIOError Expected;
  int Allocations; /* ASIO_ALLOC_BUFFER requests with a size */
};

class CreateFailureTest : public StreamTest, public ::testing::WithParamInterface<CreateFailure> {};

// Whatever makes creation fail, the driver has to return to the state without buffers: shared
// buffer freed, no half left attached, start refused.
TEST_P(CreateFailureTest, LeavesNoBufferAndNoHalfAttached)
{
  const CreateFailure &c = GetParam();
  IASIO *driver = OpenDriver(1);
  if (c.RefuseAlloc)
    FakeSetMode(0, CMD_GROUP_ASIO, ASIO_ALLOC_BUFFER, FAKE_MODE_REFUSE);
  EXPECT_EQ(HostStreamCreate(&Stream, driver, Config(c.Channels), c.Frames), c.Expected);
  EXPECT_EQ(FakeSharedBuffer(NULL), nullptr);
  // The same command allocates and frees, and a size of 0 means free. Only requests with a size
  // are attempts to allocate.
  int sized = 0;
  for (const CommandBlock &b : Requests(0, CMD_GROUP_ASIO, ASIO_ALLOC_BUFFER))
    sized += b.BufferSize != 0;
  EXPECT_EQ(sized, c.Allocations);
  /* Every half attached is detached again. */
  std::vector<CommandBlock> sets = Requests(0, CMD_GROUP_ASIO, ASIO_SET_BUFFER);
  // Attaching adds 1 and detaching, sent with address 0, takes 1 away. The sum may end below 0,
  // because halves that were not attached may be detached as well; above 0 a half would still
  // point into the freed buffer.
  int attached = 0;
  for (const CommandBlock &b : sets)
    attached += b.BufferAddress != 0 ? 1 : -1;
  EXPECT_LE(attached, 0);
  EXPECT_EQ(driver->start(), ASE_NotPresent) << "no buffers";
}

// One card has channels 0 to 3 each way, so 4 and -1 are out of range and a fifth output has no
// place. These are found after the allocation, hence 1; a wrong frame count is turned down before
// it, hence 0. A refused allocation still counts as an attempt.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateFailureTest,
    ::testing::Values(CreateFailure{"InputFour", {{true, 0}, {true, 4}}, FRAMES, false, ASE_InvalidParameter, 1},
                      CreateFailure{"NegativeOutput", {{false, -1}}, FRAMES, false, ASE_InvalidParameter, 1},
                      CreateFailure{"FiveOutputsOnOneCard",
                                    {{false, 0}, {false, 1}, {false, 2}, {false, 3}, {false, 0}},
                                    FRAMES,
                                    false,
                                    ASE_InvalidParameter,
                                    1},
                      CreateFailure{"OtherBufferSize", {{true, 0}}, FRAMES / 2, false, ASE_InvalidMode, 0},
                      CreateFailure{"BufferRefused", {{true, 0}}, FRAMES, true, ASE_NoMemory, 1}),
    [](const ::testing::TestParamInfo<CreateFailure> &info) { return std::string(info.param.Name); });

// Walks one driver through its states. Without buffers, start and stop answer ASE_NotPresent; with
// buffers, a call that does not fit the running state answers ASE_InvalidMode. disposeBuffers
// without buffers answers ASE_InvalidMode too.
TEST_F(StreamTest, StartStopAndDisposeAnswerInEveryState)
{
  IASIO *driver = OpenDriver(1);
  EXPECT_EQ(driver->start(), ASE_NotPresent);
  EXPECT_EQ(driver->stop(), ASE_NotPresent);
  EXPECT_EQ(driver->disposeBuffers(), ASE_InvalidMode);
  ASSERT_EQ(HostStreamCreate(&Stream, driver, Config(TWO_BY_TWO), FRAMES), ASE_OK);
  EXPECT_EQ(driver->stop(), ASE_InvalidMode);
  EXPECT_EQ(driver->start(), ASE_OK);
  // Counted while the driver runs, so the refused second start must leave the number as it is.
  int threads = ProcessThreads();
  EXPECT_EQ(driver->start(), ASE_InvalidMode);
  EXPECT_EQ(ProcessThreads(), threads) << "no second thread";
  EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_SET_NOTIFY_EVENT), 1);
  EXPECT_EQ(driver->stop(), ASE_OK);
  EXPECT_EQ(LastEvent(), 0u) << "stop unregisters the event";
  EXPECT_EQ(driver->stop(), ASE_InvalidMode);
  EXPECT_EQ(driver->start(), ASE_OK);
  EXPECT_EQ(driver->disposeBuffers(), ASE_OK) << "disposing stops";
  EXPECT_EQ(LastEvent(), 0u);
  EXPECT_EQ(FakeSharedBuffer(NULL), nullptr);
  EXPECT_EQ(driver->disposeBuffers(), ASE_InvalidMode);
  EXPECT_EQ(driver->start(), ASE_NotPresent);
  EXPECT_EQ(driver->stop(), ASE_NotPresent);

  std::vector<CommandBlock> runs = Requests(0, CMD_GROUP_ASIO, ASIO_START_STOP);
  // Two starts, one stop and the stop inside disposeBuffers. The refused calls add no request.
  ASSERT_EQ(runs.size(), 4u);
  const uint32_t expectedRun[] = {1, 0, 1, 0};
  for (size_t i = 0; i < runs.size(); i++) {
    EXPECT_EQ(runs[i].Run, expectedRun[i]);
    // One bit for each channel: channels 0 and 1 give 1 + 2 = 3. The stop carries the same masks
    // as the start.
    EXPECT_EQ(runs[i].OutputMask, 3u);
    EXPECT_EQ(runs[i].InputMask, 3u);
  }
}

TEST_F(StreamTest, CreateBuffersWhileRunningIsRefusedAndAgainReplacesTheBuffers)
{
  IASIO *driver = Prepare(Config(TWO_BY_TWO));
  ASSERT_EQ(driver->start(), ASE_OK);
  // A separate record keeps the refused attempt away from Stream, which the running driver still
  // switches into.
  HostStream other{};
  EXPECT_EQ(HostStreamCreate(&other, driver, Config({{false, 2}}), FRAMES), ASE_InvalidMode);
  // Cleared so that closing this record does not reach the driver, which still runs with the first
  // stream's buffers.
  other.Driver = NULL;
  HostStreamClose(&other);
  /* The first stream is untouched and can still be stopped. */
  Period();
  EXPECT_EQ(driver->stop(), ASE_OK);

  HostStream again{};
  ASSERT_EQ(HostStreamCreate(&again, driver, Config({{false, 3}}), FRAMES), ASE_OK);
  EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_ALLOC_BUFFER), 3) << "alloc, free, alloc";
  std::vector<CommandBlock> sets = Requests(0, CMD_GROUP_ASIO, ASIO_SET_BUFFER);
  // Keeps a balance for each direction and channel. The channels of the first stream come back to
  // 0, while output 3 ends at 2, one for each half.
  int live[2][4] = {};
  for (const CommandBlock &b : sets)
    live[b.Capture][b.Channel] += b.BufferAddress != 0 ? 1 : -1;
  EXPECT_EQ(live[1][0] + live[1][1] + live[0][0] + live[0][1], 0) << "old halves detached";
  EXPECT_EQ(live[0][3], 2);
  HostStreamClose(&again);
  // The buffers of Stream were replaced and the new ones are closed already, so TearDown must not
  // close them through it.
  Stream.Driver = NULL;
}

TEST_F(StreamTest, SwitchesAlternateAndReportPositionsOneBufferBehind)
{
  HostStreamConfig c = Config(TWO_BY_TWO);
  // Makes the host take the switch with a time record, which the flag and position checks below
  // read.
  c.SupportsTimeInfo = true;
  IASIO *driver = Prepare(c);
  ASSERT_EQ(driver->start(), ASE_OK);
  for (int i = 0; i < 3; i++)
    Period();
  // The rate changes between switches 2 and 3, so switch 3 is the first that can report it.
  ASSERT_EQ(driver->setSampleRate(48000.0), ASE_OK);
  Period();
  Period();
  ASSERT_EQ(driver->stop(), ASE_OK);

  ASSERT_EQ(HostStreamSwitchCount(&Stream), 5);
  // 7 marks system time, sample position and sample rate as valid. 0x17 adds the rate-changed bit,
  // which appears in one switch and is gone in the next.
  const unsigned long flags[] = {7, 7, 7, 0x17, 7};
  for (int i = 0; i < 5; i++) {
    const HostSwitch &w = Stream.Switches[i];
    EXPECT_EQ(w.Index, i % 2) << "switch " << i;
    EXPECT_EQ(w.Direct, ASIOTrue);
    ASSERT_TRUE(w.TimeInfo);
    EXPECT_EQ(w.Time.timeInfo.flags, flags[i]) << "switch " << i;
    EXPECT_EQ(w.Time.timeInfo.samplePosition.hi, 0u);
    EXPECT_EQ(w.Time.timeInfo.samplePosition.lo, (unsigned long)(i * FRAMES));
    EXPECT_EQ(w.PositionResult, ASE_OK);
    // getSamplePosition, asked from inside the switch, is one buffer behind the time record: in
    // switch 3 the record says 768 and the call says 512. Switch 0 has nothing before it and gives
    // 0 instead of going negative.
    EXPECT_EQ(w.Position.lo, (unsigned long)(i == 0 ? 0 : (i - 1) * FRAMES)) << "switch " << i;
  }
  EXPECT_EQ(Stream.Switches[3].Time.timeInfo.sampleRate, 48000.0);
  EXPECT_EQ(Stream.Messages.front(), kAsioEngineVersion);
}

TEST_F(StreamTest, OutputReadyArmsOnItsFirstCallThenSendsTheHalfOfTheSwitch)
{
  IASIO *driver = Prepare(Config(TWO_BY_TWO));
  ASSERT_EQ(driver->start(), ASE_OK);
  for (int i = 0; i < 4; i++)
    Period();
  std::vector<CommandBlock> ready = Requests(0, CMD_GROUP_ASIO, ASIO_OUTPUT_READY);
  // Four switches give three requests, because the first call only arms. Request 0 therefore
  // belongs to switch 1 and carries half 1.
  ASSERT_EQ(ready.size(), 3u);
  for (size_t i = 0; i < ready.size(); i++) {
    EXPECT_EQ(ready[i].ReadyHalf, (uint32_t)((i + 1) % 2)) << "the half of switch " << i + 1;
    EXPECT_EQ(ready[i].ReadyFlag, 1u);
  }
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(Stream.Switches[i].OutputReadyResult, ASE_OK);
}

TEST_F(StreamTest, WithoutOutputReadyTheThreadSendsEachHalf)
{
  // Set before Prepare creates and opens the driver, so that it is in place for the whole run.
  SetSetting("UseOutReady", 0);
  HostStreamConfig c = Config(TWO_BY_TWO);
  IASIO *driver = Prepare(c);
  ASSERT_EQ(driver->start(), ASE_OK);
  for (int i = 0; i < 3; i++)
    Period();
  std::vector<CommandBlock> ready = Requests(0, CMD_GROUP_ASIO, ASIO_OUTPUT_READY);
  // The host still calls outputReady in each switch but is told ASE_NotPresent. The three requests
  // for three switches therefore come from the driver's own thread, starting with half 0.
  ASSERT_EQ(ready.size(), 3u);
  for (size_t i = 0; i < ready.size(); i++)
    EXPECT_EQ(ready[i].ReadyHalf, (uint32_t)(i % 2));
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(Stream.Switches[i].OutputReadyResult, ASE_NotPresent);
}

void StopInside(HostStream *S, long, void *Context)
{
  // The count goes up after the hook, so it is 1 during the second switch. A later run of the same
  // stream counts on from 2 and does not stop again.
  if (HostStreamSwitchCount(S) == 1)
    *static_cast<ASIOError *>(Context) = S->Driver->stop();
}

TEST_F(StreamTest, StopInsideTheSwitchDoesNotWaitForItself)
{
  // Starts with a value other than ASE_OK, so a hook that did not run cannot pass for a successful
  // stop.
  ASIOError inside = 1;
  HostStreamConfig c = Config(TWO_BY_TWO);
  c.Hook = StopInside;
  c.HookContext = &inside;
  IASIO *driver = Prepare(c);
  int threads = ProcessThreads();
  ASSERT_EQ(driver->start(), ASE_OK);
  // Fetched while registered: once the stop has run, the last request holds 0 and Event() would
  // return NULL.
  HANDLE event = Event();
  Period();
  // Set directly because Period also waits for the stall counter to be cleared, which this test
  // does not ask of a thread whose run ends inside the switch.
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(HostStreamWaitSwitches(&Stream, 2, WAIT_MS));
  EXPECT_EQ(inside, ASE_OK);
  EXPECT_EQ(LastEvent(), 0u);
  /* The thread has ended by itself. */
  DWORD start = GetTickCount();
  // A stop on the streaming thread cannot wait for that thread to end. It is still returning from
  // the switch when the count reaches 2, so its end has to be polled for.
  while (ProcessThreads() > threads && GetTickCount() - start < WAIT_MS)
    Sleep(1);
  EXPECT_EQ(ProcessThreads(), threads);
  EXPECT_EQ(driver->stop(), ASE_InvalidMode);
  EXPECT_EQ(driver->start(), ASE_OK) << "and the driver starts again";
  Period();
  // Two switches of the first run and one of the second: the stream's count goes on across a
  // restart.
  EXPECT_EQ(HostStreamSwitchCount(&Stream), 3);
  EXPECT_EQ(driver->stop(), ASE_OK);
}

/* A period that ends while start opens the channels must not wake the
 * thread: card 0 gets the event only once the channels run. */
TEST_F(StreamTest, StartRegistersTheEventOnlyOnceTheChannelsRun)
{
  IASIO *driver = Prepare(Config(TWO_BY_TWO));
  ASSERT_EQ(driver->start(), ASE_OK);
  // Positions in the card's request log. If a request is not found its value stays -1, and the
  // checks after the loop then fail.
  int opened = -1, registered = -1;
  for (int i = 0; i < FakeRequestCount(0); i++) {
    CommandBlock b;
    ASSERT_TRUE(FakeGetRequest(0, i, &b));
    if (b.Group == CMD_GROUP_ASIO && b.Command == ASIO_START_STOP && b.Run == 1 && opened < 0)
      opened = i;
    if (b.Group == CMD_GROUP_ASIO && b.Command == ASIO_SET_NOTIFY_EVENT && b.AsioEvent != 0)
      registered = i;
  }
  ASSERT_GE(opened, 0);
  EXPECT_GT(registered, opened);
  Period();
  EXPECT_EQ(HostStreamSwitchCount(&Stream), 1);
  // The first period after start gives the first switch, in half 0, so no earlier wake-up has used
  // up a turn.
  EXPECT_EQ(Stream.Switches[0].Index, 0);
  EXPECT_EQ(driver->stop(), ASE_OK);
}

TEST_F(StreamTest, AStartWhoseEventIsRefusedLeavesNoThread)
{
  IASIO *driver = Prepare(Config(TWO_BY_TWO));
  FakeSetMode(0, CMD_GROUP_ASIO, ASIO_SET_NOTIFY_EVENT, FAKE_MODE_REFUSE);
  // The refusal is set after the buffers exist, so only start meets it. The count is compared
  // right after start returns, with no polling: the failed start itself has to see its thread end.
  int threads = ProcessThreads();
  EXPECT_NE(driver->start(), ASE_OK);
  EXPECT_EQ(ProcessThreads(), threads);
  /* The event is registered last, once the channels run: they close again. */
  std::vector<CommandBlock> runs = Requests(0, CMD_GROUP_ASIO, ASIO_START_STOP);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Run, 1u);
  EXPECT_EQ(runs[1].Run, 0u) << "the channels opened are closed again";
  // The failed start leaves the driver stopped with its buffers in place. That is why the start
  // below works without creating them again.
  EXPECT_EQ(driver->stop(), ASE_InvalidMode);
  FakeSetMode(0, CMD_GROUP_ASIO, ASIO_SET_NOTIFY_EVENT, FAKE_MODE_MODEL);
  ASSERT_EQ(driver->start(), ASE_OK);
  Period();
  EXPECT_EQ(driver->stop(), ASE_OK);
}

TEST_F(StreamTest, PositionsGoOnPastThirtyTwoBits)
{
  HostStreamConfig c = Config(TWO_BY_TWO);
  c.SupportsTimeInfo = true;
  IASIO *driver = Prepare(c);
  ASSERT_EQ(driver->start(), ASE_OK);
  // Period returns once the counter is cleared, after the host's switch, so the thread is between
  // switches when the total is changed below.
  Period();
  /* As if 2^32 frames had been switched. */
  static_cast<AsioDirectSound *>(driver)->m_TotalSamples = 1ull << 32;
  Period();
  Period();
  // Switch 1 reports 2^32, split into hi 1 and lo 0, while the position one buffer back is
  // 4294967040 with hi 0, so the subtraction has to borrow from the high word. Switch 2 has both
  // values past the limit: 2^32 + 256 and 2^32.
  const HostSwitch &at = Stream.Switches[1], &next = Stream.Switches[2];
  EXPECT_EQ(at.Time.timeInfo.samplePosition.hi, 1u);
  EXPECT_EQ(at.Time.timeInfo.samplePosition.lo, 0u);
  EXPECT_EQ(at.Position.hi, 0u);
  EXPECT_EQ(at.Position.lo, (unsigned long)(0x100000000ull - FRAMES));
  EXPECT_EQ(next.Time.timeInfo.samplePosition.hi, 1u);
  EXPECT_EQ(next.Time.timeInfo.samplePosition.lo, (unsigned long)FRAMES);
  EXPECT_EQ(next.Position.hi, 1u);
  EXPECT_EQ(next.Position.lo, 0u);
  EXPECT_EQ(driver->stop(), ASE_OK);
}

TEST_F(StreamTest, ReleasingARunningDriverStopsAndGivesEverythingBack)
{
  IASIO *driver = Prepare(Config(TWO_BY_TWO));
  int threads = ProcessThreads();
  ASSERT_EQ(driver->start(), ASE_OK);
  Period();
  ForgetDriver(driver);
  // The stream must forget the driver before it goes, or TearDown would close it through a
  // released object.
  Stream.Driver = NULL;
  driver->Release();
  // Checked without polling: Release called from outside the streaming thread returns only after
  // that thread has ended.
  EXPECT_EQ(ProcessThreads(), threads);
  EXPECT_EQ(LastEvent(), 0u);
  std::vector<CommandBlock> runs = Requests(0, CMD_GROUP_ASIO, ASIO_START_STOP);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].Run, 0u);
  EXPECT_EQ(FakeSharedBuffer(NULL), nullptr);
  EXPECT_EQ(FakeHandlesOpen(0), 0);
  EXPECT_EQ(FakeStatusMappings(0), 0);
}

TEST_F(StreamTest, ChannelsOfTheSecondCardGoToIt)
{
  IASIO *driver = OpenDriver(2);
  /* Card 0 is fake card 1, card 1 is fake card 0. */
  ASSERT_EQ(HostStreamCreate(&Stream, driver, Config({{true, 1}, {false, 5}}), FRAMES), ASE_OK);
  uint32_t bytes = 0;
  uint8_t *buffer = static_cast<uint8_t *>(FakeSharedBuffer(&bytes));
  // The size grows with the number of cards, yet there is one buffer and one request, sent to card
  // 0.
  EXPECT_EQ(bytes, 2u * 16384u) << "room for both cards";
  EXPECT_EQ(FakeCountRequests(1, CMD_GROUP_ASIO, ASIO_ALLOC_BUFFER), 1);
  std::vector<CommandBlock> zero = Requests(1, CMD_GROUP_ASIO, ASIO_SET_BUFFER);
  std::vector<CommandBlock> one = Requests(0, CMD_GROUP_ASIO, ASIO_SET_BUFFER);
  ASSERT_EQ(zero.size(), 2u);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(zero[0].Capture, 1u);
  // Channel numbers run on across cards, four to a card: input 1 stays on card 0, output 5 is 5 -
  // 4 = channel 1 of card 1.
  EXPECT_EQ(zero[0].Channel, 1u);
  EXPECT_EQ(one[0].Capture, 0u);
  EXPECT_EQ(one[0].Channel, 1u) << "channel 5 is channel 1 of card 1";
  // The place in the buffer follows the entry order and not the card: entry 1, half 1 is at 2048 +
  // 1024 = 3072.
  EXPECT_EQ(one[1].BufferAddress, (uint64_t)(uintptr_t)(buffer + 2048 + 1024));

  ASSERT_EQ(driver->start(), ASE_OK);
  CommandBlock run;
  ASSERT_TRUE(FakeLastRequestOf(1, CMD_GROUP_ASIO, ASIO_START_STOP, &run));
  // Channel 1 alone sets bit 1, which is 2. Each card gets a start request with only its own
  // channels, and 0 for the direction it does not use.
  EXPECT_EQ(run.InputMask, 2u);
  EXPECT_EQ(run.OutputMask, 0u);
  ASSERT_TRUE(FakeLastRequestOf(0, CMD_GROUP_ASIO, ASIO_START_STOP, &run));
  EXPECT_EQ(run.InputMask, 0u);
  EXPECT_EQ(run.OutputMask, 2u);
  EXPECT_EQ(FakeCountRequests(0, CMD_GROUP_ASIO, ASIO_SET_NOTIFY_EVENT), 0) << "card 0 only";
  EXPECT_EQ(driver->stop(), ASE_OK);
}

/* ---- Call sequences of hosts ---- */

namespace {

/* How a host uses output ready. */
struct OutputReadyHost {
  const char *Name;
  bool ProbesBeforeStart;       /* calls outputReady once before start */
  bool CallsInSwitch;           /* calls it in every switch */
  std::vector<uint32_t> Halves; /* ASIO_OUTPUT_READY of four switches */
};

class OutputReadyHostTest : public StreamTest, public ::testing::WithParamInterface<OutputReadyHost> {};

} // namespace

/* Every half the host fills reaches the card exactly once, from the host
 * once it has armed output ready, from the driver before that. */
TEST_P(OutputReadyHostTest, EachFilledHalfIsReportedOnce)
{
  const OutputReadyHost &h = GetParam();
  HostStreamConfig c = Config(TWO_BY_TWO);
  c.CallOutputReady = h.CallsInSwitch;
  IASIO *driver = Prepare(c);
  // This call arms output ready early, so the call in switch 0 already reports its half instead of
  // only arming.
  if (h.ProbesBeforeStart)
    EXPECT_EQ(driver->outputReady(), ASE_OK);
  ASSERT_EQ(driver->start(), ASE_OK);
  for (int i = 0; i < 4; i++)
    Period();
  ASSERT_EQ(driver->stop(), ASE_OK);
  std::vector<CommandBlock> ready = Requests(0, CMD_GROUP_ASIO, ASIO_OUTPUT_READY);
  // Has to stop the test on a mismatch, since the loop below indexes Halves by the number of
  // requests found.
  ASSERT_EQ(ready.size(), h.Halves.size());
  for (size_t i = 0; i < ready.size(); i++)
    EXPECT_EQ(ready[i].ReadyHalf, h.Halves[i]) << "report " << i;
}

// The lists show who reports. A host that does not call leaves it to the driver, which sends all
// four halves. One that probes once and then stays quiet gets no report at all, as the driver no
// longer sends them itself.
INSTANTIATE_TEST_SUITE_P(Hosts, OutputReadyHostTest,
                         ::testing::Values(OutputReadyHost{"ProbesBeforeStart", true, true, {0, 1, 0, 1}},
                                           /* the first call, in switch 0, only arms */
                                           OutputReadyHost{"CallsInEverySwitch", false, true, {1, 0, 1}},
                                           OutputReadyHost{"NeverCalls", false, false, {0, 1, 0, 1}},
                                           OutputReadyHost{"ProbesOnly", true, false, {}}),
                         [](const ::testing::TestParamInfo<OutputReadyHost> &info) {
                           return std::string(info.param.Name);
                         });

namespace {

// The calling convention has to match the exported function, or a 32-bit build would unbalance the
// stack.
typedef HRESULT(STDAPICALLTYPE *CanUnloadRoutine)(void);

HRESULT DriverCanUnloadNow()
{
  // GetModuleHandleA finds the DLL already loaded and does not add a reference, so asking the
  // question does not itself keep the DLL in memory.
  CanUnloadRoutine canUnload = reinterpret_cast<CanUnloadRoutine>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(VK_ASIO_TEST_DLL), "DllCanUnloadNow")));
  // E_FAIL stands for a missing export and differs from both S_OK and S_FALSE, so it matches
  // neither expected answer.
  return canUnload != NULL ? canUnload() : E_FAIL;
}

/* What a host does from inside its second switch. */
enum InsideAction { STOP_AND_START, DISPOSE, RELEASE };

struct InsideCase {
  const char *Name;
  InsideAction Action;
};

struct InsideContext {
  InsideAction Action;
  // Stopped also takes the result of disposeBuffers. Started is set only by the action that starts
  // again inside the switch.
  ASIOError Stopped, Started;
  HRESULT CanUnload; /* DllCanUnloadNow inside, after the action */
  bool Done;
};

void ActInside(HostStream *S, long, void *Context)
{
  InsideContext *c = static_cast<InsideContext *>(Context);
  // Acts in the second switch, when one is already counted. Done keeps it to a single time, even
  // if the count passes 1 again after the buffers are created anew.
  if (HostStreamSwitchCount(S) != 1 || c->Done)
    return;
  c->Done = true;
  switch (c->Action) {
  case STOP_AND_START:
    c->Stopped = S->Driver->stop();
    c->Started = S->Driver->start();
    break;
  case DISPOSE:
    c->Stopped = S->Driver->disposeBuffers();
    break;
  case RELEASE:
    c->Stopped = S->Driver->stop();
    S->Driver->Release();
    // The object is gone but this switch is not over. Clearing the driver and the outputReady
    // setting keeps the rest of the host's switch from calling it.
    S->Driver = NULL;
    S->Config.CallOutputReady = false;
    break;
  }
  // Asked while the streaming thread is still inside the callback. Even after a release the DLL
  // has to answer that it cannot be unloaded, because the thread will return into its code.
  c->CanUnload = DriverCanUnloadNow();
}

class InsideSwitchTest : public StreamTest, public ::testing::WithParamInterface<InsideCase> {};

} // namespace

/* The thread that ran the switch finishes it without touching the run
 * the host starts next, and the DLL stays loaded until it has left. */
TEST_P(InsideSwitchTest, TheSwitchingThreadLeavesTheNextRunAlone)
{
  // The results start with values that fail the checks, so an action that did not run is noticed.
  InsideContext inside = {GetParam().Action, 1, 1, E_FAIL, false};
  HostStreamConfig c = Config(TWO_BY_TWO);
  c.SupportsTimeInfo = true;
  c.Hook = ActInside;
  c.HookContext = &inside;
  IASIO *driver = Prepare(c);
  int threads = ProcessThreads();
  ASSERT_EQ(driver->start(), ASE_OK);
  Period();
  // Taken before the action, which unregisters this event or replaces it.
  HANDLE event = Event();
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(HostStreamWaitSwitches(&Stream, 2, WAIT_MS));
  EXPECT_EQ(inside.Stopped, ASE_OK);
  EXPECT_EQ(inside.CanUnload, S_FALSE) << "the switching thread is still in the DLL";

  if (GetParam().Action == RELEASE) {
    ForgetDriver(driver);
    /* A new object starts at once; its start waits for the old thread. */
    driver = OpenDriver(0);
    // The settings in c still ask for outputReady: ActInside switched it off only in the stream's
    // own Config.
    ASSERT_EQ(HostStreamCreate(&Stream, driver, c, FRAMES), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
  } else if (GetParam().Action == DISPOSE) {
    ASSERT_EQ(HostStreamCreate(&Stream, driver, c, FRAMES), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
  } else {
    // Here the new run began inside the hook itself, so only the result of that start is left to
    // check.
    EXPECT_EQ(inside.Started, ASE_OK);
  }
  /* The new run's switches begin at frame 0, in the controller's half. */
  LONG before = HostStreamSwitchCount(&Stream);
  Period();
  Period();
  // Exactly two more switches for two periods: the old thread adds none of its own to the new run.
  ASSERT_EQ(HostStreamSwitchCount(&Stream), before + 2);
  for (LONG k = 0; k < 2; k++) {
    const HostSwitch &w = Stream.Switches[(size_t)(before + k)];
    // The position starts over, 0 and then 256. An old thread still adding its buffer to the total
    // would shift these values.
    EXPECT_EQ(w.Time.timeInfo.samplePosition.lo, (unsigned long)(k * FRAMES)) << "switch " << k;
    EXPECT_EQ(w.Index, k % 2) << "switch " << k;
  }
  EXPECT_EQ(driver->stop(), ASE_OK);
  // Buffers and driver are given up here instead of in TearDown, so that the last check finds no
  // object and no thread holding the DLL.
  HostStreamClose(&Stream);
  ForgetDriver(driver);
  driver->Release();
  DWORD start = GetTickCount();
  while (ProcessThreads() > threads && GetTickCount() - start < WAIT_MS)
    Sleep(1);
  EXPECT_EQ(ProcessThreads(), threads) << "every streaming thread has ended";
  EXPECT_EQ(DriverCanUnloadNow(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Hosts, InsideSwitchTest,
                         ::testing::Values(InsideCase{"StopAndStartAgain", STOP_AND_START},
                                           InsideCase{"DisposeThenCreateAndStart", DISPOSE},
                                           InsideCase{"ReleaseThenANewDriver", RELEASE}),
                         [](const ::testing::TestParamInfo<InsideCase> &info) { return std::string(info.param.Name); });

/* The host's callback record is the driver's own copy from createBuffers
 * on, and forgotten at dispose: a host frees its record then. */
TEST_F(StreamTest, CallbacksAreCopiedAtCreationAndForgottenAtDispose)
{
  IASIO *driver = Prepare(Config(TWO_BY_TWO));
  ASIOCallbacks given = Stream.Callbacks;
  // With the host's record zeroed, a driver that still used it would call a null pointer at the
  // next period.
  memset(&Stream.Callbacks, 0, sizeof(Stream.Callbacks));
  ASSERT_EQ(driver->start(), ASE_OK);
  Period();
  EXPECT_EQ(HostStreamSwitchCount(&Stream), 1) << "switched through the copy";
  ASSERT_EQ(driver->stop(), ASE_OK);
  ASSERT_EQ(driver->setSampleRate(48000.0), ASE_OK);
  // The notice of the new rate also goes through the driver's copy, and it comes while the driver
  // is stopped but still has buffers.
  ASSERT_EQ(Stream.RateChanges.size(), 1u);

  ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
  // Working callbacks are put back so that a call made after dispose would reach the host and be
  // counted instead of crashing.
  Stream.Callbacks = given;
  // A rate other than the 48000 set before, so that this is a real change and the missing notice
  // is due to the dispose.
  ASSERT_EQ(driver->setSampleRate(96000.0), ASE_OK);
  EXPECT_EQ(Stream.RateChanges.size(), 1u) << "no call after dispose";
}
