/*
 * Registers, ports and physical memory: accessors reach the device behind a
 * mapped window and nothing else does; contiguous memory honours the
 * caller's limits; every block is found again by physical address and by
 * section; kernel memory lies above MmUserProbeAddress.
 */
#include "rig/kernel/tests/ke_fake_device.h"
#include "rig/kernel/tests/host_view.h"

#include <string.h>

// Checks register windows, port ranges and physical memory blocks against the addresses the caller
// gives. Register and port accesses end in callbacks that log offset * 16 + width, so a test can
// compare the order and size of accesses exactly. RegisterTest registers its device before mapping
// the window and takes both down in reverse order. The memory tests look blocks up by physical
// address and by section, and check that the in-use count returns to 0. Phys stores its unsigned
// value in the signed QuadPart, so comparisons cast it back to ULONG64.
static PHYSICAL_ADDRESS Phys(ULONG64 Value)
{
  PHYSICAL_ADDRESS p;
  p.QuadPart = (LONGLONG)Value;
  return p;
}

const ULONG64 WINDOW_BASE = 0xF0001000ULL;

class RegisterTest : public KeTest {
protected:
  void SetUp() override
  {
    KeTest::SetUp();
    // Must come before the mapping, because MmMapIoSpace fails for a range that no device decodes.
    ASSERT_EQ(RigMmioRegister(Phys(WINDOW_BASE), FAKE_REGION_SIZE, &FAKE_MMIO_OPS, &Device), STATUS_SUCCESS);
    Window = static_cast<PUCHAR>(MmMapIoSpace(Phys(WINDOW_BASE), FAKE_REGION_SIZE, MmNonCached));
    ASSERT_NE(Window, nullptr);
  }
  void TearDown() override
  {
    // TearDown also runs when SetUp stopped at a failed assertion, so Window may still be NULL.
    if (Window)
      MmUnmapIoSpace(Window, FAKE_REGION_SIZE);
    // One test unregisters the range itself, so this call can be the second for the same base.
    RigMmioUnregister(Phys(WINDOW_BASE));
    KeTest::TearDown();
  }
  FakeDevice Device;
  PUCHAR Window = NULL;
};

TEST_F(RegisterTest, AccessorsReachTheDeviceWithOffsetAndWidth)
{
  WRITE_REGISTER_ULONG((PULONG)(Window + FAKE_REG_VALUE), 0x12345678);
  EXPECT_EQ(Device.Value, 0x12345678u);
  EXPECT_EQ(READ_REGISTER_ULONG((PULONG)(Window + FAKE_REG_VALUE)), 0x12345678u);
  // Offsets without a register read as 0xA5A5A5A5, cut down to the width of the access.
  EXPECT_EQ(READ_REGISTER_USHORT((PUSHORT)(Window + 0x10)), 0xA5A5);
  EXPECT_EQ(READ_REGISTER_UCHAR(Window + 0x13), 0xA5);
  WRITE_REGISTER_UCHAR(Window + FAKE_REG_VALUE, 0x9A);
  EXPECT_EQ(Device.Value, 0x9Au) << "a byte write carries only the byte";
  // Each entry holds offset and width: the ULONG accesses at offset 4 give 4 * 16 + 4 = 68, the
  // byte read at 0x13 gives 19 * 16 + 1 = 305.
  std::vector<ULONG> expected = {FAKE_REG_VALUE * 16 + 4, FAKE_REG_VALUE * 16 + 4, 0x10 * 16 + 2, 0x13 * 16 + 1,
                                 FAKE_REG_VALUE * 16 + 1};
  EXPECT_EQ(Device.Accesses, expected);
}

TEST_F(RegisterTest, WindowHasNothingBehindItButTheAccessors)
{
  // With the range only reserved, code that dereferences the window instead of using the accessors
  // faults at once.
  EXPECT_TRUE(TestIsReservedOnly(Window));
  EXPECT_GE((ULONG64)(ULONG_PTR)Window, MmUserProbeAddress);
}

TEST_F(RegisterTest, MappingAnAddressNoDeviceDecodesFails)
{
  EXPECT_EQ(MmMapIoSpace(Phys(WINDOW_BASE + FAKE_REGION_SIZE), 4, MmNonCached), nullptr);
  // Starts at offset 0xFC, inside the region, but 8 bytes run 4 past its end, so a partly decoded
  // range is refused as well.
  EXPECT_EQ(MmMapIoSpace(Phys(WINDOW_BASE + FAKE_REGION_SIZE - 4), 8, MmNonCached), nullptr);
  // Offsets 0x80 to 0x17F overlap the registered 0x0 to 0xFF.
  EXPECT_EQ(RigMmioRegister(Phys(WINDOW_BASE + 0x80), 0x100, &FAKE_MMIO_OPS, &Device), STATUS_CONFLICTING_ADDRESSES);
}

TEST_F(RegisterTest, WindowOfAnUnregisteredDeviceReadsAllOnes)
{
  RigMmioUnregister(Phys(WINDOW_BASE));
  EXPECT_EQ(READ_REGISTER_ULONG((PULONG)(Window + FAKE_REG_VALUE)), 0xFFFFFFFFu);
  EXPECT_EQ(READ_REGISTER_UCHAR(Window + FAKE_REG_VALUE), 0xFF);
  // The write is dropped: the device's log stays empty, although the window is still mapped.
  WRITE_REGISTER_ULONG((PULONG)(Window + FAKE_REG_VALUE), 1);
  EXPECT_TRUE(Device.Accesses.empty());
}

static BOOLEAN NTAPI SeesValue(PKINTERRUPT, PVOID Context)
{
  FakeDevice *device = static_cast<FakeDevice *>(Context);
  // Marks the routine's run in the access log. Register entries stay below 0x1000 because offsets
  // are below 0x100, so the mark cannot be mistaken for one.
  device->Accesses.push_back(0xDEAD);
  RigInterruptLineSet(device->Line, FALSE);
  return TRUE;
}

TEST_F(RegisterTest, InterruptRaisedByAWriteIsServedAfterTheWrite)
{
  Device.Line = 5;
  PKINTERRUPT interrupt;
  ASSERT_EQ(IoConnectInterrupt(&interrupt, SeesValue, &Device, NULL, 5, 7, 7, LevelSensitive, TRUE, 1, FALSE),
            STATUS_SUCCESS);
  WRITE_REGISTER_ULONG((PULONG)(Window + FAKE_REG_RAISE), 1);
  // FakeWrite logs 8 * 16 + 4 = 0x84 before it raises the line, and the routine's mark follows.
  std::vector<ULONG> expected = {FAKE_REG_RAISE * 16 + 4, 0xDEAD};
  EXPECT_EQ(Device.Accesses, expected);
  IoDisconnectInterrupt(interrupt);
}

/* Ports. */

static ULONG PortRead(void *Context, USHORT Offset, ULONG Width)
{
  std::vector<ULONG> *log = static_cast<std::vector<ULONG> *>(Context);
  log->push_back(Offset * 16u + Width);
  // Four different bytes show which part a narrow read keeps: a byte read gives 0x44, a word read
  // 0x3344.
  return 0x11223344u;
}

static void PortWrite(void *Context, USHORT Offset, ULONG Width, ULONG Value)
{
  std::vector<ULONG> *log = static_cast<std::vector<ULONG> *>(Context);
  // A write adds two entries, the access code and then the value, while a read adds one.
  log->push_back(Offset * 16u + Width);
  log->push_back(Value);
}

static const RigPortOps PORT_OPS = {PortRead, PortWrite};

using PortTest = KeTest;

TEST_F(PortTest, AccessorsReachTheRangeWithOffsetAndWidth)
{
  std::vector<ULONG> log;
  ASSERT_EQ(RigPortRegister(0xCF8, 8, &PORT_OPS, &log), STATUS_SUCCESS);
  // Ports 0xCFC and 0xCFD lie inside the range 0xCF8 to 0xCFF registered above.
  EXPECT_EQ(RigPortRegister(0xCFC, 2, &PORT_OPS, &log), STATUS_CONFLICTING_ADDRESSES);
  WRITE_PORT_ULONG((PULONG)(ULONG_PTR)0xCF8, 0x80000010);
  // The callback gets the offset from the start of the range: 0xCFE - 0xCF8 = 6, logged as 6 * 16
  // + 1.
  EXPECT_EQ(READ_PORT_UCHAR((PUCHAR)(ULONG_PTR)0xCFE), 0x44);
  EXPECT_EQ(READ_PORT_USHORT((PUSHORT)(ULONG_PTR)0xCFC), 0x3344);
  std::vector<ULONG> expected = {0 * 16 + 4, 0x80000010, 6 * 16 + 1, 4 * 16 + 2};
  EXPECT_EQ(log, expected);
  RigPortUnregister(0xCF8);
}

/* Physical memory. */

using MemoryTest = KeTest;

struct ContiguousCase {
  const char *Name;
  SIZE_T Bytes;
  // Highest is the last address the block may touch. A Boundary of 0 sets no limit.
  ULONG64 Lowest, Highest, Boundary;
};

// In the last row two blocks of 0x9000 cannot share one 64 KB unit: with the first at offset 0, a
// second right behind it would end at 0x11FFF, so it has to be placed further on.
static const ContiguousCase CONTIGUOUS_CASES[] = {
    {"below_4_GB", 0x20180, 0, 0xFFFFFFFFULL, 0},
    {"anywhere", 0x3000, 0, ~0ULL, 0},
    {"window_low_in_memory", 0x2000, 0x01000000ULL, 0x01FFFFFFULL, 0},
    {"not_across_64_KB", 0x9000, 0, 0xFFFFFFFFULL, 0x10000},
};

class ContiguousLimits : public KeTest, public ::testing::WithParamInterface<ContiguousCase> {};

TEST_P(ContiguousLimits, BlockLiesWhereTheCallerAccepts)
{
  const ContiguousCase &c = GetParam();
  /* Several blocks, so placement among existing ones is covered too. */
  PVOID blocks[3];
  for (PVOID &block : blocks) {
    block =
        MmAllocateContiguousMemorySpecifyCache(c.Bytes, Phys(c.Lowest), Phys(c.Highest), Phys(c.Boundary), MmCached);
    ASSERT_NE(block, nullptr);
    ULONG64 first = (ULONG64)MmGetPhysicalAddress(block).QuadPart;
    // The address of the last byte, not one past it: a block of 0x2000 at 0x01000000 ends at
    // 0x01001FFF.
    ULONG64 last = first + c.Bytes - 1;
    EXPECT_EQ(first % PAGE_SIZE, 0u);
    EXPECT_GE(first, c.Lowest);
    EXPECT_LE(last, c.Highest);
    if (c.Boundary) {
      // Equal quotients mean that the first and last byte lie in the same boundary-sized unit.
      EXPECT_EQ(first / c.Boundary, last / c.Boundary);
    }
    EXPECT_GE((ULONG64)(ULONG_PTR)block, MmUserProbeAddress);
    EXPECT_EQ(*(volatile ULONG *)((PUCHAR)block + c.Bytes - 4), 0u) << "new memory is zero";
  }
  // Counts blocks, not bytes, so the three allocations give 3 in every row.
  EXPECT_EQ(RigMemoryContiguousInUse(NULL), 3u);
  for (PVOID block : blocks)
    MmFreeContiguousMemory(block);
  EXPECT_EQ(RigMemoryContiguousInUse(NULL), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ke, ContiguousLimits, ::testing::ValuesIn(CONTIGUOUS_CASES),
                         [](const ::testing::TestParamInfo<ContiguousCase> &info) {
                           return std::string(info.param.Name);
                         });

TEST_F(MemoryTest, UnlimitedCallerGetsMemoryAbove4GB)
{
  PVOID block = MmAllocateContiguousMemory(PAGE_SIZE, Phys(~0ULL));
  ASSERT_NE(block, nullptr);
  EXPECT_GE((ULONG64)MmGetPhysicalAddress(block).QuadPart, 0x100000000ULL)
      << "so a missing limit is noticed, not hidden by chance";
  MmFreeContiguousMemory(block);
}

TEST_F(MemoryTest, PhysicalAddressLeadsBackToTheSameBytes)
{
  PUCHAR block = static_cast<PUCHAR>(MmAllocateContiguousMemory(0x5000, Phys(0xFFFFFFFFULL)));
  ASSERT_NE(block, nullptr);
  PHYSICAL_ADDRESS inner = MmGetPhysicalAddress(block + 0x1234);
  // Physical addresses run on without gaps inside the block, so an inner address keeps its
  // distance from the start.
  EXPECT_EQ(inner.QuadPart, MmGetPhysicalAddress(block).QuadPart + 0x1234);
  EXPECT_EQ(RigPhysToHost(inner, 0x100), block + 0x1234);
  // From 0x1234 on, 0x5000 - 0x1234 = 0x3DCC bytes are left. Asking for one more gives no pointer
  // instead of a shortened range.
  EXPECT_EQ(RigPhysToHost(inner, 0x5000 - 0x1234 + 1), nullptr) << "runs past the block";
  // An address outside the kernel blocks has no physical address here and gives 0.
  EXPECT_EQ(MmGetPhysicalAddress((PVOID)TestUserAddress()).QuadPart, 0);
  MmFreeContiguousMemory(block);
  // Freeing the block also ends the lookup, so even a single byte at the old address is no longer
  // found.
  EXPECT_EQ(RigPhysToHost(inner, 1), nullptr);
}

TEST_F(MemoryTest, SectionViewSharesTheBlocksBytes)
{
  PUCHAR block = static_cast<PUCHAR>(RigMemoryAllocatePages(3 * PAGE_SIZE));
  ASSERT_NE(block, nullptr);
  HANDLE section = NULL;
  // Starts at 1, a value the call cannot leave in place unnoticed.
  ULONG64 offset = 1;
  ASSERT_TRUE(RigMemorySectionOf(block + 0x2010, &section, &offset));
  EXPECT_EQ(offset, 0x2010u);
  // The section covers the whole block and the view starts at its first byte, so offsets in view
  // and block match, whatever inner address was asked about.
  PUCHAR view = static_cast<PUCHAR>(TestMapSectionView(section, 3 * PAGE_SIZE));
  ASSERT_NE(view, nullptr);
  block[0x2010] = 0x5A;
  EXPECT_EQ(view[0x2010], 0x5A);
  // The other direction: a write through the view must show in the block.
  view[0x10] = 0xC3;
  EXPECT_EQ(block[0x10], 0xC3);
  TestUnmapSectionView(view);
  EXPECT_FALSE(RigMemorySectionOf(TestUserAddress(), &section, &offset));
  RigMemoryFreePages(block);
}

TEST_F(MemoryTest, KernelMemoryIsAboveTheProbeAddressAndUserMemoryBelow)
{
  PVOID pages = RigMemoryAllocatePages(PAGE_SIZE);
  ASSERT_NE(pages, nullptr);
  EXPECT_GE((ULONG64)(ULONG_PTR)pages, MmUserProbeAddress);
  EXPECT_LT((ULONG64)(ULONG_PTR)TestUserAddress(), MmUserProbeAddress);
  RigMemoryFreePages(pages);
}

TEST_F(MemoryTest, InjectedFailuresTakeTheNextAllocations)
{
  // Arms two failures. Each of the next two allocations uses one up, and the third succeeds.
  RigMemoryFailContiguous(2);
  EXPECT_EQ(MmAllocateContiguousMemory(PAGE_SIZE, Phys(0xFFFFFFFFULL)), nullptr);
  EXPECT_EQ(MmAllocateContiguousMemory(PAGE_SIZE, Phys(0xFFFFFFFFULL)), nullptr);
  PVOID block = MmAllocateContiguousMemory(PAGE_SIZE, Phys(0xFFFFFFFFULL));
  EXPECT_NE(block, nullptr);
  MmFreeContiguousMemory(block);
}

TEST_F(MemoryTest, ImpossibleRequestsGetNothing)
{
  EXPECT_EQ(MmAllocateContiguousMemory(0, Phys(0xFFFFFFFFULL)), nullptr);
  // 0x20000 bytes cannot fit into one 0x10000 unit at any address, so no placement would satisfy
  // the caller.
  EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(0x20000, Phys(0), Phys(0xFFFFFFFFULL), Phys(0x10000), MmCached),
            nullptr)
      << "larger than its boundary";
  EXPECT_EQ(MmAllocateContiguousMemory(0x2000, Phys(0x000FFFFFULL)), nullptr) << "no memory that low";
  // Refused requests must not be counted as blocks in use.
  EXPECT_EQ(RigMemoryContiguousInUse(NULL), 0u);
}
