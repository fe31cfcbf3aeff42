/*
 * host_caller.cpp - the Win32 side of host_caller.h: process memory
 * functions, section views mapped through the native API (which takes a
 * target process), handle duplication and the object queries that tell an
 * event from anything else.
 */
#include <windows.h>
#include <winternl.h>

#include "rig/kernel/host_caller.h"

namespace {

/* The native calls that Win32 offers only for the calling process. */
typedef LONG(NTAPI *MapViewRoutine)(HANDLE Section, HANDLE Process, PVOID *Base, ULONG_PTR ZeroBits, SIZE_T Commit,
                                    PLARGE_INTEGER Offset, PSIZE_T ViewSize, DWORD Inherit, ULONG AllocationType,
                                    ULONG Protect);
typedef LONG(NTAPI *UnmapViewRoutine)(HANDLE Process, PVOID Base);
typedef LONG(NTAPI *QueryObjectRoutine)(HANDLE Handle, ULONG Class, PVOID Buffer, ULONG Bytes, PULONG Returned);

const DWORD VIEW_UNMAP = 2;  /* the view is not inherited by children */
const ULONG QUERY_BASIC = 0; /* ObjectBasicInformation */
const ULONG QUERY_TYPE = 2;  /* ObjectTypeInformation */

struct NativeCalls {
  MapViewRoutine MapView;
  UnmapViewRoutine UnmapView;
  QueryObjectRoutine QueryObject;
};

const NativeCalls &Native(void)
{
  static NativeCalls calls = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    NativeCalls c;
    c.MapView = reinterpret_cast<MapViewRoutine>(GetProcAddress(ntdll, "NtMapViewOfSection"));
    c.UnmapView = reinterpret_cast<UnmapViewRoutine>(GetProcAddress(ntdll, "NtUnmapViewOfSection"));
    c.QueryObject = reinterpret_cast<QueryObjectRoutine>(GetProcAddress(ntdll, "NtQueryObject"));
    return c;
  }();
  return calls;
}

bool Allows(DWORD Protect, HostAccess Access)
{
  if ((Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0)
    return false;
  const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  const DWORD readable = writable | PAGE_READONLY | PAGE_EXECUTE_READ;
  return (Protect & (Access == HostAccessWrite ? writable : readable)) != 0;
}

bool IsEventHandle(HANDLE Handle)
{
  /* The type information is a UNICODE_STRING followed by counts and the
   * name's characters. */
  union {
    UNICODE_STRING Name;
    BYTE Bytes[1024];
  } type;
  ULONG returned = 0;
  if (Native().QueryObject(Handle, QUERY_TYPE, &type, sizeof(type), &returned) < 0)
    return false;
  static const WCHAR EVENT_TYPE[] = L"Event";
  const USHORT chars = (USHORT)(sizeof(EVENT_TYPE) / sizeof(WCHAR) - 1);
  return type.Name.Length == chars * sizeof(WCHAR) && type.Name.Buffer != NULL &&
         CompareStringOrdinal(type.Name.Buffer, chars, EVENT_TYPE, chars, FALSE) == CSTR_EQUAL;
}

} // namespace

void *HostCallerOpenSelf(void)
{
  HANDLE self = NULL;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return NULL;
  return self;
}

uint32_t HostCallerSelfId(void) { return GetCurrentProcessId(); }

void *HostCallerSelf(void) { return GetCurrentProcess(); }

bool HostCallerRead(void *Process, uint64_t Address, void *Buffer, size_t Bytes)
{
  SIZE_T done = 0;
  return ReadProcessMemory(Process, reinterpret_cast<LPCVOID>(Address), Buffer, Bytes, &done) && done == Bytes;
}

bool HostCallerWrite(void *Process, uint64_t Address, const void *Buffer, size_t Bytes)
{
  SIZE_T done = 0;
  return WriteProcessMemory(Process, reinterpret_cast<LPVOID>(Address), Buffer, Bytes, &done) && done == Bytes;
}

bool HostCallerAccessible(void *Process, uint64_t Address, size_t Bytes, HostAccess Access)
{
  if (Bytes == 0)
    return true;
  uint64_t end = Address + Bytes;
  if (end < Address)
    return false;
  uint64_t at = Address;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQueryEx(Process, reinterpret_cast<LPCVOID>(at), &info, sizeof(info)) != sizeof(info))
      return false;
    if (info.State != MEM_COMMIT || !Allows(info.Protect, Access))
      return false;
    uint64_t regionEnd = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
    if (regionEnd <= at)
      return false;
    at = regionEnd;
  }
  return true;
}

uint64_t HostCallerMapView(void *Process, void *Section, uint64_t Offset, size_t Bytes)
{
  PVOID base = NULL;
  SIZE_T size = Bytes;
  LARGE_INTEGER offset;
  offset.QuadPart = (LONGLONG)Offset;
  LONG status = Native().MapView(Section, Process, &base, 0, 0, &offset, &size, VIEW_UNMAP, 0, PAGE_READWRITE);
  return status < 0 ? 0 : reinterpret_cast<uint64_t>(base);
}

bool HostCallerUnmapView(void *Process, uint64_t Base)
{
  return Native().UnmapView(Process, reinterpret_cast<PVOID>(Base)) >= 0;
}

bool HostCallerHidePages(void *Process, uint64_t Address, size_t Bytes)
{
  DWORD old = 0;
  return Bytes == 0 || VirtualProtectEx(Process, reinterpret_cast<LPVOID>(Address), Bytes, PAGE_NOACCESS, &old);
}

void *HostCallerTakeHandle(void *Process, uint64_t Handle, HostObjectKind *Kind, uint32_t *GrantedAccess)
{
  *Kind = HostObjectNone;
  *GrantedAccess = 0;
  HANDLE local = NULL;
  if (Handle == 0 || !DuplicateHandle(Process, reinterpret_cast<HANDLE>(Handle), GetCurrentProcess(), &local, 0, FALSE,
                                      DUPLICATE_SAME_ACCESS))
    return NULL;
  PUBLIC_OBJECT_BASIC_INFORMATION basic;
  ULONG returned = 0;
  if (Native().QueryObject(local, QUERY_BASIC, &basic, sizeof(basic), &returned) >= 0)
    *GrantedAccess = basic.GrantedAccess;
  *Kind = IsEventHandle(local) ? HostObjectEvent : HostObjectOther;
  return local;
}

bool HostOnThreadStack(const void *Address, size_t Bytes)
{
  /* The stack is one reservation; its pages from here up to its top are
   * committed alike, and every caller's frame lies among them. */
  MEMORY_BASIC_INFORMATION info;
  volatile int here = 0;
  if (VirtualQuery(const_cast<int *>(&here), &info, sizeof(info)) != sizeof(info))
    return false;
  ULONG_PTR low = reinterpret_cast<ULONG_PTR>(info.AllocationBase);
  ULONG_PTR high = reinterpret_cast<ULONG_PTR>(info.BaseAddress) + info.RegionSize;
  ULONG_PTR first = reinterpret_cast<ULONG_PTR>(Address);
  return first >= low && first + Bytes >= first && first + Bytes <= high;
}

void HostRaiseStatus(uint32_t Status)
{
  /* Not continuable, as the kernel raises a status: a handler that tried
   * to go on would get an exception of its own. */
  RaiseException(Status, EXCEPTION_NONCONTINUABLE, 0, NULL);
  __builtin_unreachable();
}
