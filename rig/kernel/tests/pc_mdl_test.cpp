/*
 * pc_mdl_test - memory descriptors and user mappings, called as a driver
 * calls them: kernel memory locked in place and caller memory through a
 * copy that goes back at the unlock; bad and kernel addresses raising
 * STATUS_ACCESS_VIOLATION into a guarded call; the probes; a user mapping
 * that shows the caller exactly the described pages; injected mapping
 * failures; and the verifier's checks of the rules.
 */
#include "rig/kernel/tests/pc_test.h"

#include "guarded_call.h"
#include "rig/kernel/rig_mm.h"
#include "rig/kernel/tests/host_view.h"
#include "rig/kernel/rig_verifier.h"

#include <string.h>

namespace {

const ULONG TAG = 'tseT';
const ULONG64 FAR_KERNEL_ADDRESS = 0x7FFEF0000000ULL; /* kernel space nothing is placed at */
const UCHAR READ_ONLY[64] = {9, 8, 7};

struct LockCall {
  PMDL Mdl;
  KPROCESSOR_MODE Mode;
  LOCK_OPERATION Operation;
};

NTSTATUS LockRoutine(PVOID Context)
{
  LockCall *call = static_cast<LockCall *>(Context);
  MmProbeAndLockPages(call->Mdl, call->Mode, call->Operation);
  return STATUS_SUCCESS;
}

NTSTATUS GuardedLock(PMDL Mdl, KPROCESSOR_MODE Mode, LOCK_OPERATION Operation)
{
  LockCall call = {Mdl, Mode, Operation};
  return GuardedCall(LockRoutine, &call);
}

struct MapCall {
  PMDL Mdl;
  PVOID User;
};

NTSTATUS MapRoutine(PVOID Context)
{
  MapCall *call = static_cast<MapCall *>(Context);
  call->User = MmMapLockedPagesSpecifyCache(call->Mdl, UserMode, MmCached, NULL, FALSE, NormalPagePriority);
  return STATUS_SUCCESS;
}

ULONG64 PageNumber(const void *Address) { return (ULONG64)MmGetPhysicalAddress((PVOID)Address).QuadPart >> PAGE_SHIFT; }

using MdlTest = PcTest;

TEST_F(MdlTest, KernelMemoryIsLockedInPlace)
{
  char *block = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, 2 * PAGE_SIZE, TAG));
  ASSERT_NE(block, nullptr);
  char *first = block + 100;
  PMDL mdl = IoAllocateMdl(first, 5000, FALSE, FALSE, NULL);
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(mdl->ByteCount, 5000u);
  EXPECT_EQ(mdl->ByteOffset, 100u);
  EXPECT_EQ(mdl->StartVa, block);
  ASSERT_EQ(GuardedLock(mdl, KernelMode, IoWriteAccess), STATUS_SUCCESS);
  EXPECT_NE(mdl->MdlFlags & MDL_PAGES_LOCKED, 0);
  EXPECT_EQ(RigMmLockedDescriptors(), 1u);
  PPFN_NUMBER pages = MmGetMdlPfnArray(mdl);
  EXPECT_EQ(pages[0], PageNumber(block));
  EXPECT_EQ(pages[1], PageNumber(block + PAGE_SIZE));
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), first);
  MmUnlockPages(mdl);
  EXPECT_EQ(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);
  EXPECT_EQ(RigMmLockedDescriptors(), 0u);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(block, TAG);
}

TEST_F(MdlTest, ADescriptorOfNonpagedMemoryNeedsNoMapping)
{
  char *block = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, 300, TAG));
  ASSERT_NE(block, nullptr);
  PMDL mdl = IoAllocateMdl(block, 300, FALSE, FALSE, NULL);
  ASSERT_NE(mdl, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  EXPECT_NE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL, 0);
  EXPECT_EQ(mdl->MappedSystemVa, block);
  EXPECT_EQ(MmGetMdlPfnArray(mdl)[0], PageNumber(block));
  EXPECT_EQ(RigMmLockedDescriptors(), 0u);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(block, TAG);
}

struct CopyCase {
  const char *Name;
  LOCK_OPERATION Operation;
  bool WrittenBack;
};

class MdlCopyTest : public PcTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(MdlCopyTest, CallerMemoryIsACopyUntilTheUnlock)
{
  const CopyCase &c = GetParam();
  std::vector<UCHAR> memory(3 * PAGE_SIZE);
  /* 10 bytes before a page boundary, so that two pages are described. */
  UCHAR *buffer = static_cast<UCHAR *>(PAGE_ALIGN(memory.data() + 2 * PAGE_SIZE)) - 10;
  for (int i = 0; i < 300; i++)
    buffer[i] = (UCHAR)i;
  PMDL mdl = IoAllocateMdl(buffer, 300, FALSE, FALSE, NULL);
  ASSERT_NE(mdl, nullptr);
  ASSERT_EQ(GuardedLock(mdl, UserMode, c.Operation), STATUS_SUCCESS);
  UCHAR *system = static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  ASSERT_NE(system, nullptr);
  EXPECT_NE(system, buffer);
  EXPECT_EQ(memcmp(system, buffer, 300), 0);
  /* The descriptor's pages are the copy's. */
  PHYSICAL_ADDRESS second;
  second.QuadPart = (LONGLONG)(MmGetMdlPfnArray(mdl)[1] << PAGE_SHIFT);
  ASSERT_EQ(ADDRESS_AND_SIZE_TO_SPAN_PAGES(buffer, 300), 2u);
  EXPECT_EQ(RigPhysToHost(second, 1), system + 10);
  system[0] = 0xEE;
  system[299] = 0xDD;
  EXPECT_EQ(buffer[0], 0);
  MmUnlockPages(mdl);
  EXPECT_EQ(buffer[0], c.WrittenBack ? 0xEE : 0);
  EXPECT_EQ(buffer[299], c.WrittenBack ? 0xDD : (UCHAR)299);
  EXPECT_EQ(buffer[-1], 0);
  EXPECT_EQ(buffer[300], 0);
  IoFreeMdl(mdl);
}

INSTANTIATE_TEST_SUITE_P(Cases, MdlCopyTest,
                         ::testing::Values(CopyCase{"locked_for_writing", IoWriteAccess, true},
                                           CopyCase{"locked_for_modifying", IoModifyAccess, true},
                                           CopyCase{"locked_for_reading", IoReadAccess, false}),
                         [](const ::testing::TestParamInfo<CopyCase> &info) { return info.param.Name; });

enum AddressKind { POOL, UNMAPPED_USER, FAR_KERNEL, READ_ONLY_DATA, ACROSS_THE_PROBE_ADDRESS };

struct BadLockCase {
  const char *Name;
  AddressKind Kind;
  KPROCESSOR_MODE Mode;
  LOCK_OPERATION Operation;
  NTSTATUS Status;
};

class MdlBadAddressTest : public PcTest, public ::testing::WithParamInterface<BadLockCase> {};

TEST_P(MdlBadAddressTest, TheLockRaisesOrSucceedsAsThePlatformDoes)
{
  const BadLockCase &c = GetParam();
  void *pool = ExAllocatePoolWithTag(NonPagedPool, 64, TAG);
  ASSERT_NE(pool, nullptr);
  char *address = NULL;
  switch (c.Kind) {
  case POOL:
    address = static_cast<char *>(pool);
    break;
  case UNMAPPED_USER:
    address = static_cast<char *>(TestUnmappedAddress());
    break;
  case FAR_KERNEL:
    address = (char *)(ULONG_PTR)FAR_KERNEL_ADDRESS;
    break;
  case READ_ONLY_DATA:
    address = (char *)READ_ONLY;
    break;
  case ACROSS_THE_PROBE_ADDRESS:
    address = (char *)(ULONG_PTR)(MmUserProbeAddress - 16);
    break;
  }
  PMDL mdl = IoAllocateMdl(address, 32, FALSE, FALSE, NULL);
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(GuardedLock(mdl, c.Mode, c.Operation), c.Status);
  if (NT_SUCCESS(c.Status))
    MmUnlockPages(mdl);
  EXPECT_EQ(mdl->MdlFlags & MDL_PAGES_LOCKED, 0);
  EXPECT_EQ(RigMmLockedDescriptors(), 0u);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(pool, TAG);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MdlBadAddressTest,
    ::testing::Values(
        BadLockCase{"kernel_memory_for_user_mode", POOL, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
        BadLockCase{"kernel_memory_for_kernel_mode", POOL, KernelMode, IoWriteAccess, STATUS_SUCCESS},
        BadLockCase{"unmapped_user_memory", UNMAPPED_USER, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
        BadLockCase{"unmapped_kernel_memory", FAR_KERNEL, KernelMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
        BadLockCase{"read_only_memory_for_writing", READ_ONLY_DATA, UserMode, IoWriteAccess, STATUS_ACCESS_VIOLATION},
        BadLockCase{"read_only_memory_for_reading", READ_ONLY_DATA, UserMode, IoReadAccess, STATUS_SUCCESS},
        BadLockCase{"across_the_probe_address", ACROSS_THE_PROBE_ADDRESS, UserMode, IoReadAccess,
                    STATUS_ACCESS_VIOLATION}),
    [](const ::testing::TestParamInfo<BadLockCase> &info) { return info.param.Name; });

struct ProbeCase {
  const char *Name;
  ULONG64 Address; /* 1: a writable buffer, 2: read-only data, 3: kernel memory */
  SIZE_T Length;
  ULONG Alignment;
  bool Write;
  NTSTATUS Status;
};

struct ProbeCall {
  PVOID Address;
  SIZE_T Length;
  ULONG Alignment;
  bool Write;
};

NTSTATUS ProbeRoutine(PVOID Context)
{
  ProbeCall *call = static_cast<ProbeCall *>(Context);
  if (call->Write)
    ProbeForWrite(call->Address, call->Length, call->Alignment);
  else
    ProbeForRead(call->Address, call->Length, call->Alignment);
  return STATUS_SUCCESS;
}

class ProbeTest : public PcTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, ProbesRaiseOnBadCallerAddresses)
{
  const ProbeCase &c = GetParam();
  alignas(8) static UCHAR writable[64];
  void *pool = ExAllocatePoolWithTag(NonPagedPool, 64, TAG);
  ULONG64 address = c.Address;
  if (address == 1)
    address = (ULONG64)(ULONG_PTR)writable;
  else if (address == 2)
    address = (ULONG64)(ULONG_PTR)READ_ONLY;
  else if (address == 3)
    address = (ULONG64)(ULONG_PTR)pool;
  ProbeCall call = {(PVOID)(ULONG_PTR)(address + (c.Name[0] == 'm' ? 1 : 0)), c.Length, c.Alignment, c.Write};
  EXPECT_EQ(GuardedCall(ProbeRoutine, &call), c.Status);
  ExFreePoolWithTag(pool, TAG);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeTest,
                         ::testing::Values(ProbeCase{"readable_user_memory", 1, 64, 4, false, STATUS_SUCCESS},
                                           ProbeCase{"writable_user_memory", 1, 64, 4, true, STATUS_SUCCESS},
                                           ProbeCase{"misaligned", 1, 8, 4, false, STATUS_DATATYPE_MISALIGNMENT},
                                           ProbeCase{"kernel_memory", 3, 8, 1, false, STATUS_ACCESS_VIOLATION},
                                           ProbeCase{"nothing_to_probe_anywhere", 3, 0, 1, true, STATUS_SUCCESS},
                                           ProbeCase{"wrapping_around", 0xFFFFFFFFFFFFFFF0ULL, 32, 1, false,
                                                     STATUS_ACCESS_VIOLATION},
                                           ProbeCase{"read_only_for_reading", 2, 16, 1, false, STATUS_SUCCESS},
                                           ProbeCase{"read_only_for_writing", 2, 16, 1, true, STATUS_ACCESS_VIOLATION}),
                         [](const ::testing::TestParamInfo<ProbeCase> &info) { return info.param.Name; });

/* A small pool block that does not begin its section's 64 KB view, so that
 * a view of it holds pages before the block's. */
void *BlockInsideAView(std::vector<void *> *Others)
{
  for (int i = 0; i < 512; i++) {
    void *block = ExAllocatePoolWithTag(NonPagedPool, 128, TAG);
    HANDLE section = NULL;
    ULONG64 offset = 0;
    if (block != NULL && RigMemorySectionOf(block, &section, &offset) && offset % 0x10000 >= PAGE_SIZE)
      return block;
    Others->push_back(block);
  }
  return NULL;
}

TEST_F(MdlTest, AUserMappingShowsExactlyTheDescribedPages)
{
  std::vector<void *> others;
  UCHAR *block = static_cast<UCHAR *>(BlockInsideAView(&others));
  for (void *b : others)
    ExFreePoolWithTag(b, TAG);
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 128; i++)
    block[i] = (UCHAR)(i * 3);
  PMDL mdl = IoAllocateMdl(block, 128, FALSE, FALSE, NULL);
  ASSERT_NE(mdl, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  MapCall call = {mdl, NULL};
  ASSERT_EQ(GuardedCall(MapRoutine, &call), STATUS_SUCCESS);
  UCHAR *user = static_cast<UCHAR *>(call.User);
  ASSERT_NE(user, nullptr);
  EXPECT_LT((ULONG64)(ULONG_PTR)user, (ULONG64)MmUserProbeAddress);
  EXPECT_EQ(BYTE_OFFSET(user), BYTE_OFFSET(block));
  EXPECT_EQ(memcmp(user, block, 128), 0);
  user[5] = 0x77;
  EXPECT_EQ(block[5], 0x77); /* one memory */
  EXPECT_TRUE(TestIsInaccessible(PAGE_ALIGN(user - PAGE_SIZE)));
  EXPECT_EQ(RigMmUserMappings(), 1u);
  MmUnmapLockedPages(user, mdl);
  EXPECT_EQ(RigMmUserMappings(), 0u);
  EXPECT_TRUE(TestIsFree(user));
  IoFreeMdl(mdl);
  ExFreePoolWithTag(block, TAG);
}

TEST_F(MdlTest, InjectedMappingFailures)
{
  char *block = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, 256, TAG));
  PMDL locked = IoAllocateMdl(block, 256, FALSE, FALSE, NULL);
  ASSERT_EQ(GuardedLock(locked, KernelMode, IoReadAccess), STATUS_SUCCESS);
  RigMmFailMappings(1, 1);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(locked, NormalPagePriority), nullptr);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(locked, NormalPagePriority), block);
  MapCall call = {locked, NULL};
  EXPECT_EQ(GuardedCall(MapRoutine, &call), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(RigMmUserMappings(), 0u);
  MmUnlockPages(locked);
  IoFreeMdl(locked);
  ExFreePoolWithTag(block, TAG);
}

struct RuleCase {
  const char *Name;
  void (*Break)(PMDL Mdl, void *Block);
  const char *Check;
};

void FreeLocked(PMDL Mdl, void *)
{
  GuardedLock(Mdl, KernelMode, IoReadAccess);
  IoFreeMdl(Mdl); /* refused */
  MmUnlockPages(Mdl);
}

void UnlockUnlocked(PMDL Mdl, void *) { MmUnlockPages(Mdl); }

void UnmapUnmapped(PMDL Mdl, void *Block)
{
  MmBuildMdlForNonPagedPool(Mdl);
  MmUnmapLockedPages((PVOID)(ULONG_PTR)0x20000, Mdl);
  (void)Block;
}

void LockTwice(PMDL Mdl, void *)
{
  GuardedLock(Mdl, KernelMode, IoReadAccess);
  GuardedLock(Mdl, KernelMode, IoReadAccess); /* refused, and raises */
  MmUnlockPages(Mdl);
}

class MdlRuleTest : public PcTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(MdlRuleTest, TheVerifierCatchesIt)
{
  const RuleCase &c = GetParam();
  void *block = ExAllocatePoolWithTag(NonPagedPool, 256, TAG);
  PMDL mdl = IoAllocateMdl(block, 256, FALSE, FALSE, NULL);
  ASSERT_NE(mdl, nullptr);
  RigVerifierRecord(1);
  c.Break(mdl, block);
  char records[4][RIG_BUGCHECK_TEXT_CHARS];
  unsigned taken = RigVerifierTake(records, 4);
  RigVerifierRecord(0);
  ASSERT_EQ(taken, 1u);
  EXPECT_EQ(strncmp(records[0], c.Check, strlen(c.Check)), 0) << records[0];
  IoFreeMdl(mdl);
  ExFreePoolWithTag(block, TAG);
}

INSTANTIATE_TEST_SUITE_P(Cases, MdlRuleTest,
                         ::testing::Values(RuleCase{"freeing_a_locked_descriptor", FreeLocked, "NO_MORE_SYSTEM_PTES"},
                                           RuleCase{"unlocking_what_is_not_locked", UnlockUnlocked,
                                                    "MEMORY_MANAGEMENT"},
                                           RuleCase{"unmapping_what_is_not_mapped", UnmapUnmapped, "MEMORY_MANAGEMENT"},
                                           RuleCase{"locking_twice", LockTwice, "MEMORY_MANAGEMENT"}),
                         [](const ::testing::TestParamInfo<RuleCase> &info) { return info.param.Name; });

TEST_F(MdlTest, AnIrpsDescriptorsChainFromIt)
{
  PIRP irp = IoAllocateIrp(1, FALSE);
  ASSERT_NE(irp, nullptr);
  char block[64];
  PMDL first = IoAllocateMdl(block, 32, FALSE, FALSE, irp);
  PMDL second = IoAllocateMdl(block + 32, 32, TRUE, FALSE, irp);
  EXPECT_EQ(irp->MdlAddress, first);
  EXPECT_EQ(first->Next, second);
  EXPECT_EQ(MmSizeOfMdl(block, 32), sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(block, 32));
  irp->MdlAddress = NULL;
  IoFreeMdl(second);
  IoFreeMdl(first);
  IoFreeIrp(irp);
}

} // namespace
