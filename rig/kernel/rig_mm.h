/*
 * rig_mm.h - what tests see of memory descriptors and user mappings: how
 * many are in place, and injected mapping failures.
 *
 * Include it after <windows.h> or after the DDK headers.
 */
#ifndef RIG_KERNEL_RIG_MM_H
#define RIG_KERNEL_RIG_MM_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

#include "rig/kernel/rig_api.h"

/* Descriptors whose pages are locked now. */
RIG_API ULONG RigMmLockedDescriptors(void);
/* Views that drivers have mapped into user processes and not unmapped. */
RIG_API ULONG RigMmUserMappings(void);

/* The next KernelCount kernel-mode and UserCount user-mode mappings of
 * descriptors fail (a kernel mapping answers NULL, a user mapping raises
 * STATUS_INSUFFICIENT_RESOURCES); 0 and 0 end the injection. */
RIG_API void RigMmFailMappings(ULONG KernelCount, ULONG UserCount);

#endif
