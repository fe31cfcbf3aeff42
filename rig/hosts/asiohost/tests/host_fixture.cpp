/*
 * host_fixture.cpp - the fixture of the test host's tests.
 */
#include "host_fixture.h"

#include <objbase.h>

#include <algorithm>

// Each test runs between SetUp and TearDown, and the drivers it creates wait in Drivers for their
// final Release. ClearSettings deletes just the values named here, so a setting the tests start
// writing must join this list.
static const char *const SETTING_NAMES[] = {"ProcessNow", "UseOutReady", "OutLatency", "InLatency"};

std::string DriverDllPath()
{
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(NULL, path, sizeof(path));
  std::string folder(path, length);
  // Keeps the last backslash: "C:\t\a.exe" gives "C:\t\". With none, npos + 1 wraps to 0 and the
  // bare DLL name remains.
  return folder.substr(0, folder.rfind('\\') + 1) + VK_ASIO_TEST_DLL;
}

void AsioHostTest::SetUp()
{
  FakeReset();
  ClearSettings();
  ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
  ASSERT_TRUE(HostRegisterDriver(DRIVER_NAME, CLSID_AsioDriver, DriverDllPath().c_str()));
}

void AsioHostTest::TearDown()
{
  // Driver code lives in the DLL, which CoUninitialize may unload, so the references go first.
  for (IASIO *driver : Drivers)
    driver->Release();
  Drivers.clear();
  EXPECT_TRUE(HostUnregisterDriver(DRIVER_NAME, CLSID_AsioDriver));
  CoUninitialize();
  ClearSettings();
  FakeReset();
}

void AsioHostTest::AddCards(int Count)
{
  for (int i = 0; i < Count; i++) {
    FakeCardSetup setup;
    FakeDefaultCard(&setup);
    ASSERT_GE(FakeAddCard(&setup), 0);
  }
}

IASIO *AsioHostTest::CreateDriver()
{
  CLSID classId;
  EXPECT_TRUE(HostFindDriver(DRIVER_NAME, &classId));
  IASIO *driver = NULL;
  EXPECT_EQ(HostCreateDriver(classId, &driver), S_OK);
  // EXPECT lets a failed creation reach this point; a null is returned but not kept for TearDown.
  if (driver != NULL)
    Drivers.push_back(driver);
  return driver;
}

void AsioHostTest::ForgetDriver(IASIO *Driver)
{
  // Drops the pointer without releasing it; otherwise TearDown would release it a second time.
  Drivers.erase(std::remove(Drivers.begin(), Drivers.end(), Driver), Drivers.end());
}

IASIO *AsioHostTest::OpenDriver(int Cards)
{
  AddCards(Cards);
  IASIO *driver = CreateDriver();
  if (driver != NULL)
    EXPECT_EQ(driver->init(NULL), ASIOTrue);
  return driver;
}

void SetRawSetting(const char *Name, DWORD Type, const void *Data, DWORD Bytes)
{
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, SETTINGS_KEY, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, Name, 0, Type, static_cast<const BYTE *>(Data), Bytes), ERROR_SUCCESS);
  RegCloseKey(key);
}

void SetSetting(const char *Name, DWORD Value) { SetRawSetting(Name, REG_DWORD, &Value, sizeof(Value)); }

void ClearSettings()
{
  HKEY key;
  // No key means no settings to remove.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SETTINGS_KEY, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return;
  for (const char *name : SETTING_NAMES)
    RegDeleteValueA(key, name);
  RegCloseKey(key);
}

std::string AsioHostTest::ErrorText(IASIO *Driver)
{
  // Zeroed, so the text is empty if the driver writes nothing.
  char text[ASIO_ERROR_MESSAGE_CHARS + 1] = {0};
  Driver->getErrorMessage(text);
  return text;
}
