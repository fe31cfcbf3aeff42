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
  MixerRecord next = View().Stored;
  next.SampleRate = next.SampleRate == 48000 ? 44100 : 48000;
  ProtocolWdmHold(true);
  std::thread writer([&] {
    CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_WRITE_STATE);
    b.RecordAddress = Field(&next);
    EXPECT_EQ(Send(b).Error, 0u);
  });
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
  /* The card's block is gone from both; the driver-wide buffer stays
   * with its handle. */
  EXPECT_EQ(RigMmUserMappings(), mappings + 1);
  EXPECT_FALSE(Readable((void *)(uintptr_t)status));
  EXPECT_TRUE(Readable((void *)(uintptr_t)buffer));

  CloseHandle(second);
  CloseHandle(Card);
  Card = INVALID_HANDLE_VALUE;
  EXPECT_EQ(RigMmUserMappings(), mappings);
  EXPECT_FALSE(ProtocolDriverLoaded());
  EXPECT_EQ(ProtocolDriverPoolBlocks(), 0u);
  CloseHandle(event);
}

} // namespace
