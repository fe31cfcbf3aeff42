/*
 * fdo_state_machine_test.cpp - the plug-and-play state machine of the
 * card's FDO. Each case puts the started FDO into a state (with a count of
 * direct-call interface references), makes the lower drivers pass or fail,
 * sends one request and checks the new state, the status and whether the
 * request went down the stack.
 */
#include "controller/tests/vkdrv_fixture.h"

#include "vk_ids.h"
#include "controller/vkdrv.h"

#include <string.h>

namespace {

// Run installs no filter answer for this value, so the request gets the real answer from below.
const NTSTATUS PASS = 0; /* the bus driver answers */

// One row: the state to force, the request to send and the results to expect. The rows are
// initialized by position, so a field added or moved here means changing each of them.
struct StateCase {
  const char *Name;
  LONG State;
  // The state a cancelled removal returns to; the other requests in the table do not depend on it.
  LONG Previous; /* PreviousPnpState */
  UCHAR Minor;
  LONG References;      /* InterfaceReferenceCount */
  NTSTATUS LowerAnswer; /* PASS, or the lower drivers' failure */
  LONG NewState;
  NTSTATUS Status;
  bool WentDown;
  // False only for a stop that follows its query, the one row where the hardware resources are
  // released.
  bool AdapterKept;
};

// The rows pin down when the state moves. A query moves it whatever the lower drivers answer: a
// query stop refused with STATUS_DEVICE_BUSY still ends in PNP_STOP_PENDING. A cancel moves it
// only after they succeed: a cancel stop that fails below stays in PNP_STOP_PENDING. A nonzero
// reference count fails a query stop or query remove with STATUS_UNSUCCESSFUL before it is sent
// down, and the state stays as it was.
const StateCase Cases[] = {
    {"query stop", PNP_STARTED, 0, IRP_MN_QUERY_STOP_DEVICE, 0, PASS, PNP_STOP_PENDING, STATUS_SUCCESS, true, true},
    {"query stop while referenced", PNP_STARTED, 0, IRP_MN_QUERY_STOP_DEVICE, 1, PASS, PNP_STARTED, STATUS_UNSUCCESSFUL,
     false, true},
    {"query stop while referenced, lower would fail", PNP_STARTED, 0, IRP_MN_QUERY_STOP_DEVICE, 2, STATUS_DEVICE_BUSY,
     PNP_STARTED, STATUS_UNSUCCESSFUL, false, true},
    {"query stop refused below", PNP_STARTED, 0, IRP_MN_QUERY_STOP_DEVICE, 0, STATUS_DEVICE_BUSY, PNP_STOP_PENDING,
     STATUS_DEVICE_BUSY, true, true},
    {"query stop when not started", PNP_STOPPED, 0, IRP_MN_QUERY_STOP_DEVICE, 0, PASS, PNP_STOPPED, STATUS_SUCCESS,
     true, true},
    {"cancel stop", PNP_STOP_PENDING, 0, IRP_MN_CANCEL_STOP_DEVICE, 0, PASS, PNP_STARTED, STATUS_SUCCESS, true, true},
    {"cancel stop failed below", PNP_STOP_PENDING, 0, IRP_MN_CANCEL_STOP_DEVICE, 0, STATUS_UNSUCCESSFUL,
     PNP_STOP_PENDING, STATUS_UNSUCCESSFUL, true, true},
    {"cancel stop without a pending stop", PNP_STARTED, 0, IRP_MN_CANCEL_STOP_DEVICE, 0, PASS, PNP_STARTED,
     STATUS_SUCCESS, true, true},
    {"stop after its query", PNP_STOP_PENDING, 0, IRP_MN_STOP_DEVICE, 0, PASS, PNP_STOPPED, STATUS_SUCCESS, true,
     false},
    {"stop without a query", PNP_STARTED, 0, IRP_MN_STOP_DEVICE, 0, PASS, PNP_STARTED, STATUS_SUCCESS, true, true},
    {"query remove", PNP_STARTED, 0, IRP_MN_QUERY_REMOVE_DEVICE, 0, PASS, PNP_REMOVE_PENDING, STATUS_SUCCESS, true,
     true},
    {"query remove while referenced", PNP_STARTED, 0, IRP_MN_QUERY_REMOVE_DEVICE, 1, PASS, PNP_STARTED,
     STATUS_UNSUCCESSFUL, false, true},
    {"query remove while stop pending and referenced", PNP_STOP_PENDING, 0, IRP_MN_QUERY_REMOVE_DEVICE, 1, PASS,
     PNP_STOP_PENDING, STATUS_UNSUCCESSFUL, false, true},
    {"query remove refused below", PNP_STARTED, 0, IRP_MN_QUERY_REMOVE_DEVICE, 0, STATUS_DEVICE_BUSY,
     PNP_REMOVE_PENDING, STATUS_DEVICE_BUSY, true, true},
    {"cancel remove back to started", PNP_REMOVE_PENDING, PNP_STARTED, IRP_MN_CANCEL_REMOVE_DEVICE, 0, PASS,
     PNP_STARTED, STATUS_SUCCESS, true, true},
    {"cancel remove back to stop pending", PNP_REMOVE_PENDING, PNP_STOP_PENDING, IRP_MN_CANCEL_REMOVE_DEVICE, 0, PASS,
     PNP_STOP_PENDING, STATUS_SUCCESS, true, true},
    {"cancel remove failed below", PNP_REMOVE_PENDING, PNP_STARTED, IRP_MN_CANCEL_REMOVE_DEVICE, 0, STATUS_UNSUCCESSFUL,
     PNP_REMOVE_PENDING, STATUS_UNSUCCESSFUL, true, true},
    {"cancel remove without a pending remove", PNP_STARTED, PNP_STOPPED, IRP_MN_CANCEL_REMOVE_DEVICE, 0, PASS,
     PNP_STARTED, STATUS_SUCCESS, true, true},
    {"device state query", PNP_STARTED, 0, IRP_MN_QUERY_PNP_DEVICE_STATE, 0, PASS, PNP_STARTED, STATUS_SUCCESS, true,
     true},
    {"a minor function newer than the driver", PNP_STARTED, 0, 0x18, 0, PASS, PNP_STARTED, STATUS_NOT_SUPPORTED, true,
     true},
    {"another one", PNP_STOP_PENDING, 0, 0x1F, 1, STATUS_UNSUCCESSFUL, PNP_STOP_PENDING, STATUS_UNSUCCESSFUL, true,
     true},
};

class FdoStateMachineTest : public FilteredVkdrvTest {
protected:
  // Left empty on purpose: Run boots and shuts down for itself, so that each row gets a fresh
  // driver within a single test.
  void SetUp() override {}

  void Run(const StateCase &c)
  {
    SCOPED_TRACE(c.Name);
    Boot(0);
    ASSERT_EQ(StartCard(), STATUS_SUCCESS);
    CardAdapter *adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    FdoExtension *ext = Ext();
    // The state is written straight into the extension after a real start, so the adapter and its
    // interrupt exist even in rows that claim PNP_STOPPED.
    ext->PnpState = c.State;
    ext->PreviousPnpState = c.Previous;
    ext->InterfaceReferenceCount = c.References;
    if (c.LowerAnswer != PASS)
      FilterAnswer(c.Minor, c.LowerAnswer);
    // Drops the requests that the start sent through the filter; otherwise the count of one below
    // could not hold.
    FilterClearSeen();

    EXPECT_EQ(SendPnp(c.Minor), c.Status);
    EXPECT_EQ(ext->PnpState, c.NewState);
    std::vector<UCHAR> seen = FilterSeen();
    // The left side is true only when exactly one request reached the filter and it was this one,
    // so a request passed down twice fails a row that expects it to go down.
    EXPECT_EQ(seen.size() == 1 && seen[0] == c.Minor, c.WentDown);
    EXPECT_EQ(ext->InterfaceReferenceCount, c.References);
    if (c.AdapterKept) {
      // The same pointer is expected, not just some adapter: the request must not tear the adapter
      // down and build another.
      EXPECT_EQ(Adapter(), adapter);
      EXPECT_EQ(RigInterruptConnectedCount(Line()), 1u);
    } else {
      EXPECT_EQ(Adapter(), nullptr);
      // A completed stop must also disconnect the interrupt and give back the contiguous memory,
      // not just drop the pointer.
      EXPECT_EQ(RigInterruptConnectedCount(Line()), 0u);
      SIZE_T bytes;
      EXPECT_EQ(RigMemoryContiguousInUse(&bytes), 0u);
    }
    // The failure set for this row must not affect the removal. The reference count is zeroed for
    // the same reason: it was written by hand, and no holder exists to give the references back.
    FilterPassAll();
    /* Whatever state it was left in, the removal takes it all away. */
    ext->InterfaceReferenceCount = 0;
    EXPECT_EQ(RemoveCard(RIG_PNP_REMOVE_NO_QUERY), STATUS_SUCCESS);
    EXPECT_EQ(UnloadDriver(), STATUS_SUCCESS);
    ExpectNothingLeft();
    // Pairs with the Boot at the top, so nothing carries over to the next row.
    Shutdown();
  }
};

TEST_F(FdoStateMachineTest, EachRequestMovesTheStateAsItShould)
{
  for (const StateCase &c : Cases)
    Run(c);
}

/* Requests on a started card whose state is not changed by the table. */
class FdoRequestTest : public FilteredVkdrvTest {
protected:
  void SetUp() override
  {
    FilteredVkdrvTest::SetUp();
    ASSERT_EQ(StartCard(), STATUS_SUCCESS);
    // Forgets the start's own requests, so the cases can compare FilterSeen with exactly the one
    // they send.
    FilterClearSeen();
  }
};

// Points the request at the caller's own record, so the answer from below lands there and can be
// compared with the copy in the extension.
void AskCapabilities(PIO_STACK_LOCATION Stack, void *Context)
{
  Stack->Parameters.DeviceCapabilities.Capabilities = (PDEVICE_CAPABILITIES)Context;
}

TEST_F(FdoRequestTest, CapabilitiesAreKeptFromTheBusDriversAnswer)
{
  DEVICE_CAPABILITIES caps = {};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  ASSERT_EQ(SendPnp(IRP_MN_QUERY_CAPABILITIES, AskCapabilities, &caps, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(memcmp(&Ext()->Capabilities, &caps, sizeof(caps)), 0);
  /* The bus filled something in: the copy is not an empty record. */
  DEVICE_CAPABILITIES empty = {};
  // Size and Version are set as in the request, so a difference can only come from fields filled
  // in on the way.
  empty.Size = sizeof(empty);
  empty.Version = 1;
  EXPECT_NE(memcmp(&caps, &empty, sizeof(caps)), 0);
  EXPECT_EQ(FilterSeen(), std::vector<UCHAR>{IRP_MN_QUERY_CAPABILITIES});
}

/* A mark in the kept copy that the bus driver's answer would not carry. */
const ULONG KEPT_MARK = 0x5A5A1234;

TEST_F(FdoRequestTest, CapabilitiesOfVersionZeroAreNotKept)
{
  // The mark goes in before the snapshot is taken, so an overwritten copy differs from it even if
  // the answer from below is mostly zeros.
  Ext()->Capabilities.UINumber = KEPT_MARK;
  DEVICE_CAPABILITIES before = Ext()->Capabilities;
  DEVICE_CAPABILITIES caps = {};
  caps.Size = sizeof(caps);
  caps.Version = 0;
  // Gives the request's record contents of its own, so that copying it would show up in the
  // comparison.
  memset(&caps.DeviceState, 0x33, sizeof(caps.DeviceState));
  SendPnp(IRP_MN_QUERY_CAPABILITIES, AskCapabilities, &caps, nullptr);
  EXPECT_EQ(memcmp(&Ext()->Capabilities, &before, sizeof(before)), 0);
  EXPECT_EQ(FilterSeen(), std::vector<UCHAR>{IRP_MN_QUERY_CAPABILITIES});
}

TEST_F(FdoRequestTest, CapabilitiesThatFailBelowAreNotKept)
{
  Ext()->Capabilities.UINumber = KEPT_MARK;
  DEVICE_CAPABILITIES before = Ext()->Capabilities;
  FilterAnswer(IRP_MN_QUERY_CAPABILITIES, STATUS_DEVICE_NOT_READY);
  DEVICE_CAPABILITIES caps = {};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  // Differs from KEPT_MARK, so the comparison catches a copy made despite the failure, even if
  // nothing below writes to the record.
  caps.UINumber = 77;
  EXPECT_EQ(SendPnp(IRP_MN_QUERY_CAPABILITIES, AskCapabilities, &caps, nullptr), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(memcmp(&Ext()->Capabilities, &before, sizeof(before)), 0);
}

struct RelationsAsk {
  DEVICE_RELATION_TYPE Type;
};

void AskRelations(PIO_STACK_LOCATION Stack, void *Context)
{
  Stack->Parameters.QueryDeviceRelations.Type = ((RelationsAsk *)Context)->Type;
}

// Builds a relations list as a driver higher in the stack would, taking one reference for each
// entry even when the same device repeats: a Count of 2 adds two references to Entry.
// DEVICE_RELATIONS already holds one slot, so the block has room for one more entry than needed.
PDEVICE_RELATIONS ListFromAbove(ULONG Count, PDEVICE_OBJECT Entry)
{
  PDEVICE_RELATIONS list = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(
      PagedPool, sizeof(DEVICE_RELATIONS) + Count * sizeof(PDEVICE_OBJECT), 'evbA');
  list->Count = Count;
  for (ULONG i = 0; i < Count; i++) {
    ObReferenceObject(Entry);
    list->Objects[i] = Entry;
  }
  return list;
}

// Does what the receiver of a relations list must do: drop the reference each entry carries, then
// free the block.
void FreeRelations(PDEVICE_RELATIONS List)
{
  for (ULONG i = 0; i < List->Count; i++)
    ObDereferenceObject(List->Objects[i]);
  ExFreePool(List);
}

TEST_F(FdoRequestTest, BusRelationsReportTheChildWithAReference)
{
  LONG before = RigObjectReferences(Child());
  RelationsAsk ask = {BusRelations};
  ULONG_PTR information = 0;
  ASSERT_EQ(SendPnp(IRP_MN_QUERY_DEVICE_RELATIONS, AskRelations, &ask, &information), STATUS_SUCCESS);
  PDEVICE_RELATIONS list = (PDEVICE_RELATIONS)information;
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count, 1u);
  EXPECT_EQ(list->Objects[0], Child());
  // The receiver drops one reference per entry, so the driver must add one for the child before
  // reporting it. FreeRelations below gives it back.
  EXPECT_EQ(RigObjectReferences(Child()), before + 1);
  EXPECT_EQ(FilterSeen(), std::vector<UCHAR>{IRP_MN_QUERY_DEVICE_RELATIONS});
  FreeRelations(list);
}

TEST_F(FdoRequestTest, BusRelationsKeepWhatTheDriversAboveReported)
{
  PDEVICE_OBJECT other = Pdo();
  RelationsAsk ask = {BusRelations};
  ULONG_PTR information = 0;
  // The last argument preloads the request's information field with a list of two. The answer is
  // one list of three, with the earlier entries first and the child appended. Only the returned
  // list is freed here, since the driver takes over the one it was given.
  ASSERT_EQ(
      SendPnp(IRP_MN_QUERY_DEVICE_RELATIONS, AskRelations, &ask, &information, (ULONG_PTR)ListFromAbove(2, other)),
      STATUS_SUCCESS);
  PDEVICE_RELATIONS list = (PDEVICE_RELATIONS)information;
  ASSERT_EQ(list->Count, 3u);
  EXPECT_EQ(list->Objects[0], other);
  EXPECT_EQ(list->Objects[1], other);
  EXPECT_EQ(list->Objects[2], Child());
  FreeRelations(list);
}

TEST_F(FdoRequestTest, BusRelationsWithoutMemoryLeaveTheListFromAbove)
{
  PDEVICE_RELATIONS above = ListFromAbove(1, Pdo());
  RelationsAsk ask = {BusRelations};
  ULONG_PTR information = 0;
  // Only allocations with the driver's tag fail. The list from above was allocated earlier under
  // another tag, so it is unaffected.
  RigPoolFailAllocations(PNP_POWER_TAG, 0, 1);
  EXPECT_EQ(SendPnp(IRP_MN_QUERY_DEVICE_RELATIONS, AskRelations, &ask, &information, (ULONG_PTR)above),
            STATUS_INSUFFICIENT_RESOURCES);
  RigPoolFailAllocations(0, 0, 0);
  // The same pointer with its count unchanged means that the list was neither freed nor replaced,
  // so this case still owns it and frees it at the end.
  EXPECT_EQ((PDEVICE_RELATIONS)information, above);
  EXPECT_EQ(above->Count, 1u);
  // The request reaches the lower drivers even though the child could not be added.
  EXPECT_EQ(FilterSeen(), std::vector<UCHAR>{IRP_MN_QUERY_DEVICE_RELATIONS});
  FreeRelations(above);
}

TEST_F(FdoRequestTest, OtherRelationsArePassedDownUntouched)
{
  RelationsAsk ask = {RemovalRelations};
  ULONG_PTR information = 0;
  // STATUS_NOT_SUPPORTED is the status a plug-and-play request starts with, so getting it back
  // with no information shows that no driver handled the request.
  EXPECT_EQ(SendPnp(IRP_MN_QUERY_DEVICE_RELATIONS, AskRelations, &ask, &information), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(information, 0u);
  EXPECT_EQ(FilterSeen(), std::vector<UCHAR>{IRP_MN_QUERY_DEVICE_RELATIONS});
}

struct InterfaceAsk {
  const GUID *Type;
  INTERFACE *Interface;
};

// The Size of 64 is a promise about the caller's buffer, so ask->Interface must point to at least
// 64 bytes.
void AskInterface(PIO_STACK_LOCATION Stack, void *Context)
{
  InterfaceAsk *ask = (InterfaceAsk *)Context;
  Stack->Parameters.QueryInterface.InterfaceType = ask->Type;
  Stack->Parameters.QueryInterface.Size = 64;
  Stack->Parameters.QueryInterface.Version = 1;
  Stack->Parameters.QueryInterface.Interface = ask->Interface;
}

TEST_F(FdoRequestTest, InterfaceQueriesArePassedDownEvenForTheControllersOwn)
{
  /* Only the child answers the direct-call interface; the card's FDO
   * leaves every interface to the bus driver. */
  UCHAR memory[64] = {};
  InterfaceAsk ask = {&GUID_DEVINTERFACE_CONTROLLER, (INTERFACE *)memory};
  EXPECT_EQ(SendPnp(IRP_MN_QUERY_INTERFACE, AskInterface, &ask, nullptr), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(FilterSeen(), std::vector<UCHAR>{IRP_MN_QUERY_INTERFACE});
  UCHAR untouched[64] = {};
  // Nothing may be written into the caller's interface record, and no reference may be counted for
  // an interface that was not handed out.
  EXPECT_EQ(memcmp(memory, untouched, sizeof(memory)), 0);
  EXPECT_EQ(Ext()->InterfaceReferenceCount, 0);
}

/* Before the start, and after a start that failed to make the child, the
 * relations name no child of this driver. */
class UnstartedRelationsTest : public FilteredVkdrvTest {};

TEST_F(UnstartedRelationsTest, BeforeTheStartTheListIsEmpty)
{
  /* The lower drivers refuse the start: the FDO stays as added, and the
   * relations are asked before the manager removes it. */
  FilterAnswer(IRP_MN_START_DEVICE, STATUS_DEVICE_NOT_READY);
  struct Probe {
    VkdrvTest *Test;
    // Starts at a value no real list would have, so a callback that never ran or got no list is
    // not mistaken for an empty one.
    ULONG Count = 0xFFFFFFFF;
    LONG Status = 0;
  };
  // The callback captures nothing and reaches the probe only through its Context pointer; static
  // storage keeps that pointer valid beyond the test body. A static is initialized only once,
  // hence the separate assignment that resets it on each run.
  static Probe probe;
  probe = Probe{this};
  FilterOnRequest(
      IRP_MN_START_DEVICE,
      [](void *Context) {
        Probe *p = (Probe *)Context;
        RelationsAsk ask = {BusRelations};
        ULONG_PTR information = 0;
        // Sent from inside the start request, at a moment when the FDO is attached but has not
        // started and has no child to report.
        p->Status = p->Test->SendPnp(IRP_MN_QUERY_DEVICE_RELATIONS, AskRelations, &ask, &information);
        if (information != 0) {
          p->Count = ((PDEVICE_RELATIONS)information)->Count;
          // Frees just the block: the list is expected to be empty, so there are no entries whose
          // references need dropping.
          ExFreePool((PVOID)information);
        }
      },
      &probe);
  EXPECT_EQ(StartCard(), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(probe.Status, STATUS_SUCCESS);
  EXPECT_EQ(probe.Count, 0u);
}

} // namespace
