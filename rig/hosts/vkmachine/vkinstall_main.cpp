/*
 * vkinstall - the install step of the machine's Wine prefix: it applies
 * the user-mode part of the package's installation data (shared/vk_install.h)
 * to the prefix's registry as an installer would, or takes it away again.
 * The kernel drivers are bound inside the machine (MachineInstallPackage).
 *
 *   vkinstall [--asio-dll DLL]   installs
 *   vkinstall --remove           removes what an install wrote
 *
 * It writes the ASIO driver's COM class under HKEY_CLASSES_ROOT\CLSID (its
 * name, and InprocServer32 with the DLL and its threading model), its entry
 * in the hosts' driver list under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO (CLSID
 * and Description), and the display name of every name identifier under
 * HKEY_LOCAL_MACHINE\...\MediaCategories. DLL is a path, or a file name
 * taken beside this program (default: the installation data's DLL; the
 * machine's programs use the rig build, vkasio_rig.dll).
 *
 * Exit code 0 when every key was written (or removed), 1 otherwise, 2 on
 * bad usage.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "vk_install.h"

namespace {

const int EXIT_FAILED = 1;
const int EXIT_USAGE = 2;

std::wstring GuidText(const GUID &G)
{
  wchar_t text[40];
  swprintf(text, 40, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned long)G.Data1, G.Data2, G.Data3,
           G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return text;
}

/* A REG_SZ value (Name NULL: the key's default value), the keys of the
 * path made as needed. */
bool SetText(HKEY Root, const std::wstring &Path, const wchar_t *Name, const std::wstring &Value)
{
  LONG error =
      RegSetKeyValueW(Root, Path.c_str(), Name, REG_SZ, Value.c_str(), (DWORD)((Value.size() + 1) * sizeof(wchar_t)));
  if (error != ERROR_SUCCESS)
    fprintf(stderr, "vkinstall: cannot write %ls (error %ld)\n", Path.c_str(), (long)error);
  return error == ERROR_SUCCESS;
}

bool DeleteTree(HKEY Root, const std::wstring &Path)
{
  LONG error = RegDeleteTreeW(Root, Path.c_str());
  if (error == ERROR_SUCCESS)
    error = RegDeleteKeyW(Root, Path.c_str());
  bool gone = error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND;
  if (!gone)
    fprintf(stderr, "vkinstall: cannot remove %ls (error %ld)\n", Path.c_str(), (long)error);
  return gone;
}

std::wstring ClassPath(void) { return std::wstring(VK_CLASSES_KEY L"\\") + GuidText(CLSID_AsioDriver); }

std::wstring DriverListPath(void) { return std::wstring(VK_ASIO_LIST_KEY L"\\") + VK_ASIO_DRIVER_NAME_W; }

std::wstring NamePath(const VkInstallName &Name)
{
  return std::wstring(VK_MEDIA_CATEGORIES_KEY L"\\") + GuidText(*Name.Id);
}

/* A bare file name is taken beside this program. */
std::wstring DllPath(const wchar_t *Dll)
{
  if (wcschr(Dll, L'\\') != NULL || wcschr(Dll, L'/') != NULL)
    return Dll;
  wchar_t path[MAX_PATH];
  DWORD chars = GetModuleFileNameW(NULL, path, MAX_PATH);
  if (chars == 0 || chars >= MAX_PATH)
    return Dll;
  wchar_t *slash = wcsrchr(path, L'\\');
  std::wstring beside(path, slash != NULL ? (size_t)(slash + 1 - path) : 0);
  return beside + Dll;
}

bool Install(const std::wstring &Dll)
{
  const std::wstring classPath = ClassPath();
  const std::wstring serverPath = classPath + L"\\" VK_SERVER_SUBKEY;
  bool ok = SetText(HKEY_CLASSES_ROOT, classPath, NULL, VK_ASIO_DRIVER_NAME_W) &&
            SetText(HKEY_CLASSES_ROOT, serverPath, NULL, Dll) &&
            SetText(HKEY_CLASSES_ROOT, serverPath, L"ThreadingModel", VK_ASIO_THREADING_MODEL) &&
            SetText(HKEY_LOCAL_MACHINE, DriverListPath(), L"CLSID", GuidText(CLSID_AsioDriver)) &&
            SetText(HKEY_LOCAL_MACHINE, DriverListPath(), L"Description", VK_ASIO_DRIVER_NAME_W);
  for (const VkInstallName &name : VkInstallNames)
    ok = ok && SetText(HKEY_LOCAL_MACHINE, NamePath(name), VK_MEDIA_NAME_VALUE, name.DisplayName);
  return ok;
}

bool Remove(void)
{
  bool ok = DeleteTree(HKEY_LOCAL_MACHINE, DriverListPath());
  ok = DeleteTree(HKEY_CLASSES_ROOT, ClassPath()) && ok;
  for (const VkInstallName &name : VkInstallNames)
    ok = DeleteTree(HKEY_LOCAL_MACHINE, NamePath(name)) && ok;
  return ok;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
  const wchar_t *dll = VK_ASIO_DLL;
  bool remove = false;
  for (int i = 1; i < argc; i++) {
    if (wcscmp(argv[i], L"--remove") == 0)
      remove = true;
    else if (wcscmp(argv[i], L"--asio-dll") == 0 && i + 1 < argc)
      dll = argv[++i];
    else {
      fprintf(stderr, "usage: vkinstall [--asio-dll DLL]\n       vkinstall --remove\n");
      return EXIT_USAGE;
    }
  }
  bool ok = remove ? Remove() : Install(DllPath(dll));
  printf("vkinstall: %s\n", ok ? (remove ? "removed" : "installed") : "FAILED");
  return ok ? 0 : EXIT_FAILED;
}
