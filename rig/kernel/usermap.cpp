/*
 * usermap.cpp - mappings of locked or nonpaged memory:
 * MmMapLockedPagesSpecifyCache (and MmMapLockedPages) for kernel and user
 * mode, MmUnmapLockedPages.
 *
 * A kernel mapping is the descriptor's system address (see mm_user.h). A
 * user mapping is a view of the section that backs the memory, mapped into
 * the process the thread runs in through that process's handle, so that it
 * serves a caller in another process as well as one in the rig's own. A
 * view starts at a 64 KB boundary of its section; the pages of the view
 * outside the descriptor's pages are made inaccessible, so the caller sees
 * exactly what the platform would map for it.
 */
#include "rig/kernel/mm_user.h"

#include <vector>

#include "rig/kernel/boot.h"
#include "rig/kernel/host.h"
#include "rig/kernel/host_caller.h"
#include "rig/kernel/rig_ke.h"
#include "rig/kernel/rig_mm.h"
#include "rig/kernel/rig_verifier.h"

struct UserMapping {
  PMDL Mdl;
  RigProcess *Process; /* referenced */
  ULONG64 Address;     /* what the driver got: the descriptor's first byte */
  ULONG64 ViewBase;
};

static HostLock MapLock;
static std::vector<UserMapping> Mappings;
static volatile LONG FailKernel;
static volatile LONG FailUser;

/* Mappings left from an earlier boot belong to objects that the pool's
 * reset has taken back; they are dropped. */
static void UserMapBoot(void)
{
  HostLockEnter(&MapLock);
  Mappings.clear();
  HostLockLeave(&MapLock);
  RigMmFailMappings(0, 0);
}

static BootHook UserMapHook = {UserMapBoot, NULL, NULL};
static struct UserMapHookRegistration {
  UserMapHookRegistration() { BootHookRegister(&UserMapHook); }
} UserMapHookRegistered;

/* Takes one injected failure from Counter, if any is left. */
static bool TakeFailure(volatile LONG *Counter)
{
  LONG left = *Counter;
  while (left > 0) {
    LONG seen = InterlockedCompareExchange(Counter, left - 1, left);
    if (seen == left)
      return true;
    left = seen;
  }
  return false;
}

ULONG UserMappingsOf(PMDL Mdl)
{
  ULONG count = 0;
  HostLockEnter(&MapLock);
  for (const UserMapping &m : Mappings)
    count += m.Mdl == Mdl ? 1 : 0;
  HostLockLeave(&MapLock);
  return count;
}

void UserMappingsProcessExit(RigProcess *Process)
{
  std::vector<UserMapping> left;
  HostLockEnter(&MapLock);
  for (size_t i = 0; i < Mappings.size();) {
    if (Mappings[i].Process == Process) {
      left.push_back(Mappings[i]);
      Mappings.erase(Mappings.begin() + i);
    } else {
      i++;
    }
  }
  HostLockLeave(&MapLock);
  for (const UserMapping &m : left) {
    RigBugCheck("PROCESS_HAS_LOCKED_PAGES: MDL %p is still mapped at %p in process %lu at its exit", m.Mdl,
                (void *)(ULONG_PTR)m.Address, (unsigned long)Process->Id);
    if (!Process->KeepsViews)
      HostCallerUnmapView(Process->HostProcess, m.ViewBase);
    ProcessDereference(m.Process);
  }
}

static PVOID MapForKernel(PMDL Mdl)
{
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: kernel mapping of MDL %p at IRQL %u", Mdl, KeGetCurrentIrql());
    return NULL;
  }
  void *system = MdlSystemAddress(Mdl);
  if (system == NULL) {
    RigBugCheck("MEMORY_MANAGEMENT: mapping of MDL %p, which is neither locked nor built for nonpaged memory", Mdl);
    return NULL;
  }
  if (TakeFailure(&FailKernel))
    return NULL;
  if (!(Mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) {
    Mdl->MappedSystemVa = system;
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  }
  return system;
}

static void RaiseNoMapping(void) { HostRaiseStatus((uint32_t)STATUS_INSUFFICIENT_RESOURCES); }

/* Where the descriptor's bytes lie in their section; false when they do
 * not all lie in one. */
static bool SectionRange(const char *System, ULONG Bytes, HANDLE *Section, ULONG64 *Offset)
{
  if (!RigMemorySectionOf(System, Section, Offset))
    return false;
  if (Bytes == 0)
    return true;
  HANDLE last = NULL;
  ULONG64 lastOffset = 0;
  return RigMemorySectionOf(System + Bytes - 1, &last, &lastOffset) && last == *Section &&
         lastOffset == *Offset + Bytes - 1;
}

static PVOID MapForUser(PMDL Mdl, PVOID RequestedAddress)
{
  if (KeGetCurrentIrql() > APC_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: user mapping of MDL %p at IRQL %u", Mdl, KeGetCurrentIrql());
    RaiseNoMapping();
  }
  if (RequestedAddress != NULL) {
    RigBugCheck("NOT_IMPLEMENTED: user mapping of MDL %p at a requested address", Mdl);
    RaiseNoMapping();
  }
  const char *system = static_cast<const char *>(MdlSystemAddress(Mdl));
  if (system == NULL) {
    RigBugCheck("MEMORY_MANAGEMENT: mapping of MDL %p, which is neither locked nor built for nonpaged memory", Mdl);
    RaiseNoMapping();
  }
  RigProcess *process = ProcessCurrent();
  HANDLE section = NULL;
  ULONG64 offset = 0;
  if (process->Exited || TakeFailure(&FailUser) || !SectionRange(system, Mdl->ByteCount, &section, &offset))
    RaiseNoMapping();

  ULONG64 granularity = HostAllocationGranularity();
  ULONG64 viewOffset = offset / granularity * granularity;
  ULONG64 lead = offset - viewOffset;                       /* bytes before the first byte */
  ULONG64 firstPage = lead / PAGE_SIZE * PAGE_SIZE;         /* view offset of the first page */
  ULONG64 pagesEnd = ROUND_TO_PAGES(lead + Mdl->ByteCount); /* view offset past the last page */
  ULONG64 viewBase = HostCallerMapView(process->HostProcess, section, viewOffset, (size_t)pagesEnd);
  if (viewBase == 0)
    RaiseNoMapping();
  HostCallerHidePages(process->HostProcess, viewBase, (size_t)firstPage);

  ProcessReference(process);
  ULONG64 address = viewBase + lead;
  HostLockEnter(&MapLock);
  Mappings.push_back(UserMapping{Mdl, process, address, viewBase});
  HostLockLeave(&MapLock);
  return (PVOID)(ULONG_PTR)address;
}

RIG_EXPORT PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDLX MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                                    MEMORY_CACHING_TYPE CacheType, PVOID BaseAddress,
                                                    ULONG BugCheckOnFailure, MM_PAGE_PRIORITY Priority)
{
  (void)CacheType;
  (void)BugCheckOnFailure;
  (void)Priority;
  if (AccessMode == KernelMode)
    return MapForKernel(MemoryDescriptorList);
  return MapForUser(MemoryDescriptorList, BaseAddress);
}

RIG_EXPORT PVOID NTAPI MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode)
{
  return MmMapLockedPagesSpecifyCache(MemoryDescriptorList, AccessMode, MmCached, NULL, TRUE, NormalPagePriority);
}

/* Takes the user mapping of Mdl at Address out of the list; false if there
 * is none. */
static bool TakeUserMapping(PMDL Mdl, ULONG64 Address, UserMapping *Mapping)
{
  bool found = false;
  HostLockEnter(&MapLock);
  for (size_t i = 0; i < Mappings.size(); i++) {
    if (Mappings[i].Mdl == Mdl && Mappings[i].Address == Address) {
      *Mapping = Mappings[i];
      Mappings.erase(Mappings.begin() + i);
      found = true;
      break;
    }
  }
  HostLockLeave(&MapLock);
  return found;
}

RIG_EXPORT VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
  PMDL mdl = MemoryDescriptorList;
  if (BaseAddress == mdl->MappedSystemVa && (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))) {
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    return;
  }
  if (KeGetCurrentIrql() > APC_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: MmUnmapLockedPages of a user mapping at IRQL %u", KeGetCurrentIrql());
    return;
  }
  UserMapping mapping;
  if (!TakeUserMapping(mdl, (ULONG64)(ULONG_PTR)BaseAddress, &mapping)) {
    RigBugCheck("MEMORY_MANAGEMENT: MmUnmapLockedPages of %p, which is no mapping of MDL %p", BaseAddress, mdl);
    return;
  }
  RigProcess *current = ProcessCurrent();
  if (mapping.Process != current) {
    RigBugCheck("MEMORY_MANAGEMENT: MmUnmapLockedPages of %p, mapped in process %lu, from process %lu", BaseAddress,
                (unsigned long)mapping.Process->Id, (unsigned long)current->Id);
    HostLockEnter(&MapLock);
    Mappings.push_back(mapping);
    HostLockLeave(&MapLock);
    return;
  }
  /* A process that the machine let go of while it runs keeps its views:
   * it may still be reading them, and unmaps them itself or at its end. */
  if (!mapping.Process->Exited && !mapping.Process->KeepsViews)
    HostCallerUnmapView(mapping.Process->HostProcess, mapping.ViewBase);
  ProcessDereference(mapping.Process);
}

RIG_EXPORT ULONG RigMmUserMappings(void)
{
  HostLockEnter(&MapLock);
  ULONG count = (ULONG)Mappings.size();
  HostLockLeave(&MapLock);
  return count;
}

RIG_EXPORT void RigMmFailMappings(ULONG KernelCount, ULONG UserCount)
{
  InterlockedExchange(&FailKernel, (LONG)KernelCount);
  InterlockedExchange(&FailUser, (LONG)UserCount);
}
