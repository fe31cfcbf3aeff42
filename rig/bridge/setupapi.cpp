/*
 * setupapi.cpp - the SetupAPI functions with which a program finds device
 * interfaces: SetupDiGetClassDevsA/W, SetupDiEnumDeviceInterfaces,
 * SetupDiGetDeviceInterfaceDetailA/W and SetupDiDestroyDeviceInfoList.
 *
 * For an interface class of which the rig has enabled interfaces, the set
 * is the bridge's own: the interfaces' paths as the rig gave them. Any
 * other set is the platform's, and its calls go on to the real functions.
 */
#include "rig/bridge/bridge.h"

#include <set>
#include <stddef.h>

namespace {

const LONG STATUS_OK = 0;
const LONG STATUS_BUFFER_TOO_SMALL_CODE = (LONG)0xC0000023;

struct RigDeviceSet {
  GUID Class;
  std::vector<std::wstring> Paths;
};

SRWLOCK SetsLock = SRWLOCK_INIT;
std::set<RigDeviceSet *> &Sets(void)
{
  static std::set<RigDeviceSet *> *sets = new std::set<RigDeviceSet *>();
  return *sets;
}

RigDeviceSet *SetOf(HDEVINFO Set)
{
  RigDeviceSet *candidate = reinterpret_cast<RigDeviceSet *>(Set);
  AcquireSRWLockShared(&SetsLock);
  bool ours = Sets().count(candidate) != 0;
  ReleaseSRWLockShared(&SetsLock);
  return ours ? candidate : NULL;
}

/* The rig's paths of the class; empty when it has none or is not there. */
std::vector<std::wstring> RigPaths(const GUID *Class)
{
  std::vector<std::wstring> paths;
  const BridgeTransport *transport = BridgeTransportNow();
  if (transport == NULL)
    return paths;
  ULONG needed = 0;
  if (transport->Interfaces(Class, NULL, 0, &needed) != STATUS_BUFFER_TOO_SMALL_CODE || needed == 0)
    return paths;
  std::vector<wchar_t> all(needed);
  if (transport->Interfaces(Class, all.data(), needed, &needed) != STATUS_OK)
    return paths;
  for (const wchar_t *p = all.data(); *p != 0; p += wcslen(p) + 1)
    paths.push_back(p);
  return paths;
}

/* The bridge's set for an interface class the rig serves, or NULL. */
HDEVINFO RigSetFor(const GUID *Class, DWORD Flags, bool Enumerated)
{
  if (!(Flags & DIGCF_DEVICEINTERFACE) || Class == NULL || Enumerated)
    return NULL;
  std::vector<std::wstring> paths = RigPaths(Class);
  if (paths.empty())
    return NULL;
  RigDeviceSet *set = new RigDeviceSet{*Class, paths};
  AcquireSRWLockExclusive(&SetsLock);
  Sets().insert(set);
  ReleaseSRWLockExclusive(&SetsLock);
  return reinterpret_cast<HDEVINFO>(set);
}

/* The interface that an interface record of the set names, or NULL. */
const std::wstring *InterfacePath(RigDeviceSet *Set, PSP_DEVICE_INTERFACE_DATA Data)
{
  if (Data == NULL || Data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || Data->Reserved == 0 ||
      Data->Reserved > Set->Paths.size())
    return NULL;
  return &Set->Paths[Data->Reserved - 1];
}

void CopyPath(const std::wstring &Path, char *To) { lstrcpyA(To, BridgeNarrow(Path.c_str()).c_str()); }
void CopyPath(const std::wstring &Path, wchar_t *To) { lstrcpyW(To, Path.c_str()); }
size_t PathUnits(const std::wstring &Path, char *) { return BridgeNarrow(Path.c_str()).size() + 1; }
size_t PathUnits(const std::wstring &Path, wchar_t *) { return Path.size() + 1; }

/* One routine for both character widths of the detail record. */
template <typename Detail>
BOOL RigDetail(RigDeviceSet *Set, PSP_DEVICE_INTERFACE_DATA Data, Detail *Record, DWORD Bytes, PDWORD Required,
               PSP_DEVINFO_DATA DeviceData)
{
  const std::wstring *path = InterfacePath(Set, Data);
  if (path == NULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD needed =
      (DWORD)(offsetof(Detail, DevicePath) + PathUnits(*path, Record->DevicePath) * sizeof(Record->DevicePath[0]));
  if (Required != NULL)
    *Required = needed;
  if (Record == NULL) {
    SetLastError(Bytes == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (Record->cbSize != sizeof(Detail)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (Bytes < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (DeviceData != NULL) {
    if (DeviceData->cbSize != sizeof(SP_DEVINFO_DATA)) {
      SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
    DeviceData->ClassGuid = GUID_NULL;
    DeviceData->DevInst = (DWORD)Data->Reserved;
    DeviceData->Reserved = 0;
  }
  CopyPath(*path, Record->DevicePath);
  return TRUE;
}

} // namespace

extern "C" {

HDEVINFO WINAPI BridgeGetClassDevsA(const GUID *ClassGuid, PCSTR Enumerator, HWND Parent,
                                    DWORD Flags) __asm__(BRIDGE_SYMBOL(SetupDiGetClassDevsA, 16));
HDEVINFO WINAPI BridgeGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND Parent,
                                    DWORD Flags) __asm__(BRIDGE_SYMBOL(SetupDiGetClassDevsW, 16));
BOOL WINAPI
BridgeEnumDeviceInterfaces(HDEVINFO Set, PSP_DEVINFO_DATA DeviceData, const GUID *Class, DWORD Index,
                           PSP_DEVICE_INTERFACE_DATA Data) __asm__(BRIDGE_SYMBOL(SetupDiEnumDeviceInterfaces, 20));
BOOL WINAPI BridgeGetDetailA(HDEVINFO Set, PSP_DEVICE_INTERFACE_DATA Data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A Record,
                             DWORD Bytes, PDWORD Required,
                             PSP_DEVINFO_DATA DeviceData) __asm__(BRIDGE_SYMBOL(SetupDiGetDeviceInterfaceDetailA, 24));
BOOL WINAPI BridgeGetDetailW(HDEVINFO Set, PSP_DEVICE_INTERFACE_DATA Data, PSP_DEVICE_INTERFACE_DETAIL_DATA_W Record,
                             DWORD Bytes, PDWORD Required,
                             PSP_DEVINFO_DATA DeviceData) __asm__(BRIDGE_SYMBOL(SetupDiGetDeviceInterfaceDetailW, 24));
BOOL WINAPI BridgeDestroyDeviceInfoList(HDEVINFO Set) __asm__(BRIDGE_SYMBOL(SetupDiDestroyDeviceInfoList, 4));

/* The program's import slots of these names lead here too. */
decltype(&BridgeGetClassDevsA) BridgeSlotSetupDiGetClassDevsA __asm__(BRIDGE_IMPORT(SetupDiGetClassDevsA,
                                                                                    16)) = BridgeGetClassDevsA;
decltype(&BridgeGetClassDevsW) BridgeSlotSetupDiGetClassDevsW __asm__(BRIDGE_IMPORT(SetupDiGetClassDevsW,
                                                                                    16)) = BridgeGetClassDevsW;
decltype(&BridgeEnumDeviceInterfaces) BridgeSlotSetupDiEnumDeviceInterfaces __asm__(
    BRIDGE_IMPORT(SetupDiEnumDeviceInterfaces, 20)) = BridgeEnumDeviceInterfaces;
decltype(&BridgeGetDetailA) BridgeSlotSetupDiGetDeviceInterfaceDetailA __asm__(
    BRIDGE_IMPORT(SetupDiGetDeviceInterfaceDetailA, 24)) = BridgeGetDetailA;
decltype(&BridgeGetDetailW) BridgeSlotSetupDiGetDeviceInterfaceDetailW __asm__(
    BRIDGE_IMPORT(SetupDiGetDeviceInterfaceDetailW, 24)) = BridgeGetDetailW;
decltype(&BridgeDestroyDeviceInfoList) BridgeSlotSetupDiDestroyDeviceInfoList __asm__(
    BRIDGE_IMPORT(SetupDiDestroyDeviceInfoList, 4)) = BridgeDestroyDeviceInfoList;

HDEVINFO WINAPI BridgeGetClassDevsA(const GUID *ClassGuid, PCSTR Enumerator, HWND Parent, DWORD Flags)
{
  HDEVINFO set = RigSetFor(ClassGuid, Flags, Enumerator != NULL);
  return set != NULL ? set : BridgeRealCalls().GetClassDevsA(ClassGuid, Enumerator, Parent, Flags);
}

HDEVINFO WINAPI BridgeGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND Parent, DWORD Flags)
{
  HDEVINFO set = RigSetFor(ClassGuid, Flags, Enumerator != NULL);
  return set != NULL ? set : BridgeRealCalls().GetClassDevsW(ClassGuid, Enumerator, Parent, Flags);
}

BOOL WINAPI BridgeEnumDeviceInterfaces(HDEVINFO Set, PSP_DEVINFO_DATA DeviceData, const GUID *Class, DWORD Index,
                                       PSP_DEVICE_INTERFACE_DATA Data)
{
  RigDeviceSet *set = SetOf(Set);
  if (set == NULL)
    return BridgeRealCalls().EnumDeviceInterfaces(Set, DeviceData, Class, Index, Data);
  if (Data == NULL || Data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (Class == NULL || !IsEqualGUID(*Class, set->Class) || Index >= set->Paths.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  Data->InterfaceClassGuid = set->Class;
  Data->Flags = SPINT_ACTIVE;
  Data->Reserved = (ULONG_PTR)Index + 1;
  return TRUE;
}

BOOL WINAPI BridgeGetDetailA(HDEVINFO Set, PSP_DEVICE_INTERFACE_DATA Data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A Record,
                             DWORD Bytes, PDWORD Required, PSP_DEVINFO_DATA DeviceData)
{
  RigDeviceSet *set = SetOf(Set);
  if (set == NULL)
    return BridgeRealCalls().GetDeviceInterfaceDetailA(Set, Data, Record, Bytes, Required, DeviceData);
  return RigDetail(set, Data, Record, Bytes, Required, DeviceData);
}

BOOL WINAPI BridgeGetDetailW(HDEVINFO Set, PSP_DEVICE_INTERFACE_DATA Data, PSP_DEVICE_INTERFACE_DETAIL_DATA_W Record,
                             DWORD Bytes, PDWORD Required, PSP_DEVINFO_DATA DeviceData)
{
  RigDeviceSet *set = SetOf(Set);
  if (set == NULL)
    return BridgeRealCalls().GetDeviceInterfaceDetailW(Set, Data, Record, Bytes, Required, DeviceData);
  return RigDetail(set, Data, Record, Bytes, Required, DeviceData);
}

BOOL WINAPI BridgeDestroyDeviceInfoList(HDEVINFO Set)
{
  RigDeviceSet *set = SetOf(Set);
  if (set == NULL)
    return BridgeRealCalls().DestroyDeviceInfoList(Set);
  AcquireSRWLockExclusive(&SetsLock);
  Sets().erase(set);
  ReleaseSRWLockExclusive(&SetsLock);
  delete set;
  return TRUE;
}

} // extern "C"
