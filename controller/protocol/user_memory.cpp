/*
 * user_memory.cpp - the driver-wide mutex of the memory shared with user
 * processes, and the releases at adapter teardown, handle cleanup and
 * unload. What each release undoes lives with its kind of memory
 * (status_mappings.cpp, shared_buffer.cpp).
 */
#include "ddk.h"

#include "controller/protocol/shared_buffer.h"
#include "controller/protocol/status_mappings.h"
#include "controller/protocol/user_memory.h"

/* Mapping and unmapping wait, so this is a dispatcher mutex, not a spin
 * lock; it is recursive, so a release may run inside a command that holds
 * it. It is made ready at its first use, so that every path that may need
 * it (the card's teardown among them) finds it without an initialisation
 * call of its own. */
static KMUTEX UserMemoryMutex;

enum MutexState { MUTEX_NONE = 0, MUTEX_STARTING, MUTEX_READY };
static volatile LONG UserMemoryMutexState = MUTEX_NONE;

static VOID EnsureUserMemoryMutex(VOID)
{
    if (UserMemoryMutexState == MUTEX_READY)
        return;
    if (InterlockedCompareExchange(&UserMemoryMutexState, MUTEX_STARTING, MUTEX_NONE) == MUTEX_NONE) {
        KeInitializeMutex(&UserMemoryMutex, 0);
        InterlockedExchange(&UserMemoryMutexState, MUTEX_READY);
    }
    /* Another thread is initialising it: that takes a few instructions. */
    while (UserMemoryMutexState != MUTEX_READY)
        YieldProcessor();
}

VOID LockUserMemory(VOID)
{
    PAGED_CODE();
    EnsureUserMemoryMutex();
    KeWaitForSingleObject(&UserMemoryMutex, Executive, KernelMode, FALSE, NULL);
}

VOID UnlockUserMemory(VOID)
{
    KeReleaseMutex(&UserMemoryMutex, FALSE);
}

VOID ReleaseAdapterUserMemory(CardAdapter *Adapter)
{
    PAGED_CODE();
    LockUserMemory();
    ReleaseAdapterStatusMappingsLocked(Adapter);
    ForgetSharedBufferUserLocked(Adapter);
    UnlockUserMemory();
}

VOID ReleaseHandleMemory(PFILE_OBJECT FileObject)
{
    PAGED_CODE();
    LockUserMemory();
    ReleaseHandleStatusMappingsLocked(FileObject);
    ReleaseHandleSharedBufferLocked(FileObject);
    UnlockUserMemory();
}

VOID FreeLeftSharedAudioBuffer(VOID)
{
    PAGED_CODE();
    LockUserMemory();
    FreeSharedAudioBufferLocked();
    UnlockUserMemory();
}
