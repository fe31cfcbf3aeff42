/*
 * ddk.h - the one place where kernel code includes the platform's kernel
 * headers. The mingw-w64 DDK headers need a few definitions to compile as
 * C++; they are made here and nowhere else.
 */
#ifndef VK_SHARED_DDK_H
#define VK_SHARED_DDK_H

/* wdm.h defines these as plain inlines that clash with the compiler's own
 * intrinsic declarations in C++ unless the intrinsic header is told they
 * are already there. */
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#endif
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#endif

#include <ntddk.h>

/* The kernel exports the bounded wide formatter, which the toolchain's
 * kernel headers do not declare. */
#ifdef __cplusplus
extern "C"
#endif
    int __cdecl swprintf_s(wchar_t *Buffer, size_t Chars, const wchar_t *Format, ...);

#endif
