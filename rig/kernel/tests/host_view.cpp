/*
 * host_view.cpp - the Win32 side of the tests (see host_view.h).
 */
#include <windows.h>

#include "rig/kernel/tests/host_view.h"

// Wraps the Win32 calls for section views, address queries and modules behind plain pointers and
// names, so that callers need no Windows types. The three address predicates share Query, which
// asks VirtualQuery about the pages holding an address; each then compares the state, and the last
// one the protection as well. A failed query makes all three answer false.
void *TestMapSectionView(void *Section, size_t Bytes)
{
  return MapViewOfFile(Section, FILE_MAP_ALL_ACCESS, 0, 0, Bytes);
}

void TestUnmapSectionView(void *View) { UnmapViewOfFile(View); }

static bool Query(const void *Address, MEMORY_BASIC_INFORMATION *Info)
{
  return VirtualQuery(Address, Info, sizeof(*Info)) == sizeof(*Info);
}

bool TestIsReservedOnly(const void *Address)
{
  MEMORY_BASIC_INFORMATION info;
  return Query(Address, &info) && info.State == MEM_RESERVE;
}

bool TestIsFree(const void *Address)
{
  MEMORY_BASIC_INFORMATION info;
  return Query(Address, &info) && info.State == MEM_FREE;
}

bool TestIsInaccessible(const void *Address)
{
  MEMORY_BASIC_INFORMATION info;
  return Query(Address, &info) && info.State == MEM_COMMIT && info.Protect == PAGE_NOACCESS;
}

void *TestUnmappedAddress(void)
{
  // Reserving 64 KiB and releasing it at once lets the host choose an address that is free at that
  // moment; a later allocation in the process may take it again.
  void *probe = VirtualAlloc(NULL, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  VirtualFree(probe, 0, MEM_RELEASE);
  return probe;
}

const void *TestUserAddress(void)
{
  // Static storage keeps the returned address valid after the return.
  static int variable;
  return &variable;
}

void *TestModuleLoad(const char *Name) { return LoadLibraryA(Name); }

void *TestModuleSymbol(void *Module, const char *Name)
{
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(Module), Name));
}

void TestModuleUnload(void *Module) { FreeLibrary(static_cast<HMODULE>(Module)); }
