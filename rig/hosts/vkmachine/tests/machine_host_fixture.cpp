/*
 * machine_host_fixture.cpp - the machine, the card's device list and the
 * test's ASIO host (see machine_host_fixture.h).
 */
#include "rig/hosts/vkmachine/tests/machine_host_fixture.h"

#include <objbase.h>

#include <string>

#include "rig/bridge/rig_bridge.h"
#include "tests/support/test_bound.h"
#include "vk_ids.h"

namespace {

std::string DriverPath()
{
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(NULL, path, sizeof(path));
  std::string folder(path, length);
  return folder.substr(0, folder.rfind('\\') + 1) + "vkasio_rig.dll";
}

} // namespace

void MachineHostTest::SetUp()
{
  ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
  RegisteredBefore = HostDriverRegistered(ASIO_DRIVER_NAME, CLSID_AsioDriver);
  ASSERT_TRUE(MachineStart(&M, 1, true)) << "vkmachine did not come up";
  List = CreateDeviceList();
  ASSERT_NE(List, nullptr);
  ASSERT_EQ(EnsureOpen(List), 1);
  SelectDevice(List, 0);
  MapStatusBlock(List, MAP_REQUEST_MAP, &Mapping, &Status);
  ASSERT_NE(Status, nullptr);
}

void MachineHostTest::TearDown()
{
  if (Driver != nullptr) {
    HostStreamClose(&Stream);
    Driver->Release();
  }
  if (Status != nullptr)
    MapStatusBlock(List, MAP_REQUEST_UNMAP, &Mapping, &Status);
  if (List != nullptr) {
    CloseAllDevices(List);
    DeleteDeviceList(List);
  }
  RigBridgeProcessExit();
  EXPECT_EQ(MachineStop(&M), 0u) << "vkmachine did not shut down cleanly";
  if (!RegisteredBefore)
    HostRemoveRegistration(ASIO_DRIVER_NAME, CLSID_AsioDriver);
  CoUninitialize();
}

void MachineHostTest::CreateDriver()
{
  CLSID classId;
  ASSERT_TRUE(HostRegisterDriver(ASIO_DRIVER_NAME, CLSID_AsioDriver, DriverPath().c_str()));
  ASSERT_TRUE(HostFindDriver(ASIO_DRIVER_NAME, &classId));
  ASSERT_EQ(HostCreateDriver(classId, &Driver), S_OK);
}

void MachineHostTest::Period()
{
  LONG before = HostStreamSwitchCount(&Stream);
  volatile uint32_t *stall = &Status->AsioStallCount;
  /* A period end counts the stall counter up; a switch that the host
   * finished meanwhile has cleared it again. */
  for (LONG step = 0; *stall == 0 && HostStreamSwitchCount(&Stream) == before; step++) {
    ASSERT_LT(step, 2 * PERIOD_STEPS) << "no period end came for switch " << before;
    ASSERT_TRUE(MachineClockAdvance(&M, PeriodUnits / PERIOD_STEPS));
  }
  ASSERT_TRUE(HostStreamWaitSwitches(&Stream, before + 1, WAIT_MS)) << "the host's switch " << before;
  ASSERT_TRUE(StallCleared()) << "the driver cleared the stall counter after switch " << before;
}

bool MachineHostTest::StallCleared()
{
  volatile uint32_t *stall = &Status->AsioStallCount;
  vktest::WaitingFor waiting("the driver to clear the stall counter after a switch");
  return vktest::Eventually([&] { return *stall == 0; }, WAIT_MS);
}
