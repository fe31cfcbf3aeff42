/*
 * protocol_blocks.h - command blocks as a user-mode program builds and
 * reads them, for the protocol's tests in both user trees: a zeroed block,
 * the error code of a status, caller addresses in the 8-byte fields and a
 * look at this process's memory.
 */
#ifndef VK_CONTROLLER_TESTS_PROTOCOL_BLOCKS_H
#define VK_CONTROLLER_TESTS_PROTOCOL_BLOCKS_H

#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>

#include <stdint.h>

#include "command_block.h"
#include "vk_ioctl.h"

/* What a request answered: the error code it failed with (0 when it
 * succeeded) and the bytes it returned. */
struct Reply {
  ULONG Error;
  ULONG Returned;
};

/* The error code of a request that ends with Status: 0 for success, else
 * the code the platform reports for the status. */
ULONG ErrorOf(LONG Status);

/* A zeroed block for Group and Command, as the device access library
 * builds one. */
CommandBlock Block(uint32_t Group, uint32_t Command);

bool SameBytes(const CommandBlock &A, const CommandBlock &B);

/* A caller address as the 8-byte fields carry it. */
inline uint64_t Field(const void *Pointer) { return (uint64_t)(uintptr_t)Pointer; }

/* Memory of this process below 4 GB, as a 32-bit caller's would be; NULL
 * when no such range is free. Freed with VirtualFree. */
void *AllocateBelow4G(SIZE_T Bytes);

/* Whether the bytes at Address may be read in this process now. */
bool Readable(const void *Address);

#endif
