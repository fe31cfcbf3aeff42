/*
 * pool.cpp - the kernel's pool: ExAllocatePool*, ExFreePool*, with the
 * verifier's checks, tag accounting and injected failures.
 *
 * Every block lies in kernel memory (above MmUserProbeAddress). A block of a
 * page or more is a run of pages of its own, from a section, so that a
 * driver may map it into a user process. Smaller blocks are slots of a few
 * size classes carved from arenas of such pages. The pool zeroes nothing: a
 * new block is filled with RIG_POOL_FRESH_BYTE, a freed one with
 * RIG_POOL_FREED_BYTE, and a freed slot waits in a quarantine before it is
 * reused, so that a late use reads the pattern and a second free of it is
 * recognised as such.
 *
 * Each block records who allocated it (the driver whose code called, found
 * by the return address), so that a driver's unload can name what it left.
 */
#include "rig/kernel/pool.h"

#include <deque>
#include <map>
#include <string.h>
#include <unordered_map>
#include <vector>

#include "rig/kernel/format.h"
#include "rig/kernel/host.h"
#include "rig/kernel/loader.h"
#include "rig/kernel/rig_ke.h"
#include "rig/kernel/rig_pool.h"
#include "rig/kernel/rig_verifier.h"

static const SIZE_T POOL_PAGE = 4096;
static const SIZE_T ARENA_BYTES = 256 * 1024;
static const SIZE_T SMALLEST_SLOT = 16;
static const int SLOT_CLASSES = 9; /* 16, 32, ... 4096 */
static const SIZE_T CACHE_LINE = 64;
/* Freed slots (and records of freed pages) kept before reuse. */
static const size_t QUARANTINE_BLOCKS = 4096;

static const ULONG TAG_UNTAGGED = PoolTag("None"); /* as ExAllocatePool tags */
static const ULONG TAG_PROTECTED = PROTECTED_POOL;

/* Pool type bits that do not change where a block comes from. */
static const ULONG POOL_TYPE_MODIFIERS = 8 /* quota fail instead of raise */ | 16 /* raise on failure */ |
                                         32 /* session */ | 256 /* cold */ | 512 /* no execute */;

struct PoolBlock {
  void *Address;
  SIZE_T Bytes;
  ULONG Tag;
  bool Paged;
  bool Large;
  bool Kernel;
  PDRIVER_OBJECT Owner;
  int SlotClass; /* small blocks: index of the size class */
};

static HostLock PoolLock;
static std::unordered_map<const void *, PoolBlock> Live;
static std::deque<PoolBlock> Quarantine;
static std::unordered_map<const void *, size_t> QuarantineCount; /* address -> entries in Quarantine */
static std::vector<void *> FreeSlots[SLOT_CLASSES];
static std::vector<void *> Arenas;
static char *ArenaNext;
static SIZE_T ArenaLeft;

struct Injection {
  ULONG Tag;
  ULONG Skip;
  ULONG Count;
  ULONG Failed;
};
static Injection Inject;

void PoolTagText(ULONG Tag, char *Text)
{
  for (int i = 0; i < 4; i++) {
    char c = (char)((Tag >> (8 * i)) & 0xFF);
    Text[i] = (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  Text[4] = 0;
}

static SIZE_T SlotBytes(int Class) { return SMALLEST_SLOT << Class; }

static int SlotClassFor(SIZE_T Bytes)
{
  int c = 0;
  while (SlotBytes(c) < Bytes)
    c++;
  return c;
}

/* Under PoolLock. */
static void *SlotTake(int Class)
{
  std::vector<void *> &free = FreeSlots[Class];
  if (!free.empty()) {
    void *slot = free.back();
    free.pop_back();
    return slot;
  }
  SIZE_T bytes = SlotBytes(Class);
  if (ArenaLeft < bytes) {
    char *arena = static_cast<char *>(RigMemoryAllocatePages(ARENA_BYTES));
    if (arena == NULL)
      return NULL;
    Arenas.push_back(arena);
    ArenaNext = arena;
    ArenaLeft = ARENA_BYTES;
  }
  void *slot = ArenaNext;
  ArenaNext += bytes;
  ArenaLeft -= bytes;
  return slot;
}

/* Under PoolLock: a freed block enters the quarantine; the oldest leaves
 * it, its slot (if it is one) becoming free for reuse. */
static void QuarantineAdd(const PoolBlock &Block)
{
  Quarantine.push_back(Block);
  QuarantineCount[Block.Address]++;
  if (Quarantine.size() <= QUARANTINE_BLOCKS)
    return;
  PoolBlock oldest = Quarantine.front();
  Quarantine.pop_front();
  if (--QuarantineCount[oldest.Address] == 0)
    QuarantineCount.erase(oldest.Address);
  if (!oldest.Large)
    FreeSlots[oldest.SlotClass].push_back(oldest.Address);
}

/* Under PoolLock: whether this allocation is one that the injection fails. */
static bool InjectedFailure(ULONG Tag, bool KernelOwn)
{
  if (Inject.Count == 0)
    return false;
  bool matches = Inject.Tag == 0 ? !KernelOwn : (Tag & ~TAG_PROTECTED) == (Inject.Tag & ~TAG_PROTECTED);
  if (!matches)
    return false;
  if (Inject.Skip > 0) {
    Inject.Skip--;
    return false;
  }
  Inject.Count--;
  Inject.Failed++;
  return true;
}

static bool PoolTypeValid(POOL_TYPE Type, bool *Paged)
{
  ULONG base = (ULONG)Type & ~POOL_TYPE_MODIFIERS;
  *Paged = (base & 1) != 0;
  /* 0 nonpaged, 1 paged, 4 and 5 their cache-aligned forms. The
   * must-succeed pools (2, 6) no longer exist for drivers. */
  return base == 0 || base == 1 || base == 4 || base == 5;
}

static void *Allocate(POOL_TYPE Type, SIZE_T Bytes, ULONG Tag, bool KernelOwn, const void *Caller)
{
  bool paged;
  char tag[5];
  PoolTagText(Tag, tag);
  if (!PoolTypeValid(Type, &paged)) {
    RigBugCheck("BAD_POOL_CALLER: allocation of %Iu bytes tagged '%s' from the invalid pool type %d", Bytes, tag,
                (int)Type);
    return NULL;
  }
  KIRQL irql = RigGetCurrentIrql();
  if (irql > (paged ? APC_LEVEL : DISPATCH_LEVEL)) {
    RigBugCheck("BAD_POOL_CALLER: %s pool allocated at IRQL %u (tag '%s', %Iu bytes)", paged ? "paged" : "nonpaged",
                irql, tag, Bytes);
    return NULL;
  }
  bool cacheAligned = ((ULONG)Type & 4) != 0;
  SIZE_T need = Bytes == 0 ? 1 : Bytes;
  if (cacheAligned && need < CACHE_LINE)
    need = CACHE_LINE;
  PoolBlock block = {NULL, Bytes, Tag, paged, need >= POOL_PAGE, KernelOwn, NULL, 0};
  if (!KernelOwn)
    block.Owner = LoaderOwnerOf(Caller);

  HostLockEnter(&PoolLock);
  bool fail = InjectedFailure(Tag, KernelOwn);
  if (!fail && !block.Large) {
    block.SlotClass = SlotClassFor(need);
    block.Address = SlotTake(block.SlotClass);
  }
  HostLockLeave(&PoolLock);
  if (fail)
    return NULL;
  if (block.Large)
    block.Address = RigMemoryAllocatePages(need);
  if (block.Address == NULL)
    return NULL;

  memset(block.Address, RIG_POOL_FRESH_BYTE, block.Large ? need : SlotBytes(block.SlotClass));
  HostLockEnter(&PoolLock);
  Live[block.Address] = block;
  HostLockLeave(&PoolLock);
  return block.Address;
}

/* Tag 0 with CheckTag false: no tag to compare (ExFreePool). */
static void Free(void *Address, ULONG Tag, bool CheckTag)
{
  if (Address == NULL) {
    RigBugCheck("BAD_POOL_CALLER: free of a NULL pool block");
    return;
  }
  HostLockEnter(&PoolLock);
  auto found = Live.find(Address);
  if (found == Live.end()) {
    bool freedBefore = QuarantineCount.count(Address) != 0;
    HostLockLeave(&PoolLock);
    if (freedBefore)
      RigBugCheck("BAD_POOL_CALLER: pool block %p freed twice", Address);
    else
      RigBugCheck("BAD_POOL_CALLER: free of %p, which is no block of the pool", Address);
    return;
  }
  PoolBlock block = found->second;
  char allocatedTag[5], freedTag[5];
  PoolTagText(block.Tag, allocatedTag);
  PoolTagText(Tag, freedTag);
  if (CheckTag && (block.Tag & ~TAG_PROTECTED) != (Tag & ~TAG_PROTECTED)) {
    HostLockLeave(&PoolLock);
    RigBugCheck("BAD_POOL_CALLER: pool block %p tagged '%s' freed with the tag '%s'", Address, allocatedTag, freedTag);
    return;
  }
  KIRQL irql = RigGetCurrentIrql();
  if (irql > (block.Paged ? APC_LEVEL : DISPATCH_LEVEL)) {
    HostLockLeave(&PoolLock);
    RigBugCheck("BAD_POOL_CALLER: %s pool block %p (tag '%s') freed at IRQL %u", block.Paged ? "paged" : "nonpaged",
                Address, allocatedTag, irql);
    return;
  }
  Live.erase(found);
  HostLockLeave(&PoolLock);

  if (block.Large) {
    RigMemoryFreePages(block.Address);
  } else {
    memset(block.Address, RIG_POOL_FREED_BYTE, SlotBytes(block.SlotClass));
  }
  HostLockEnter(&PoolLock);
  QuarantineAdd(block);
  HostLockLeave(&PoolLock);
}

void *PoolAllocateKernel(POOL_TYPE Type, SIZE_T Bytes, ULONG Tag)
{
  void *block = Allocate(Type, Bytes, Tag, true, NULL);
  if (block != NULL)
    memset(block, 0, Bytes);
  return block;
}

void PoolFreeKernel(void *Block) { Free(Block, 0, false); }

bool PoolIsBlock(const void *Address)
{
  HostLockEnter(&PoolLock);
  bool live = Live.count(Address) != 0;
  HostLockLeave(&PoolLock);
  return live;
}

RIG_EXPORT PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
  return Allocate(PoolType, NumberOfBytes, Tag, false, __builtin_return_address(0));
}

RIG_EXPORT PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
  return Allocate(PoolType, NumberOfBytes, TAG_UNTAGGED, false, __builtin_return_address(0));
}

RIG_EXPORT PVOID NTAPI ExAllocatePoolWithTagPriority(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                                                     EX_POOL_PRIORITY Priority)
{
  (void)Priority;
  return Allocate(PoolType, NumberOfBytes, Tag, false, __builtin_return_address(0));
}

/* The rig charges no quota, and fails instead of raising. */
RIG_EXPORT PVOID NTAPI ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
  return Allocate(PoolType, NumberOfBytes, Tag, false, __builtin_return_address(0));
}

RIG_EXPORT PVOID NTAPI ExAllocatePoolWithQuota(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
  return Allocate(PoolType, NumberOfBytes, TAG_UNTAGGED, false, __builtin_return_address(0));
}

RIG_EXPORT VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) { Free(P, Tag, true); }

RIG_EXPORT VOID NTAPI ExFreePool(PVOID P) { Free(P, 0, false); }

void PoolCheckUnload(PDRIVER_OBJECT Driver)
{
  std::map<ULONG, RigPoolUsage> left;
  HostLockEnter(&PoolLock);
  for (auto &entry : Live) {
    PoolBlock &block = entry.second;
    if (block.Owner != Driver)
      continue;
    RigPoolUsage &usage = left[block.Tag];
    usage.Tag = block.Tag;
    usage.Blocks++;
    usage.Bytes += block.Bytes;
    block.Owner = NULL;
  }
  HostLockLeave(&PoolLock);
  if (left.empty())
    return;

  char text[RIG_BUGCHECK_TEXT_CHARS] = "";
  size_t used = 0;
  for (auto &entry : left) {
    char tag[5];
    PoolTagText(entry.first, tag);
    used += FormatText(text + used, sizeof(text) - used, " '%s' %lu block(s) %Iu bytes;", tag, entry.second.Blocks,
                       entry.second.Bytes);
  }
  RigBugCheck("DRIVER_UNLOADED_WITHOUT_FREEING_POOL: %wZ left in pool:%s", &Driver->DriverName, text);
}

static void CountInto(std::map<ULONG, RigPoolUsage> *Usage, const PoolBlock &Block)
{
  RigPoolUsage &usage = (*Usage)[Block.Tag];
  usage.Tag = Block.Tag;
  usage.Blocks++;
  usage.Bytes += Block.Bytes;
}

RIG_EXPORT ULONG RigPoolReport(PDRIVER_OBJECT Driver, RigPoolUsage *Entries, ULONG MaxEntries)
{
  std::map<ULONG, RigPoolUsage> usage;
  HostLockEnter(&PoolLock);
  for (auto &entry : Live)
    if (Driver == NULL || entry.second.Owner == Driver)
      CountInto(&usage, entry.second);
  HostLockLeave(&PoolLock);
  ULONG n = 0;
  for (auto &entry : usage) {
    if (n < MaxEntries)
      Entries[n] = entry.second;
    n++;
  }
  return n;
}

RIG_EXPORT ULONG RigPoolBlocksInUse(ULONG Tag, SIZE_T *Bytes)
{
  ULONG blocks = 0;
  SIZE_T bytes = 0;
  HostLockEnter(&PoolLock);
  for (auto &entry : Live) {
    if (entry.second.Tag == Tag) {
      blocks++;
      bytes += entry.second.Bytes;
    }
  }
  HostLockLeave(&PoolLock);
  if (Bytes != NULL)
    *Bytes = bytes;
  return blocks;
}

RIG_EXPORT void RigPoolFailAllocations(ULONG Tag, ULONG Skip, ULONG Count)
{
  HostLockEnter(&PoolLock);
  Inject = Injection{Tag, Skip, Count, 0};
  HostLockLeave(&PoolLock);
}

RIG_EXPORT ULONG RigPoolFailuresInjected(void)
{
  HostLockEnter(&PoolLock);
  ULONG failed = Inject.Failed;
  HostLockLeave(&PoolLock);
  return failed;
}

void PoolReset(void)
{
  std::vector<void *> pages;
  HostLockEnter(&PoolLock);
  for (auto &entry : Live)
    if (entry.second.Large)
      pages.push_back(entry.second.Address);
  pages.insert(pages.end(), Arenas.begin(), Arenas.end());
  Live.clear();
  Quarantine.clear();
  QuarantineCount.clear();
  for (auto &slots : FreeSlots)
    slots.clear();
  Arenas.clear();
  ArenaNext = NULL;
  ArenaLeft = 0;
  Inject = Injection{0, 0, 0, 0};
  HostLockLeave(&PoolLock);
  for (void *page : pages)
    RigMemoryFreePages(page);
}
