/*
 * pc_power_test - where the power manager delivers requests (a stack whose
 * top device sets DO_POWER_PAGABLE at PASSIVE_LEVEL, through the manager's
 * own thread when they come from higher; any other at DISPATCH_LEVEL), the
 * device requests that drivers ask for, and the states that drivers and
 * the manager record.
 */
#include "rig/kernel/tests/fake_function.h"
#include "rig/kernel/tests/pc_test.h"
#include "rig/kernel/tests/testdrv_pnp.h"

#include <stdio.h>

#include <chrono>
#include <thread>

namespace {

struct PowerLine {
  std::string Who;
  ULONG Minor, Type, State, Irql;
};

std::vector<PowerLine> PowerLines(void)
{
  std::vector<PowerLine> lines;
  for (const std::string &text : TakeDebugLines(TDPNP_COMPONENT)) {
    char who[32];
    PowerLine l;
    if (sscanf(text.c_str(), "%31[^:]: power %lu %lu %lu irql %lu", who, &l.Minor, &l.Type, &l.State, &l.Irql) == 5) {
      l.Who = who;
      lines.push_back(l);
    }
  }
  return lines;
}

class PowerTest : public PcTest {
protected:
  FakeFunction Fake;
  RigPciFunction *Function = NULL;
  RigPnpDevice *Bus = NULL;

  void SetUp() override
  {
    PcTest::SetUp();
    ASSERT_EQ(RigPnpSetDriver(L"PCI\\VEN_5249&DEV_0001", L"testdrv_pnpbus.dll", L"testbus"), STATUS_SUCCESS);
    ASSERT_EQ(RigPnpSetDriver(TDPNP_CHILD_ID, L"testdrv_pnpleaf.dll", L"testleaf"), STATUS_SUCCESS);
    FakeInit(&Fake, 0x5249, 0x0001, 0x00015249);
    RigPciFunctionConfig config = FakeConfig(&Fake, 4);
    Function = RigPciAddFunction(&config);
    ASSERT_NE(Function, nullptr);
    RigPnpSettle();
    Bus = RigPnpFromPdo(RigPciFunctionPdo(Function));
    ASSERT_EQ(RigPnpGetState(RigPnpFind(TDPNP_CHILD_ID, 0)), RigPnpStarted);
    TakeDebugLines(TDPNP_COMPONENT);
  }

  PDEVICE_OBJECT BusFdo(void) { return IoGetAttachedDevice(RigPciFunctionPdo(Function)); }
};

TEST_F(PowerTest, PageableStacksGetRequestsAtPassiveLevelOthersAtDispatchLevel)
{
  ASSERT_EQ(RigPowerSleep(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(RigPowerWake(), STATUS_SUCCESS);
  std::vector<PowerLine> lines = PowerLines();
  ULONG seen[3] = {};
  for (const PowerLine &l : lines) {
    if (l.Who == "bus-fdo") {
      EXPECT_EQ(l.Irql, (ULONG)PASSIVE_LEVEL) << l.Minor << " " << l.Type << " " << l.State;
      seen[0]++;
    } else {
      EXPECT_EQ(l.Irql, (ULONG)DISPATCH_LEVEL) << l.Who << " " << l.Minor << " " << l.Type << " " << l.State;
      seen[l.Who == "leaf" ? 1 : 2]++;
    }
  }
  /* bus: S query, D query, S set, D set to sleep; S set, D set to wake.
   * leaf and the child under it: S query, S set to sleep; S set to wake. */
  EXPECT_EQ(seen[0], 6u);
  EXPECT_EQ(seen[1], 3u);
  EXPECT_EQ(seen[2], 3u);
}

TEST_F(PowerTest, DriversAndTheManagerRecordTheStates)
{
  EXPECT_EQ(RigPowerSystemState(), PowerSystemWorking);
  ASSERT_EQ(RigPowerSleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(RigPowerSystemState(), PowerSystemSleeping3);
  EXPECT_EQ(RigPowerDeviceState(BusFdo()), PowerDeviceD3);
  EXPECT_EQ(RigPowerDeviceState(RigPciFunctionPdo(Function)), PowerDeviceD3);
  EXPECT_EQ(Fake.PowerState, 3u);
  EXPECT_EQ(RigPowerDeviceState(RigPnpPdo(RigPnpFind(TDPNP_CHILD_ID, 0))), PowerDeviceUnspecified);
  ASSERT_EQ(RigPowerWake(), STATUS_SUCCESS);
  EXPECT_EQ(RigPowerSystemState(), PowerSystemWorking);
  EXPECT_EQ(RigPowerDeviceState(BusFdo()), PowerDeviceD0);
  EXPECT_EQ(Fake.PowerState, 0u);
}

struct Completion {
  KEVENT Done;
  NTSTATUS Status;
  UCHAR Minor;
};

VOID NTAPI RequestDone(PDEVICE_OBJECT Device, UCHAR Minor, POWER_STATE State, PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
  (void)Device;
  (void)State;
  Completion *c = static_cast<Completion *>(Context);
  c->Status = IoStatus->Status;
  c->Minor = Minor;
  KeSetEvent(&c->Done, IO_NO_INCREMENT, FALSE);
}

TEST_F(PowerTest, ADeviceRequestAskedForAtDispatchLevelReachesAPageableStackAtPassiveLevel)
{
  Completion done = {};
  KeInitializeEvent(&done.Done, NotificationEvent, FALSE);
  done.Status = STATUS_PENDING;
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  NTSTATUS status = PoRequestPowerIrp(RigPciFunctionPdo(Function), IRP_MN_SET_POWER, d3, RequestDone, &done, NULL);
  KeLowerIrql(old);
  EXPECT_EQ(status, STATUS_PENDING);
  ASSERT_EQ(KeWaitForSingleObject(&done.Done, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
  EXPECT_EQ(done.Status, STATUS_SUCCESS);
  EXPECT_EQ(done.Minor, IRP_MN_SET_POWER);
  std::vector<PowerLine> lines = PowerLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Who, "bus-fdo");
  EXPECT_EQ(lines[0].Irql, (ULONG)PASSIVE_LEVEL);
  EXPECT_EQ(lines[0].Type, (ULONG)DevicePowerState);
  EXPECT_EQ(lines[0].State, (ULONG)PowerDeviceD3);
  EXPECT_EQ(Fake.PowerState, 3u);
}

/* What the top device's references were when the requester was told. */
struct ReferencesSeen {
  KEVENT Done;
  PDEVICE_OBJECT Top;
  LONG References;
};

VOID NTAPI NoteReferences(PDEVICE_OBJECT Device, UCHAR Minor, POWER_STATE State, PVOID Context,
                          PIO_STATUS_BLOCK IoStatus)
{
  (void)Device;
  (void)Minor;
  (void)State;
  (void)IoStatus;
  ReferencesSeen *seen = static_cast<ReferencesSeen *>(Context);
  seen->References = RigObjectReferences(seen->Top);
  KeSetEvent(&seen->Done, IO_NO_INCREMENT, FALSE);
}

/* A requester may let the device go as soon as it is told: the manager's
 * reference on the stack must be gone by then, or its last release (and
 * the device's deletion) could come on the manager's thread afterwards. */
TEST_F(PowerTest, TheManagerLetsTheStackGoBeforeTheRequesterIsTold)
{
  ReferencesSeen seen = {};
  KeInitializeEvent(&seen.Done, NotificationEvent, FALSE);
  seen.Top = BusFdo();
  seen.References = -1;
  LONG before = RigObjectReferences(seen.Top);
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  ASSERT_EQ(PoRequestPowerIrp(RigPciFunctionPdo(Function), IRP_MN_QUERY_POWER, d0, NoteReferences, &seen, NULL),
            STATUS_PENDING);
  LARGE_INTEGER bound;
  bound.QuadPart = -10 * 1000 * 10000LL; /* 10 s */
  ASSERT_EQ(KeWaitForSingleObject(&seen.Done, Executive, KernelMode, FALSE, &bound), STATUS_SUCCESS)
      << "the requester's callback";
  EXPECT_EQ(seen.References, before);
}

TEST_F(PowerTest, PassingARequestDownAtDispatchLevelToAPageableDeviceWaitsForPassiveLevel)
{
  RigIoRequest *request = RigIoRequestCreate(BusFdo(), IRP_MJ_POWER, IRP_MN_QUERY_POWER, NULL);
  ASSERT_NE(request, nullptr);
  PIRP irp = RigIoRequestIrp(request);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State.DeviceState = PowerDeviceD2;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  NTSTATUS status = PoCallDriver(BusFdo(), irp);
  KeLowerIrql(old);
  EXPECT_EQ(status, STATUS_PENDING);
  for (int i = 0; i < 10000 && !RigIoRequestCompleted(request); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(RigIoRequestCompleted(request));
  EXPECT_EQ(RigIoRequestStatus(request, NULL), STATUS_SUCCESS);
  RigIoRequestFree(request);
  std::vector<PowerLine> lines = PowerLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Irql, (ULONG)PASSIVE_LEVEL);
  EXPECT_EQ(lines[0].State, (ULONG)PowerDeviceD2);
}

} // namespace
