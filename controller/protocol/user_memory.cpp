/*
 * user_memory.cpp - the releases of the memory shared with user processes
 * at adapter teardown, handle cleanup and unload. What each release undoes
 * lives with its kind of memory (status_mappings.cpp, shared_buffer.cpp);
 * here both are undone under one hold of the user memory mutex.
 */
#include "ddk.h"

#include "controller/protocol/handle_context.h"
#include "controller/protocol/shared_buffer.h"
#include "controller/protocol/status_mappings.h"
#include "controller/protocol/user_memory.h"
#include "controller/protocol/user_memory_lock.h"

VOID ReleaseAdapterUserMemory(CardAdapter *Adapter)
{
  PAGED_CODE();
  LockUserMemory();
  ForgetSharedBufferUserLocked(Adapter);
  UnlockUserMemory();
}

BOOLEAN KeepCommonBufferForMappings(CardAdapter *Adapter)
{
  PAGED_CODE();
  LockUserMemory();
  BOOLEAN kept = KeepCommonBufferLocked(Adapter);
  UnlockUserMemory();
  return kept;
}

VOID ReleaseHandleMemory(HandleContext *Handle)
{
  PAGED_CODE();
  if (Handle == NULL)
    return;
  LockUserMemory();
  Handle->CleanedUp = TRUE;
  ReleaseHandleStatusMappingsLocked(Handle);
  ReleaseHandleSharedBuffersLocked(Handle);
  UnlockUserMemory();
}

VOID FreeLeftUserMemory(VOID)
{
  PAGED_CODE();
  LockUserMemory();
  ReleaseAllStatusMappingsLocked();
  FreeAllSharedAudioBuffersLocked();
  FreeLeftHandleContextsLocked();
  UnlockUserMemory();
}
