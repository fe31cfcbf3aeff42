/*
 * spinlock.cpp - spin locks as real locks between host threads.
 *
 * A KSPIN_LOCK holds 0 when free and the owner's thread token when taken,
 * so a release by the wrong thread and a second acquisition by the owner
 * (which would hang a real processor) are caught. Acquiring raises the
 * thread to DISPATCH_LEVEL; the checks are those a verifier makes.
 */
#include "rig/kernel/ke_private.h"

/* Spins before the waiting thread gives its host processor away. */
static const int SPINS_BEFORE_YIELD = 64;

static void SpinTake(PKSPIN_LOCK Lock)
{
  ULONG_PTR me = reinterpret_cast<ULONG_PTR>(KeThreadToken());
  if (*Lock == me) {
    RigBugCheck("spin lock %p acquired again by the thread that holds it", Lock);
    return;
  }
  for (int spins = 0;; spins++) {
    if (*Lock == 0 && InterlockedCompareExchange64((volatile LONG64 *)Lock, (LONG64)me, 0) == 0)
      break;
    if (spins >= SPINS_BEFORE_YIELD) {
      HostYield();
      spins = 0;
    } else {
      YieldProcessor();
    }
  }
  KeThisThread()->SpinLocksHeld++;
}

static bool SpinGive(PKSPIN_LOCK Lock)
{
  ULONG_PTR me = reinterpret_cast<ULONG_PTR>(KeThreadToken());
  if (*Lock != me) {
    RigBugCheck("spin lock %p released by a thread that does not hold it", Lock);
    return false;
  }
  KeThisThread()->SpinLocksHeld--;
  InterlockedExchange64((volatile LONG64 *)Lock, 0);
  return true;
}

/* Used by interrupt objects: no IRQL rule of its own. */
void KeSpinLockTakeRaw(PKSPIN_LOCK Lock) { SpinTake(Lock); }
void KeSpinLockGiveRaw(PKSPIN_LOCK Lock) { SpinGive(Lock); }

static bool CheckAtDispatch(const char *Operation, PKSPIN_LOCK Lock)
{
  KIRQL irql = KeThisThread()->Irql;
  if (irql == DISPATCH_LEVEL)
    return true;
  RigBugCheck("%s of spin lock %p at IRQL %u (must be DISPATCH_LEVEL)", Operation, Lock, irql);
  return false;
}

RIG_EXPORT KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
  KIRQL irql = KeThisThread()->Irql;
  if (irql > DISPATCH_LEVEL) {
    RigBugCheck("KeAcquireSpinLock of %p at IRQL %u (above DISPATCH_LEVEL)", SpinLock, irql);
    return irql;
  }
  KIRQL old = KeIrqlSetRaw(DISPATCH_LEVEL);
  SpinTake(SpinLock);
  return old;
}

RIG_EXPORT VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
  if (!CheckAtDispatch("KeReleaseSpinLock", SpinLock))
    return;
  if (!SpinGive(SpinLock))
    return;
  if (NewIrql > DISPATCH_LEVEL) {
    RigBugCheck("KeReleaseSpinLock of %p to IRQL %u above DISPATCH_LEVEL", SpinLock, NewIrql);
    return;
  }
  KeIrqlLower(NewIrql);
}

RIG_EXPORT VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
  if (CheckAtDispatch("KeAcquireSpinLockAtDpcLevel", SpinLock))
    SpinTake(SpinLock);
}

RIG_EXPORT VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
  if (CheckAtDispatch("KeReleaseSpinLockFromDpcLevel", SpinLock))
    SpinGive(SpinLock);
}

RIG_EXPORT BOOLEAN FASTCALL KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
  if (!CheckAtDispatch("KeTryToAcquireSpinLockAtDpcLevel", SpinLock))
    return FALSE;
  ULONG_PTR me = reinterpret_cast<ULONG_PTR>(KeThreadToken());
  if (*SpinLock == me) {
    RigBugCheck("spin lock %p acquired again by the thread that holds it", SpinLock);
    return FALSE;
  }
  if (InterlockedCompareExchange64((volatile LONG64 *)SpinLock, (LONG64)me, 0) != 0)
    return FALSE;
  KeThisThread()->SpinLocksHeld++;
  return TRUE;
}

RIG_EXPORT VOID FASTCALL KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
  LockHandle->LockQueue.Next = NULL;
  LockHandle->LockQueue.Lock = SpinLock;
  LockHandle->OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock);
}

RIG_EXPORT VOID FASTCALL KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
  KeReleaseSpinLock(LockHandle->LockQueue.Lock, LockHandle->OldIrql);
}

RIG_EXPORT VOID FASTCALL KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
  LockHandle->LockQueue.Next = NULL;
  LockHandle->LockQueue.Lock = SpinLock;
  KeAcquireSpinLockAtDpcLevel(SpinLock);
}

RIG_EXPORT VOID FASTCALL KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
  KeReleaseSpinLockFromDpcLevel(LockHandle->LockQueue.Lock);
}
