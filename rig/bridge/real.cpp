/*
 * real.cpp - the platform's own device-access functions, which the bridge
 * calls for whatever is not the rig's. They are looked up by name in their
 * modules, since the program's imports of these names lead to the bridge.
 */
#include "rig/bridge/bridge.h"

namespace {

template <typename T> void Find(HMODULE Module, const char *Name, T *Routine)
{
  *Routine = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(Module, Name)));
}

BridgeReal Lookup(void)
{
  BridgeReal real = {};
  HMODULE setupapi = LoadLibraryW(L"setupapi.dll");
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  Find(setupapi, "SetupDiGetClassDevsA", &real.GetClassDevsA);
  Find(setupapi, "SetupDiGetClassDevsW", &real.GetClassDevsW);
  Find(setupapi, "SetupDiEnumDeviceInterfaces", &real.EnumDeviceInterfaces);
  Find(setupapi, "SetupDiGetDeviceInterfaceDetailA", &real.GetDeviceInterfaceDetailA);
  Find(setupapi, "SetupDiGetDeviceInterfaceDetailW", &real.GetDeviceInterfaceDetailW);
  Find(setupapi, "SetupDiDestroyDeviceInfoList", &real.DestroyDeviceInfoList);
  Find(kernel32, "CreateFileA", &real.CreateFileA);
  Find(kernel32, "CreateFileW", &real.CreateFileW);
  Find(kernel32, "DeviceIoControl", &real.DeviceIoControl);
  Find(kernel32, "CloseHandle", &real.CloseHandle);
  Find(ntdll, "RtlNtStatusToDosError", &real.NtStatusToDosError);
  return real;
}

} // namespace

const BridgeReal &BridgeRealCalls(void)
{
  static const BridgeReal real = Lookup();
  return real;
}

void BridgeFail(LONG Status) { SetLastError(BridgeRealCalls().NtStatusToDosError(Status)); }

std::wstring BridgeWide(const char *Text)
{
  int chars = MultiByteToWideChar(CP_ACP, 0, Text, -1, NULL, 0);
  if (chars <= 0)
    return std::wstring();
  std::wstring wide((size_t)chars, L'\0');
  MultiByteToWideChar(CP_ACP, 0, Text, -1, &wide[0], chars);
  wide.resize((size_t)chars - 1);
  return wide;
}

std::string BridgeNarrow(const wchar_t *Text)
{
  int bytes = WideCharToMultiByte(CP_ACP, 0, Text, -1, NULL, 0, NULL, NULL);
  if (bytes <= 0)
    return std::string();
  std::string narrow((size_t)bytes, '\0');
  WideCharToMultiByte(CP_ACP, 0, Text, -1, &narrow[0], bytes, NULL, NULL);
  narrow.resize((size_t)bytes - 1);
  return narrow;
}

bool BridgeIsDevicePath(const wchar_t *Path)
{
  return Path != NULL && Path[0] == L'\\' && Path[1] == L'\\' && (Path[2] == L'?' || Path[2] == L'.') &&
         Path[3] == L'\\';
}
