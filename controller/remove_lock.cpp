/*
 * remove_lock.cpp - the card device's removal guard (see remove_lock.h).
 */
#include "ddk.h"

#include "controller/remove_lock.h"

VOID InitRemoveLock(RemoveLockRecord *Lock)
{
  Lock->Count = 1;
  Lock->Removing = 0;
  KeInitializeEvent(&Lock->Drained, NotificationEvent, FALSE);
}

/* Drops one reference; the last one wakes the removal. */
static VOID DropReference(RemoveLockRecord *Lock)
{
  if (InterlockedDecrement(&Lock->Count) == 0)
    KeSetEvent(&Lock->Drained, IO_NO_INCREMENT, FALSE);
}

NTSTATUS AcquireRemoveLock(RemoveLockRecord *Lock)
{
  InterlockedIncrement(&Lock->Count);
  if (Lock->Removing) {
    DropReference(Lock);
    return STATUS_DELETE_PENDING;
  }
  return STATUS_SUCCESS;
}

VOID ReleaseRemoveLock(RemoveLockRecord *Lock) { DropReference(Lock); }

VOID ReleaseRemoveLockAndWait(RemoveLockRecord *Lock)
{
  PAGED_CODE();
  Lock->Removing = 1;
  /* The caller's own reference, then the initial one. */
  DropReference(Lock);
  DropReference(Lock);
  KeWaitForSingleObject(&Lock->Drained, Executive, KernelMode, FALSE, NULL);
}
