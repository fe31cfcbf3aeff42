/*
 * vkdrv_lifecycle_test.cpp - the card's life after its start: stop and
 * restart with new resources (one adapter and one child at a time),
 * surprise removal and removal, the queries that the direct-call interface
 * refuses, and the requests that reach the FDO and the child.
 */
#include "controller/tests/vkdrv_fixture.h"

#include "command_block.h"
#include "vk_ioctl.h"
#include "controller/vkdrv.h"

#include <algorithm>

#include <string.h>

namespace {

/* A second window of the card and a second line, as a bus that moved the
 * card would assign them. */
const LONGLONG MOVED_WINDOW = 0xD0000000;

ULONG OtherLine(ULONG Line) { return Line == 20 ? 21 : 20; }

class LifecycleTest : public FilteredVkdrvTest {
protected:
  void SetUp() override
  {
    FilteredVkdrvTest::SetUp();
    ASSERT_EQ(StartCard(), STATUS_SUCCESS);
    FilterClearSeen();
  }

  unsigned CodecResets() { return CardCodecResets(Model(), CARD_CODEC_12); }

  ULONG Adapters() { return RigPoolBlocksInUse(CARD_ADAPTER_TAG, nullptr); }

  /* The engines' descriptors point into the adapter's common buffer.
   * (Whether they run after a restart depends on the card's bus
   * mastering, which the bus driver turns off at a stop and the chip
   * set-up at the start turns on again.) */
  void ExpectEnginesProgrammedInto(CardAdapter *Adapter)
  {
    PUCHAR slots = (PUCHAR)Adapter->Hardware->DescriptorAreaAddress;
    ULONG start = Adapter->CommonBufferPhysical.LowPart;
    for (unsigned slot = 0; slot < 4; slot++) {
      const ULONG *descriptor = (const ULONG *)(slots + 256 * slot);
      EXPECT_GE(descriptor[0], start) << "slot " << slot;
      EXPECT_LT(descriptor[0], start + COMMON_BUFFER_DMA_BYTES) << "slot " << slot;
      EXPECT_EQ(descriptor[2], Adapter->Hardware->EngineHalfBytes) << "slot " << slot;
    }
    EXPECT_EQ(CardRegister(REG_DESCRIPTOR_BASE), Adapter->Hardware->DescriptorAreaPhysical + 0xA00);
  }

  ULONG CardRegister(ULONG Offset) { return CardMmioRead(Model(), Offset, 4); }

  /* The whole removal, with the driver's unload and its checks. */
  void RemoveAll()
  {
    Ext()->InterfaceReferenceCount = 0;
    EXPECT_EQ(RemoveCard(), STATUS_SUCCESS);
    EXPECT_EQ(UnloadDriver(), STATUS_SUCCESS);
    ExpectNothingLeft();
  }
};

TEST_F(LifecycleTest, StopAndRestartWithNewResourcesKeepsOneAdapterAndOneChild)
{
  PDEVICE_OBJECT child = Child();
  ULONG firstLine = Line();
  ULONG secondLine = OtherLine(firstLine);
  PHYSICAL_ADDRESS moved;
  moved.QuadPart = MOVED_WINDOW;
  ASSERT_TRUE(AddCardWindowAlias(&Slot, moved));
  FilterMoveResources(MOVED_WINDOW, secondLine);
  unsigned resets = CodecResets();

  ASSERT_EQ(RigPnpRebalance(Node()), STATUS_SUCCESS);
  /* The configuration fix-ups before and after the start go through the
   * bus interface, which the driver asks its stack for. */
  EXPECT_EQ(FilterSeen(),
            (std::vector<UCHAR>{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_QUERY_RESOURCE_REQUIREMENTS,
                                IRP_MN_FILTER_RESOURCE_REQUIREMENTS, IRP_MN_QUERY_INTERFACE, IRP_MN_START_DEVICE,
                                IRP_MN_QUERY_INTERFACE, IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_PNP_DEVICE_STATE,
                                IRP_MN_QUERY_DEVICE_RELATIONS}));
  EXPECT_EQ(Ext()->PnpState, PNP_STARTED);
  /* The old adapter went at the stop (its reset), the new one reset the
   * card again and runs it through the new window and line. */
  EXPECT_GE(CodecResets(), resets + 2);
  EXPECT_EQ(Adapters(), 1u);
  SIZE_T bytes;
  EXPECT_EQ(RigMemoryContiguousInUse(&bytes), 1u);
  EXPECT_EQ(RigInterruptConnectedCount(firstLine), 0u);
  EXPECT_EQ(RigInterruptConnectedCount(secondLine), 1u);
  EXPECT_GT(Slot.AliasAccesses, 0);
  ExpectEnginesProgrammedInto(Adapter());
  /* The child of the first start is kept and reported again, alone. */
  EXPECT_EQ(Ext()->ChildCount, 1u);
  EXPECT_EQ(Child(), child);
  ASSERT_EQ(RigPnpChildCount(Node()), 1u);
  EXPECT_EQ(RigPnpPdo(RigPnpChild(Node(), 0)), child);
  RemoveAll();
}

TEST_F(LifecycleTest, TheStopDestroysTheAdapterAndTheRestartBuildsANewOne)
{
  ASSERT_EQ(RigPnpQueryStop(Node()), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->PnpState, PNP_STOP_PENDING);
  EXPECT_NE(Adapter(), nullptr);
  ASSERT_EQ(RigPnpStop(Node()), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->PnpState, PNP_STOPPED);
  EXPECT_EQ(Adapter(), nullptr);
  EXPECT_EQ(Adapters(), 0u);
  EXPECT_EQ(RigInterruptConnectedCount(Line()), 0u);
  EXPECT_FALSE(EnginesRun());
  ASSERT_EQ(RigPnpStart(Node()), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->PnpState, PNP_STARTED);
  ASSERT_NE(Adapter(), nullptr);
  ExpectEnginesProgrammedInto(Adapter());
  RemoveAll();
}

struct StartLists {
  std::vector<UCHAR> Raw;
  std::vector<UCHAR> Translated;
};

void GiveStartLists(PIO_STACK_LOCATION Stack, void *Context)
{
  StartLists *lists = (StartLists *)Context;
  Stack->Parameters.StartDevice.AllocatedResources = (PCM_RESOURCE_LIST)lists->Raw.data();
  Stack->Parameters.StartDevice.AllocatedResourcesTranslated = (PCM_RESOURCE_LIST)lists->Translated.data();
}

TEST_F(LifecycleTest, AStartWithoutAStopReplacesTheRunningAdapter)
{
  /* A stop that was not queried leaves the card running... */
  ASSERT_EQ(RigPnpStop(Node()), STATUS_SUCCESS);
  CardAdapter *first = Adapter();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(Ext()->PnpState, PNP_STARTED);
  EXPECT_TRUE(EnginesRun());
  /* ...and a start that follows takes the card over from it. */
  StartLists lists = {FilterLastStartRaw(), FilterLastStartTranslated()};
  ASSERT_FALSE(lists.Raw.empty());
  unsigned resets = CodecResets();
  EXPECT_EQ(SendPnp(IRP_MN_START_DEVICE, GiveStartLists, &lists, nullptr), STATUS_SUCCESS);
  EXPECT_GE(CodecResets(), resets + 2);
  EXPECT_EQ(Adapters(), 1u);
  SIZE_T bytes;
  EXPECT_EQ(RigMemoryContiguousInUse(&bytes), 1u);
  EXPECT_EQ(RigInterruptConnectedCount(Line()), 1u);
  EXPECT_EQ(Ext()->ChildCount, 1u);
  EXPECT_NE(Adapter(), first);
  ExpectEnginesProgrammedInto(Adapter());
  RemoveAll();
}

TEST_F(LifecycleTest, AStartThatFailsBelowChangesNothing)
{
  ASSERT_EQ(RigPnpQueryStop(Node()), STATUS_SUCCESS);
  ASSERT_EQ(RigPnpStop(Node()), STATUS_SUCCESS);
  StartLists lists = {FilterLastStartRaw(), FilterLastStartTranslated()};
  FilterAnswer(IRP_MN_START_DEVICE, STATUS_DEVICE_POWER_FAILURE);
  EXPECT_EQ(SendPnp(IRP_MN_START_DEVICE, GiveStartLists, &lists, nullptr), STATUS_DEVICE_POWER_FAILURE);
  EXPECT_EQ(Ext()->PnpState, PNP_STOPPED);
  EXPECT_EQ(Adapter(), nullptr);
  EXPECT_EQ(Adapters(), 0u);
  FilterPassAll();
  RemoveAll();
}

/* What the FDO looked like when a request left it for the lower drivers. */
struct Snapshot {
  VkdrvTest *Test;
  bool Taken = false;
  LONG State = -1;
  CardAdapter *Adapter = nullptr;
  ULONG Connected = 0;
  ULONG Adapters = 0;
};

void TakeSnapshot(void *Context)
{
  Snapshot *s = (Snapshot *)Context;
  if (s->Taken)
    return;
  s->Taken = true;
  s->State = s->Test->Ext()->PnpState;
  s->Adapter = s->Test->Ext()->Adapter;
  s->Connected = RigInterruptConnectedCount(s->Test->Line());
  s->Adapters = RigPoolBlocksInUse(CARD_ADAPTER_TAG, nullptr);
}

TEST_F(LifecycleTest, SurpriseRemovalDestroysTheAdapterAndTheRemovalEverythingElse)
{
  Snapshot surprise{this};
  FilterOnRequest(IRP_MN_SURPRISE_REMOVAL, TakeSnapshot, &surprise);
  ASSERT_EQ(RigPnpSurpriseRemove(Node()), STATUS_SUCCESS);
  ASSERT_TRUE(surprise.Taken);
  EXPECT_EQ(surprise.State, PNP_SURPRISE_REMOVED);
  EXPECT_EQ(surprise.Adapter, nullptr);
  EXPECT_EQ(surprise.Adapters, 0u);
  EXPECT_EQ(surprise.Connected, 0u);
  /* No handle was open: the removal came at once, and found nothing
   * more to destroy (a second destruction would be a double free). */
  EXPECT_EQ(FilterSeen(), (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
  EXPECT_EQ(Fdo(), nullptr);
  EXPECT_EQ(UnloadDriver(), STATUS_SUCCESS);
  ExpectNothingLeft();
}

TEST_F(LifecycleTest, RemovalWithoutAQueryDestroysTheAdapter)
{
  Snapshot removal{this};
  FilterOnRequest(IRP_MN_REMOVE_DEVICE, TakeSnapshot, &removal);
  ASSERT_EQ(RemoveCard(RIG_PNP_REMOVE_NO_QUERY), STATUS_SUCCESS);
  ASSERT_TRUE(removal.Taken);
  EXPECT_EQ(removal.State, PNP_REMOVED);
  EXPECT_EQ(removal.Adapters, 0u);
  EXPECT_EQ(FilterSeen(), std::vector<UCHAR>{IRP_MN_REMOVE_DEVICE});
  EXPECT_EQ(UnloadDriver(), STATUS_SUCCESS);
  ExpectNothingLeft();
}

TEST_F(LifecycleTest, AQueriedRemovalKeepsTheCardRunningUntilTheRemoval)
{
  ASSERT_EQ(RigPnpQueryRemove(Node()), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->PnpState, PNP_REMOVE_PENDING);
  EXPECT_EQ(Ext()->PreviousPnpState, PNP_STARTED);
  EXPECT_NE(Adapter(), nullptr);
  EXPECT_TRUE(EnginesRun());
  ASSERT_EQ(RigPnpCancelRemove(Node()), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->PnpState, PNP_STARTED);
  ASSERT_EQ(RigPnpQueryRemove(Node()), STATUS_SUCCESS);
  RemoveAll();
}

TEST_F(LifecycleTest, WhileTheInterfaceIsReferencedStopAndRemoveAreRefused)
{
  Ext()->InterfaceReferenceCount = 1;
  EXPECT_EQ(RigPnpQueryStop(Node()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(RigPnpQueryRemove(Node()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Ext()->PnpState, PNP_STARTED);
  EXPECT_NE(Adapter(), nullptr);
  std::vector<UCHAR> seen = FilterSeen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), IRP_MN_QUERY_STOP_DEVICE), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), IRP_MN_QUERY_REMOVE_DEVICE), 0);
  RemoveAll();
}

LONG PanelCommand(PDEVICE_OBJECT Device, ULONG Code, ULONG InBytes, ULONG OutBytes, ULONG_PTR *Information)
{
  UCHAR in[COMMAND_BLOCK_BYTES] = {};
  UCHAR out[COMMAND_BLOCK_BYTES] = {};
  *Information = 0xDEAD;
  return RigIoControl(Device, nullptr, Code, FALSE, in, InBytes, out, OutBytes, Information, 10000);
}

TEST_F(LifecycleTest, DeviceControlNeedsAnAdapterAndWholeBlocks)
{
  ULONG_PTR info;
  EXPECT_EQ(PanelCommand(Fdo(), IOCTL_PANEL_COMMAND, 127, 128, &info), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(info, 0u);
  EXPECT_EQ(PanelCommand(Fdo(), IOCTL_PANEL_COMMAND, 128, 127, &info), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(info, 0u);
  EXPECT_EQ(PanelCommand(Fdo(), IOCTL_WDM_COMMAND, 128, 128, &info), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(info, 0u);
  /* The child takes no device control at all. */
  EXPECT_EQ(PanelCommand(Child(), IOCTL_PANEL_COMMAND, 128, 128, &info), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(info, 0u);
  /* Without an adapter (stopped) even a short block is refused as a
   * request the device cannot take. */
  ASSERT_EQ(RigPnpQueryStop(Node()), STATUS_SUCCESS);
  ASSERT_EQ(RigPnpStop(Node()), STATUS_SUCCESS);
  EXPECT_EQ(PanelCommand(Fdo(), IOCTL_PANEL_COMMAND, 16, 16, &info), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(info, 0u);
  RemoveAll();
}

TEST_F(LifecycleTest, CreateAndCloseSucceedOnBothDevices)
{
  for (PDEVICE_OBJECT device : {Fdo(), Child()}) {
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(RigFileOpen(device, nullptr, FILE_ALL_ACCESS, &file), STATUS_SUCCESS);
    EXPECT_EQ(RigFileClose(file), STATUS_SUCCESS);
  }
  EXPECT_EQ(ChildExtensionOf(Child())->ChildIndex, 1u);
  RemoveAll();
}

TEST_F(LifecycleTest, SystemControlOfTheChildGoesDownTheCardsStack)
{
  RigIoRequest *request = RigIoRequestCreate(Child(), IRP_MJ_SYSTEM_CONTROL, 0, nullptr);
  ASSERT_NE(request, nullptr);
  RigIoRequestSend(request);
  ASSERT_NE(RigIoRequestWait(request, 10000), STATUS_TIMEOUT);
  RigIoRequestFree(request);
  EXPECT_EQ(FilterSeenOther(), std::vector<UCHAR>{IRP_MJ_SYSTEM_CONTROL});
  RemoveAll();
}

} // namespace
