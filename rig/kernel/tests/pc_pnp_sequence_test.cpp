/*
 * pc_pnp_sequence_test - the plug-and-play and power managers run a small bus
 * driver (on a PCI function) and the function driver of its child through
 * their sequences; each case asserts every request the managers sent, in
 * order, with its result, and the states the devices end in.
 */
#include "rig/kernel/tests/fake_function.h"
#include "rig/kernel/tests/pc_test.h"
#include "rig/kernel/tests/testdrv_pnp.h"

namespace {

// Each row of CASES is a scenario: registry parameters, which drivers are configured, the steps to
// take, then the expected request log and final states. The test body writes the parameters and
// sets the drivers first, adds the fake PCI function, optionally settles and clears the log, runs
// the steps through Run, and only then compares. Expected logs are built with Pnp and Power, and
// longer ones are joined by Cat from the shared identification and start fragments. BUS and CHILD
// serve both as device names in those logs and as the selectors that steps hand to Named.
const char BUS[] = "PCI\\VEN_5249&DEV_0001&SUBSYS_00015249&REV_01";
const char CHILD[] = "RIGTEST\\CHILD";
const LONG OK = STATUS_SUCCESS;
const LONG NS = STATUS_NOT_SUPPORTED;
// Expected twice in a refusal row, in the refusing device's log line and as the step's result, so
// the managers must hand the driver's status back unchanged.
const LONG REFUSED = STATUS_UNSUCCESSFUL;
// Appears only in the log line of the failed start; the step there is SETTLE, for which Run
// returns success whatever the devices did.
const LONG FAILED_START = STATUS_DEVICE_CONFIGURATION_ERROR;
// In the sleep rows system requests go to both devices, while device requests are expected for the
// bus alone.
const ULONG SYS = SystemPowerState;
const ULONG DEV = DevicePowerState;

// Detail tells apart requests that share a minor code: the ID type, text type or relation type. It
// is 0 for the minors that have no such subtype.
LoggedRequest Pnp(const char *Device, UCHAR Minor, ULONG Detail, LONG Status)
{
  return LoggedRequest{Device, IRP_MJ_PNP, Minor, Detail, Status};
}

// Type and State are packed into the single Detail field, so a system and a device request with
// the same minor code still compare as different.
LoggedRequest Power(const char *Device, UCHAR Minor, ULONG Type, ULONG State, LONG Status)
{
  return LoggedRequest{Device, IRP_MJ_POWER, Minor, RIG_POWER_DETAIL(Type, State), Status};
}

// Keeps the order of the parts, which is the order the requests must arrive in. Taking whole
// vectors lets a row mix shared fragments with an inline braced list.
std::vector<LoggedRequest> Cat(std::initializer_list<std::vector<LoggedRequest>> Parts)
{
  std::vector<LoggedRequest> all;
  for (const std::vector<LoggedRequest> &p : Parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

// CASES copies this list while it is itself being initialised, and globals in one source file are
// initialised in order of definition, so this and the other shared lists must stay above CASES.
const std::vector<LoggedRequest> BUS_IDENTIFIED = {
    Pnp(BUS, IRP_MN_QUERY_ID, BusQueryDeviceID, OK),
    Pnp(BUS, IRP_MN_QUERY_ID, BusQueryInstanceID, OK),
    Pnp(BUS, IRP_MN_QUERY_ID, BusQueryHardwareIDs, OK),
    Pnp(BUS, IRP_MN_QUERY_ID, BusQueryCompatibleIDs, OK),
    Pnp(BUS, IRP_MN_QUERY_CAPABILITIES, 0, OK),
    Pnp(BUS, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription, OK),
    Pnp(BUS, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextLocationInformation, OK),
    Pnp(BUS, IRP_MN_QUERY_BUS_INFORMATION, 0, OK),
    Pnp(BUS, IRP_MN_QUERY_RESOURCES, 0, OK),
    Pnp(BUS, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, 0, OK),
};

// A function rather than a constant because the last result varies: OK when the bus reports its
// child, NS when TDPNP_NO_CHILD is set. The rebalance row reuses it, since a restart repeats all
// five requests, yet it expects no new identification of the child.
std::vector<LoggedRequest> BusStarted(LONG Relations)
{
  return {
      Pnp(BUS, IRP_MN_FILTER_RESOURCE_REQUIREMENTS, 0, NS),
      Pnp(BUS, IRP_MN_START_DEVICE, 0, OK),
      Pnp(BUS, IRP_MN_QUERY_CAPABILITIES, 0, OK),
      Pnp(BUS, IRP_MN_QUERY_PNP_DEVICE_STATE, 0, OK),
      Pnp(BUS, IRP_MN_QUERY_DEVICE_RELATIONS, BusRelations, Relations),
  };
}

// The same ten queries in the same order as for the bus, but five are answered NS. The managers
// are expected to carry on past those answers, so NS here does not count as a failure.
const std::vector<LoggedRequest> CHILD_IDENTIFIED = {
    Pnp(CHILD, IRP_MN_QUERY_ID, BusQueryDeviceID, OK),
    Pnp(CHILD, IRP_MN_QUERY_ID, BusQueryInstanceID, OK),
    Pnp(CHILD, IRP_MN_QUERY_ID, BusQueryHardwareIDs, OK),
    Pnp(CHILD, IRP_MN_QUERY_ID, BusQueryCompatibleIDs, NS),
    Pnp(CHILD, IRP_MN_QUERY_CAPABILITIES, 0, OK),
    Pnp(CHILD, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription, OK),
    Pnp(CHILD, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextLocationInformation, NS),
    Pnp(CHILD, IRP_MN_QUERY_BUS_INFORMATION, 0, NS),
    Pnp(CHILD, IRP_MN_QUERY_RESOURCES, 0, NS),
    Pnp(CHILD, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, 0, NS),
};

// Kept apart from CHILD_IDENTIFIED because a child whose driver is configured late, or which is
// started again after removal, gets these requests without being identified anew.
const std::vector<LoggedRequest> CHILD_STARTED = {
    Pnp(CHILD, IRP_MN_FILTER_RESOURCE_REQUIREMENTS, 0, NS),
    Pnp(CHILD, IRP_MN_START_DEVICE, 0, OK),
    Pnp(CHILD, IRP_MN_QUERY_CAPABILITIES, 0, OK),
    Pnp(CHILD, IRP_MN_QUERY_PNP_DEVICE_STATE, 0, NS),
    Pnp(CHILD, IRP_MN_QUERY_DEVICE_RELATIONS, BusRelations, NS),
};

// A failing step is reported by its number here, so "step 3" means STOP. Each action needs its own
// case in Run.
enum Action {
  SETTLE,
  QUERY_STOP,
  CANCEL_STOP,
  STOP,
  REBALANCE,
  QUERY_REMOVE,
  CANCEL_REMOVE,
  REMOVE,
  REMOVE_NO_QUERY,
  SURPRISE_REMOVE,
  UNPLUG,
  CONFIGURE_CHILD_DRIVER,
  START,
  SLEEP,
  WAKE,
};

struct Step {
  Action What;
  const char *On; /* BUS or CHILD, for the actions on one device */
  // What Run must return. SETTLE, UNPLUG and CONFIGURE_CHILD_DRIVER can only give STATUS_SUCCESS,
  // so rows use OK for them and rely on Log and the states to show the outcome.
  LONG Result;
};

/* No node (never reported, or gone from the tree). */
const RigPnpState GONE = RigPnpDeleted;

struct SequenceCase {
  const char *Name;
  std::vector<const wchar_t *> Parameters; /* of the bus driver, set to 1 */
  bool ChildDriver;                        /* configured from the start */
  bool StartedFirst;                       /* settled before the steps */
  std::vector<Step> Steps;
  // The complete log, so an extra request fails the row just as a missing one does. With
  // StartedFirst it covers the steps only, because the log is cleared after the devices have
  // started.
  std::vector<LoggedRequest> Log;
  RigPnpState Bus;
  RigPnpState Child;
};

// Queries go to the child before the bus, and cancels run in the reverse order. When a query is
// refused, only the devices that had already agreed are undone: in the refused sleep row CHILD
// agrees, BUS answers REFUSED, and just CHILD is set back to PowerSystemWorking. BUS gets neither
// a device power query nor a set request.
const SequenceCase CASES[] = {
    {"enumeration_starts_the_bus_then_its_child",
     {},
     true,
     false,
     {{SETTLE, NULL, OK}},
     Cat({BUS_IDENTIFIED, BusStarted(OK), CHILD_IDENTIFIED, CHILD_STARTED}),
     RigPnpStarted,
     RigPnpStarted},
    {"a_child_without_a_driver_is_enumerated_not_started",
     {},
     false,
     false,
     {{SETTLE, NULL, OK}},
     Cat({BUS_IDENTIFIED, BusStarted(OK), CHILD_IDENTIFIED}),
     RigPnpStarted,
     RigPnpEnumerated},
    {"the_child_starts_once_its_driver_is_configured",
     {},
     false,
     true,
     {{CONFIGURE_CHILD_DRIVER, NULL, OK}, {START, CHILD, OK}},
     CHILD_STARTED,
     RigPnpStarted,
     RigPnpStarted},
    {"a_bus_with_no_child_reports_none",
     {TDPNP_NO_CHILD},
     true,
     false,
     {{SETTLE, NULL, OK}},
     Cat({BUS_IDENTIFIED, BusStarted(NS)}),
     RigPnpStarted,
     GONE},
    {"a_failed_start_is_followed_by_removal",
     {TDPNP_FAIL_START},
     true,
     false,
     {{SETTLE, NULL, OK}},
     Cat({BUS_IDENTIFIED,
          {Pnp(BUS, IRP_MN_FILTER_RESOURCE_REQUIREMENTS, 0, NS), Pnp(BUS, IRP_MN_START_DEVICE, 0, FAILED_START),
           Pnp(BUS, IRP_MN_REMOVE_DEVICE, 0, OK)}}),
     RigPnpStartFailed,
     GONE},
    {"a_stop_query_and_its_cancel",
     {},
     true,
     true,
     {{QUERY_STOP, BUS, OK}, {CANCEL_STOP, BUS, OK}},
     {Pnp(BUS, IRP_MN_QUERY_STOP_DEVICE, 0, OK), Pnp(BUS, IRP_MN_CANCEL_STOP_DEVICE, 0, OK)},
     RigPnpStarted,
     RigPnpStarted},
    {"a_refused_stop_query_changes_nothing",
     {TDPNP_REFUSE_QUERY_STOP},
     true,
     true,
     {{QUERY_STOP, BUS, REFUSED}},
     {Pnp(BUS, IRP_MN_QUERY_STOP_DEVICE, 0, REFUSED)},
     RigPnpStarted,
     RigPnpStarted},
    {"a_rebalance_stops_and_restarts_with_fresh_resources",
     {},
     true,
     true,
     {{REBALANCE, BUS, OK}},
     Cat({{Pnp(BUS, IRP_MN_QUERY_STOP_DEVICE, 0, OK), Pnp(BUS, IRP_MN_STOP_DEVICE, 0, OK),
           Pnp(BUS, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, 0, OK)},
          BusStarted(OK)}),
     RigPnpStarted,
     RigPnpStarted},
    {"a_stop_without_a_query",
     {},
     true,
     true,
     {{STOP, BUS, OK}},
     {Pnp(BUS, IRP_MN_STOP_DEVICE, 0, OK)},
     RigPnpStopped,
     RigPnpStarted},
    {"removal_queries_and_removes_children_first",
     {},
     true,
     true,
     {{REMOVE, BUS, OK}},
     {Pnp(CHILD, IRP_MN_QUERY_REMOVE_DEVICE, 0, OK), Pnp(BUS, IRP_MN_QUERY_REMOVE_DEVICE, 0, OK),
      Pnp(CHILD, IRP_MN_REMOVE_DEVICE, 0, OK), Pnp(BUS, IRP_MN_REMOVE_DEVICE, 0, OK)},
     RigPnpRemoved,
     GONE},
    {"a_refused_remove_query_is_cancelled_for_those_that_agreed",
     {TDPNP_REFUSE_QUERY_REMOVE},
     true,
     true,
     {{QUERY_REMOVE, BUS, REFUSED}},
     {Pnp(CHILD, IRP_MN_QUERY_REMOVE_DEVICE, 0, OK), Pnp(BUS, IRP_MN_QUERY_REMOVE_DEVICE, 0, REFUSED),
      Pnp(CHILD, IRP_MN_CANCEL_REMOVE_DEVICE, 0, OK)},
     RigPnpStarted,
     RigPnpStarted},
    {"a_remove_query_and_its_cancel",
     {},
     true,
     true,
     {{QUERY_REMOVE, BUS, OK}, {CANCEL_REMOVE, BUS, OK}},
     {Pnp(CHILD, IRP_MN_QUERY_REMOVE_DEVICE, 0, OK), Pnp(BUS, IRP_MN_QUERY_REMOVE_DEVICE, 0, OK),
      Pnp(BUS, IRP_MN_CANCEL_REMOVE_DEVICE, 0, OK), Pnp(CHILD, IRP_MN_CANCEL_REMOVE_DEVICE, 0, OK)},
     RigPnpStarted,
     RigPnpStarted},
    {"a_cancelled_remove_query_leaves_a_stopped_device_stopped",
     {},
     true,
     true,
     {{STOP, BUS, OK}, {QUERY_REMOVE, BUS, OK}, {CANCEL_REMOVE, BUS, OK}},
     {Pnp(BUS, IRP_MN_STOP_DEVICE, 0, OK), Pnp(CHILD, IRP_MN_QUERY_REMOVE_DEVICE, 0, OK),
      Pnp(BUS, IRP_MN_QUERY_REMOVE_DEVICE, 0, OK), Pnp(BUS, IRP_MN_CANCEL_REMOVE_DEVICE, 0, OK),
      Pnp(CHILD, IRP_MN_CANCEL_REMOVE_DEVICE, 0, OK)},
     RigPnpStopped,
     RigPnpStarted},
    {"a_removal_without_a_query",
     {},
     true,
     true,
     {{REMOVE_NO_QUERY, BUS, OK}},
     {Pnp(CHILD, IRP_MN_REMOVE_DEVICE, 0, OK), Pnp(BUS, IRP_MN_REMOVE_DEVICE, 0, OK)},
     RigPnpRemoved,
     GONE},
    {"surprise_removal_then_removal_children_first",
     {},
     true,
     true,
     {{SURPRISE_REMOVE, BUS, OK}},
     {Pnp(CHILD, IRP_MN_SURPRISE_REMOVAL, 0, OK), Pnp(BUS, IRP_MN_SURPRISE_REMOVAL, 0, OK),
      Pnp(CHILD, IRP_MN_REMOVE_DEVICE, 0, OK), Pnp(BUS, IRP_MN_REMOVE_DEVICE, 0, OK)},
     RigPnpRemoved,
     GONE},
    {"an_unplugged_function_is_surprise_removed_and_deleted",
     {},
     true,
     true,
     {{UNPLUG, NULL, OK}, {SETTLE, NULL, OK}},
     {Pnp(CHILD, IRP_MN_SURPRISE_REMOVAL, 0, OK), Pnp(BUS, IRP_MN_SURPRISE_REMOVAL, 0, OK),
      Pnp(CHILD, IRP_MN_REMOVE_DEVICE, 0, OK), Pnp(BUS, IRP_MN_REMOVE_DEVICE, 0, OK)},
     GONE,
     GONE},
    {"a_removed_child_starts_again",
     {},
     true,
     true,
     {{REMOVE, CHILD, OK}, {START, CHILD, OK}},
     Cat({{Pnp(CHILD, IRP_MN_QUERY_REMOVE_DEVICE, 0, OK), Pnp(CHILD, IRP_MN_REMOVE_DEVICE, 0, OK),
           Pnp(CHILD, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, 0, NS)},
          CHILD_STARTED}),
     RigPnpStarted,
     RigPnpStarted},
    {"sleep_asks_then_sets_children_first_and_wake_sets_parents_first",
     {},
     true,
     true,
     {{SLEEP, NULL, OK}, {WAKE, NULL, OK}},
     {Power(CHILD, IRP_MN_QUERY_POWER, SYS, PowerSystemSleeping3, OK),
      Power(BUS, IRP_MN_QUERY_POWER, SYS, PowerSystemSleeping3, OK),
      Power(BUS, IRP_MN_QUERY_POWER, DEV, PowerDeviceD3, OK),
      Power(CHILD, IRP_MN_SET_POWER, SYS, PowerSystemSleeping3, OK),
      Power(BUS, IRP_MN_SET_POWER, SYS, PowerSystemSleeping3, OK), Power(BUS, IRP_MN_SET_POWER, DEV, PowerDeviceD3, OK),
      Power(BUS, IRP_MN_SET_POWER, SYS, PowerSystemWorking, OK), Power(BUS, IRP_MN_SET_POWER, DEV, PowerDeviceD0, OK),
      Power(CHILD, IRP_MN_SET_POWER, SYS, PowerSystemWorking, OK)},
     RigPnpStarted,
     RigPnpStarted},
    {"a_refused_sleep_query_sets_those_that_agreed_back_to_working",
     {TDPNP_REFUSE_SLEEP},
     true,
     true,
     {{SLEEP, NULL, REFUSED}},
     {Power(CHILD, IRP_MN_QUERY_POWER, SYS, PowerSystemSleeping3, OK),
      Power(BUS, IRP_MN_QUERY_POWER, SYS, PowerSystemSleeping3, REFUSED),
      Power(CHILD, IRP_MN_SET_POWER, SYS, PowerSystemWorking, OK)},
     RigPnpStarted,
     RigPnpStarted},
};

// BUS without its subsystem and revision parts. The vendor and device numbers must agree with
// those passed to FakeInit, or the driver set for this ID would not belong to the function under
// test.
const wchar_t BUS_HARDWARE_ID[] = L"PCI\\VEN_5249&DEV_0001";
// The testbus key in this path is the same name that RigPnpSetDriver is given for the bus driver;
// change both together.
const wchar_t BUS_PARAMETERS[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testbus\\Parameters";
const UCHAR BUS_SLOT = 4;

class PnpSequenceTest : public PcTest, public ::testing::WithParamInterface<SequenceCase> {
protected:
  // A member rather than a local of the test body, so it still exists while the fixture's TearDown
  // runs.
  FakeFunction Fake;
  RigPciFunction *Function = NULL;

  // Usable only once the test body has set Function.
  RigPnpDevice *Bus(void) { return RigPnpFromPdo(RigPciFunctionPdo(Function)); }
  // Searched for on each call, because the child appears only after the bus reports it and can
  // vanish during a step.
  RigPnpDevice *Child(void) { return RigPnpFind(TDPNP_CHILD_ID, 0); }
  // Compares addresses, not text: a step must name CHILD itself, since an equal string literal
  // could select the bus.
  RigPnpDevice *Named(const char *On) { return On == CHILD ? Child() : Bus(); }

  void ConfigureChildDriver(void)
  {
    // A failed ASSERT returns from this helper only; the failure is recorded, but the caller
    // carries on.
    ASSERT_EQ(RigPnpSetDriver(TDPNP_CHILD_ID, L"testdrv_pnpleaf.dll", L"testleaf"), STATUS_SUCCESS);
  }

  LONG Run(const Step &S)
  {
    switch (S.What) {
    case SETTLE:
      RigPnpSettle();
      return STATUS_SUCCESS;
    case QUERY_STOP:
      return RigPnpQueryStop(Named(S.On));
    case CANCEL_STOP:
      return RigPnpCancelStop(Named(S.On));
    case STOP:
      return RigPnpStop(Named(S.On));
    case REBALANCE:
      return RigPnpRebalance(Named(S.On));
    case QUERY_REMOVE:
      return RigPnpQueryRemove(Named(S.On));
    case CANCEL_REMOVE:
      return RigPnpCancelRemove(Named(S.On));
    case REMOVE:
      return RigPnpRemove(Named(S.On), 0);
    case REMOVE_NO_QUERY:
      // The flag skips the query round: the row using it expects the two remove requests alone,
      // where a plain REMOVE of the bus expects two queries before them.
      return RigPnpRemove(Named(S.On), RIG_PNP_REMOVE_NO_QUERY);
    case SURPRISE_REMOVE:
      return RigPnpSurpriseRemove(Named(S.On));
    case UNPLUG:
      // The row that unplugs follows this with SETTLE, so its log and states are compared after
      // the manager has settled.
      RigPciUnplug(Function);
      return STATUS_SUCCESS;
    case CONFIGURE_CHILD_DRIVER:
      ConfigureChildDriver();
      return STATUS_SUCCESS;
    case START:
      return RigPnpStart(Named(S.On));
    case SLEEP:
      return RigPowerSleep(PowerSystemSleeping3);
    case WAKE:
      return RigPowerWake();
    }
    // Reached only by an action without a case above. No row expects this status, so such a step
    // fails rather than passing unnoticed.
    return STATUS_NOT_IMPLEMENTED;
  }

  // Folds a device that cannot be found into the same value as one whose state is RigPnpDeleted,
  // so rows need only GONE for both.
  static RigPnpState StateOf(RigPnpDevice *Device) { return Device != NULL ? RigPnpGetState(Device) : GONE; }
};

TEST_P(PnpSequenceTest, SendsTheRequestsInOrder)
{
  const SequenceCase &c = GetParam();
  // Written before the driver is set and the function added, so the values are in place before the
  // bus driver can first run.
  for (const wchar_t *parameter : c.Parameters) {
    ULONG one = 1;
    ASSERT_EQ(RigRegistrySetValue(BUS_PARAMETERS, parameter, REG_DWORD, &one, sizeof(one)), STATUS_SUCCESS);
  }
  ASSERT_EQ(RigPnpSetDriver(BUS_HARDWARE_ID, L"testdrv_pnpbus.dll", L"testbus"), STATUS_SUCCESS);
  // Without this the child is only enumerated when the manager settles, until a
  // CONFIGURE_CHILD_DRIVER step and a START.
  if (c.ChildDriver)
    ConfigureChildDriver();
  FakeInit(&Fake, 0x5249, 0x0001, 0x00015249);
  RigPciFunctionConfig config = FakeConfig(&Fake, BUS_SLOT);
  Function = RigPciAddFunction(&config);
  ASSERT_NE(Function, nullptr);
  // Looked up before the steps, so the final check does not have to go through Function after an
  // UNPLUG.
  RigPnpDevice *bus = Bus();
  if (c.StartedFirst) {
    RigPnpSettle();
    ASSERT_EQ(RigPnpGetState(bus), RigPnpStarted);
    // Drops the requests of enumeration and first start, which would otherwise precede those of
    // the steps.
    RigPnpLogClear();
  }

  // A wrong result does not end the loop: later steps still run, and the log and states are still
  // compared.
  for (const Step &step : c.Steps)
    EXPECT_EQ(Run(step), step.Result) << "step " << (int)step.What;

  EXPECT_EQ(TakeRequestLines(), RequestLines(c.Log));
  EXPECT_EQ(StateOf(bus), c.Bus);
  EXPECT_EQ(StateOf(Child()), c.Child);
}

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PnpSequenceTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<SequenceCase> &info) { return info.param.Name; });

} // namespace
