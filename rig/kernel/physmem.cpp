/*
 * physmem.cpp - the kernel's address space and the machine's physical
 * memory.
 *
 * Kernel memory lives in one high range of the host process, above
 * MmUserProbeAddress; everything the host process allocates for itself
 * (user memory) lies below it. Each block of physical memory (a contiguous
 * allocation or a run of pool pages) is backed by a section of its own,
 * mapped whole at a 64 KB aligned kernel address, so that the block's first
 * byte is at offset 0 of its section and a view of it can be mapped into
 * another process. Physical addresses are emulated: RAM below 4 GB (under
 * the hole where devices' registers sit) and RAM above 4 GB. Contiguous
 * memory is placed from the top of what the caller accepts; pool pages go
 * above 4 GB, so that a driver that forgets to ask for memory below 4 GB
 * does not get it by chance.
 */
#include <vector>

#include "rig/kernel/ke_private.h"

/* The kernel's part of the host address space. */
static const ULONG_PTR KERNEL_SPACE_BASE = 0x7FF000000000ULL;
static const ULONG_PTR KERNEL_SPACE_END = 0x7FFF00000000ULL;

/* A data export of the kernel: the lowest address that is not user memory. */
extern "C" {
__declspec(dllexport) ULONG64 MmUserProbeAddress = KERNEL_SPACE_BASE;
}

struct RamRange {
  ULONG64 First;
  ULONG64 End;
};
static const RamRange RAM[] = {
    {0x0000000000100000ULL, 0x00000000C0000000ULL},
    {0x0000000100000000ULL, 0x0000000400000000ULL},
};
static const ULONG64 FOUR_GB = 0x100000000ULL;

struct PhysBlock {
  ULONG64 Physical;
  SIZE_T Bytes;
  char *Host;
  void *Section;
  bool Contiguous;
};

static HostLock SpaceLock;
static ULONG_PTR SpaceNext = KERNEL_SPACE_BASE;

static HostLock MemLock;
static std::vector<PhysBlock> Blocks; /* ascending by Physical */
static volatile LONG FailContiguous;

static ULONG64 AlignDown(ULONG64 Value, ULONG64 Alignment) { return Value / Alignment * Alignment; }
static ULONG64 AlignUp(ULONG64 Value, ULONG64 Alignment) { return AlignDown(Value + Alignment - 1, Alignment); }

/* Kernel address space: handed out upwards and never reused, so a stale
 * kernel pointer faults instead of reaching newer memory. */
static void *SpaceClaim(SIZE_T Bytes, void *Section)
{
  SIZE_T span = (SIZE_T)AlignUp(Bytes, HostAllocationGranularity());
  void *result = NULL;
  HostLockEnter(&SpaceLock);
  while (result == NULL && SpaceNext + span <= KERNEL_SPACE_END) {
    void *address = (void *)SpaceNext;
    SpaceNext += span;
    result = Section != NULL ? HostSectionMap(Section, span, address) : HostReserve(address, span);
  }
  HostLockLeave(&SpaceLock);
  return result;
}

void *KernelSpaceReserve(SIZE_T Bytes) { return SpaceClaim(Bytes, NULL); }
void *KernelSpaceMapSection(void *Section, SIZE_T Bytes) { return SpaceClaim(Bytes, Section); }

void KernelSpaceRelease(void *Address, bool IsView)
{
  if (IsView)
    HostSectionUnmap(Address);
  else
    HostRelease(Address);
}

/* Physical placement (under MemLock). */

static bool CrossesBoundary(ULONG64 Start, ULONG64 Bytes, ULONG64 Boundary)
{
  return Boundary != 0 && Start / Boundary != (Start + Bytes - 1) / Boundary;
}

/* The highest page-aligned start in [First, End) for Bytes; 0 if none. */
static ULONG64 PlaceInGap(ULONG64 First, ULONG64 End, ULONG64 Bytes, ULONG64 Boundary)
{
  if (End < First + Bytes)
    return 0;
  ULONG64 start = AlignDown(End - Bytes, PAGE_SIZE);
  while (start >= First) {
    if (!CrossesBoundary(start, Bytes, Boundary))
      return start;
    ULONG64 below = AlignDown(start + Bytes - 1, Boundary);
    if (below < Bytes)
      return 0;
    start = AlignDown(below - Bytes, PAGE_SIZE);
  }
  return 0;
}

static ULONG64 PlacePhysical(ULONG64 Bytes, ULONG64 Lowest, ULONG64 Highest, ULONG64 Boundary)
{
  for (int r = (int)(sizeof(RAM) / sizeof(RAM[0])) - 1; r >= 0; r--) {
    ULONG64 first = RAM[r].First > Lowest ? RAM[r].First : Lowest;
    ULONG64 end = RAM[r].End - 1 < Highest ? RAM[r].End : Highest + 1;
    if (end <= first)
      continue;
    /* Gaps between blocks, from the top. */
    ULONG64 gapEnd = end;
    for (size_t i = Blocks.size(); i-- > 0;) {
      const PhysBlock &b = Blocks[i];
      ULONG64 bEnd = b.Physical + AlignUp(b.Bytes, PAGE_SIZE);
      if (b.Physical >= gapEnd)
        continue;
      if (bEnd <= first)
        break;
      ULONG64 gapFirst = bEnd > first ? bEnd : first;
      ULONG64 start = PlaceInGap(gapFirst, gapEnd, Bytes, Boundary);
      if (start != 0)
        return start;
      gapEnd = b.Physical;
    }
    ULONG64 start = PlaceInGap(first, gapEnd, Bytes, Boundary);
    if (start != 0)
      return start;
  }
  return 0;
}

static void InsertBlock(const PhysBlock &Block)
{
  size_t i = 0;
  while (i < Blocks.size() && Blocks[i].Physical < Block.Physical)
    i++;
  Blocks.insert(Blocks.begin() + i, Block);
}

static void *AllocateBlock(SIZE_T Bytes, ULONG64 Lowest, ULONG64 Highest, ULONG64 Boundary, bool Contiguous)
{
  ULONG64 rounded = AlignUp(Bytes, PAGE_SIZE);
  if (Bytes == 0 || (Boundary != 0 && rounded > Boundary))
    return NULL;
  void *section = HostSectionCreate(AlignUp(rounded, HostAllocationGranularity()));
  if (section == NULL)
    return NULL;
  char *host = static_cast<char *>(KernelSpaceMapSection(section, (SIZE_T)rounded));
  if (host == NULL) {
    HostHandleClose(section);
    return NULL;
  }
  HostLockEnter(&MemLock);
  ULONG64 physical = PlacePhysical(rounded, Lowest, Highest, Boundary);
  if (physical != 0)
    InsertBlock(PhysBlock{physical, Bytes, host, section, Contiguous});
  HostLockLeave(&MemLock);
  if (physical == 0) {
    KernelSpaceRelease(host, true);
    HostHandleClose(section);
    return NULL;
  }
  return host;
}

/* Frees the block that starts at Address and is of the given kind. */
static bool FreeBlock(void *Address, bool Contiguous)
{
  PhysBlock block = {};
  bool found = false;
  HostLockEnter(&MemLock);
  for (size_t i = 0; i < Blocks.size(); i++) {
    if (Blocks[i].Host == Address && Blocks[i].Contiguous == Contiguous) {
      block = Blocks[i];
      Blocks.erase(Blocks.begin() + i);
      found = true;
      break;
    }
  }
  HostLockLeave(&MemLock);
  if (found) {
    KernelSpaceRelease(block.Host, true);
    HostHandleClose(block.Section);
  }
  return found;
}

/* The block whose bytes include Address (under MemLock). */
static const PhysBlock *BlockAt(const void *Address)
{
  const char *a = static_cast<const char *>(Address);
  for (const PhysBlock &b : Blocks)
    if (a >= b.Host && a < b.Host + b.Bytes)
      return &b;
  return NULL;
}

RIG_EXPORT PVOID NTAPI MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes,
                                                              PHYSICAL_ADDRESS LowestAcceptableAddress,
                                                              PHYSICAL_ADDRESS HighestAcceptableAddress,
                                                              PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                                              MEMORY_CACHING_TYPE CacheType)
{
  (void)CacheType;
  KIRQL irql = KeThisThread()->Irql;
  if (irql > DISPATCH_LEVEL) {
    RigBugCheck("MmAllocateContiguousMemory at IRQL %u (above DISPATCH_LEVEL)", irql);
    return NULL;
  }
  LONG failing = FailContiguous;
  while (failing > 0) {
    if (InterlockedCompareExchange(&FailContiguous, failing - 1, failing) == failing)
      return NULL;
    failing = FailContiguous;
  }
  return AllocateBlock(NumberOfBytes, (ULONG64)LowestAcceptableAddress.QuadPart,
                       (ULONG64)HighestAcceptableAddress.QuadPart, (ULONG64)BoundaryAddressMultiple.QuadPart, true);
}

RIG_EXPORT PVOID NTAPI MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress)
{
  PHYSICAL_ADDRESS none;
  none.QuadPart = 0;
  return MmAllocateContiguousMemorySpecifyCache(NumberOfBytes, none, HighestAcceptableAddress, none, MmCached);
}

RIG_EXPORT VOID NTAPI MmFreeContiguousMemory(PVOID BaseAddress)
{
  if (!FreeBlock(BaseAddress, true))
    RigBugCheck("MmFreeContiguousMemory of %p, which is no contiguous allocation", BaseAddress);
}

RIG_EXPORT VOID NTAPI MmFreeContiguousMemorySpecifyCache(PVOID BaseAddress, SIZE_T NumberOfBytes,
                                                         MEMORY_CACHING_TYPE CacheType)
{
  (void)NumberOfBytes;
  (void)CacheType;
  MmFreeContiguousMemory(BaseAddress);
}

RIG_EXPORT PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID BaseAddress)
{
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = 0;
  HostLockEnter(&MemLock);
  const PhysBlock *b = BlockAt(BaseAddress);
  if (b != NULL)
    physical.QuadPart = (LONGLONG)(b->Physical + (ULONG64)(static_cast<char *>(BaseAddress) - b->Host));
  HostLockLeave(&MemLock);
  return physical;
}

RIG_EXPORT void *RigMemoryAllocatePages(SIZE_T Bytes) { return AllocateBlock(Bytes, FOUR_GB, ~0ULL, 0, false); }

RIG_EXPORT void RigMemoryFreePages(void *Address)
{
  if (!FreeBlock(Address, false))
    RigBugCheck("pages at %p freed that were never allocated", Address);
}

RIG_EXPORT void *RigPhysToHost(PHYSICAL_ADDRESS Physical, SIZE_T Length)
{
  ULONG64 p = (ULONG64)Physical.QuadPart;
  void *host = NULL;
  HostLockEnter(&MemLock);
  for (const PhysBlock &b : Blocks) {
    if (p >= b.Physical && p + Length <= b.Physical + b.Bytes && p + Length >= p) {
      host = b.Host + (p - b.Physical);
      break;
    }
  }
  HostLockLeave(&MemLock);
  return host;
}

RIG_EXPORT BOOLEAN RigMemorySectionOf(const void *Address, HANDLE *Section, ULONG64 *Offset)
{
  HostLockEnter(&MemLock);
  const PhysBlock *b = BlockAt(Address);
  if (b != NULL) {
    *Section = b->Section;
    *Offset = (ULONG64)(static_cast<const char *>(Address) - b->Host);
  }
  HostLockLeave(&MemLock);
  return b != NULL ? TRUE : FALSE;
}

RIG_EXPORT void RigMemoryFailContiguous(ULONG Count) { InterlockedExchange(&FailContiguous, (LONG)Count); }

RIG_EXPORT ULONG RigMemoryContiguousInUse(SIZE_T *Bytes)
{
  ULONG count = 0;
  SIZE_T total = 0;
  HostLockEnter(&MemLock);
  for (const PhysBlock &b : Blocks) {
    if (b.Contiguous) {
      count++;
      total += b.Bytes;
    }
  }
  HostLockLeave(&MemLock);
  if (Bytes != NULL)
    *Bytes = total;
  return count;
}
