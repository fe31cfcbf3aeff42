/*
 * pool.h - the pool as the rest of the rig kernel uses it: the kernel's own
 * allocations (objects, IRPs, buffers), which are not counted against any
 * driver and are not failed by a general injection, and the leak check of
 * a driver's unload.
 */
#ifndef RIG_KERNEL_POOL_H
#define RIG_KERNEL_POOL_H

#include "rig/kernel/rigk.h"

/* A pool tag from its four characters as they lie in memory, which is how
 * the kernel's tools show them ("Irp "). */
constexpr ULONG PoolTag(const char (&Text)[5])
{
  return (ULONG)(UCHAR)Text[0] | ((ULONG)(UCHAR)Text[1] << 8) | ((ULONG)(UCHAR)Text[2] << 16) |
         ((ULONG)(UCHAR)Text[3] << 24);
}

/* Zeroed nonpaged (or paged) kernel memory; NULL when the injection names
 * the tag or memory is short. Free with PoolFreeKernel. */
void *PoolAllocateKernel(POOL_TYPE Type, SIZE_T Bytes, ULONG Tag);
void PoolFreeKernel(void *Block);

/* Whether Address is the first byte of a block in use. */
bool PoolIsBlock(const void *Address);

/* Bug check when the driver leaves blocks in use at its unload; the blocks
 * then belong to the kernel. */
void PoolCheckUnload(PDRIVER_OBJECT Driver);

/* Frees every block and forgets the injection (rig shutdown). */
void PoolReset(void);

/* The tag as its four characters, for messages (Text holds 5). */
void PoolTagText(ULONG Tag, char *Text);

#endif
