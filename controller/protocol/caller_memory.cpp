/*
 * caller_memory.cpp - caller memory through memory descriptors, and user
 * mappings of the driver's nonpaged memory (see caller_memory.h).
 *
 * A caller address is never dereferenced: its bytes are locked through a
 * descriptor probed for the caller's mode and reached at the descriptor's
 * system address. Probing and user mapping raise on bad input, so they run
 * in a guarded call that holds nothing the unwind would have to release.
 */
#include "ddk.h"

#include "guarded_call.h"
#include "controller/protocol/caller_memory.h"

/* The attach routines are declared only in the file-system headers, which
 * the driver does not include; their state record is opaque here and at
 * least as large as the platform's. */
#define ATTACH_STATE_WORDS 8

typedef struct ProcessAttachState {
  ULONG_PTR Opaque[ATTACH_STATE_WORDS];
} ProcessAttachState;

extern "C" NTKERNELAPI VOID NTAPI KeStackAttachProcess(PKPROCESS Process, ProcessAttachState *State);
extern "C" NTKERNELAPI VOID NTAPI KeUnstackDetachProcess(ProcessAttachState *State);

typedef struct ProbeRequest {
  PMDL Mdl;
  KPROCESSOR_MODE Mode;
  LOCK_OPERATION Operation;
} ProbeRequest;

static NTSTATUS ProbeAndLock(PVOID Context)
{
  ProbeRequest *request = (ProbeRequest *)Context;
  MmProbeAndLockPages(request->Mdl, request->Mode, request->Operation);
  return STATUS_SUCCESS;
}

typedef struct UserMapRequest {
  PMDL Mdl;
  PVOID Address;
} UserMapRequest;

static NTSTATUS MapForUser(PVOID Context)
{
  UserMapRequest *request = (UserMapRequest *)Context;
  request->Address = MmMapLockedPagesSpecifyCache(request->Mdl, UserMode, MmCached, NULL, FALSE, NormalPagePriority);
  return request->Address != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS LockCallerRange(CallerRange *Range, uint64_t Address, ULONG Bytes, KPROCESSOR_MODE Mode,
                         LOCK_OPERATION Operation)
{
  PAGED_CODE();
  Range->Mdl = NULL;
  Range->System = NULL;
  /* An address that does not fit a pointer of this build names nothing
   * the caller owns. */
  if (Address > (uint64_t)MAXULONG_PTR)
    return STATUS_ACCESS_VIOLATION;

  PMDL mdl = IoAllocateMdl((PVOID)(ULONG_PTR)Address, Bytes, FALSE, FALSE, NULL);
  if (mdl == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  ProbeRequest probe = {mdl, Mode, Operation};
  NTSTATUS status = GuardedCall(ProbeAndLock, &probe);
  if (!NT_SUCCESS(status)) {
    IoFreeMdl(mdl);
    return status;
  }
  PVOID system = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  if (system == NULL) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Range->Mdl = mdl;
  Range->System = system;
  return STATUS_SUCCESS;
}

VOID UnlockCallerRange(CallerRange *Range)
{
  PAGED_CODE();
  if (Range->Mdl == NULL)
    return;
  MmUnlockPages(Range->Mdl);
  IoFreeMdl(Range->Mdl);
  Range->Mdl = NULL;
  Range->System = NULL;
}

NTSTATUS ReadCallerMemory(uint64_t Address, PVOID Destination, ULONG Bytes, KPROCESSOR_MODE Mode)
{
  PAGED_CODE();
  CallerRange range;
  NTSTATUS status = LockCallerRange(&range, Address, Bytes, Mode, IoReadAccess);
  if (!NT_SUCCESS(status))
    return status;
  RtlCopyMemory(Destination, range.System, Bytes);
  UnlockCallerRange(&range);
  return STATUS_SUCCESS;
}

NTSTATUS WriteCallerMemory(uint64_t Address, const VOID *Source, ULONG Bytes, KPROCESSOR_MODE Mode)
{
  PAGED_CODE();
  CallerRange range;
  NTSTATUS status = LockCallerRange(&range, Address, Bytes, Mode, IoWriteAccess);
  if (!NT_SUCCESS(status))
    return status;
  RtlCopyMemory(range.System, Source, Bytes);
  UnlockCallerRange(&range);
  return STATUS_SUCCESS;
}

PMDL DescribeNonPagedMemory(PVOID Address, ULONG Bytes)
{
  PAGED_CODE();
  PMDL mdl = IoAllocateMdl(Address, Bytes, FALSE, FALSE, NULL);
  if (mdl != NULL)
    MmBuildMdlForNonPagedPool(mdl);
  return mdl;
}

NTSTATUS MapIntoCurrentProcess(PMDL Mdl, PVOID *UserAddress)
{
  PAGED_CODE();
  UserMapRequest request = {Mdl, NULL};
  *UserAddress = NULL;
  /* Whatever the mapping raised, the caller sees that it got no memory. */
  if (!NT_SUCCESS(GuardedCall(MapForUser, &request)))
    return STATUS_INSUFFICIENT_RESOURCES;
  *UserAddress = request.Address;
  return STATUS_SUCCESS;
}

VOID UnmapFromProcess(PMDL Mdl, PVOID UserAddress, PEPROCESS Process)
{
  PAGED_CODE();
  if (IoGetCurrentProcess() == Process) {
    MmUnmapLockedPages(UserAddress, Mdl);
    return;
  }
  ProcessAttachState state;
  KeStackAttachProcess((PKPROCESS)Process, &state);
  MmUnmapLockedPages(UserAddress, Mdl);
  KeUnstackDetachProcess(&state);
}
