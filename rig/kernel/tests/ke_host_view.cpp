/*
 * ke_host_view.cpp - the Win32 side of the tests (see ke_host_view.h).
 */
#include <windows.h>

#include "rig/kernel/tests/ke_host_view.h"

// Wraps a few Win32 calls for views, address state and modules behind plain pointers and sizes, so
// that callers handle no Win32 types.
void *TestMapSectionView(void *Section, size_t Bytes) { return MapViewOfFile(Section, FILE_MAP_ALL_ACCESS, 0, 0, Bytes); }

void TestUnmapSectionView(void *View) { UnmapViewOfFile(View); }

bool TestIsReservedOnly(const void *Address)
{
  MEMORY_BASIC_INFORMATION info;
  // MEM_RESERVE means the address range is taken but has no storage committed, so touching it
  // directly would fault.
  return VirtualQuery(Address, &info, sizeof info) == sizeof info && info.State == MEM_RESERVE;
}

const void *TestUserAddress(void)
{
  static int variable;
  return &variable;
}

void *TestModuleLoad(const char *Name) { return LoadLibraryA(Name); }

void *TestModuleSymbol(void *Module, const char *Name)
{
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(Module), Name));
}

void TestModuleUnload(void *Module) { FreeLibrary(static_cast<HMODULE>(Module)); }
