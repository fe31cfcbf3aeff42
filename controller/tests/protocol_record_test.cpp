/*
 * protocol_record_test.cpp - the mixer record through the protocol: read
 * whole, written whole (applied, stored and saved), a rate change that
 * reaches the WDM driver's control device, caller addresses that cannot be
 * used (nothing is read, written, applied or saved), a 32-bit caller's
 * addresses, and a read that arrives while an application is under way.
 */
#include "controller/tests/protocol_test.h"
#include "tests/support/test_bound.h"

#include <string.h>

#include <chrono>
#include <thread>

namespace {

const size_t RECORD = sizeof(MixerRecord);
const unsigned char FILL = 0xCC;

/* A record that differs from the factory one in a level, a mute and a
 * wire, all fields the driver stores as they come. */
MixerRecord Changed(const MixerRecord &From)
{
  MixerRecord r = From;
  r.Output12LevelL = 40;
  r.Output34Mute = 1;
  r.Links.Entry[CLIENT_MME][1].Active = 1;
  r.Links.Entry[CLIENT_MME][1].TargetColumn = CLIENT_WDM;
  r.Links.Entry[CLIENT_MME][1].TargetSide = 1;
  r.Links.Entry[CLIENT_MME][1].TargetPin = 2;
  return r;
}

class RecordTest : public ProtocolTest {
protected:
  Reply Record(uint32_t Command, uint64_t Address)
  {
    CommandBlock b = Block(CMD_GROUP_MIXER, Command);
    b.RecordAddress = Address;
    CommandBlock sent = b;
    Reply reply = Send(b);
    if (reply.Error != 0)
      EXPECT_TRUE(SameBytes(b, sent));
    return reply;
  }

  MixerRecord Stored() { return View().Stored; }
};

TEST_F(RecordTest, ReadGivesTheStoredRecordAndNothingBeyondIt)
{
  std::vector<unsigned char> memory(RECORD + 64, FILL);
  ASSERT_EQ(Record(MIXER_READ_STATE, Field(memory.data())).Error, 0u);
  MixerRecord stored = Stored();
  EXPECT_EQ(memcmp(memory.data(), &stored, RECORD), 0);
  for (size_t i = RECORD; i < memory.size(); i++)
    ASSERT_EQ(memory[i], FILL) << i;
}

TEST_F(RecordTest, WriteAppliesStoresAndSavesTheWholeRecord)
{
  for (uint32_t command : {(uint32_t)MIXER_WRITE_STATE, (uint32_t)MIXER_WRITE_SAVE_STATE}) {
    MixerRecord next = Changed(Stored());
    next.Output12LevelL = command == MIXER_WRITE_STATE ? 40 : 41;
    ASSERT_EQ(Record(command, Field(&next)).Error, 0u) << command;
    MixerRecord stored = Stored(), saved;
    EXPECT_EQ(memcmp(&stored, &next, RECORD), 0) << command;
    ASSERT_TRUE(ProtocolSavedRecord(&saved));
    EXPECT_EQ(memcmp(&saved, &next, RECORD), 0) << command;

    MixerRecord back;
    ASSERT_EQ(Record(MIXER_READ_STATE, Field(&back)).Error, 0u);
    EXPECT_EQ(memcmp(&back, &next, RECORD), 0) << command;
  }
}

TEST_F(RecordTest, ARateChangeReachesTheWdmControlDevice)
{
  MixerRecord next = Stored();
  ASSERT_NE(next.SampleRate, 48000);
  next.SampleRate = 48000;
  ASSERT_EQ(Record(MIXER_WRITE_STATE, Field(&next)).Error, 0u);
  EXPECT_EQ(ProtocolWdmRates(), std::vector<ULONG>{48000});
  EXPECT_EQ(View().ClockRate, 48000u);
  EXPECT_EQ(CardSampleRate(ProtocolCard()), 48000u);

  /* The same record again announces nothing; the rate command does. */
  ASSERT_EQ(Record(MIXER_WRITE_STATE, Field(&next)).Error, 0u);
  CommandBlock rate = Block(CMD_GROUP_ASIO, ASIO_SET_RATE);
  rate.SampleRate = 96000;
  ASSERT_EQ(Send(rate).Error, 0u);
  EXPECT_EQ(ProtocolWdmRates(), (std::vector<ULONG>{48000, 96000}));
}

/* Memory that a caller cannot hand over: the record's first byte, or some
 * byte of it, is not there or not the caller's. */
class BadAddress {
public:
  enum Kind { Null, Low, Kernel, Freed, RunsOffTheEnd, HighHalfSet, Count };

  explicit BadAddress(Kind K) : Which(K)
  {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    Page = info.dwPageSize;
    /* Two pages reserved, the first committed: a record that starts
     * 100 bytes before its end runs into memory that is not there. */
    Base = (unsigned char *)VirtualAlloc(NULL, 2 * Page, MEM_RESERVE, PAGE_NOACCESS);
    VirtualAlloc(Base, Page, MEM_COMMIT, PAGE_READWRITE);
    memset(Base, FILL, Page);
  }
  ~BadAddress() { VirtualFree(Base, 0, MEM_RELEASE); }

  uint64_t Address()
  {
    switch (Which) {
    case Null:
      return 0;
    case Low:
      return 0x100;
    case Kernel:
      return ProtocolKernelAddress();
    case Freed: {
      void *p = VirtualAlloc(NULL, Page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
      VirtualFree(p, 0, MEM_RELEASE);
      return Field(p);
    }
    case RunsOffTheEnd:
      return Field(Base + Page - 100);
    case HighHalfSet:
      return Field(Base) | 0xFFFFFFFF00000000ull;
    default:
      return 0;
    }
  }

  /* The committed part kept every byte. */
  bool Untouched()
  {
    for (size_t i = 0; i < Page; i++)
      if (Base[i] != FILL)
        return false;
    return true;
  }

private:
  Kind Which;
  size_t Page;
  unsigned char *Base;
};

class BadRecordAddressTest : public RecordTest, public ::testing::WithParamInterface<std::tuple<uint32_t, int>> {};

TEST_P(BadRecordAddressTest, FailsWithAnAccessViolationAndChangesNothing)
{
  uint32_t command = std::get<0>(GetParam());
  BadAddress bad((BadAddress::Kind)std::get<1>(GetParam()));
  ControllerView before = View();
  MixerRecord savedBefore;
  ASSERT_TRUE(ProtocolSavedRecord(&savedBefore));

  EXPECT_EQ(Record(command, bad.Address()).Error, ErrorOf(STATUS_ACCESS_VIOLATION));

  ControllerView after = View();
  MixerRecord savedAfter;
  ASSERT_TRUE(ProtocolSavedRecord(&savedAfter));
  EXPECT_EQ(memcmp(&after.Stored, &before.Stored, RECORD), 0);
  EXPECT_EQ(memcmp(&savedAfter, &savedBefore, RECORD), 0);
  EXPECT_EQ(after.ClockRate, before.ClockRate);
  EXPECT_TRUE(ProtocolWdmRates().empty());
  EXPECT_TRUE(bad.Untouched());
}

std::string BadAddressCaseName(const ::testing::TestParamInfo<std::tuple<uint32_t, int>> &Info)
{
  static const char *const kinds[] = {"Null", "Low", "Kernel", "Freed", "RunsOffTheEnd", "HighHalfSet"};
  uint32_t command = std::get<0>(Info.param);
  const char *name = command == MIXER_READ_STATE ? "Read" : command == MIXER_WRITE_STATE ? "Write" : "WriteSave";
  return std::string(name) + kinds[std::get<1>(Info.param)];
}

INSTANTIATE_TEST_SUITE_P(Protocol, BadRecordAddressTest,
                         ::testing::Combine(::testing::Values((uint32_t)MIXER_READ_STATE, (uint32_t)MIXER_WRITE_STATE,
                                                              (uint32_t)MIXER_WRITE_SAVE_STATE),
                                            ::testing::Range(0, (int)BadAddress::Count)),
                         BadAddressCaseName);

TEST_F(RecordTest, AReadOnlyRecordCanBeWrittenFromButNotReadInto)
{
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  MixerRecord *memory = (MixerRecord *)VirtualAlloc(NULL, info.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(memory, nullptr);
  *memory = Changed(Stored());
  DWORD old;
  ASSERT_TRUE(VirtualProtect(memory, info.dwPageSize, PAGE_READONLY, &old));
  MixerRecord sent = *memory;

  EXPECT_EQ(Record(MIXER_READ_STATE, Field(memory)).Error, ErrorOf(STATUS_ACCESS_VIOLATION));
  EXPECT_EQ(memcmp(memory, &sent, RECORD), 0);
  EXPECT_EQ(Record(MIXER_WRITE_STATE, Field(memory)).Error, 0u);
  MixerRecord stored = Stored();
  EXPECT_EQ(memcmp(&stored, &sent, RECORD), 0);
  VirtualFree(memory, 0, MEM_RELEASE);
}

TEST_F(RecordTest, A32BitCallersAddressesWithTheHighHalfZeroWork)
{
  MixerRecord *low = (MixerRecord *)AllocateBelow4G(2 * RECORD);
  ASSERT_NE(low, nullptr);
  uint64_t address = (uint32_t)(uintptr_t)low;
  ASSERT_EQ(address, Field(low));

  memset(low, FILL, RECORD);
  ASSERT_EQ(Record(MIXER_READ_STATE, address).Error, 0u);
  MixerRecord stored = Stored();
  EXPECT_EQ(memcmp(low, &stored, RECORD), 0);

  low[1] = Changed(stored);
  ASSERT_EQ(Record(MIXER_WRITE_STATE, (uint32_t)(uintptr_t)&low[1]).Error, 0u);
  stored = Stored();
  EXPECT_EQ(memcmp(&low[1], &stored, RECORD), 0);
  VirtualFree(low, 0, MEM_RELEASE);
}

/* A rate change holds the write open while the WDM driver answers, with
 * the reconfiguration mutex held; the record is applied and stored by
 * then. A read in that moment does not wait for the write (the panel reads
 * from its window thread): it gets the stored record, whole. */
TEST_F(RecordTest, AReadDuringAnApplicationDoesNotWaitForIt)
{
  MixerRecord next = Changed(Stored());
  next.SampleRate = 32000;
  ProtocolWdmHold(true);
  HANDLE second = OpenCard();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);

  std::thread writer([&] {
    CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_WRITE_STATE);
    b.RecordAddress = Field(&next);
    EXPECT_EQ(Send(b).Error, 0u);
  });
  ASSERT_TRUE(ProtocolWdmWaitHeld());

  MixerRecord read;
  memset(&read, FILL, sizeof(read));
  std::thread reader([&] {
    CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_READ_STATE);
    b.RecordAddress = Field(&read);
    EXPECT_EQ(Send(b, second).Error, 0u);
  });
  vktest::JoinBounded(reader, "the mixer read beside a held write");
  EXPECT_EQ(memcmp(&read, &next, RECORD), 0);
  EXPECT_TRUE(ProtocolWdmWaitHeld());

  ProtocolWdmRelease();
  vktest::JoinBounded(writer, "the mixer write held by the WDM stand-in");
  CloseHandle(second);
}

} // namespace
