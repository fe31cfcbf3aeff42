/*
 * host.cpp - the Win32 layer under the rig kernel (see host.h). Thin
 * wrappers over slim reader/writer locks, condition variables, threads,
 * events, sections and the performance counter.
 */
#include <windows.h>
#include <winternl.h>

#include "rig/kernel/host.h"

// Supplies the kernel's locks, threads, thread slots, events, sections and clocks by casting the
// opaque host structures to the Win32 objects of equal size. The recursive lock is built here from
// a plain lock that guards Owner and Depth and a condition on which contenders sleep. Thread slots
// take their host index lazily, and the get and set calls both go through that step.
static_assert(sizeof(HostLock) == sizeof(SRWLOCK), "HostLock holds an SRWLOCK");
static_assert(sizeof(HostCondition) == sizeof(CONDITION_VARIABLE), "HostCondition holds a CONDITION_VARIABLE");

static SRWLOCK *AsSrw(HostLock *Lock) { return reinterpret_cast<SRWLOCK *>(Lock); }
static CONDITION_VARIABLE *AsCv(HostCondition *Cv) { return reinterpret_cast<CONDITION_VARIABLE *>(Cv); }

void HostLockEnter(HostLock *Lock) { AcquireSRWLockExclusive(AsSrw(Lock)); }
void HostLockLeave(HostLock *Lock) { ReleaseSRWLockExclusive(AsSrw(Lock)); }

bool HostConditionWait(HostCondition *Condition, HostLock *Lock, uint32_t Milliseconds)
{
  DWORD ms = Milliseconds == HOST_INFINITE ? INFINITE : Milliseconds;
  // The lock is released during the sleep and held again on return, also after a time-out.
  // Wake-ups can be spurious, so callers must test their condition again.
  return SleepConditionVariableSRW(AsCv(Condition), AsSrw(Lock), ms, 0) != 0;
}

void HostConditionWakeAll(HostCondition *Condition) { WakeAllConditionVariable(AsCv(Condition)); }

void HostRecursiveEnter(HostRecursiveLock *Lock)
{
  uint32_t me = GetCurrentThreadId();
  HostLockEnter(&Lock->Lock);
  // The inner lock is held only while the fields change, and the wait gives it up so that the
  // owner can get in to leave. Every sleeper is woken at a release, but one takes ownership and
  // the others find Owner set and sleep again.
  while (Lock->Owner != 0 && Lock->Owner != me)
    HostConditionWait(&Lock->Released, &Lock->Lock, HOST_INFINITE);
  Lock->Owner = me;
  Lock->Depth++;
  HostLockLeave(&Lock->Lock);
}

bool HostRecursiveTryEnter(HostRecursiveLock *Lock)
{
  uint32_t me = GetCurrentThreadId();
  bool taken = false;
  HostLockEnter(&Lock->Lock);
  if (Lock->Owner == 0 || Lock->Owner == me) {
    Lock->Owner = me;
    Lock->Depth++;
    taken = true;
  }
  HostLockLeave(&Lock->Lock);
  return taken;
}

void HostRecursiveLeave(HostRecursiveLock *Lock)
{
  HostLockEnter(&Lock->Lock);
  // Each enter needs its own leave: after two enters Depth is 2, and only the second leave frees
  // the lock. The caller must be the owner.
  if (--Lock->Depth == 0) {
    Lock->Owner = 0;
    HostConditionWakeAll(&Lock->Released);
  }
  HostLockLeave(&Lock->Lock);
}

// Needs no inner lock: only the calling thread stores its own id in Owner, so the answer cannot
// change during the test.
bool HostRecursiveOwned(const HostRecursiveLock *Lock) { return Lock->Owner == GetCurrentThreadId(); }

struct ThreadStart {
  HostThreadRoutine Routine;
  void *Context;
};

static DWORD WINAPI ThreadTrampoline(LPVOID Param)
{
  ThreadStart start = *static_cast<ThreadStart *>(Param);
  // The start block belongs to the new thread, which copies and frees it before the routine runs,
  // since the routine might never return.
  HeapFree(GetProcessHeap(), 0, Param);
  return start.Routine(start.Context);
}

void *HostThreadStart(HostThreadRoutine Routine, void *Context)
{
  ThreadStart *start = static_cast<ThreadStart *>(HeapAlloc(GetProcessHeap(), 0, sizeof(ThreadStart)));
  if (start == NULL)
    return NULL;
  start->Routine = Routine;
  start->Context = Context;
  HANDLE thread = CreateThread(NULL, 0, ThreadTrampoline, start, 0, NULL);
  // No thread exists to free the block, so it is still ours.
  if (thread == NULL)
    HeapFree(GetProcessHeap(), 0, start);
  return thread;
}

void HostThreadJoin(void *Thread) { WaitForSingleObject(Thread, INFINITE); }
void HostHandleClose(void *Handle) { CloseHandle(Handle); }
uint32_t HostThreadCurrentId(void) { return GetCurrentThreadId(); }
void HostSleep(uint32_t Milliseconds) { Sleep(Milliseconds); }
void HostYield(void) { SwitchToThread(); }

/* The first slots live in the thread environment block itself; later ones
 * are read through the call, with the last error kept. */
static const uint32_t TEB_TLS_SLOTS = 64;

static uint32_t SlotIndex(HostThreadSlot *Slot)
{
  uint32_t index = Slot->Index;
  if (index != 0)
    return index - 1;
  DWORD taken = TlsAlloc();
  if (taken == TLS_OUT_OF_INDEXES) {
    FatalAppExitA(0, "rig: no thread-local storage slot is left");
    return 0;
  }
  // The index is stored plus one so that 0 can mean untaken: host index 5 is kept as 6. The
  // exchange lets one of several racing threads publish its index.
  LONG won = InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(&Slot->Index), (LONG)(taken + 1), 0);
  if (won == 0)
    return taken;
  TlsFree(taken); /* another thread took the slot first */
  return (uint32_t)won - 1;
}

void *HostThreadSlotGet(HostThreadSlot *Slot)
{
  uint32_t index = SlotIndex(Slot);
  if (index < TEB_TLS_SLOTS)
    return reinterpret_cast<TEB *>(NtCurrentTeb())->TlsSlots[index];
  // TlsGetValue clears the last error when it succeeds.
  DWORD error = GetLastError();
  void *value = TlsGetValue(index);
  SetLastError(error);
  return value;
}

void HostThreadSlotSet(HostThreadSlot *Slot, void *Value)
{
  // Saved before SlotIndex, which may call TlsAlloc on first use.
  DWORD error = GetLastError();
  TlsSetValue(SlotIndex(Slot), Value);
  SetLastError(error);
}

extern "C" NTSYSAPI LONG NTAPI NtDelayExecution(BOOLEAN Alertable, PLARGE_INTEGER Interval);

void HostSleepUnits(int64_t Units)
{
  LARGE_INTEGER interval;
  // A negative interval counts from now, a positive one is an absolute time: 10000 units become
  // -10000, a sleep of 1 ms.
  interval.QuadPart = -Units; /* relative */
  NtDelayExecution(FALSE, &interval);
}

void HostThreadMakeRealTime(const wchar_t *Name)
{
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  typedef HRESULT(WINAPI * Describe)(HANDLE, PCWSTR);
  /* Looked up: not every platform the rig runs on has it. */
  Describe describe = reinterpret_cast<Describe>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "SetThreadDescription")));
  if (describe != NULL)
    describe(GetCurrentThread(), Name);
}

void *HostEventCreate(bool ManualReset, bool Signalled) { return CreateEventW(NULL, ManualReset, Signalled, NULL); }
void HostEventSet(void *Event) { SetEvent(Event); }
void HostEventReset(void *Event) { ResetEvent(Event); }

bool HostEventWait(void *Event, uint32_t Milliseconds)
{
  DWORD ms = Milliseconds == HOST_INFINITE ? INFINITE : Milliseconds;
  // A failed wait gives false just as a time-out does.
  return WaitForSingleObject(Event, ms) == WAIT_OBJECT_0;
}

void *HostSectionCreate(uint64_t Bytes)
{
  // The size goes in as two halves: 0x180000000 bytes become 1 and 0x80000000.
  return CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE | SEC_COMMIT, (DWORD)(Bytes >> 32), (DWORD)Bytes,
                            NULL);
}

void *HostSectionCreateNamed(uint64_t Bytes, const wchar_t *Name)
{
  return CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE | SEC_COMMIT, (DWORD)(Bytes >> 32), (DWORD)Bytes,
                            Name);
}

void *HostSectionMap(void *Section, uint64_t Bytes, void *Address)
{
  // A NULL Address lets the host choose; otherwise the view is mapped there or the call fails.
  return MapViewOfFileEx(Section, FILE_MAP_ALL_ACCESS, 0, 0, (SIZE_T)Bytes, Address);
}

void HostSectionUnmap(void *View) { UnmapViewOfFile(View); }

void *HostReserve(void *Address, size_t Bytes) { return VirtualAlloc(Address, Bytes, MEM_RESERVE, PAGE_NOACCESS); }
// MEM_RELEASE requires a size of 0 and the base address of the reservation.
void HostRelease(void *Address) { VirtualFree(Address, 0, MEM_RELEASE); }

size_t HostAllocationGranularity(void)
{
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity;
}

int64_t HostMonotonicNow(void)
{
  static LARGE_INTEGER frequency;
  // The frequency is fixed while the system runs, so one query is enough.
  if (frequency.QuadPart == 0)
    QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  /* Split the conversion so that it neither overflows nor loses precision. */
  int64_t seconds = counter.QuadPart / frequency.QuadPart;
  int64_t rest = counter.QuadPart % frequency.QuadPart;
  // With a frequency of 3000000, a counter of 7500000 gives 2 seconds and a rest of 1500000, hence
  // 20000000 + 5000000 units.
  return seconds * 10000000 + rest * 10000000 / frequency.QuadPart;
}

int64_t HostSystemTimeNow(void)
{
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return ((int64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
}
