/*
 * host_view.h - the few Win32 calls that the kernel tests make, kept in
 * a source of their own because the tests' other sources see the kernel's
 * headers.
 */
#ifndef RIG_KERNEL_TESTS_HOST_VIEW_H
#define RIG_KERNEL_TESTS_HOST_VIEW_H

#include <stddef.h>

/* Maps a view of a section at an address the host chooses; NULL on failure. */
void *TestMapSectionView(void *Section, size_t Bytes);
void TestUnmapSectionView(void *View);
/* True when the address is reserved address space with nothing behind it. */
bool TestIsReservedOnly(const void *Address);
/* True when nothing is mapped at the address. */
bool TestIsFree(const void *Address);
/* True when the address is mapped without any access. */
bool TestIsInaccessible(const void *Address);
/* An address of this process's user space at which nothing is mapped. */
void *TestUnmappedAddress(void);
/* Loads a module beside the test program; NULL on failure. */
void *TestModuleLoad(const char *Name);
void *TestModuleSymbol(void *Module, const char *Name);
void TestModuleUnload(void *Module);
/* An address of ordinary host (user) memory. */
const void *TestUserAddress(void);

#endif
