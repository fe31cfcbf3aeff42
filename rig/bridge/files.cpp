/*
 * files.cpp - the kernel32 functions with which a program opens, drives
 * and closes a device: CreateFileA/W, DeviceIoControl and CloseHandle.
 *
 * A device path that the rig knows opens the rig's device; the program
 * gets a handle of its own process that stands for the rig's handle. A
 * request on such a handle is carried to the rig and completes before the
 * call returns (an overlapped request too: its record gets the result and
 * its event is set). Paths and handles that are not the rig's go on to the
 * real functions.
 */
#include "rig/bridge/bridge.h"

namespace {

const LONG STATUS_NAME_NOT_FOUND = (LONG)0xC0000034;

bool Succeeded(LONG Status) { return Status >= 0; }

/* The caller and handle at the rig, if the handle is of the rig's current
 * boot. */
bool RigTarget(HANDLE Handle, const BridgeTransport **Transport, void **Process, ULONG64 *RigHandle, bool *Ours)
{
  ULONG generation = 0;
  *Ours = BridgeHandleFind(Handle, RigHandle, &generation);
  if (!*Ours)
    return false;
  *Transport = BridgeTransportNow();
  if (*Transport == NULL || (*Transport)->Generation() != generation)
    return false;
  *Process = BridgeCaller(*Transport);
  return *Process != NULL;
}

/* NULL when the rig does not know the path (the real function opens it),
 * INVALID_HANDLE_VALUE when it refused it. */
HANDLE RigOpen(const wchar_t *Path, DWORD Access)
{
  if (!BridgeIsDevicePath(Path))
    return NULL;
  const BridgeTransport *transport = BridgeTransportNow();
  if (transport == NULL)
    return NULL;
  void *process = BridgeCaller(transport);
  if (process == NULL)
    return NULL;
  ULONG generation = transport->Generation();
  ULONG64 rig = 0;
  LONG status = transport->Open(process, Path, Access, &rig);
  if (status == STATUS_NAME_NOT_FOUND)
    return NULL;
  if (!Succeeded(status)) {
    BridgeFail(status);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE stand = BridgeHandleAdd(rig, generation);
  if (stand == NULL) {
    transport->Close(process, rig);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return stand;
}

} // namespace

extern "C" {

HANDLE WINAPI BridgeCreateFileA(LPCSTR Name, DWORD Access, DWORD Share, LPSECURITY_ATTRIBUTES Security,
                                DWORD Disposition, DWORD Flags,
                                HANDLE Template) __asm__(BRIDGE_SYMBOL(CreateFileA, 28));
HANDLE WINAPI BridgeCreateFileW(LPCWSTR Name, DWORD Access, DWORD Share, LPSECURITY_ATTRIBUTES Security,
                                DWORD Disposition, DWORD Flags,
                                HANDLE Template) __asm__(BRIDGE_SYMBOL(CreateFileW, 28));
BOOL WINAPI BridgeDeviceIoControl(HANDLE Device, DWORD Code, LPVOID Input, DWORD InputBytes, LPVOID Output,
                                  DWORD OutputBytes, LPDWORD Returned,
                                  LPOVERLAPPED Overlapped) __asm__(BRIDGE_SYMBOL(DeviceIoControl, 32));
BOOL WINAPI BridgeCloseHandle(HANDLE Handle) __asm__(BRIDGE_SYMBOL(CloseHandle, 4));

decltype(&BridgeCreateFileA) BridgeSlotCreateFileA __asm__(BRIDGE_IMPORT(CreateFileA, 28)) = BridgeCreateFileA;
decltype(&BridgeCreateFileW) BridgeSlotCreateFileW __asm__(BRIDGE_IMPORT(CreateFileW, 28)) = BridgeCreateFileW;
decltype(&BridgeDeviceIoControl) BridgeSlotDeviceIoControl __asm__(BRIDGE_IMPORT(DeviceIoControl,
                                                                                 32)) = BridgeDeviceIoControl;
decltype(&BridgeCloseHandle) BridgeSlotCloseHandle __asm__(BRIDGE_IMPORT(CloseHandle, 4)) = BridgeCloseHandle;

HANDLE WINAPI BridgeCreateFileA(LPCSTR Name, DWORD Access, DWORD Share, LPSECURITY_ATTRIBUTES Security,
                                DWORD Disposition, DWORD Flags, HANDLE Template)
{
  if (Name != NULL) {
    HANDLE rig = RigOpen(BridgeWide(Name).c_str(), Access);
    if (rig != NULL)
      return rig;
  }
  return BridgeRealCalls().CreateFileA(Name, Access, Share, Security, Disposition, Flags, Template);
}

HANDLE WINAPI BridgeCreateFileW(LPCWSTR Name, DWORD Access, DWORD Share, LPSECURITY_ATTRIBUTES Security,
                                DWORD Disposition, DWORD Flags, HANDLE Template)
{
  HANDLE rig = RigOpen(Name, Access);
  if (rig != NULL)
    return rig;
  return BridgeRealCalls().CreateFileW(Name, Access, Share, Security, Disposition, Flags, Template);
}

BOOL WINAPI BridgeDeviceIoControl(HANDLE Device, DWORD Code, LPVOID Input, DWORD InputBytes, LPVOID Output,
                                  DWORD OutputBytes, LPDWORD Returned, LPOVERLAPPED Overlapped)
{
  const BridgeTransport *transport = NULL;
  void *process = NULL;
  ULONG64 rig = 0;
  bool ours = false;
  if (!RigTarget(Device, &transport, &process, &rig, &ours)) {
    if (ours) {
      SetLastError(ERROR_INVALID_HANDLE); /* a handle of an earlier boot of the rig */
      return FALSE;
    }
    return BridgeRealCalls().DeviceIoControl(Device, Code, Input, InputBytes, Output, OutputBytes, Returned,
                                             Overlapped);
  }
  ULONG returned = 0;
  LONG status = METHOD_FROM_CTL_CODE(Code) == METHOD_NEITHER
                    ? transport->ControlNeither(process, rig, Code, (ULONG64)(ULONG_PTR)Input, InputBytes,
                                                (ULONG64)(ULONG_PTR)Output, OutputBytes, &returned)
                    : transport->Control(process, rig, Code, Input, InputBytes, Output, OutputBytes, &returned);
  if (Returned != NULL)
    *Returned = returned;
  if (Overlapped != NULL) {
    Overlapped->Internal = (ULONG_PTR)(ULONG)status;
    Overlapped->InternalHigh = returned;
    if (Overlapped->hEvent != NULL)
      SetEvent(Overlapped->hEvent);
  }
  if (!Succeeded(status)) {
    BridgeFail(status);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI BridgeCloseHandle(HANDLE Handle)
{
  ULONG64 rig = 0;
  ULONG generation = 0;
  if (!BridgeHandleRemove(Handle, &rig, &generation))
    return BridgeRealCalls().CloseHandle(Handle);
  const BridgeTransport *transport = BridgeTransportNow();
  if (transport != NULL && transport->Generation() == generation) {
    void *process = BridgeCaller(transport);
    if (process != NULL)
      transport->Close(process, rig);
  }
  BridgeRealCalls().CloseHandle(Handle);
  return TRUE;
}

} // extern "C"
