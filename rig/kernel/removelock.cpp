/*
 * removelock.cpp - the I/O manager's remove lock: IoInitializeRemoveLockEx,
 * IoAcquireRemoveLockEx, IoReleaseRemoveLockEx and
 * IoReleaseRemoveLockAndWaitEx, on the headers' IO_REMOVE_LOCK.
 *
 * The lock's own count and event live in the caller's structure, as the
 * kernel keeps them. Beside it the rig counts the references of each tag,
 * so that an unbalanced use is a bug check: a release (or the final release
 * and wait) with a tag that holds no reference, and a device deleted while
 * a remove lock in its extension is still held.
 */
#include "rig/kernel/iomgr.h"

#include <map>

#include "rig/kernel/host.h"
#include "rig/kernel/rig_verifier.h"

/* The sizes a caller's IO_REMOVE_LOCK may have: without and with the
 * checked build's debug block. */
static const ULONG REMOVE_LOCK_FREE_SIZE = sizeof(IO_REMOVE_LOCK_COMMON_BLOCK);
static const ULONG REMOVE_LOCK_CHECKED_SIZE = sizeof(IO_REMOVE_LOCK_COMMON_BLOCK) + sizeof(IO_REMOVE_LOCK_DBG_BLOCK);

struct TagHold {
  LONG Count;
  PCSTR File; /* where the first of the references was taken */
  ULONG Line;
};

struct LockTrack {
  std::map<PVOID, TagHold> Holds;
};

static HostLock TrackLock;
static std::map<const void *, LockTrack> Locks;

static bool SizeValid(ULONG Size, PIO_REMOVE_LOCK Lock, const char *Routine)
{
  if (Size == REMOVE_LOCK_FREE_SIZE || Size == REMOVE_LOCK_CHECKED_SIZE)
    return true;
  RigBugCheck("INVALID_REMOVE_LOCK: %s on %p with the structure size %lu", Routine, Lock, Size);
  return false;
}

/* Under TrackLock; NULL (after a bug check) for a lock never initialised. */
static LockTrack *TrackOf(PIO_REMOVE_LOCK Lock, const char *Routine)
{
  auto found = Locks.find(Lock);
  if (found != Locks.end())
    return &found->second;
  HostLockLeave(&TrackLock);
  RigBugCheck("INVALID_REMOVE_LOCK: %s on %p, which IoInitializeRemoveLock never initialised", Routine, Lock);
  HostLockEnter(&TrackLock);
  return NULL;
}

/* Under TrackLock: takes one reference of Tag away; false when it holds none. */
static bool DropHold(LockTrack *Track, PVOID Tag)
{
  auto hold = Track->Holds.find(Tag);
  if (hold == Track->Holds.end())
    return false;
  if (--hold->second.Count == 0)
    Track->Holds.erase(hold);
  return true;
}

static void ReleaseCount(PIO_REMOVE_LOCK Lock)
{
  if (InterlockedDecrement(&Lock->Common.IoCount) == 0)
    KeSetEvent(&Lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
}

RIG_EXPORT VOID NTAPI IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                                               ULONG HighWatermark, ULONG RemlockSize)
{
  (void)AllocateTag;
  (void)MaxLockedMinutes;
  (void)HighWatermark;
  if (!SizeValid(RemlockSize, Lock, "IoInitializeRemoveLock"))
    return;
  Lock->Common.Removed = FALSE;
  Lock->Common.IoCount = 1;
  KeInitializeEvent(&Lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
  HostLockEnter(&TrackLock);
  Locks[Lock] = LockTrack();
  HostLockLeave(&TrackLock);
}

RIG_EXPORT NTSTATUS NTAPI IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                                                ULONG RemlockSize)
{
  if (!SizeValid(RemlockSize, RemoveLock, "IoAcquireRemoveLock"))
    return STATUS_INVALID_PARAMETER;
  HostLockEnter(&TrackLock);
  LockTrack *track = TrackOf(RemoveLock, "IoAcquireRemoveLock");
  if (track == NULL) {
    HostLockLeave(&TrackLock);
    return STATUS_INVALID_PARAMETER;
  }
  InterlockedIncrement(&RemoveLock->Common.IoCount);
  bool removed = RemoveLock->Common.Removed != FALSE;
  if (!removed) {
    TagHold &hold = track->Holds[Tag];
    if (hold.Count++ == 0) {
      hold.File = File;
      hold.Line = Line;
    }
  }
  HostLockLeave(&TrackLock);
  if (removed) {
    ReleaseCount(RemoveLock);
    return STATUS_DELETE_PENDING;
  }
  return STATUS_SUCCESS;
}

RIG_EXPORT VOID NTAPI IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
  if (!SizeValid(RemlockSize, RemoveLock, "IoReleaseRemoveLock"))
    return;
  HostLockEnter(&TrackLock);
  LockTrack *track = TrackOf(RemoveLock, "IoReleaseRemoveLock");
  bool held = track != NULL && DropHold(track, Tag);
  HostLockLeave(&TrackLock);
  if (!held) {
    if (track != NULL)
      RigBugCheck("UNBALANCED_REMOVE_LOCK: IoReleaseRemoveLock on %p with the tag %p, which holds no reference",
                  RemoveLock, Tag);
    return;
  }
  ReleaseCount(RemoveLock);
}

RIG_EXPORT VOID NTAPI IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
  if (!SizeValid(RemlockSize, RemoveLock, "IoReleaseRemoveLockAndWait"))
    return;
  KIRQL irql = RigGetCurrentIrql();
  if (irql != PASSIVE_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: IoReleaseRemoveLockAndWait called at IRQL %u", irql);
    return;
  }
  HostLockEnter(&TrackLock);
  LockTrack *track = TrackOf(RemoveLock, "IoReleaseRemoveLockAndWait");
  bool held = track != NULL && DropHold(track, Tag);
  bool again = RemoveLock->Common.Removed != FALSE;
  if (held)
    RemoveLock->Common.Removed = TRUE;
  HostLockLeave(&TrackLock);
  if (!held) {
    if (track != NULL)
      RigBugCheck("UNBALANCED_REMOVE_LOCK: IoReleaseRemoveLockAndWait on %p with the tag %p, which holds no "
                  "reference",
                  RemoveLock, Tag);
    return;
  }
  if (again) {
    RigBugCheck("UNBALANCED_REMOVE_LOCK: IoReleaseRemoveLockAndWait called twice on %p", RemoveLock);
    return;
  }
  /* The initial reference, then the caller's; the event follows the last. */
  ReleaseCount(RemoveLock);
  ReleaseCount(RemoveLock);
  KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, NULL);
}

void RemoveLocksCheckDeleted(const void *Start, SIZE_T Bytes)
{
  const char *first = static_cast<const char *>(Start);
  const void *heldLock = NULL;
  TagHold heldBy = {0, NULL, 0};
  PVOID heldTag = NULL;
  HostLockEnter(&TrackLock);
  auto it = Locks.lower_bound(first);
  while (it != Locks.end() && static_cast<const char *>(it->first) < first + Bytes) {
    if (heldLock == NULL && !it->second.Holds.empty()) {
      heldLock = it->first;
      heldTag = it->second.Holds.begin()->first;
      heldBy = it->second.Holds.begin()->second;
    }
    it = Locks.erase(it);
  }
  HostLockLeave(&TrackLock);
  if (heldLock != NULL)
    RigBugCheck("UNBALANCED_REMOVE_LOCK: device deleted while its remove lock %p is held by the tag %p "
                "(%ld reference(s), the first taken at %s:%lu)",
                heldLock, heldTag, (long)heldBy.Count, heldBy.File != NULL ? heldBy.File : "?", heldBy.Line);
}

void RemoveLocksReset(void)
{
  HostLockEnter(&TrackLock);
  Locks.clear();
  HostLockLeave(&TrackLock);
}
