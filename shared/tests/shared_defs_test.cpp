/*
 * shared_defs_test.cpp - the shared definitions as user mode sees them, in
 * the 64-bit and the 32-bit tree: the factory mixer record as raw 32-bit
 * words, the 8-byte pointer fields, the offered rates, the notification
 * table's indexes and the GUIDs.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "controller_interface.h"
#include "mixer_record.h"
#include "vk_ids.h"
#include "vk_rates.h"

const GUID *OtherUnitControllerGuid();
const GUID *OtherUnitWdmControlGuid();
const GUID *OtherUnitAsioClassId();

namespace {

/* The factory record by byte offset; every word not listed is 0. */
struct FactoryWord {
  unsigned Offset;
  int32_t Value;
};

const FactoryWord kFactoryWords[] = {
    {0x04, 96},    {0x08, 96},             /* input 1/2 levels */
    {0x10, 96},    {0x14, 96},             /* input 3/4 levels */
    {0x1C, 96},    {0x20, 96},             /* output 1/2 levels */
    {0x28, 96},    {0x2C, 96},             /* output 3/4 levels */
    {0x34, 96},    {0x38, 96},             /* master levels */
    {0x3C, 1},     {0x40, 48}, {0x44, 48}, /* MIX 1/2 off, levels */
    {0x48, 1},     {0x4C, 48}, {0x50, 48}, /* MIX 3/4 off, levels */
    {0x80, 44100},                         /* sample rate */
    {0x84, 256},                           /* frames per half */
    {0x8C, 1},                             /* wheel step */
    {0x94, 1},                             /* linked faders */
};

int32_t ExpectedFactoryWord(unsigned offset)
{
  for (const FactoryWord &word : kFactoryWords) {
    if (word.Offset == offset)
      return word.Value;
  }
  return 0;
}

TEST(FactoryMixerRecord, EveryWordHoldsItsFactoryValue)
{
  MixerRecord record;
  /* Start from a pattern that no factory value has, so that a field the
   * function leaves alone shows up. */
  std::memset(&record, 0x0F, sizeof(record));
  InitFactoryMixerRecord(&record);

  int32_t words[MIXER_RECORD_INTEGERS];
  static_assert(sizeof(words) == sizeof(record), "one word per field");
  std::memcpy(words, &record, sizeof(words));
  for (unsigned i = 0; i < MIXER_RECORD_INTEGERS; i++) {
    EXPECT_EQ(words[i], ExpectedFactoryWord(i * 4)) << "word at offset 0x" << std::hex << i * 4;
  }
}

TEST(PointerFields, AddressesAreZeroExtendedIntoEightBytes)
{
  struct Case {
    uintptr_t Address;
    uint64_t Field;
  };
  const Case cases[] = {
      {0, 0},
      {0x1000, 0x1000},
      {0x7FFFFFFF, 0x7FFFFFFF},
      {0x80000000u, 0x80000000u}, /* sign bit of a 32-bit address */
      {0xFFFF0000u, 0xFFFF0000u},
#ifdef _WIN64
      {(uintptr_t)0x00007FFF12345678ull, 0x00007FFF12345678ull},
#endif
  };
  for (const Case &c : cases) {
    void *pointer = reinterpret_cast<void *>(c.Address);
    EXPECT_EQ(VkPointerToField(pointer), c.Field) << std::hex << c.Address;
    EXPECT_EQ(VkFieldToPointer(c.Field), pointer) << std::hex << c.Address;
  }
}

TEST(SampleRates, OnlyTheFiveRatesAreOffered)
{
  struct Case {
    uint32_t Rate;
    int Offered;
  };
  const Case cases[] = {
      {32000, 1}, {44100, 1}, {48000, 1},  {88200, 1},  {96000, 1},  {0, 0},           {8000, 0},
      {22050, 0}, {44101, 0}, {176000, 0}, {176400, 0}, {192000, 0}, {0xFFFFFFFFu, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(VkIsOfferedRate(c.Rate), c.Offered) << c.Rate;
}

TEST(NotifyTable, IndexesOfTheKnownEntries)
{
  struct Case {
    uint32_t Capture, Device, Pin, Index;
  };
  const Case cases[] = {
      {0, 0, 0, 0}, {0, 1, 0, 16}, {1, 2, 4, 292}, {1, 0, 2, 258}, {1, 15, 15, 511},
  };
  for (const Case &c : cases) {
    EXPECT_TRUE(CtlNotifyInRange(c.Capture, c.Device, c.Pin));
    EXPECT_EQ(CtlNotifyIndex(c.Capture, c.Device, c.Pin), c.Index);
  }
}

TEST(NotifyTable, RangeCoversEachEntryExactlyOnce)
{
  std::set<uint32_t> seen;
  for (uint32_t capture = 0; capture <= 2; capture++) {
    for (uint32_t device = 0; device <= NOTIFY_DEVICE_LIMIT; device++) {
      for (uint32_t pin = 0; pin <= NOTIFY_PIN_LIMIT; pin++) {
        bool inside = capture < 2 && device < NOTIFY_DEVICE_LIMIT && pin < NOTIFY_PIN_LIMIT;
        ASSERT_EQ(CtlNotifyInRange(capture, device, pin) != 0, inside) << capture << "/" << device << "/" << pin;
        if (!inside)
          continue;
        uint32_t index = CtlNotifyIndex(capture, device, pin);
        EXPECT_LT(index, (uint32_t)NOTIFY_TABLE_ENTRIES);
        EXPECT_TRUE(seen.insert(index).second) << "index " << index << " twice";
      }
    }
  }
  EXPECT_EQ(seen.size(), (size_t)NOTIFY_TABLE_ENTRIES);
  /* Values far outside must not wrap into the table. */
  EXPECT_FALSE(CtlNotifyInRange(0xFFFFFFFFu, 0, 0));
  EXPECT_FALSE(CtlNotifyInRange(0, 0x10000001u, 0));
}

TEST(SharedIds, EachGuidHasOneDefinitionPerProgram)
{
  EXPECT_EQ(&GUID_DEVINTERFACE_CONTROLLER, OtherUnitControllerGuid());
  EXPECT_EQ(&GUID_DEVINTERFACE_WDM_CONTROL, OtherUnitWdmControlGuid());
  EXPECT_EQ(&CLSID_AsioDriver, OtherUnitAsioClassId());
}

TEST(SharedIds, GuidsAreDistinctAndNotNull)
{
  const GUID *ids[] = {&GUID_DEVINTERFACE_CONTROLLER, &GUID_DEVINTERFACE_WDM_CONTROL, &CLSID_AsioDriver};
  const GUID null = {};
  for (size_t i = 0; i < sizeof(ids) / sizeof(ids[0]); i++) {
    EXPECT_FALSE(IsEqualGUID(*ids[i], null)) << i;
    for (size_t j = i + 1; j < sizeof(ids) / sizeof(ids[0]); j++)
      EXPECT_FALSE(IsEqualGUID(*ids[i], *ids[j])) << i << " and " << j;
  }
}

} // namespace
