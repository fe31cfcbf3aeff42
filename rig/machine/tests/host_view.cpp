/*
 * host_view.cpp - the Win32 side of host_view.h.
 */
#include <windows.h>

#include "rig/machine/tests/host_view.h"

static bool Query(const void *Address, MEMORY_BASIC_INFORMATION *Info)
{
  return VirtualQuery(Address, Info, sizeof(*Info)) == sizeof(*Info);
}

bool HostViewIsFree(const void *Address)
{
  MEMORY_BASIC_INFORMATION info;
  return Query(Address, &info) && info.State == MEM_FREE;
}

bool HostViewIsInaccessible(const void *Address)
{
  MEMORY_BASIC_INFORMATION info;
  return Query(Address, &info) && info.State == MEM_COMMIT && info.Protect == PAGE_NOACCESS;
}

void *HostViewUnmappedAddress(void)
{
  void *probe = VirtualAlloc(NULL, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  VirtualFree(probe, 0, MEM_RELEASE);
  return probe;
}
