/*
 * protocol_lifetime_test.cpp - what lives on between requests: the events
 * that callers register (set once per period, replaced, refused unless
 * they are events the caller may set), the busy state that refuses a
 * latency change, and the card going away under a request that is still
 * working, with every kind of user memory in use.
 */
#include "controller/tests/protocol_test.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rig/kernel/rig_mm.h"
#include "rig/kernel/rig_pnp.h"
#include "tests/support/test_bound.h"

namespace {

const ULONG PANEL_SLOT = 0;
const ULONG ASIO_SLOT = 1;

class LifetimeTest : public ProtocolTest {
protected:
  Reply SetEvent(uint32_t Group, uint32_t Command, HANDLE Event)
  {
    CommandBlock b = Block(Group, Command);
    if (Group == CMD_GROUP_ASIO)
      b.AsioEvent = Field(Event);
    else
      b.MixerEvent = Field(Event);
    CommandBlock sent = b;
    Reply reply = Send(b);
    EXPECT_TRUE(SameBytes(b, sent));
    return reply;
  }
  Reply SetAsioEvent(HANDLE Event) { return SetEvent(CMD_GROUP_ASIO, ASIO_SET_NOTIFY_EVENT, Event); }

  static bool Taken(HANDLE Event) { return WaitForSingleObject(Event, 0) == WAIT_OBJECT_0; }

  /* A rate change that the WDM stand-in holds (the caller waits until it
   * is held), so that a request is at work on the card until released. */
  std::thread HeldRateChange()
  {
    Next = View().Stored;
    Next.SampleRate = Next.SampleRate == 48000 ? 44100 : 48000;
    ProtocolWdmHold(true);
    return std::thread([this] {
      CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_WRITE_STATE);
      b.RecordAddress = Field(&Next);
      EXPECT_EQ(Send(b).Error, 0u);
    });
  }
  MixerRecord Next;
};

TEST_F(LifetimeTest, TheAsioEventIsSetOncePerPeriodWhileRegistered)
{
  HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
  ASSERT_EQ(SetAsioEvent(event).Error, 0u);
  EXPECT_TRUE(View().EventSet[ASIO_SLOT]);
  ProtocolRunPeriods(1);
  Taken(event);
  for (int i = 0; i < 4; i++) {
    ProtocolRunPartOfPeriod();
    EXPECT_FALSE(Taken(event)) << i;
    ProtocolRunPeriods(1);
    EXPECT_TRUE(Taken(event)) << i;
    EXPECT_FALSE(Taken(event)) << i;
  }
  ASSERT_EQ(SetAsioEvent(NULL).Error, 0u);
  EXPECT_FALSE(View().EventSet[ASIO_SLOT]);
  ProtocolRunPeriods(2);
  EXPECT_FALSE(Taken(event));
  CloseHandle(event);
}

TEST_F(LifetimeTest, ANewEventReplacesTheOldOne)
{
  HANDLE first = CreateEventW(NULL, FALSE, FALSE, NULL);
  HANDLE second = CreateEventW(NULL, FALSE, FALSE, NULL);
  ASSERT_EQ(SetAsioEvent(first).Error, 0u);
  ASSERT_EQ(SetAsioEvent(second).Error, 0u);
  ProtocolRunPeriods(2);
  EXPECT_FALSE(Taken(first));
  EXPECT_TRUE(Taken(second));
  CloseHandle(first);
  CloseHandle(second);
}

/* Handles that name no event the caller may set. */
enum HandleKind { MutexHandle, NoSuchHandle, EventWithoutModifyRight, HandleKinds };

struct EventCommand {
  uint32_t Group, Command;
  ULONG Slot;
};
const EventCommand EventCommands[] = {
    {CMD_GROUP_ASIO, ASIO_SET_NOTIFY_EVENT, ASIO_SLOT},
    {CMD_GROUP_MIXER, MIXER_SET_NOTIFY_EVENT, PANEL_SLOT},
};

class BadEventTest : public LifetimeTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(BadEventTest, IsRefusedAndLeavesTheSlotEmpty)
{
  const EventCommand &command = EventCommands[std::get<0>(GetParam())];
  HandleKind kind = (HandleKind)std::get<1>(GetParam());
  HANDLE good = CreateEventW(NULL, FALSE, FALSE, NULL);
  ASSERT_EQ(SetEvent(command.Group, command.Command, good).Error, 0u);
  ASSERT_TRUE(View().EventSet[command.Slot]);

  HANDLE bad = NULL;
  LONG status = STATUS_SUCCESS;
  switch (kind) {
  case MutexHandle:
    bad = CreateMutexW(NULL, FALSE, NULL);
    status = STATUS_OBJECT_TYPE_MISMATCH;
    break;
  case NoSuchHandle:
    bad = (HANDLE)(uintptr_t)0x7FF0;
    status = STATUS_INVALID_HANDLE;
    break;
  case EventWithoutModifyRight:
    DuplicateHandle(GetCurrentProcess(), good, GetCurrentProcess(), &bad, SYNCHRONIZE, FALSE, 0);
    status = STATUS_ACCESS_DENIED;
    break;
  default:
    break;
  }
  EXPECT_EQ(SetEvent(command.Group, command.Command, bad).Error, ErrorOf(status));
  EXPECT_FALSE(View().EventSet[command.Slot]);
  ProtocolRunPeriods(2);
  EXPECT_FALSE(Taken(good));
  if (kind != NoSuchHandle)
    CloseHandle(bad);
  CloseHandle(good);
}

std::string BadEventName(const ::testing::TestParamInfo<std::tuple<int, int>> &Info)
{
  static const char *const commands[] = {"Asio", "Panel"};
  static const char *const kinds[] = {"Mutex", "NoSuchHandle", "EventWithoutModifyRight"};
  return std::string(commands[std::get<0>(Info.param)]) + kinds[std::get<1>(Info.param)];
}

INSTANTIATE_TEST_SUITE_P(Protocol, BadEventTest,
                         ::testing::Combine(::testing::Range(0, 2), ::testing::Range(0, (int)HandleKinds)),
                         BadEventName);

TEST_F(LifetimeTest, ThePanelEventIsKeptAndNoPeriodSetsIt)
{
  HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
  ASSERT_EQ(SetEvent(CMD_GROUP_MIXER, MIXER_SET_NOTIFY_EVENT, event).Error, 0u);
  EXPECT_TRUE(View().EventSet[PANEL_SLOT]);
  EXPECT_FALSE(View().EventSet[ASIO_SLOT]);
  ProtocolRunPeriods(3);
  EXPECT_FALSE(Taken(event));
  ASSERT_EQ(SetEvent(CMD_GROUP_MIXER, MIXER_SET_NOTIFY_EVENT, NULL).Error, 0u);
  EXPECT_FALSE(View().EventSet[PANEL_SLOT]);
  CloseHandle(event);
}

TEST_F(LifetimeTest, ALatencyChangeWaitsForTheClientsWhenAskedTo)
{
  ULONG frames = View().BufferFrames;
  ASSERT_NE(frames, 128u);
  ASSERT_EQ(StartStop(0x1, 0, 1).Error, 0u);

  CommandBlock busy = Block(CMD_GROUP_MIXER, MIXER_GET_BUSY_CLIENT);
  ASSERT_EQ(Send(busy).Error, 0u);
  EXPECT_EQ(busy.BusyClient, 1u);

  CommandBlock latency = Block(CMD_GROUP_MIXER, MIXER_SET_LATENCY);
  latency.BufferFrames = 128;
  latency.RefuseIfBusy = 1;
  CommandBlock sent = latency;
  EXPECT_EQ(Send(latency).Error, ErrorOf(STATUS_INVALID_PARAMETER));
  EXPECT_TRUE(SameBytes(latency, sent));
  EXPECT_EQ(View().BufferFrames, frames);

  latency.RefuseIfBusy = 0;
  EXPECT_EQ(Send(latency).Error, 0u);
  EXPECT_EQ(View().BufferFrames, 128u);

  ASSERT_EQ(StartStop(0x1, 0, 0).Error, 0u);
  ASSERT_EQ(Send(busy).Error, 0u);
  EXPECT_EQ(busy.BusyClient, 0u);
}

TEST_F(LifetimeTest, OnlyTheFirstAsioChannelsAskWhetherTheClientIsAlive)
{
  uint64_t address = 0, mapping, status;
  ASSERT_EQ(Alloc(4096, &address).Error, 0u);
  ASSERT_EQ(Map(&mapping, &status).Error, 0u);
  StatusBlock *block = (StatusBlock *)(uintptr_t)status;
  struct {
    ULONG Outputs, Inputs, Stalls, Busy;
  } rows[] = {
      {0x0, 0x0, 10, 1}, {0x2, 0x0, 10, 1}, {0x1, 0x0, 10, 0}, {0x1, 0x0, 9, 1}, {0x0, 0x1, 10, 0}, {0x0, 0x1, 0, 1},
  };
  for (const auto &row : rows) {
    ASSERT_EQ(StartStop(row.Outputs, row.Inputs, 1).Error, 0u);
    block->AsioStallCount = row.Stalls;
    EXPECT_EQ(QueryBusy(), row.Busy) << row.Outputs << " " << row.Inputs << " " << row.Stalls;
    ASSERT_EQ(StartStop(row.Outputs, row.Inputs, 0).Error, 0u);
  }
}

/* The card is surprise-removed while a request is still at work on it
 * (a rate change waiting for the WDM driver's answer): the removal waits
 * for the request, which ends normally; then the card's requests fail and
 * nothing of the driver is left once its handles are closed. */
TEST_F(LifetimeTest, ASurpriseRemovalWaitsForARequestInFlight)
{
  std::thread writer = HeldRateChange();
  ASSERT_TRUE(ProtocolWdmWaitHeld());
  /* Opened before the removal starts: once the card's interface is gone,
   * an open by its name would fail rather than show the rundown. */
  HANDLE other = OpenCard();
  ASSERT_NE(other, INVALID_HANDLE_VALUE);

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_EQ(RigPnpSurpriseRemove(ProtocolCardNode()), STATUS_SUCCESS);
    removed = true;
  });
  /* The adapter is gone for new requests, and kept for the one at work. */
  CommandBlock b = Block(CMD_GROUP_DEVICE, DEVICE_IDENTIFY);
  EXPECT_TRUE(vktest::Eventually([&] { return Send(b, other).Error != 0; }))
      << "the removal never marked the adapter gone";
  EXPECT_EQ(Send(b, other).Error, ErrorOf(STATUS_INVALID_DEVICE_REQUEST));
  EXPECT_FALSE(removed.load());
  EXPECT_EQ(ProtocolAdapterBlocks(), 1u);
  ProtocolWdmRelease();
  vktest::JoinBounded(writer, "the mixer write held by the WDM stand-in");
  vktest::JoinBounded(remover, "the surprise removal to finish after the request in flight");
  EXPECT_EQ(ProtocolAdapterBlocks(), 0u);
  EXPECT_EQ(Send(b).Error, ErrorOf(STATUS_INVALID_DEVICE_REQUEST));
  CloseHandle(other);

  CloseHandle(Card);
  Card = INVALID_HANDLE_VALUE;
  EXPECT_FALSE(ProtocolDriverLoaded());
  EXPECT_EQ(ProtocolDriverPoolBlocks(), 0u);
}

TEST_F(LifetimeTest, ASurpriseRemovalWithEverythingInUseLeavesNothing)
{
  ULONG mappings = RigMmUserMappings();
  HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
  HANDLE second = OpenCard();
  uint64_t mapping, status, buffer = 0;
  ASSERT_EQ(Map(&mapping, &status).Error, 0u);
  ASSERT_EQ(Map(&mapping, &status, second).Error, 0u);
  ASSERT_EQ(Alloc(4096, &buffer).Error, 0u);
  ASSERT_EQ(SetAsioEvent(event).Error, 0u);
  ASSERT_EQ(SetEvent(CMD_GROUP_MIXER, MIXER_SET_NOTIFY_EVENT, event).Error, 0u);
  CommandBlock half = Block(CMD_GROUP_ASIO, ASIO_SET_BUFFER);
  half.BufferAddress = buffer;
  half.Stride = 1;
  ASSERT_EQ(Send(half).Error, 0u);
  ASSERT_EQ(StartStop(0x1, 0x1, 1).Error, 0u);
  ProtocolRunPeriods(2);

  ASSERT_EQ(RigPnpSurpriseRemove(ProtocolCardNode()), STATUS_SUCCESS);
  /* What the program has mapped stays with its handles: the block, which
   * now says the card is gone, and the driver-wide buffer. */
  EXPECT_EQ(RigMmUserMappings(), mappings + 3);
  ASSERT_TRUE(Readable((void *)(uintptr_t)status));
  EXPECT_EQ(((const StatusBlock *)(uintptr_t)status)->DeviceRemoved, 1u);
  EXPECT_TRUE(Readable((void *)(uintptr_t)buffer));

  CloseHandle(second);
  EXPECT_EQ(RigMmUserMappings(), mappings + 2);
  CloseHandle(Card);
  Card = INVALID_HANDLE_VALUE;
  EXPECT_EQ(RigMmUserMappings(), mappings);
  EXPECT_FALSE(ProtocolDriverLoaded());
  EXPECT_EQ(ProtocolDriverPoolBlocks(), 0u);
  CloseHandle(event);
}

/* A handle closed by one thread while another's mapping or allocation
 * request on it is still under way (the handle's cleanup runs at once):
 * whichever comes first, nothing of the request outlives the handle. */
TEST_F(LifetimeTest, ACloseRacingAMappingOrAnAllocationLeavesNothing)
{
  const int ROUNDS = 3000;
  ULONG mappings = RigMmUserMappings();
  for (int round = 0; round < ROUNDS; round++) {
    HANDLE handle = OpenCard();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << round;
    bool allocate = (round & 1) != 0;
    std::atomic<bool> go{false};
    std::thread request([&] {
      while (!go.load())
        std::this_thread::yield();
      uint64_t first = 0, second = 0;
      if (allocate)
        Alloc(4096, &first, handle);
      else
        Map(&first, &second, handle);
    });
    go = true;
    /* The close comes a little later each round, so that across the
     * rounds it lands at every point of the request's way. */
    for (volatile int spin = 0; spin < (round % 97) * 40; spin = spin + 1) {
    }
    CloseHandle(handle);
    vktest::JoinBounded(request, "the request that raced the close of its handle");
    ASSERT_EQ(RigMmUserMappings(), mappings) << "round " << round << (allocate ? ", allocation" : ", mapping");
    ASSERT_EQ(ProtocolSharedPoolBlocks(), 0u) << "round " << round;
  }
}

/* Once a removal has begun, the card refuses new requests; a handle
 * closed then still gives back what it owns, at once. */
TEST_F(LifetimeTest, AHandleClosedDuringARemovalReleasesWhatItOwns)
{
  HANDLE owner = OpenCard();
  ASSERT_NE(owner, INVALID_HANDLE_VALUE);
  uint64_t buffer = 0, mapping, status;
  ASSERT_EQ(Alloc(4096, &buffer, owner).Error, 0u);
  ASSERT_EQ(Map(&mapping, &status, owner).Error, 0u);
  ULONG mappings = RigMmUserMappings();

  std::thread writer = HeldRateChange();
  ASSERT_TRUE(ProtocolWdmWaitHeld());
  std::thread remover([&] { EXPECT_EQ(RigPnpRemove(ProtocolCardNode(), 0), STATUS_SUCCESS); });
  CommandBlock b = Block(CMD_GROUP_DEVICE, DEVICE_IDENTIFY);
  EXPECT_TRUE(vktest::Eventually([&] { return Send(b, owner).Error == ErrorOf(STATUS_DELETE_PENDING); }))
      << "the removal never refused a request";

  CloseHandle(owner);
  EXPECT_EQ(RigMmUserMappings(), mappings - 2);
  EXPECT_FALSE(Readable((void *)(uintptr_t)buffer));
  EXPECT_FALSE(Readable((void *)(uintptr_t)status));
  EXPECT_EQ(ProtocolSharedPoolBlocks(), 0u);

  ProtocolWdmRelease();
  vktest::JoinBounded(writer, "the mixer write held by the WDM stand-in");
  vktest::JoinBounded(remover, "the removal to finish after the request in flight");
}

/* N grows while the ASIO client's halves, laid out one after the other
 * for the old N, stay attached: each half keeps to its own frames and is
 * silent until the client sets it again for the new N. */
TEST_F(LifetimeTest, ALatencyChangeUnderOpenAsioChannelsKeepsEachHalfInItsOwnFrames)
{
  const ULONG before = View().BufferFrames;
  const ULONG after = before * 2;
  ASSERT_LE(after, 1024u);
  const ULONG bytes = 4 * after * 4;
  uint64_t buffer = 0;
  ASSERT_EQ(Alloc(bytes, &buffer).Error, 0u);
  unsigned char *memory = (unsigned char *)(uintptr_t)buffer;
  /* Input 0's halves, then output 0's, each of the old N. */
  auto setHalf = [&](ULONG Capture, ULONG Half, ULONG Index, ULONG Frames) {
    CommandBlock b = Block(CMD_GROUP_ASIO, ASIO_SET_BUFFER);
    b.Capture = Capture;
    b.Channel = 0;
    b.Half = Half;
    b.BufferAddress = buffer + (uint64_t)Index * Frames * 4;
    b.Stride = 1;
    return Send(b).Error;
  };
  for (ULONG i = 0; i < 4; i++)
    ASSERT_EQ(setHalf(i < 2 ? 1 : 0, i & 1, i, before), 0u);
  ASSERT_EQ(StartStop(0x1, 0x1, 1).Error, 0u);
  ProtocolRunPeriods(2);

  memset(memory, 0x5A, bytes);
  CommandBlock latency = Block(CMD_GROUP_MIXER, MIXER_SET_LATENCY);
  latency.BufferFrames = after;
  latency.RefuseIfBusy = 0;
  ASSERT_EQ(Send(latency).Error, 0u);
  ASSERT_EQ(View().BufferFrames, after);
  ProtocolRunPeriods(4);
  /* The recording of the silent card's inputs reached no half. */
  for (ULONG i = 0; i < bytes; i++)
    ASSERT_EQ(memory[i], 0x5A) << "byte " << i << " written after the latency change";

  /* Set again for the new N, the input halves record once more. */
  ASSERT_EQ(setHalf(1, 0, 0, after), 0u);
  ASSERT_EQ(setHalf(1, 1, 1, after), 0u);
  ProtocolRunPeriods(3);
  bool recorded = false;
  for (ULONG i = 0; i < 2 * after * 4; i++)
    recorded = recorded || memory[i] != 0x5A;
  EXPECT_TRUE(recorded);
  for (ULONG i = 2 * after * 4; i < bytes; i++)
    ASSERT_EQ(memory[i], 0x5A) << "byte " << i;
  ASSERT_EQ(StartStop(0x1, 0x1, 0).Error, 0u);
}

} // namespace
