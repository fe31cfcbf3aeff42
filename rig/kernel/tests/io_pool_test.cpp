/*
 * The pool: what a block holds when new and when freed, where blocks lie,
 * the accounting by tag, injected failures, and the verifier's checks of
 * frees and of the IRQL.
 */
#include "rig/kernel/tests/io_test.h"

#include <set>
#include <string.h>

// The test takes this address as the floor of kernel memory. It is a variable exported by the
// kernel, so it needs the dllimport to be read through the import table.
extern "C" __declspec(dllimport) ULONG64 MmUserProbeAddress;

static const ULONG TEST_TAG = Tag("Tst1");
static const ULONG OTHER_TAG = Tag("Tst2");

// Zero bytes give true without reading the block, so the size 0 case of PoolSizeTest passes each
// pattern check.
static bool AllBytesAre(const void *Block, SIZE_T Bytes, UCHAR Value)
{
  const UCHAR *p = static_cast<const UCHAR *>(Block);
  for (SIZE_T i = 0; i < Bytes; i++)
    if (p[i] != Value)
      return false;
  return true;
}

class PoolTest : public IoTest {};
class PoolSizeTest : public IoTest, public ::testing::WithParamInterface<SIZE_T> {};

TEST_P(PoolSizeTest, BlockIsKernelMemoryUnzeroedAlignedAndPoisonedWhenFreed)
{
  SIZE_T bytes = GetParam();
  UCHAR *block = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, bytes, TEST_TAG));
  ASSERT_NE(block, nullptr);
  // Checked before the first write, because the memset below destroys the fresh pattern.
  EXPECT_TRUE(AllBytesAre(block, bytes, RIG_POOL_FRESH_BYTE));
  EXPECT_GE((ULONG64)(ULONG_PTR)block, MmUserProbeAddress);
  // A block of 4095 bytes needs an address that is a multiple of 16, while one of 4096 needs a
  // whole page boundary.
  EXPECT_EQ((ULONG_PTR)block % (bytes >= PAGE_SIZE ? PAGE_SIZE : 16), 0u);
  memset(block, 0x11, bytes); /* all of it is the caller's */
  UCHAR *other = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, bytes, TEST_TAG));
  ASSERT_NE(other, nullptr);
  // Either block may lie first. Ranges that merely touch pass, since the end of a block is
  // exclusive.
  EXPECT_TRUE(other + bytes <= block || block + bytes <= other) << "blocks overlap";
  // Allocating the second block must not have written its fresh pattern over the first.
  EXPECT_TRUE(AllBytesAre(block, bytes, 0x11));
  ExFreePoolWithTag(other, TEST_TAG);
  if (bytes < PAGE_SIZE) { /* a freed page run is unmapped, a freed slot waits poisoned */
    ExFreePoolWithTag(block, TEST_TAG);
    // This reads the block after its free on purpose. No allocation may come between the two
    // lines, or the slot could be handed out again and lose its poison.
    EXPECT_TRUE(AllBytesAre(block, bytes, RIG_POOL_FREED_BYTE));
  } else {
    ExFreePoolWithTag(block, TEST_TAG);
  }
  EXPECT_EQ(RigPoolBlocksInUse(TEST_TAG, NULL), 0u);
}

// The sizes sit around the limits the test branches on: 15, 16 and 17 around the alignment, 4095
// and 4096 around the page. 5000 is a large block that does not fill its last page, and 0x18000 is
// 24 whole pages.
INSTANTIATE_TEST_SUITE_P(Sizes, PoolSizeTest,
                         ::testing::Values((SIZE_T)0, (SIZE_T)1, (SIZE_T)15, (SIZE_T)16, (SIZE_T)17, (SIZE_T)100,
                                           (SIZE_T)2048, (SIZE_T)4095, (SIZE_T)4096, (SIZE_T)5000, (SIZE_T)0x18000));

TEST_F(PoolTest, BlockOfAPageOrMoreHasItsOwnSectionForUserMappings)
{
  void *block = ExAllocatePoolWithTag(NonPagedPool, 3 * PAGE_SIZE, TEST_TAG);
  ASSERT_NE(block, nullptr);
  HANDLE section = NULL;
  // Starts at 1 so that the check for 0 proves the call wrote it.
  ULONG64 offset = 1;
  EXPECT_TRUE(RigMemorySectionOf(block, &section, &offset));
  EXPECT_NE(section, nullptr);
  EXPECT_EQ(offset, 0u);
  ExFreePoolWithTag(block, TEST_TAG);
}

TEST_F(PoolTest, ReportCountsBlocksAndBytesByTagInTagOrder)
{
  void *a1 = ExAllocatePoolWithTag(NonPagedPool, 10, OTHER_TAG);
  // The pool type differs from a1 but the tag does not, so the report must merge both into one
  // entry of 2 blocks and 10 + 20 = 30 bytes.
  void *a2 = ExAllocatePoolWithTag(PagedPool, 20, OTHER_TAG);
  void *b = ExAllocatePoolWithTag(NonPagedPool, 7000, TEST_TAG);
  void *untagged = ExAllocatePool(NonPagedPool, 5);

  RigPoolUsage usage[64];
  ULONG tags = RigPoolReport(NULL, usage, 64);
  // The loop below indexes usage up to this count, so a count above the array's 64 entries has to
  // stop the test here.
  ASSERT_LE(tags, 64u);
  std::set<ULONG> seen;
  for (ULONG i = 0; i < tags; i++) {
    if (i > 0) {
      // Strictly less proves two things at once: the entries are sorted, and no tag appears twice.
      EXPECT_LT(usage[i - 1].Tag, usage[i].Tag);
    }
    seen.insert(usage[i].Tag);
    if (usage[i].Tag == OTHER_TAG) {
      EXPECT_EQ(usage[i].Blocks, 2u);
      EXPECT_EQ(usage[i].Bytes, 30u);
    }
    if (usage[i].Tag == TEST_TAG) {
      EXPECT_EQ(usage[i].Blocks, 1u);
      EXPECT_EQ(usage[i].Bytes, 7000u);
    }
  }
  // The checks in the loop run just for tags that are present. The set shows that they were
  // reached.
  EXPECT_EQ(seen.count(OTHER_TAG), 1u);
  EXPECT_EQ(seen.count(TEST_TAG), 1u);
  EXPECT_EQ(seen.count(Tag("None")), 1u) << "ExAllocatePool tags its blocks \"None\"";

  SIZE_T bytes = 0;
  EXPECT_EQ(RigPoolBlocksInUse(OTHER_TAG, &bytes), 2u);
  EXPECT_EQ(bytes, 30u);
  ExFreePoolWithTag(a1, OTHER_TAG);
  ExFreePool(a2);
  ExFreePoolWithTag(b, TEST_TAG);
  ExFreePool(untagged);
  // bytes still holds 30 from the query above, so the 0 expected next must have been written by
  // this call.
  EXPECT_EQ(RigPoolBlocksInUse(OTHER_TAG, &bytes), 0u);
  EXPECT_EQ(bytes, 0u);
  /* A report asked for fewer entries writes only those, and still counts. */
  void *c = ExAllocatePoolWithTag(NonPagedPool, 1, TEST_TAG);
  EXPECT_GE(RigPoolReport(NULL, usage, 0), 1u);
  ExFreePoolWithTag(c, TEST_TAG);
}

TEST_F(PoolTest, ProtectedTagBitIsIgnoredWhenFreeing)
{
  void *block = ExAllocatePoolWithTag(NonPagedPool, 8, TEST_TAG | PROTECTED_POOL);
  ASSERT_NE(block, nullptr);
  // Allocated with the PROTECTED_POOL bit and freed without it. The two tags must still match,
  // where a real difference would be the wrong_tag case of POOL_RULES.
  ExFreePoolWithTag(block, TEST_TAG);
  EXPECT_EQ(RigPoolBlocksInUse(TEST_TAG | PROTECTED_POOL, NULL), 0u);
}

/* One step of an injection case: an allocation with the tag, and whether
 * it gets memory. */
struct Allocation {
  ULONG Tag;
  bool Succeeds;
};

struct InjectionCase {
  const char *Name;
  // Zero matches allocations of any tag except the kernel's own.
  ULONG Tag;
  // How many matching allocations still succeed before the failures begin. Allocations with
  // another tag do not use this up.
  ULONG Skip;
  // How many matching allocations then fail in a row. After that, allocations succeed again.
  ULONG Count;
  std::vector<Allocation> Steps;
};

// googletest finds this overload by the argument's type and prints the name. Without it, a failure
// would show the raw bytes of the struct.
static void PrintTo(const InjectionCase &Case, std::ostream *Out) { *Out << Case.Name; }

class PoolInjectionTest : public IoTest, public ::testing::WithParamInterface<InjectionCase> {};

TEST_P(PoolInjectionTest, FailsTheChosenAllocations)
{
  const InjectionCase &c = GetParam();
  RigPoolFailAllocations(c.Tag, c.Skip, c.Count);
  ULONG failed = 0;
  for (size_t i = 0; i < c.Steps.size(); i++) {
    void *block = ExAllocatePoolWithTag(NonPagedPool, 32, c.Steps[i].Tag);
    EXPECT_EQ(block != NULL, c.Steps[i].Succeeds) << "allocation " << i;
    if (block != NULL)
      ExFreePoolWithTag(block, c.Steps[i].Tag);
    else
      failed++;
  }
  // The pool's own count has to agree with the NULL results seen above, so an allocation that
  // failed for another reason would show up here.
  EXPECT_EQ(RigPoolFailuresInjected(), failed);
  // A count of 0 disarms the injection, so nothing left over can fail an allocation of a later
  // test.
  RigPoolFailAllocations(0, 0, 0);
}

// In "any_tag_after_two", allocations 0 and 1 use up the skip, 2 and 3 fail, and 4 succeeds,
// whatever their tags. In "one_tag_only" the OTHER_TAG steps count for nothing: the first TEST_TAG
// passes, the next two fail and the last succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoolInjectionTest,
    ::testing::Values(
        InjectionCase{"next_one", 0, 0, 1, {{TEST_TAG, false}, {TEST_TAG, true}, {OTHER_TAG, true}}},
        InjectionCase{"any_tag_after_two",
                      0,
                      2,
                      2,
                      {{TEST_TAG, true}, {OTHER_TAG, true}, {OTHER_TAG, false}, {TEST_TAG, false}, {TEST_TAG, true}}},
        InjectionCase{"one_tag_only",
                      TEST_TAG,
                      1,
                      2,
                      {{OTHER_TAG, true},
                       {TEST_TAG, true},
                       {OTHER_TAG, true},
                       {TEST_TAG, false},
                       {TEST_TAG, false},
                       {TEST_TAG, true}}},
        InjectionCase{"count_zero_injects_nothing", 0, 0, 0, {{TEST_TAG, true}, {OTHER_TAG, true}}}),
    [](const ::testing::TestParamInfo<InjectionCase> &info) { return std::string(info.param.Name); });

TEST_F(PoolTest, KernelAllocationsFailOnlyWhenTheirTagIsNamed)
{
  RigPoolFailAllocations(0, 0, 1);
  PIRP irp = IoAllocateIrp(1, FALSE);
  EXPECT_NE(irp, nullptr) << "an injection for every tag leaves the kernel's own allocations alone";
  if (irp != NULL)
    IoFreeIrp(irp);
  // Replaces the injection armed above, which the IRP did not use up. The trailing space belongs
  // to the tag, which has four characters.
  RigPoolFailAllocations(Tag("Irp "), 0, 1);
  EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
  RigPoolFailAllocations(0, 0, 0);
}

/* A broken rule of the pool, and what its bug check says. */
struct PoolRuleCase {
  const char *Name;
  // A plain function pointer, so the lambdas of the table can capture nothing and each allocates
  // what it breaks.
  void (*Break)(void);
  const char *Message;
};

static void PrintTo(const PoolRuleCase &Case, std::ostream *Out) { *Out << Case.Name; }

// Returns the previous level, which the caller must hand to KeLowerIrql before it ends.
static KIRQL RaiseTo(KIRQL Irql)
{
  KIRQL old;
  KeRaiseIrql(Irql, &old);
  return old;
}

// Each entry breaks one rule and then tidies up, because PoolRuleTest expects a single bug check
// from it. The calls return to the lambda after the report, so the cleanup does run.
static const PoolRuleCase POOL_RULES[] = {
    {"freed_twice",
     [] {
       void *block = ExAllocatePoolWithTag(NonPagedPool, 24, TEST_TAG);
       ExFreePoolWithTag(block, TEST_TAG);
       ExFreePoolWithTag(block, TEST_TAG);
     },
     "freed twice"},
    {"large_block_freed_twice",
     [] {
       void *block = ExAllocatePoolWithTag(NonPagedPool, 2 * PAGE_SIZE, TEST_TAG);
       ExFreePool(block);
       ExFreePool(block);
     },
     "freed twice"},
    {"wrong_tag",
     [] {
       void *block = ExAllocatePoolWithTag(NonPagedPool, 24, TEST_TAG);
       ExFreePoolWithTag(block, OTHER_TAG);
       // The refused free must have left the block allocated. Otherwise this one, with the right
       // tag, would be a second free.
       ExFreePoolWithTag(block, TEST_TAG);
     },
     "tagged 'Tst1' freed with the tag 'Tst2'"},
    {"not_a_block",
     [] {
       static char notPool[32];
       ExFreePool(notPool + 16);
     },
     "which is no block of the pool"},
    {"inside_a_block",
     [] {
       char *block = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, 64, TEST_TAG));
       // The address is still a multiple of 16, so alignment alone cannot tell it from the start
       // of a block.
       ExFreePool(block + 16);
       ExFreePool(block);
     },
     "which is no block of the pool"},
    {"null_block", [] { ExFreePool(NULL); }, "NULL pool block"},
    {"paged_allocation_at_dispatch",
     [] {
       KIRQL old = RaiseTo(DISPATCH_LEVEL);
       void *block = ExAllocatePoolWithTag(PagedPool, 24, TEST_TAG);
       // The level goes down before the expectation, so that googletest does its reporting at the
       // old IRQL.
       KeLowerIrql(old);
       EXPECT_EQ(block, nullptr);
     },
     "paged pool allocated at IRQL 2"},
    {"nonpaged_allocation_above_dispatch",
     [] {
       KIRQL old = RaiseTo(HIGH_LEVEL);
       void *block = ExAllocatePoolWithTag(NonPagedPool, 24, TEST_TAG);
       KeLowerIrql(old);
       EXPECT_EQ(block, nullptr);
     },
     "nonpaged pool allocated at IRQL 15"},
    {"paged_block_freed_at_dispatch",
     [] {
       void *block = ExAllocatePoolWithTag(PagedPool, 24, TEST_TAG);
       KIRQL old = RaiseTo(DISPATCH_LEVEL);
       ExFreePoolWithTag(block, TEST_TAG);
       KeLowerIrql(old);
       // Freed again at the original level, since the free at DISPATCH_LEVEL was refused and the
       // block is still in use.
       ExFreePoolWithTag(block, TEST_TAG);
     },
     "paged pool block"},
    {"invalid_pool_type", [] { EXPECT_EQ(ExAllocatePoolWithTag((POOL_TYPE)3, 24, TEST_TAG), nullptr); },
     "invalid pool type 3"},
    {"must_succeed_pool", [] { EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolMustSucceed, 24, TEST_TAG), nullptr); },
     "invalid pool type 2"},
};

class PoolRuleTest : public IoVerifierTest, public ::testing::WithParamInterface<PoolRuleCase> {};

TEST_P(PoolRuleTest, IsABugCheck)
{
  GetParam().Break();
  EXPECT_TRUE(OneBugCheck(GetParam().Message));
}

INSTANTIATE_TEST_SUITE_P(Rules, PoolRuleTest, ::testing::ValuesIn(POOL_RULES),
                         [](const ::testing::TestParamInfo<PoolRuleCase> &info) {
                           return std::string(info.param.Name);
                         });

TEST_F(PoolTest, NonpagedAllocationAtDispatchLevelIsAllowed)
{
  // The highest level at which nonpaged pool may be allocated. The table above covers the same
  // level for paged pool and a higher one for nonpaged.
  KIRQL old = RaiseTo(DISPATCH_LEVEL);
  void *block = ExAllocatePoolWithTag(NonPagedPool, 24, TEST_TAG);
  EXPECT_NE(block, nullptr);
  ExFreePoolWithTag(block, TEST_TAG);
  KeLowerIrql(old);
}

TEST_F(PoolTest, ShutdownFreesWhatIsLeftAndBootStartsEmpty)
{
  // The pointers are dropped on purpose: one small block and one of whole pages stay behind, for
  // the shutdown to release.
  ExAllocatePoolWithTag(NonPagedPool, 24, TEST_TAG);
  ExAllocatePoolWithTag(NonPagedPool, 3 * PAGE_SIZE, TEST_TAG);
  EXPECT_EQ(RigPoolBlocksInUse(TEST_TAG, NULL), 2u);
  RigShutdown();
  ASSERT_EQ(RigBoot(), STATUS_SUCCESS);
  EXPECT_EQ(RigPoolBlocksInUse(TEST_TAG, NULL), 0u);
}
