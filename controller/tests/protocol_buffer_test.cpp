/*
 * protocol_buffer_test.cpp - the shared audio buffer through the protocol:
 * whole zeroed pages mapped into the caller, a bound on its size, replaced
 * only while no live ASIO client holds it (by any handle: the pages stay
 * with their owner until it closes), freed with size 0, at that handle's
 * cleanup and at unload; a caller variable that cannot be written changes
 * nothing; and the ASIO client halves that point into it, on one card or
 * two.
 */
#include "controller/tests/protocol_test.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rig/kernel/rig_mm.h"
#include "rig/kernel/rig_pnp.h"
#include "tests/support/test_bound.h"

namespace {

const ULONG PAGE = 4096;
/* The most the ASIO driver asks for: 1024 frames of 64 halves of 8 bytes. */
const ULONG SHARED_BUFFER_MOST = 1024 * 64 * 8;
const unsigned char PATTERN = 0x3C;

class BufferTest : public ProtocolTest {
protected:
  unsigned char *At(uint64_t Address) { return (unsigned char *)(uintptr_t)Address; }

  static bool AllZero(const unsigned char *Bytes, size_t Count)
  {
    for (size_t i = 0; i < Count; i++)
      if (Bytes[i] != 0)
        return false;
    return true;
  }

  static bool AllPattern(const unsigned char *Bytes, size_t Count)
  {
    for (size_t i = 0; i < Count; i++)
      if (Bytes[i] != PATTERN)
        return false;
    return true;
  }

  /* A buffer of Size bytes, filled with the pattern by its user. */
  uint64_t Allocated(ULONG Size)
  {
    uint64_t address = 0;
    EXPECT_EQ(Alloc(Size, &address).Error, 0u);
    if (address != 0)
      memset(At(address), PATTERN, Size);
    return address;
  }

  Reply SetHalf(ULONG Capture, ULONG Channel, ULONG Half, uint64_t Address, ULONG Stride,
                HANDLE Device = INVALID_HANDLE_VALUE)
  {
    CommandBlock b = Block(CMD_GROUP_ASIO, ASIO_SET_BUFFER);
    b.Capture = Capture;
    b.Channel = Channel;
    b.Half = Half;
    b.BufferAddress = Address;
    b.Stride = Stride;
    CommandBlock sent = b;
    Reply reply = Send(b, Device);
    EXPECT_TRUE(SameBytes(b, sent));
    return reply;
  }

  EngineHalf HalfOf(ULONG Capture, ULONG Channel, ULONG Half)
  {
    EngineHalf half = {};
    EXPECT_TRUE(ProtocolAsioHalf(Capture, Channel, Half, &half));
    return half;
  }
};

TEST_F(BufferTest, ABufferIsWholeZeroedPagesMappedIntoTheCaller)
{
  ProtocolDirtyPool(8);
  ULONG mappings = RigMmUserMappings();
  for (ULONG size : {100u, 32768u}) {
    uint64_t address = 0;
    Reply reply = Alloc(size, &address);
    ASSERT_EQ(reply.Error, 0u) << size;
    EXPECT_EQ(reply.Returned, (ULONG)COMMAND_BLOCK_BYTES);
    ASSERT_NE(address, 0u);
    EXPECT_LT(address, ProtocolKernelAddress());
    /* The whole of its last page is the buffer's, and zero. */
    ULONG pages = (size + PAGE - 1) / PAGE * PAGE;
    EXPECT_TRUE(AllZero(At(address), pages)) << size;
    memset(At(address), PATTERN, pages);
    EXPECT_TRUE(AllPattern(At(address), pages));
    EXPECT_EQ(RigMmUserMappings(), mappings + 1);
    EXPECT_EQ(QueryBusy(), 1u);
  }
}

TEST_F(BufferTest, ASizeAboveWhatTheAsioDriverAsksForIsRefused)
{
  uint64_t address = Allocated(SHARED_BUFFER_MOST);
  ASSERT_NE(address, 0u);
  uint64_t variable = 77;
  EXPECT_EQ(Alloc(SHARED_BUFFER_MOST + 1, &variable).Error, ErrorOf(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(variable, 0u);
  EXPECT_EQ(Alloc(0xFFFFFFFFu, &variable).Error, ErrorOf(STATUS_INVALID_PARAMETER));
  /* The buffer there stays, as it was. */
  EXPECT_TRUE(AllPattern(At(address), SHARED_BUFFER_MOST));
  EXPECT_EQ(QueryBusy(), 1u);
}

TEST_F(BufferTest, ItsHandleReplacesItWhileNoLiveClientHoldsIt)
{
  uint64_t first = Allocated(PAGE);
  ULONG mappings = RigMmUserMappings();
  uint64_t second = 0;
  ASSERT_EQ(Alloc(2 * PAGE, &second).Error, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_TRUE(AllZero(At(second), 2 * PAGE));
  EXPECT_EQ(RigMmUserMappings(), mappings);
  if (second != first)
    EXPECT_FALSE(Readable(At(first)));
}

TEST_F(BufferTest, ALiveClientKeepsItsBuffer)
{
  uint64_t address = Allocated(PAGE);
  ASSERT_EQ(SetHalf(0, 0, 0, address, 1).Error, 0u);
  ASSERT_EQ(StartStop(0x1, 0x1, 1).Error, 0u);
  EXPECT_EQ(QueryBusy(), 1u);

  uint64_t variable = 77;
  EXPECT_EQ(Alloc(PAGE, &variable).Error, ErrorOf(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(variable, 0u);
  EXPECT_TRUE(AllPattern(At(address), PAGE));
  EXPECT_NE(HalfOf(0, 0, 0).Address, nullptr);

  /* A client that stops answering its periods is no longer alive. */
  uint64_t mapping, status;
  ASSERT_EQ(Map(&mapping, &status).Error, 0u);
  ((StatusBlock *)(uintptr_t)status)->AsioStallCount = 10;
  EXPECT_EQ(QueryBusy(), 0u);
  EXPECT_EQ(Alloc(PAGE, &variable).Error, 0u);
  EXPECT_NE(variable, 0u);
  /* The old buffer's halves went with it. */
  EXPECT_EQ(HalfOf(0, 0, 0).Address, nullptr);
}

TEST_F(BufferTest, AStoppedClientsBufferIsReplaced)
{
  uint64_t address = Allocated(PAGE);
  ASSERT_EQ(StartStop(0x1, 0, 1).Error, 0u);
  uint64_t variable = 0;
  EXPECT_EQ(Alloc(PAGE, &variable).Error, ErrorOf(STATUS_UNSUCCESSFUL));
  ASSERT_EQ(StartStop(0x1, 0, 0).Error, 0u);
  EXPECT_EQ(Alloc(PAGE, &variable).Error, 0u);
  ASSERT_NE(variable, 0u);
  EXPECT_TRUE(AllZero(At(variable), PAGE));
  if (variable != address)
    EXPECT_FALSE(Readable(At(address)));
}

/* With no live client holding it, any handle may replace the buffer: the
 * cards' halves leave it at once, but its pages stay mapped in its
 * owner's process, as the owner left them, until the owner closes. A
 * size-0 request of a handle that does not own the buffer in use (a host
 * that was replaced, disposing) succeeds and leaves it to its owner. */
TEST_F(BufferTest, AnotherHandleReplacesItAndItsPagesStayWithItsOwner)
{
  ULONG mappings = RigMmUserMappings();
  uint64_t first = Allocated(PAGE);
  ASSERT_EQ(SetHalf(0, 0, 0, first, 1).Error, 0u);
  HANDLE second = OpenCard();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  OtherCaller other;
  ASSERT_TRUE(other.Open());

  uint64_t replacement = 77;
  ASSERT_EQ(Alloc(PAGE, &replacement, second).Error, 0u);
  ASSERT_NE(replacement, 0u);
  ASSERT_NE(replacement, first);
  EXPECT_TRUE(AllZero(At(replacement), PAGE));
  EXPECT_TRUE(AllPattern(At(first), PAGE));
  EXPECT_EQ(HalfOf(0, 0, 0).Address, nullptr);
  EXPECT_EQ(RigMmUserMappings(), mappings + 2);

  /* Size-0 requests of the replaced handle and of another process. */
  ASSERT_EQ(SetHalf(1, 3, 1, replacement, 1).Error, 0u);
  memset(At(replacement), PATTERN, PAGE);
  uint64_t variable = 77;
  EXPECT_EQ(Alloc(0, &variable).Error, 0u);
  CommandBlock b = Block(CMD_GROUP_ASIO, ASIO_ALLOC_BUFFER);
  b.BufferSize = 0;
  b.BufferPointer = Field(&variable);
  EXPECT_EQ(other.Send(b).Error, 0u);
  EXPECT_EQ(variable, 77u);
  EXPECT_EQ(QueryBusy(), 1u);
  EXPECT_NE(HalfOf(1, 3, 1).Address, nullptr);
  EXPECT_TRUE(AllPattern(At(replacement), PAGE));
  /* The replaced handle's own request gave its old pages up. */
  EXPECT_FALSE(Readable(At(first)));
  EXPECT_EQ(RigMmUserMappings(), mappings + 1);

  /* The buffer in use goes with its owner's handle. */
  other.Close();
  CloseHandle(second);
  EXPECT_FALSE(Readable(At(replacement)));
  EXPECT_EQ(HalfOf(1, 3, 1).Address, nullptr);
  EXPECT_EQ(RigMmUserMappings(), mappings);
  EXPECT_EQ(ProtocolSharedPoolBlocks(), 0u);
}

TEST_F(BufferTest, SizeZeroFreesIt)
{
  ULONG mappings = RigMmUserMappings();
  uint64_t address = Allocated(PAGE);
  ASSERT_EQ(SetHalf(1, 2, 1, address, 1).Error, 0u);
  uint64_t variable = 77;
  EXPECT_EQ(Alloc(0, &variable).Error, 0u);
  EXPECT_EQ(variable, 77u);
  EXPECT_EQ(QueryBusy(), 0u);
  EXPECT_EQ(RigMmUserMappings(), mappings);
  EXPECT_EQ(ProtocolSharedPoolBlocks(), 0u);
  EXPECT_FALSE(Readable(At(address)));
  EXPECT_EQ(HalfOf(1, 2, 1).Address, nullptr);
  /* Again: nothing to free. */
  EXPECT_EQ(Alloc(0, &variable).Error, 0u);
}

TEST_F(BufferTest, ItGoesWithTheHandleThatMadeIt)
{
  HANDLE owner = OpenCard();
  ULONG mappings = RigMmUserMappings();
  uint64_t address = 0;
  ASSERT_EQ(Alloc(PAGE, &address, owner).Error, 0u);
  ASSERT_EQ(SetHalf(0, 1, 0, address, 1).Error, 0u);
  CloseHandle(owner);
  EXPECT_EQ(ProtocolSharedPoolBlocks(), 0u);
  EXPECT_EQ(RigMmUserMappings(), mappings);
  EXPECT_FALSE(Readable(At(address)));
  EXPECT_EQ(HalfOf(0, 1, 0).Address, nullptr);
  EXPECT_EQ(QueryBusy(), 0u);
}

/* The rig lets a card go while a handle is open on it (the platform would
 * refuse the removal), so the driver unloads with the buffer still there. */
TEST_F(BufferTest, ItGoesWhenTheDriverUnloads)
{
  uint64_t address = Allocated(PAGE);
  ULONG mappings = RigMmUserMappings();
  ASSERT_EQ(RigPnpRemove(ProtocolCardNode(), 0), STATUS_SUCCESS);
  ASSERT_FALSE(ProtocolDriverLoaded());
  EXPECT_EQ(ProtocolSharedPoolBlocks(), 0u);
  EXPECT_EQ(RigMmUserMappings(), mappings - 1);
  EXPECT_FALSE(Readable(At(address)));
}

/* A variable for the buffer's address that the caller cannot hand over. */
enum VariableKind { VariableNull, VariableKernel, VariableReadOnly, VariableFreed, VariableKinds };

class BadVariableTest : public BufferTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
protected:
  uint64_t Variable(VariableKind Kind)
  {
    switch (Kind) {
    case VariableNull:
      return 0;
    case VariableKernel:
      return ProtocolKernelAddress();
    case VariableReadOnly: {
      ReadOnly = (uint64_t *)VirtualAlloc(NULL, PAGE, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
      *ReadOnly = 77;
      DWORD old;
      VirtualProtect(ReadOnly, PAGE, PAGE_READONLY, &old);
      return Field(ReadOnly);
    }
    case VariableFreed: {
      void *p = VirtualAlloc(NULL, PAGE, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
      VirtualFree(p, 0, MEM_RELEASE);
      return Field(p);
    }
    default:
      return 0;
    }
  }

  void TearDown() override
  {
    if (ReadOnly != nullptr) {
      EXPECT_EQ(*ReadOnly, 77u);
      VirtualFree(ReadOnly, 0, MEM_RELEASE);
    }
    BufferTest::TearDown();
  }

  uint64_t *ReadOnly = nullptr;
};

TEST_P(BadVariableTest, FailsWithAnAccessViolationAndChangesNothing)
{
  VariableKind kind = (VariableKind)std::get<0>(GetParam());
  bool existing = std::get<1>(GetParam());
  uint64_t address = existing ? Allocated(PAGE) : 0;
  ULONG mappings = RigMmUserMappings();
  ULONG pool = ProtocolSharedPoolBlocks();

  CommandBlock b = Block(CMD_GROUP_ASIO, ASIO_ALLOC_BUFFER);
  b.BufferSize = 2 * PAGE;
  b.BufferPointer = Variable(kind);
  CommandBlock sent = b;
  EXPECT_EQ(Send(b).Error, ErrorOf(STATUS_ACCESS_VIOLATION));
  EXPECT_TRUE(SameBytes(b, sent));
  EXPECT_EQ(RigMmUserMappings(), mappings);
  EXPECT_EQ(ProtocolSharedPoolBlocks(), pool);
  EXPECT_EQ(QueryBusy(), existing ? 1u : 0u);
  if (existing)
    EXPECT_TRUE(AllPattern(At(address), PAGE));
}

std::string BadVariableName(const ::testing::TestParamInfo<std::tuple<int, bool>> &Info)
{
  static const char *const kinds[] = {"Null", "Kernel", "ReadOnly", "Freed"};
  return std::string(kinds[std::get<0>(Info.param)]) + (std::get<1>(Info.param) ? "WithABuffer" : "WithoutABuffer");
}

INSTANTIATE_TEST_SUITE_P(Protocol, BadVariableTest,
                         ::testing::Combine(::testing::Range(0, (int)VariableKinds), ::testing::Bool()),
                         BadVariableName);

TEST_F(BufferTest, ABufferThatCannotBeMadeLeavesNothing)
{
  struct {
    const char *What;
    ULONG FailMappings, PoolSkip, PoolFail;
  } rows[] = {
      {"the mapping", 1, 0, 0},
      {"the descriptor", 0, 0, 1},
      {"the pages", 0, 1, 1},
  };
  ULONG mappings = RigMmUserMappings();
  for (const auto &row : rows) {
    RigMmFailMappings(0, row.FailMappings);
    ProtocolFailSharedAllocations(row.PoolSkip, row.PoolFail);
    uint64_t variable = 77;
    EXPECT_EQ(Alloc(PAGE, &variable).Error, ErrorOf(STATUS_INSUFFICIENT_RESOURCES)) << row.What;
    EXPECT_EQ(variable, 0u) << row.What;
    RigMmFailMappings(0, 0);
    ProtocolFailSharedAllocations(0, 0);
    EXPECT_EQ(RigMmUserMappings(), mappings) << row.What;
    EXPECT_EQ(ProtocolSharedPoolBlocks(), 0u) << row.What;
    EXPECT_EQ(QueryBusy(), 0u) << row.What;
  }
}

struct HalfCase {
  const char *Name;
  ULONG Capture, Channel, Half;
  int64_t Offset; /* from the buffer's start */
  ULONG Stride;
  bool Accepted;
};

const ULONG HALF_BUFFER_SIZE = 1000; /* less than its page */

const HalfCase HalfCases[] = {
    {"Start", 0, 0, 0, 0, 1, true},
    {"InputWithStride", 1, 3, 1, 100, 2, true},
    {"LastByte", 0, 2, 1, HALF_BUFFER_SIZE - 1, 1, true},
    {"OnePastTheEnd", 0, 0, 0, HALF_BUFFER_SIZE, 1, false},
    {"PastTheSizeInsideThePage", 0, 0, 0, HALF_BUFFER_SIZE + 8, 1, false},
    {"BeforeTheStart", 0, 0, 0, -4, 1, false},
    {"StrideZero", 0, 0, 0, 0, 0, false},
    {"StrideNegative", 0, 0, 0, 0, 0x80000000u, false},
    {"Capture2", 2, 0, 0, 0, 1, false},
    {"Channel4", 0, 4, 0, 0, 1, false},
    {"Half2", 0, 0, 2, 0, 1, false},
};

class HalfTest : public BufferTest, public ::testing::WithParamInterface<HalfCase> {};

TEST_P(HalfTest, PointsTheHalfIntoTheBufferOrChangesNothing)
{
  const HalfCase &c = GetParam();
  uint64_t base = Allocated(HALF_BUFFER_SIZE);
  for (ULONG i = 0; i < HALF_BUFFER_SIZE; i++)
    At(base)[i] = (unsigned char)(i * 7);
  /* What every half holds before: one of them set, the rest empty. */
  ASSERT_EQ(SetHalf(0, 0, 0, base + 8, 1).Error, 0u);
  std::vector<EngineHalf> before;
  for (ULONG i = 0; i < 16; i++)
    before.push_back(HalfOf(i / 8, i / 2 % 4, i % 2));

  Reply reply = SetHalf(c.Capture, c.Channel, c.Half, base + c.Offset, c.Stride);
  if (!c.Accepted) {
    EXPECT_EQ(reply.Error, ErrorOf(STATUS_INVALID_PARAMETER));
    for (ULONG i = 0; i < 16; i++) {
      EngineHalf now = HalfOf(i / 8, i / 2 % 4, i % 2);
      EXPECT_EQ(now.Address, before[i].Address) << i;
      EXPECT_EQ(now.Span, before[i].Span) << i;
    }
    return;
  }
  ASSERT_EQ(reply.Error, 0u);
  EngineHalf half = HalfOf(c.Capture, c.Channel, c.Half);
  ASSERT_NE(half.Address, nullptr);
  /* The engine's half is the caller's memory at that address. */
  EXPECT_EQ(memcmp(half.Address, At(base + c.Offset), HALF_BUFFER_SIZE - (size_t)c.Offset), 0);
  EXPECT_EQ(half.Stride, (LONG)c.Stride);
  EXPECT_EQ(half.Span, HALF_BUFFER_SIZE - (ULONG)c.Offset);
  At(base + c.Offset)[0] ^= 0xFF;
  EXPECT_EQ(((const unsigned char *)half.Address)[0], At(base + c.Offset)[0]);

  /* Address 0 empties it. */
  ASSERT_EQ(SetHalf(c.Capture, c.Channel, c.Half, 0, 0).Error, 0u);
  EXPECT_EQ(HalfOf(c.Capture, c.Channel, c.Half).Address, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Protocol, HalfTest, ::testing::ValuesIn(HalfCases),
                         [](const ::testing::TestParamInfo<HalfCase> &info) { return info.param.Name; });

TEST_F(BufferTest, FreeingItUnderRunningChannelsEmptiesTheirHalves)
{
  ULONG frames = View().BufferFrames;
  ULONG size = 4 * frames * sizeof(int32_t);
  uint64_t base = Allocated(size);
  for (ULONG half = 0; half < 2; half++) {
    ASSERT_EQ(SetHalf(0, 0, half, base + half * frames * 4, 1).Error, 0u);
    ASSERT_EQ(SetHalf(1, 0, half, base + (2 + half) * frames * 4, 1).Error, 0u);
  }
  ASSERT_EQ(StartStop(0x1, 0x1, 1).Error, 0u);
  ProtocolRunPeriods(2);

  uint64_t variable = 0;
  ASSERT_EQ(Alloc(0, &variable).Error, 0u);
  for (ULONG i = 0; i < 16; i++)
    EXPECT_EQ(HalfOf(i / 8, i / 2 % 4, i % 2).Address, nullptr) << i;
  /* The periods go on without them. */
  ProtocolRunPeriods(3);
  CommandBlock ready = Block(CMD_GROUP_ASIO, ASIO_OUTPUT_READY);
  EXPECT_EQ(Send(ready).Error, 0u);
  EXPECT_EQ(StartStop(0x1, 0x1, 0).Error, 0u);
}

/* Halves set from another thread while the buffer is freed: once the free
 * is done, none of them may be left pointing at the freed memory. */
TEST_F(BufferTest, AHalfSetDuringAFreeDoesNotOutliveTheBuffer)
{
  const int rounds = 300;
  HANDLE setter = OpenCard();
  ASSERT_NE(setter, INVALID_HANDLE_VALUE);
  std::atomic<uint64_t> target{0};
  std::atomic<bool> running{true}, busy{false};
  std::atomic<unsigned> sets{0};
  std::thread thread([&] {
    while (running) {
      busy = true;
      uint64_t address = target;
      if (address != 0) {
        CommandBlock b = Block(CMD_GROUP_ASIO, ASIO_SET_BUFFER);
        b.BufferAddress = address;
        b.Stride = 1;
        Send(b, setter);
        sets++;
      }
      busy = false;
      std::this_thread::yield();
    }
  });
  int dangling = 0;
  for (int i = 0; i < rounds; i++) {
    uint64_t address = 0;
    ASSERT_EQ(Alloc(PAGE, &address).Error, 0u);
    target = address;
    for (unsigned seen = sets; sets < seen + 2;)
      std::this_thread::yield();
    ASSERT_EQ(Alloc(0, &address).Error, 0u);
    target = 0;
    /* A set under way finishes before the look. */
    while (busy)
      std::this_thread::yield();
    dangling += HalfOf(0, 0, 0).Address != nullptr;
  }
  running = false;
  vktest::JoinBounded(thread, "the thread setting ASIO halves");
  CloseHandle(setter);
  EXPECT_EQ(dangling, 0);
}

/* A host that hangs with its channels open stops answering its periods;
 * a second host then finds the card free and takes it over, while the
 * hung host's pages stay readable and writable for it. */
TEST_F(BufferTest, ASecondHostTakesOverFromAHungOne)
{
  HANDLE hung = OpenCard();
  ASSERT_NE(hung, INVALID_HANDLE_VALUE);
  uint64_t old = 0, mapping, status;
  ASSERT_EQ(Alloc(PAGE, &old, hung).Error, 0u);
  memset(At(old), PATTERN, PAGE);
  ASSERT_EQ(Map(&mapping, &status, hung).Error, 0u);
  ASSERT_EQ(SetHalf(0, 0, 0, old, 1).Error, 0u);
  ASSERT_EQ(SetHalf(1, 0, 0, old + PAGE / 2, 1).Error, 0u);
  ASSERT_EQ(StartStop(0x1, 0x1, 1).Error, 0u);
  EXPECT_EQ(QueryBusy(), 1u);
  /* It no longer clears the stall counter. */
  ProtocolRunPeriods(12);
  ASSERT_GE(((const StatusBlock *)(uintptr_t)status)->AsioStallCount, 10u);

  EXPECT_EQ(QueryBusy(), 0u);
  uint64_t fresh = 0;
  ASSERT_EQ(Alloc(PAGE, &fresh).Error, 0u);
  ASSERT_NE(fresh, 0u);
  EXPECT_TRUE(AllZero(At(fresh), PAGE));
  EXPECT_EQ(HalfOf(0, 0, 0).Address, nullptr);
  EXPECT_EQ(HalfOf(1, 0, 0).Address, nullptr);
  ASSERT_EQ(SetHalf(0, 0, 0, fresh, 1).Error, 0u);
  /* Nothing records into the old pages any more. */
  memset(At(old), PATTERN, PAGE);
  ProtocolRunPeriods(2);
  EXPECT_TRUE(AllPattern(At(old), PAGE));

  /* The hung host comes back and disposes, and goes: only its own pages
   * go with it. */
  uint64_t none = 77;
  EXPECT_EQ(Alloc(0, &none, hung).Error, 0u);
  EXPECT_FALSE(Readable(At(old)));
  EXPECT_NE(HalfOf(0, 0, 0).Address, nullptr);
  CloseHandle(hung);
  EXPECT_FALSE(Readable(At(old)));
  EXPECT_TRUE(Readable(At(fresh)));
  EXPECT_NE(HalfOf(0, 0, 0).Address, nullptr);
  ASSERT_EQ(StartStop(0x1, 0x1, 0).Error, 0u);
}

/* The one buffer serves both cards: allocated through one card, its
 * halves set through the other (and through the first), and freeing it
 * empties the halves of both. */
class TwoCardBufferTest : public BufferTest {
protected:
  void SetUp() override
  {
    std::string error;
    ASSERT_TRUE(ProtocolMachineBoot(&error, 2)) << error;
    Card = OpenCard(0);
    ASSERT_NE(Card, INVALID_HANDLE_VALUE);
    Other = OpenCard(1);
    ASSERT_NE(Other, INVALID_HANDLE_VALUE);
  }
  void TearDown() override
  {
    if (Other != INVALID_HANDLE_VALUE)
      CloseHandle(Other);
    BufferTest::TearDown();
  }
  /* The halves in place on both machine cards. */
  ULONG HalvesInPlace()
  {
    ULONG count = 0;
    for (ULONG card = 0; card < 2; card++)
      for (ULONG capture = 0; capture < 2; capture++)
        for (ULONG channel = 0; channel < 4; channel++)
          for (ULONG half = 0; half < 2; half++) {
            EngineHalf h = {};
            EXPECT_TRUE(ProtocolAsioHalf(capture, channel, half, &h, card));
            count += h.Address != nullptr ? 1 : 0;
          }
    return count;
  }
  HANDLE Other = INVALID_HANDLE_VALUE;
};

TEST_F(TwoCardBufferTest, OneBufferSetThroughBothCardsIsFreedFromBoth)
{
  for (int round = 0; round < 2; round++) {
    HANDLE owner = round == 0 ? Card : Other;
    HANDLE other = round == 0 ? Other : Card;
    uint64_t buffer = 0;
    ASSERT_EQ(Alloc(2 * PAGE, &buffer, owner).Error, 0u);
    ASSERT_NE(buffer, 0u);
    ASSERT_EQ(SetHalf(0, 1, 0, buffer + PAGE, 1, other).Error, 0u);
    EXPECT_EQ(HalvesInPlace(), 1u);
    ASSERT_EQ(SetHalf(1, 3, 1, buffer, 1, owner).Error, 0u);
    ASSERT_EQ(SetHalf(1, 3, 1, buffer + 4, 1, other).Error, 0u);
    EXPECT_EQ(HalvesInPlace(), 3u);
    /* An address of the buffer is one through either card. */
    EXPECT_EQ(SetHalf(0, 0, 0, buffer + 2 * PAGE, 1, other).Error, ErrorOf(STATUS_INVALID_PARAMETER));

    uint64_t variable = 0;
    ASSERT_EQ(Alloc(0, &variable, owner).Error, 0u);
    EXPECT_EQ(HalvesInPlace(), 0u) << "round " << round;
    EXPECT_EQ(QueryBusy(), 0u);
    EXPECT_FALSE(Readable(At(buffer)));
  }
  CloseHandle(Other);
  Other = INVALID_HANDLE_VALUE;
  CloseHandle(Card);
  Card = INVALID_HANDLE_VALUE;
  EXPECT_EQ(ProtocolSharedPoolBlocks(), 0u);
}

} // namespace
