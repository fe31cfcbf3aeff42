/*
 * remove_lock.h - the card device's removal guard.
 *
 * Every request that works on the card's FDO for a while (plug and play,
 * power, device control, cleanup) holds a reference; the removal sets the
 * removing flag, drops its own and the initial reference and waits until the
 * count reaches zero, so that the FDO is never deleted under a request that
 * is still running. The count changes only by interlocked operations.
 */
#ifndef VK_CONTROLLER_REMOVE_LOCK_H
#define VK_CONTROLLER_REMOVE_LOCK_H

typedef struct RemoveLockRecord {
  volatile LONG Count;     /* 1 while nobody holds it */
  volatile UCHAR Removing; /* set once the removal has begun */
  KEVENT Drained;          /* notification: set when Count reaches 0 */
} RemoveLockRecord;

/* Any IRQL up to DISPATCH_LEVEL for the three below. */
VOID InitRemoveLock(RemoveLockRecord *Lock);
/* STATUS_SUCCESS with a reference held, or STATUS_DELETE_PENDING once the
 * removal has begun. */
NTSTATUS AcquireRemoveLock(RemoveLockRecord *Lock);
VOID ReleaseRemoveLock(RemoveLockRecord *Lock);
/* PASSIVE_LEVEL. Called by the removal holding one reference: refuses every
 * later acquire and waits until every holder has released. */
VOID ReleaseRemoveLockAndWait(RemoveLockRecord *Lock);

#endif
