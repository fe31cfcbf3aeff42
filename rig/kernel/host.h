/*
 * host.h - the Win32 services that the rig kernel is built on: locks and
 * condition variables, threads, events, file-mapping sections, address
 * space reservations and the host's clocks.
 *
 * No kernel type appears here, so that kernel-side sources (which see the
 * DDK headers) and Win32 sources can both include it. Handles are plain
 * pointers. Every lock and condition is valid when zero-initialised, so they
 * can live in static storage without a constructor.
 */
#ifndef RIG_KERNEL_HOST_H
#define RIG_KERNEL_HOST_H

#include <stddef.h>
#include <stdint.h>

/* A slim exclusive lock (not recursive). */
struct HostLock {
  void *Opaque;
};

/* A condition variable used with a HostLock. */
struct HostCondition {
  void *Opaque;
};

/* A lock that its owner may take again; also offers a try-enter. */
struct HostRecursiveLock {
  HostLock Lock;
  HostCondition Released;
  volatile uint32_t Owner; /* host thread id, 0 when free */
  uint32_t Depth;
};

/* Waits given in milliseconds use this for "no time-out". */
const uint32_t HOST_INFINITE = 0xFFFFFFFFu;

void HostLockEnter(HostLock *Lock);
void HostLockLeave(HostLock *Lock);

/* Sleeps on Condition with Lock held; false when the time-out passed. */
bool HostConditionWait(HostCondition *Condition, HostLock *Lock, uint32_t Milliseconds);
void HostConditionWakeAll(HostCondition *Condition);

void HostRecursiveEnter(HostRecursiveLock *Lock);
bool HostRecursiveTryEnter(HostRecursiveLock *Lock);
void HostRecursiveLeave(HostRecursiveLock *Lock);
bool HostRecursiveOwned(const HostRecursiveLock *Lock);

/* Threads. */
typedef unsigned long (*HostThreadRoutine)(void *Context);
void *HostThreadStart(HostThreadRoutine Routine, void *Context);
void HostThreadJoin(void *Thread);
void HostHandleClose(void *Handle);
uint32_t HostThreadCurrentId(void);
void HostSleep(uint32_t Milliseconds);
/* Sleeps Units of 100 ns (as finely as the host sleeps). */
void HostSleepUnits(int64_t Units);
/* Asks the host to run the calling thread as promptly as it can (the
 * time-critical priority) and names it Name for whoever looks at the
 * host's threads. */
void HostThreadMakeRealTime(const wchar_t *Name);
void HostYield(void);

/* One pointer per host thread, NULL until the thread sets it: a slot of
 * the host's thread-local storage, read straight from the thread's own
 * block. The compiler's thread_local on this target is emulated with a
 * lock and a lookup on every use, too slow for what is read at every IRQL
 * change. Zero-initialised slots are valid; the host slot is taken at
 * first use. Neither call changes the thread's last error. */
struct HostThreadSlot {
  volatile uint32_t Index; /* the host's index + 1; 0 until taken */
};
void *HostThreadSlotGet(HostThreadSlot *Slot);
void HostThreadSlotSet(HostThreadSlot *Slot, void *Value);

/* Events (manual or auto reset). */
void *HostEventCreate(bool ManualReset, bool Signalled);
void HostEventSet(void *Event);
void HostEventReset(void *Event);
bool HostEventWait(void *Event, uint32_t Milliseconds);

/* Page-file-backed sections: created committed and zeroed; a view may be
 * asked for at a given address (64 KB aligned). */
void *HostSectionCreate(uint64_t Bytes);
/* A section that other processes open by Name; NULL when it cannot be made. */
void *HostSectionCreateNamed(uint64_t Bytes, const wchar_t *Name);
void *HostSectionMap(void *Section, uint64_t Bytes, void *Address);
void HostSectionUnmap(void *View);

/* Address space reserved with no access, so that touching it faults. */
void *HostReserve(void *Address, size_t Bytes);
void HostRelease(void *Address);

/* Granularity of section views and reservations (64 KB). */
size_t HostAllocationGranularity(void);

/* A monotonic clock in 100-ns units, and the wall clock as a FILETIME. */
int64_t HostMonotonicNow(void);
int64_t HostSystemTimeNow(void);

#endif
