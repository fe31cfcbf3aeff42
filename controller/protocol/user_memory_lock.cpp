/*
 * user_memory_lock.cpp - the driver-wide mutex of the memory shared with
 * user processes (see user_memory_lock.h).
 */
#include "ddk.h"

#include "controller/protocol/user_memory_lock.h"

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

VOID UnlockUserMemory(VOID) { KeReleaseMutex(&UserMemoryMutex, FALSE); }
