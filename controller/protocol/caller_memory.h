/*
 * caller_memory.h - the only way the driver reaches memory of the process
 * that sent a request: caller addresses locked through a memory descriptor
 * for the caller's mode, and mappings of the driver's own nonpaged memory
 * into a process.
 *
 * The calls that can raise on bad input (probing and locking the caller's
 * pages, mapping into user mode) run inside a guarded call, so that a bad
 * address fails with the exception's status (such as STATUS_ACCESS_VIOLATION)
 * before anything has been read or written.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PROTOCOL_CALLER_MEMORY_H
#define VK_CONTROLLER_PROTOCOL_CALLER_MEMORY_H

#include <stdint.h>

/* A range of the caller's memory, locked and reachable at System until
 * UnlockCallerRange; a range locked for writing reaches the caller at the
 * unlock. */
typedef struct CallerRange {
  PMDL Mdl;
  PVOID System;
} CallerRange;

/* PASSIVE_LEVEL, in the caller's thread. Locks Bytes at the caller's
 * Address for Operation, probed for Mode. The exception's status for an
 * address the caller may not access this way; STATUS_INSUFFICIENT_RESOURCES
 * without a descriptor or a system mapping. On failure nothing is held. */
NTSTATUS LockCallerRange(CallerRange *Range, uint64_t Address, ULONG Bytes, KPROCESSOR_MODE Mode,
                         LOCK_OPERATION Operation);
/* PASSIVE_LEVEL. Nothing for a range that holds no lock. */
VOID UnlockCallerRange(CallerRange *Range);

/* PASSIVE_LEVEL, in the caller's thread. Whole copies between the caller's
 * memory and kernel memory; on failure the destination is untouched. */
NTSTATUS ReadCallerMemory(uint64_t Address, PVOID Destination, ULONG Bytes, KPROCESSOR_MODE Mode);
NTSTATUS WriteCallerMemory(uint64_t Address, const VOID *Source, ULONG Bytes, KPROCESSOR_MODE Mode);

/* PASSIVE_LEVEL. Maps the pages of Mdl (built for nonpaged memory) into the
 * current process, user mode, read and write, cached, at an address of the
 * system's choosing. STATUS_INSUFFICIENT_RESOURCES when that fails. */
NTSTATUS MapIntoCurrentProcess(PMDL Mdl, PVOID *UserAddress);
/* PASSIVE_LEVEL. Undoes such a mapping in Process, attaching to it when the
 * calling thread runs in another one. */
VOID UnmapFromProcess(PMDL Mdl, PVOID UserAddress, PEPROCESS Process);

/* PASSIVE_LEVEL. A descriptor of nonpaged kernel memory, or NULL. */
PMDL DescribeNonPagedMemory(PVOID Address, ULONG Bytes);

#endif
