/*
 * mdl.cpp - memory descriptors: IoAllocateMdl, IoFreeMdl, MmSizeOfMdl,
 * MmBuildMdlForNonPagedPool, MmProbeAndLockPages, MmUnlockPages; the
 * probes of caller addresses (ProbeForRead, ProbeForWrite) and the raises
 * with which the kernel fails such calls (ExRaiseStatus and friends).
 *
 * Caller memory is reached through the caller's process, which may be
 * another process: locking copies the described bytes into kernel pages
 * (those are the descriptor's pages and its system address), and unlocking
 * a descriptor locked for writing copies them back. Kernel memory, and for
 * a kernel-mode lock the calling thread's stack and the drivers' images
 * (memory of the rig itself that happens to lie below MmUserProbeAddress),
 * is locked in place.
 *
 * A bad address raises STATUS_ACCESS_VIOLATION, as on the platform, so that
 * the caller's guarded call sees it. Nothing is held when a call raises.
 */
#include "rig/kernel/mm_user.h"

#include <map>
#include <set>
#include <vector>

#include "rig/kernel/boot.h"
#include "rig/kernel/host.h"
#include "rig/kernel/host_caller.h"
#include "rig/kernel/loader.h"
#include "rig/kernel/pool.h"
#include "rig/kernel/rig_ke.h"
#include "rig/kernel/rig_mm.h"
#include "rig/kernel/rig_verifier.h"

/* The longest descriptor: its size must fit the header's 16-bit Size. */
static const SIZE_T MDL_MAX_BYTES = 0x7FFF;

struct MdlLock {
  RigProcess *Process; /* referenced; NULL when locked in place */
  char *Copy;          /* kernel pages holding the caller's bytes; NULL in place */
  ULONG64 Address;     /* the described first byte */
  ULONG Bytes;
  bool WriteBack;
};

static HostLock TableLock;
static std::set<PMDL> Allocated;      /* made by IoAllocateMdl and not freed */
static std::map<PMDL, MdlLock> Locks; /* descriptors with locked pages */

static ULONG64 UserProbeAddress(void) { return (ULONG64)MmUserProbeAddress; }

static ULONG64 DescribedAddress(PMDL Mdl) { return (ULONG64)(ULONG_PTR)MmGetMdlVirtualAddress(Mdl); }

static SIZE_T DescriptorBytes(PVOID Base, SIZE_T Length)
{
  return sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length);
}

/* Fills the page numbers of the descriptor from the kernel pages that hold
 * its bytes (0 for a page that is no physical memory of the machine). */
static void FillPageNumbers(PMDL Mdl, const char *FirstByte)
{
  PPFN_NUMBER pages = MmGetMdlPfnArray(Mdl);
  ULONG count = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(Mdl), Mdl->ByteCount);
  const char *page = FirstByte - Mdl->ByteOffset;
  for (ULONG i = 0; i < count; i++) {
    PHYSICAL_ADDRESS physical = MmGetPhysicalAddress((PVOID)(page + (SIZE_T)i * PAGE_SIZE));
    pages[i] = (PFN_NUMBER)(physical.QuadPart >> PAGE_SHIFT);
  }
}

[[noreturn]] static void Raise(NTSTATUS Status) { HostRaiseStatus((uint32_t)Status); }

void *MdlSystemAddress(PMDL Mdl)
{
  if (Mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)
    return MmGetMdlVirtualAddress(Mdl);
  void *address = NULL;
  HostLockEnter(&TableLock);
  auto found = Locks.find(Mdl);
  if (found != Locks.end())
    address =
        found->second.Copy != NULL ? found->second.Copy + Mdl->ByteOffset : (void *)(ULONG_PTR)found->second.Address;
  HostLockLeave(&TableLock);
  return address;
}

void MdlLocksProcessExit(RigProcess *Process)
{
  HostLockEnter(&TableLock);
  std::vector<PMDL> left;
  for (auto &entry : Locks)
    if (entry.second.Process == Process)
      left.push_back(entry.first);
  HostLockLeave(&TableLock);
  for (PMDL mdl : left)
    RigBugCheck("DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS: MDL %p still holds pages of process %lu at its exit", mdl,
                (unsigned long)Process->Id);
  /* The pages stay with their descriptors; the caller's memory is gone, so
   * unlocking them later copies nothing back. */
}

/* Records left from an earlier boot name memory that the pool's reset has
 * taken back; they are dropped. */
static void MdlBoot(void)
{
  HostLockEnter(&TableLock);
  Allocated.clear();
  Locks.clear();
  HostLockLeave(&TableLock);
}

static BootHook MdlHook = {MdlBoot, NULL, NULL};
static struct MdlHookRegistration {
  MdlHookRegistration() { BootHookRegister(&MdlHook); }
} MdlHookRegistered;

RIG_EXPORT ULONG RigMmLockedDescriptors(void)
{
  HostLockEnter(&TableLock);
  ULONG count = (ULONG)Locks.size();
  HostLockLeave(&TableLock);
  return count;
}

RIG_EXPORT SIZE_T NTAPI MmSizeOfMdl(PVOID Base, SIZE_T Length) { return DescriptorBytes(Base, Length); }

RIG_EXPORT PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                                    PIRP Irp)
{
  (void)ChargeQuota;
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: IoAllocateMdl at IRQL %u", KeGetCurrentIrql());
    return NULL;
  }
  SIZE_T bytes = DescriptorBytes(VirtualAddress, Length);
  if (bytes > MDL_MAX_BYTES)
    return NULL;
  PMDL mdl = static_cast<PMDL>(PoolAllocateKernel(NonPagedPool, bytes, TAG_MDL));
  if (mdl == NULL)
    return NULL;
  MmInitializeMdl(mdl, VirtualAddress, Length);
  HostLockEnter(&TableLock);
  Allocated.insert(mdl);
  HostLockLeave(&TableLock);
  if (Irp != NULL) {
    if (!SecondaryBuffer) {
      Irp->MdlAddress = mdl;
    } else {
      PMDL *link = &Irp->MdlAddress;
      while (*link != NULL)
        link = &(*link)->Next;
      *link = mdl;
    }
  }
  return mdl;
}

RIG_EXPORT VOID NTAPI IoFreeMdl(PMDL Mdl)
{
  HostLockEnter(&TableLock);
  bool ours = Allocated.count(Mdl) != 0;
  bool locked = Locks.count(Mdl) != 0;
  HostLockLeave(&TableLock);
  if (!ours) {
    RigBugCheck("BAD_POOL_CALLER: IoFreeMdl of %p, which IoAllocateMdl did not make or which is freed", Mdl);
    return;
  }
  if (locked || (Mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    RigBugCheck("NO_MORE_SYSTEM_PTES: IoFreeMdl of MDL %p whose pages are still locked", Mdl);
    return;
  }
  ULONG mappings = UserMappingsOf(Mdl);
  if (mappings != 0) {
    RigBugCheck("PROCESS_HAS_LOCKED_PAGES: IoFreeMdl of MDL %p still mapped %lu time(s) into user mode", Mdl,
                (unsigned long)mappings);
    return;
  }
  HostLockEnter(&TableLock);
  Allocated.erase(Mdl);
  HostLockLeave(&TableLock);
  PoolFreeKernel(Mdl);
}

RIG_EXPORT VOID NTAPI MmBuildMdlForNonPagedPool(PMDL Mdl)
{
  if (Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA)) {
    RigBugCheck("MEMORY_MANAGEMENT: MmBuildMdlForNonPagedPool of MDL %p that is locked or mapped", Mdl);
    return;
  }
  char *first = static_cast<char *>(MmGetMdlVirtualAddress(Mdl));
  FillPageNumbers(Mdl, first);
  Mdl->MappedSystemVa = first;
  Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

/* Kernel memory, or memory of the rig itself that a kernel-mode caller
 * describes (its stack, a driver's image): locked where it is. */
static bool LockInPlace(ULONG64 Address, ULONG Bytes, KPROCESSOR_MODE Mode)
{
  ULONG64 end = Address + Bytes;
  if (end < Address)
    return true; /* wraps: refused below as kernel memory */
  if (end > UserProbeAddress())
    return true;
  if (Mode != KernelMode)
    return false;
  const void *first = (const void *)(ULONG_PTR)Address;
  return ProcessIsOwnStack(first, Bytes) || LoaderOwnerOf(first) != NULL;
}

static void LockKernelMemory(PMDL Mdl, ULONG64 Address, ULONG Bytes, bool Write)
{
  ULONG64 end = Address + Bytes;
  if (end < Address ||
      !HostCallerAccessible(ProcessSystem()->HostProcess, Address, Bytes, Write ? HostAccessWrite : HostAccessRead))
    Raise(STATUS_ACCESS_VIOLATION);
  FillPageNumbers(Mdl, (const char *)(ULONG_PTR)Address);
  HostLockEnter(&TableLock);
  Locks[Mdl] = MdlLock{NULL, NULL, Address, Bytes, false};
  HostLockLeave(&TableLock);
}

static void LockCallerMemory(PMDL Mdl, ULONG64 Address, ULONG Bytes, bool Write)
{
  KIRQL irql = KeGetCurrentIrql();
  if (irql > APC_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: MmProbeAndLockPages of caller memory at IRQL %u", irql);
    Raise(STATUS_ACCESS_VIOLATION);
  }
  RigProcess *process = ProcessCurrent();
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(Mdl), Bytes);
  char *copy = pages != 0 ? static_cast<char *>(RigMemoryAllocatePages((SIZE_T)pages * PAGE_SIZE)) : NULL;
  if (pages != 0 && copy == NULL)
    Raise(STATUS_INSUFFICIENT_RESOURCES);
  bool readable =
      process->Exited == FALSE &&
      HostCallerAccessible(process->HostProcess, Address, Bytes, Write ? HostAccessWrite : HostAccessRead) &&
      (Bytes == 0 || HostCallerRead(process->HostProcess, Address, copy + Mdl->ByteOffset, Bytes));
  if (!readable) {
    if (copy != NULL)
      RigMemoryFreePages(copy);
    Raise(STATUS_ACCESS_VIOLATION);
  }
  if (copy != NULL)
    FillPageNumbers(Mdl, copy + Mdl->ByteOffset);
  ProcessReference(process);
  Mdl->Process = reinterpret_cast<PEPROCESS>(process);
  HostLockEnter(&TableLock);
  Locks[Mdl] = MdlLock{process, copy, Address, Bytes, Write};
  HostLockLeave(&TableLock);
}

RIG_EXPORT VOID NTAPI MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: MmProbeAndLockPages at IRQL %u", KeGetCurrentIrql());
    Raise(STATUS_ACCESS_VIOLATION);
  }
  if (Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) {
    RigBugCheck("MEMORY_MANAGEMENT: MmProbeAndLockPages of MDL %p that is already locked or describes nonpaged "
                "memory",
                Mdl);
    Raise(STATUS_ACCESS_VIOLATION);
  }
  ULONG64 address = DescribedAddress(Mdl);
  ULONG bytes = Mdl->ByteCount;
  ULONG64 end = address + bytes;
  bool kernelRange = end < address || end > UserProbeAddress();
  if (AccessMode == UserMode && kernelRange)
    Raise(STATUS_ACCESS_VIOLATION);
  bool write = Operation != IoReadAccess;
  if (LockInPlace(address, bytes, AccessMode))
    LockKernelMemory(Mdl, address, bytes, write);
  else
    LockCallerMemory(Mdl, address, bytes, write);
  Mdl->MdlFlags |= MDL_PAGES_LOCKED;
  if (write)
    Mdl->MdlFlags |= MDL_WRITE_OPERATION;
}

RIG_EXPORT VOID NTAPI MmUnlockPages(PMDL Mdl)
{
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: MmUnlockPages at IRQL %u", KeGetCurrentIrql());
    return;
  }
  MdlLock lock = {};
  HostLockEnter(&TableLock);
  auto found = Locks.find(Mdl);
  bool locked = found != Locks.end();
  if (locked) {
    lock = found->second;
    Locks.erase(found);
  }
  HostLockLeave(&TableLock);
  if (!locked || !(Mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    RigBugCheck("MEMORY_MANAGEMENT: MmUnlockPages of MDL %p whose pages are not locked", Mdl);
    return;
  }
  ULONG mappings = UserMappingsOf(Mdl);
  if (mappings != 0)
    RigBugCheck("PROCESS_HAS_LOCKED_PAGES: MmUnlockPages of MDL %p still mapped %lu time(s) into user mode", Mdl,
                (unsigned long)mappings);
  if (lock.Copy != NULL) {
    /* The caller may have freed the memory meanwhile; then the bytes have
     * nowhere to go, as on the platform once the pages are released. */
    if (lock.WriteBack && !lock.Process->Exited)
      HostCallerWrite(lock.Process->HostProcess, lock.Address, lock.Copy + Mdl->ByteOffset, lock.Bytes);
    RigMemoryFreePages(lock.Copy);
  }
  if (lock.Process != NULL)
    ProcessDereference(lock.Process);
  Mdl->Process = NULL;
  Mdl->MappedSystemVa = NULL;
  Mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION | MDL_MAPPED_TO_SYSTEM_VA);
}

/* Probes of caller addresses: the range must lie below MmUserProbeAddress,
 * aligned as asked; a write probe also needs every page to be writable. */
static void ProbeRange(const void *Address, SIZE_T Length, ULONG Alignment)
{
  ULONG64 first = (ULONG64)(ULONG_PTR)Address;
  if (Alignment != 0 && (first & (Alignment - 1)) != 0)
    Raise(STATUS_DATATYPE_MISALIGNMENT);
  ULONG64 end = first + Length;
  if (end < first || end > UserProbeAddress())
    Raise(STATUS_ACCESS_VIOLATION);
}

RIG_EXPORT VOID NTAPI ProbeForRead(CONST VOID *Address, SIZE_T Length, ULONG Alignment)
{
  if (Length == 0)
    return;
  ProbeRange(Address, Length, Alignment);
}

RIG_EXPORT VOID NTAPI ProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment)
{
  if (Length == 0)
    return;
  ProbeRange(Address, Length, Alignment);
  RigProcess *process = ProcessCurrent();
  if (process->Exited ||
      !HostCallerAccessible(process->HostProcess, (ULONG64)(ULONG_PTR)Address, Length, HostAccessWrite))
    Raise(STATUS_ACCESS_VIOLATION);
}

RIG_EXPORT VOID NTAPI ExRaiseStatus(NTSTATUS Status) { Raise(Status); }
RIG_EXPORT VOID NTAPI ExRaiseAccessViolation(VOID) { Raise(STATUS_ACCESS_VIOLATION); }
RIG_EXPORT VOID NTAPI ExRaiseDatatypeMisalignment(VOID) { Raise(STATUS_DATATYPE_MISALIGNMENT); }
