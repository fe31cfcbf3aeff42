/*
 * rig_pool.h - what tests and host programs see of the kernel's pool: the
 * blocks in use by tag, and injected allocation failures.
 */
#ifndef RIG_KERNEL_RIG_POOL_H
#define RIG_KERNEL_RIG_POOL_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

#include "rig/kernel/rig_api.h"

struct _DRIVER_OBJECT;

/* Blocks of one tag that are in use. */
struct RigPoolUsage {
  ULONG Tag;
  ULONG Blocks;
  SIZE_T Bytes;
};

/* The blocks in use by tag, in ascending tag order: those that the driver
 * allocated, or with Driver NULL everybody's (the kernel's own objects and
 * buffers included). Writes at most MaxEntries entries and returns the
 * number of tags in use. */
RIG_API ULONG RigPoolReport(struct _DRIVER_OBJECT *Driver, RigPoolUsage *Entries, ULONG MaxEntries);

/* Blocks in use with this tag (everybody's), and their bytes if asked. */
RIG_API ULONG RigPoolBlocksInUse(ULONG Tag, SIZE_T *Bytes);

/* Makes allocations fail: of the allocations with this tag (0: of every
 * ExAllocatePool... call, the kernel's own allocations not included), the
 * next Skip succeed and the Count after them fail. Count 0 ends the
 * injection. */
RIG_API void RigPoolFailAllocations(ULONG Tag, ULONG Skip, ULONG Count);

/* Allocations failed by the injection since the last RigPoolFailAllocations. */
RIG_API ULONG RigPoolFailuresInjected(void);

/* Byte patterns: a new block holds POOL_FRESH_BYTE (the pool zeroes
 * nothing), a freed block POOL_FREED_BYTE while it waits for reuse. */
#define RIG_POOL_FRESH_BYTE 0xA5
#define RIG_POOL_FREED_BYTE 0xDF

#endif
