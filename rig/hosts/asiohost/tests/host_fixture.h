/*
 * host_fixture.h - the fixture of the test host's tests: COM on the test's
 * thread, the driver registered as an installer would (the DLL built
 * against the fake platform, next to the test), fresh fake cards, and the
 * driver's settings in the registry removed before and after each test.
 */
#ifndef VK_RIG_HOSTS_ASIOHOST_TESTS_HOST_FIXTURE_H
#define VK_RIG_HOSTS_ASIOHOST_TESTS_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "rig/hosts/asiohost/asio_host.h"
#include "vk_ids.h"

#include <string>
#include <vector>

/* The driver's texts for hosts, as the system names them. */
#define DRIVER_NAME  ASIO_DRIVER_NAME
#define SETTINGS_KEY "Software\\KWO\\VELK44Qvo"

/* The full path of the driver DLL under test. */
std::string DriverDllPath();

/* The driver's settings under HKEY_LOCAL_MACHINE. */
void SetSetting(const char *Name, DWORD Value);
void SetRawSetting(const char *Name, DWORD Type, const void *Data, DWORD Bytes);
void ClearSettings();

class AsioHostTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  /* Adds Count cards of the controller with the system's tags. */
  void AddCards(int Count);
  /* Creates the driver as hosts do; the fixture releases it at the end
   * unless the test has released it itself (ForgetDriver). */
  IASIO *CreateDriver();
  void ForgetDriver(IASIO *Driver);
  /* Adds Cards cards, creates the driver and runs init, which must
   * succeed. */
  IASIO *OpenDriver(int Cards);

  std::string ErrorText(IASIO *Driver);

private:
  std::vector<IASIO *> Drivers;
};

#endif
