/*
 * bridge.h - what the parts of the user-mode bridge share.
 *
 * The bridge is linked into a user-mode program ahead of SetupAPI and
 * kernel32. It defines the platform's device-access functions under their
 * own names (and their import slots), so the program's code calls it
 * without knowing. A class that the rig serves, a path that opens one of
 * the rig's devices and a handle that the bridge gave out go to the rig
 * through a transport; everything else goes on to the real function.
 *
 * The transport is the one seam between the program and the rig: the
 * local one calls the rig's kernel directly when it is loaded in this
 * process; another process would reach the rig over a pipe with the same
 * calls.
 */
#ifndef RIG_BRIDGE_BRIDGE_H
#define RIG_BRIDGE_BRIDGE_H

#include <windows.h>
#include <setupapi.h>

#include <string>
#include <vector>

/* The link names of a platform function of ArgBytes bytes of arguments and
 * of its import slot: plain in a 64-bit build, decorated as the 32-bit
 * WINAPI convention does. */
#ifdef _WIN64
#define BRIDGE_SYMBOL(Name, ArgBytes) #Name
#define BRIDGE_IMPORT(Name, ArgBytes) "__imp_" #Name
#else
#define BRIDGE_SYMBOL(Name, ArgBytes) "_" #Name "@" #ArgBytes
#define BRIDGE_IMPORT(Name, ArgBytes) "__imp__" #Name "@" #ArgBytes
#endif

/* ---- The real functions ---- */

/* The tables of functions keep one entry a line, wrapped by hand. */
// clang-format off
struct BridgeReal {
  HDEVINFO(WINAPI *GetClassDevsA)(const GUID *, PCSTR, HWND, DWORD);
  HDEVINFO(WINAPI *GetClassDevsW)(const GUID *, PCWSTR, HWND, DWORD);
  BOOL(WINAPI *EnumDeviceInterfaces)(HDEVINFO, PSP_DEVINFO_DATA, const GUID *, DWORD, PSP_DEVICE_INTERFACE_DATA);
  BOOL(WINAPI *GetDeviceInterfaceDetailA)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_A,
                                          DWORD, PDWORD, PSP_DEVINFO_DATA);
  BOOL(WINAPI *GetDeviceInterfaceDetailW)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W,
                                          DWORD, PDWORD, PSP_DEVINFO_DATA);
  BOOL(WINAPI *DestroyDeviceInfoList)(HDEVINFO);
  HANDLE(WINAPI *CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  HANDLE(WINAPI *CreateFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI *DeviceIoControl)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI *CloseHandle)(HANDLE);
  ULONG(WINAPI *NtStatusToDosError)(LONG);
};
// clang-format on

/* Looked up once, on first use, from the platform's own modules. */
const BridgeReal &BridgeRealCalls(void);

/* Sets the thread's last error from a status. */
void BridgeFail(LONG Status);

/* ---- The transport ---- */

// clang-format off
struct BridgeTransport {
  /* Boot count of the rig; a caller of an earlier one is gone. */
  ULONG (*Generation)(void);
  void *(*ProcessOpen)(void);
  void (*ProcessExit)(void *Process);
  LONG (*Interfaces)(const GUID *Class, wchar_t *Paths, ULONG Chars, ULONG *Needed);
  LONG (*Open)(void *Process, const wchar_t *Path, ULONG Access, ULONG64 *Handle);
  LONG (*Control)(void *Process, ULONG64 Handle, ULONG Code, const void *Input, ULONG InputBytes, void *Output,
                  ULONG OutputBytes, ULONG *Returned);
  LONG (*Close)(void *Process, ULONG64 Handle);
  /* A METHOD_NEITHER request: the rig reaches the caller's buffers at
   * these addresses of this process itself. */
  LONG (*ControlNeither)(void *Process, ULONG64 Handle, ULONG Code, ULONG64 Input, ULONG InputBytes, ULONG64 Output,
                         ULONG OutputBytes, ULONG *Returned);
  /* A file opened relative to one of the caller's handles, with a counted
   * (binary) name. */
  LONG (*OpenRelated)(void *Process, ULONG64 Parent, const void *Name, ULONG NameBytes, ULONG Access,
                      ULONG64 *Handle);
};
// clang-format on

/* The rig's kernel in this process; NULL when it is not loaded. */
const BridgeTransport *BridgeLocalTransport(void);
/* The machine program (vkmachine) over its named pipe. */
const BridgeTransport *BridgePipeTransport(void);
/* The transport to use now: the rig in this process if it is loaded, else
 * the machine program if it answers; NULL when no rig is reachable. */
const BridgeTransport *BridgeTransportNow(void);

/* ---- This program as the rig's caller ---- */

/* The rig's record of this process for the current boot, opened on first
 * use; NULL when there is no rig. Handles of an earlier boot are dropped. */
void *BridgeCaller(const BridgeTransport *Transport);

/* Handles given out for the rig's files: a real handle of this process
 * (an event that nothing sets) stands for each, so that no other handle of
 * the process can have its value. */
HANDLE BridgeHandleAdd(ULONG64 RigHandle, ULONG Generation);
bool BridgeHandleFind(HANDLE Handle, ULONG64 *RigHandle, ULONG *Generation);
bool BridgeHandleRemove(HANDLE Handle, ULONG64 *RigHandle, ULONG *Generation);
/* Every handle of the current caller, taken out of the table. */
void BridgeHandlesTakeAll(std::vector<HANDLE> *Handles);
ULONG BridgeHandleCount(void);

/* ---- Strings ---- */

std::wstring BridgeWide(const char *Text);
std::string BridgeNarrow(const wchar_t *Text);
bool BridgeIsDevicePath(const wchar_t *Path);

#endif
