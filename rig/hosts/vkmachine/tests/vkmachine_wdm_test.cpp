/*
 * vkmachine_wdm_test - the installation data at work beside vkmachine:
 * the machine binds vkdrv and vkwdm from it, so that a kernel-streaming
 * client in this process, reaching the machine over its pipe, finds the
 * six filters with the display names the data gives their pins, and sees
 * them registered again under a new rate's names, and gone and back with
 * the card's removal, start and restarts; and the install step of
 * the Wine prefix (vkinstall) writes the ASIO driver's registration, with
 * which a host finds and creates the driver, and takes it away again.
 */
#include <windows.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include "devaccess/device_commands.h"
#include "devaccess/device_list.h"
#include "rig/bridge/pipe_protocol.h"
#include "rig/hosts/asiohost/asio_host.h"
#include "rig/hosts/ksclient/ks_client.h"
#include "rig/hosts/vkmachine/tests/machine_process.h"
#include "tests/support/test_bound.h"
#include "vk_install.h"
#include "wdm/tests/endpoint_names.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

using Names = std::vector<std::wstring>;

Names AudioFilters(std::vector<std::wstring> *Paths = NULL)
{
  std::vector<std::wstring> paths;
  EXPECT_EQ(KsFindFilters(KSCATEGORY_AUDIO, &paths), (DWORD)ERROR_SUCCESS);
  Names names;
  for (const std::wstring &p : paths)
    names.push_back(KsFilterName(p));
  if (Paths != NULL)
    *Paths = paths;
  return names;
}

/* The card's rate as the ASIO driver sets it, through a device list of
 * its own that is closed again. */
bool ChangeRate(ULONG Rate)
{
  DeviceList list;
  memset(&list, 0, sizeof(list));
  if (EnsureOpen(&list) != 1)
    return false;
  SelectDevice(&list, 0);
  bool set = SetAsioRate(&list, Rate) != FALSE;
  CloseAllDevices(&list);
  return set;
}

std::wstring OwnDir(void)
{
  wchar_t path[MAX_PATH];
  DWORD chars = GetModuleFileNameW(NULL, path, MAX_PATH);
  std::wstring dir(path, chars);
  return dir.substr(0, dir.find_last_of(L'\\') + 1);
}

std::wstring GuidText(const GUID &G)
{
  wchar_t text[40];
  StringFromGUID2(G, text, 40);
  return text;
}

/* A REG_SZ value; "" when there is none. */
std::wstring Text(HKEY Root, const std::wstring &Path, const wchar_t *Name)
{
  wchar_t value[MAX_PATH] = L"";
  DWORD bytes = sizeof(value);
  if (RegGetValueW(Root, Path.c_str(), Name, RRF_RT_REG_SZ, NULL, value, &bytes) != ERROR_SUCCESS)
    return L"";
  return value;
}

bool KeyExists(HKEY Root, const std::wstring &Path)
{
  HKEY key;
  if (RegOpenKeyExW(Root, Path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

} // namespace

TEST(VkmachineWdmTest, TheMachineBindsBothDriversFromTheInstallationData)
{
  MachineProcess m;
  ASSERT_TRUE(MachineStart(&m, 1, true));
  std::vector<std::wstring> paths;
  EXPECT_EQ(AudioFilters(&paths), EndpointSetNames(44));
  for (size_t i = 0; i < paths.size(); i++) {
    if (KsFilterName(paths[i]) != L"KWO_Mixer1_44")
      continue;
    HANDLE topology = NULL;
    ASSERT_EQ(KsOpenFilter(paths[i], &topology), (DWORD)ERROR_SUCCESS);
    KsPinInfo line;
    EXPECT_EQ(KsReadPin(topology, 1, &line), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(line.Name, std::wstring(VkInstallNames[0].DisplayName)) << "the display name of PinNamePair1";
    KsPinInfo capture;
    EXPECT_EQ(KsReadPin(topology, 3, &capture), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(KsFilterName(capture.ConnectedPath), L"KWO_Wave1_44");
    KsClose(topology);
  }

  EXPECT_TRUE(ChangeRate(96000));
  EXPECT_EQ(AudioFilters(), EndpointSetNames(96));
  EXPECT_EQ(MachineStop(&m), 0u) << "the machine shuts down and both drivers unload cleanly";
}

/* The card's life under the loaded WDM driver, as the machine's PnP
 * manager drives it: a removal with its query takes both drivers away
 * and the endpoints with them, a new start brings them back, restarts of
 * the card (its child stopped meanwhile) keep them, and rate changes
 * still reach them; the machine then shuts down with both drivers
 * unloading cleanly. */
TEST(VkmachineWdmTest, TheCardIsRemovedAndRestartedUnderTheLoadedDriver)
{
  MachineProcess m;
  ASSERT_TRUE(MachineStart(&m, 1, true));
  EXPECT_EQ(AudioFilters(), EndpointSetNames(44));
  ASSERT_EQ(MachineCardPnp(&m, 0, PipeCardRemove), 0) << "a removal with its query";
  EXPECT_EQ(AudioFilters(), Names{});
  ASSERT_EQ(MachineCardPnp(&m, 0, PipeCardStart), 0);
  EXPECT_EQ(AudioFilters(), EndpointSetNames(44));
  const int RESTARTS = 3;
  for (int i = 0; i < RESTARTS; i++) {
    ASSERT_EQ(MachineCardPnp(&m, 0, PipeCardRestart), 0) << "restart " << i;
    EXPECT_EQ(AudioFilters(), EndpointSetNames(44)) << "restart " << i;
  }
  EXPECT_TRUE(ChangeRate(48000));
  EXPECT_EQ(AudioFilters(), EndpointSetNames(48));
  ASSERT_EQ(MachineCardPnp(&m, 0, PipeCardRemove), 0) << "removed again after the restarts";
  EXPECT_EQ(MachineStop(&m), 0u) << "the machine shuts down and both drivers unloaded cleanly";
}

/* As an installer applies it: a host then finds the driver in the list
 * and creates it through COM; the removal leaves no key behind. */
TEST(VkmachineWdmTest, TheInstallStepRegistersTheAsioDriverForHosts)
{
  ASSERT_FALSE(HostDriverRegistered(ASIO_DRIVER_NAME, CLSID_AsioDriver)) << "installed before the test";
  ASSERT_EQ(InstallRun(L"--asio-dll vkasio_rig.dll"), 0u);
  const std::wstring classPath = L"CLSID\\" + GuidText(CLSID_AsioDriver);
  const std::wstring serverPath = classPath + L"\\InprocServer32";
  const std::wstring listPath = std::wstring(L"SOFTWARE\\ASIO\\") + VK_ASIO_DRIVER_NAME_W;
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, serverPath, NULL), OwnDir() + L"vkasio_rig.dll");
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, serverPath, L"ThreadingModel"), L"Apartment");
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, listPath, L"CLSID"), GuidText(CLSID_AsioDriver));
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, listPath, L"Description"), VK_ASIO_DRIVER_NAME_W);
  for (const VkInstallName &n : VkInstallNames)
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, std::wstring(VK_MEDIA_CATEGORIES_KEY L"\\") + GuidText(*n.Id), L"Name"),
              n.DisplayName);

  CLSID found;
  ASSERT_TRUE(HostFindDriver(ASIO_DRIVER_NAME, &found));
  EXPECT_TRUE(IsEqualCLSID(found, CLSID_AsioDriver));
  ASSERT_EQ(CoInitialize(NULL), S_OK);
  IASIO *driver = NULL;
  EXPECT_EQ(HostCreateDriver(found, &driver), S_OK);
  if (driver != NULL) {
    char name[ASIO_DRIVER_NAME_CHARS] = {0};
    driver->getDriverName(name);
    EXPECT_STREQ(name, ASIO_DRIVER_NAME);
    driver->Release();
  }
  CoUninitialize();

  ASSERT_EQ(InstallRun(L"--remove"), 0u);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, classPath));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, listPath));
  for (const VkInstallName &n : VkInstallNames)
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::wstring(VK_MEDIA_CATEGORIES_KEY L"\\") + GuidText(*n.Id)));
}
