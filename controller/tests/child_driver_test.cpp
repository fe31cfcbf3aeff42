/*
 * child_driver_test.cpp - the PnP manager enumerates the card's child and
 * loads the driver that its hardware identifier names; that driver (the
 * child test driver, standing where the WDM driver will) takes both
 * interfaces as a port class adapter does, and answers the card's rate
 * announcements by asking the controller for the rate through the
 * direct-call interface.
 */
#include "controller/tests/child_test.h"

#include "controller/tests/testdrv_child.h"

namespace {

const wchar_t CHILD_ID[] = L"KWO\\VELK44ZR_01";

class ChildDriverTest : public ChildTest {
protected:
  void SetUp() override
  {
    FilteredVkdrvTest::SetUp();
    ASSERT_EQ(RigPnpSetDriver(CHILD_ID, TDCHILD_IMAGE, TDCHILD_SERVICE), STATUS_SUCCESS);
    ASSERT_EQ(StartCard(), STATUS_SUCCESS);
    RigPnpSettle();
    ChildNode = RigPnpFind(CHILD_ID, 0);
    ASSERT_NE(ChildNode, nullptr);
    ASSERT_EQ(RigPnpGetState(ChildNode), RigPnpStarted);
  }

  /* The child test driver's device, on top of the child. */
  PDEVICE_OBJECT Function()
  {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(Child());
    ObDereferenceObject(top);
    return top;
  }
  LONG Control(ULONG Code, void *Output, ULONG OutputBytes)
  {
    ULONG_PTR info = 0;
    return RigIoControl(Function(), nullptr, Code, FALSE, nullptr, 0, Output, OutputBytes, &info, 10000);
  }
  TdChildReport Report()
  {
    TdChildReport r = {};
    EXPECT_EQ(Control(IOCTL_TDCHILD_REPORT, &r, sizeof(r)), STATUS_SUCCESS);
    return r;
  }

  RigPnpDevice *ChildNode = nullptr;
};

TEST_F(ChildDriverTest, TheDriverOnTheChildGetsBothInterfacesAtItsStart)
{
  ASSERT_NE(Function(), Child()) << "the child's driver is attached";
  TdChildReport r = Report();
  EXPECT_EQ(r.InterfaceStatus, STATUS_SUCCESS);
  EXPECT_EQ(r.InterfaceSize, 56u);
  EXPECT_EQ(r.InterfaceVersion, 1u);
  EXPECT_EQ(r.ChildIndex, 1u);
  EXPECT_EQ(r.SampleRate, 44100u);
  EXPECT_EQ(r.RateAtStart, 44100u) << "a direct call from the child's driver";
  EXPECT_EQ(r.CommandContext, (uint64_t)(ULONG_PTR)Ext());
  EXPECT_EQ(Ext()->InterfaceReferenceCount, 1);

  ASSERT_NE(r.DmaAdapter, 0u) << "IoGetDmaAdapter through the bus interface";
  EXPECT_EQ(r.DmaAdapter, (uint64_t)(ULONG_PTR)DmaAdapter()) << "the same adapter for every caller";
  EXPECT_EQ(r.DmaVersion, 1u);
  EXPECT_EQ(r.DmaSize, 16u);
  EXPECT_EQ(r.DmaOperationsSize, 0x118u);
  RemoveAll();
}

/* A stop query of the card alone does not ask the child: the reference of
 * the child's driver refuses it. A removal query asks the child first;
 * once its driver agreed, its reference no longer holds the card, and a
 * cancel puts it back. */
TEST_F(ChildDriverTest, WhileTheChildsDriverHoldsTheInterfaceTheCardRefusesToStopButMayGoWithIt)
{
  EXPECT_NE(RigPnpQueryStop(Node()), STATUS_SUCCESS);
  EXPECT_EQ(RigPnpGetState(Node()), RigPnpStarted);
  EXPECT_EQ(Ext()->InterfaceReferenceCount, 1);
  ASSERT_EQ(RigPnpQueryRemove(Node()), STATUS_SUCCESS);
  EXPECT_EQ(RigPnpGetState(ChildNode), RigPnpRemovePending);
  EXPECT_EQ(Ext()->InterfaceReferenceCount, 0) << "set aside while the child's driver agreed to go";
  ASSERT_EQ(RigPnpCancelRemove(Node()), STATUS_SUCCESS);
  EXPECT_EQ(RigPnpGetState(Node()), RigPnpStarted);
  EXPECT_EQ(RigPnpGetState(ChildNode), RigPnpStarted);
  EXPECT_EQ(Ext()->InterfaceReferenceCount, 1) << "the cancel puts it back";
  EXPECT_NE(RigPnpQueryStop(Node()), STATUS_SUCCESS);
  ASSERT_EQ(Control(IOCTL_TDCHILD_RELEASE, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->InterfaceReferenceCount, 0);
  ASSERT_EQ(RigPnpQueryStop(Node()), STATUS_SUCCESS);
  EXPECT_EQ(RigPnpCancelStop(Node()), STATUS_SUCCESS);
  RemoveAll();
}

/* The child's stack holds one reference for each of its starts: a stop
 * gives it back (so that the card may stop meanwhile), the next start
 * takes a new one, a cancelled stop query puts it back; restarts leave no
 * reference behind, and the card then goes with a removal query. */
TEST_F(ChildDriverTest, RestartsOfTheChildsStackLeaveOneReference)
{
  const int RESTARTS = 5;
  for (int i = 0; i < RESTARTS; i++) {
    ASSERT_EQ(RigPnpQueryStop(ChildNode), STATUS_SUCCESS) << "restart " << i;
    EXPECT_EQ(Ext()->InterfaceReferenceCount, 0);
    ASSERT_EQ(RigPnpCancelStop(ChildNode), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->InterfaceReferenceCount, 1) << "the cancelled stop puts it back";
    ASSERT_EQ(RigPnpQueryStop(ChildNode), STATUS_SUCCESS);
    ASSERT_EQ(RigPnpStop(ChildNode), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->InterfaceReferenceCount, 0) << "restart " << i;
    ASSERT_EQ(RigPnpRebalance(Node()), STATUS_SUCCESS) << "the card stops while its child is stopped";
    ASSERT_EQ(RigPnpStart(ChildNode), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->InterfaceReferenceCount, 1) << "restart " << i;
  }
  ASSERT_EQ(RigPnpRemove(Node(), 0), STATUS_SUCCESS) << "a removal with its query";
  EXPECT_EQ(RigPnpGetState(ChildNode), RigPnpDeleted);
  EXPECT_EQ(UnloadDriver(), STATUS_SUCCESS);
  ExpectNothingLeft();
}

/* The start announces its rate to the WDM driver's control device; the
 * driver asks for the rate while the announcement waits, and that call
 * reaches the adapter being started. Later calls reach it too. */
TEST_F(ChildDriverTest, ARestartedCardsAnnouncementAndLaterCallsReachTheNewAdapter)
{
  ASSERT_EQ(Control(IOCTL_TDCHILD_RELEASE, nullptr, 0), STATUS_SUCCESS);
  CardAdapter *old = Adapter();
  EXPECT_EQ(Report().Announcements, 0u) << "the child's driver came after the first start";
  ASSERT_EQ(RigPnpRebalance(Node()), STATUS_SUCCESS);
  ASSERT_NE(Adapter(), nullptr);
  EXPECT_NE(Adapter(), old);
  TdChildReport r = Report();
  EXPECT_EQ(r.Announcements, 1u);
  EXPECT_EQ(r.AnnouncedRate, 44100u);
  EXPECT_EQ(r.AnsweredRate, 44100u) << "the direct call during the announcement found the new adapter";
  TdChildValue rate = {};
  ASSERT_EQ(Control(IOCTL_TDCHILD_ASK_RATE, &rate, sizeof(rate)), STATUS_SUCCESS);
  EXPECT_EQ(rate.Value, Adapter()->Hardware->ClockRate);
  RemoveAll();
}

TEST_F(ChildDriverTest, TheCardsRemovalTakesTheChildsDriverAndLeavesNothing)
{
  RemoveAll();
  EXPECT_EQ(RigPnpGetState(ChildNode), RigPnpDeleted);
  EXPECT_EQ(RigDriverFind(TDCHILD_SERVICE), nullptr) << "unloaded with its last device";
}

} // namespace
