/*
 * card_resources_test.cpp - reading the register window and the interrupt
 * from a start request's resource lists.
 */
#include "controller/tests/unit_test.h"

#include "controller/card_resources.h"

#include <string.h>

#include <vector>

namespace {

/* A resource list with one full descriptor of up to eight partial ones. */
struct ResourceList {
  union {
    CM_RESOURCE_LIST List;
    UCHAR Bytes[sizeof(CM_RESOURCE_LIST) + 8 * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR)];
  };

  ResourceList()
  {
    memset(Bytes, 0, sizeof(Bytes));
    List.Count = 1;
  }

  CM_PARTIAL_RESOURCE_LIST &Partial() { return List.List[0].PartialResourceList; }

  CM_PARTIAL_RESOURCE_DESCRIPTOR &Add(UCHAR Type)
  {
    CM_PARTIAL_RESOURCE_DESCRIPTOR &d = Partial().PartialDescriptors[Partial().Count++];
    d.Type = Type;
    return d;
  }

  ResourceList &Memory(LONGLONG Start)
  {
    CM_PARTIAL_RESOURCE_DESCRIPTOR &d = Add(CmResourceTypeMemory);
    d.u.Memory.Start.QuadPart = Start;
    d.u.Memory.Length = 0x4000;
    return *this;
  }

  ResourceList &Interrupt(ULONG Vector, ULONG Level, KAFFINITY Affinity)
  {
    CM_PARTIAL_RESOURCE_DESCRIPTOR &d = Add(CmResourceTypeInterrupt);
    d.u.Interrupt.Vector = Vector;
    d.u.Interrupt.Level = Level;
    d.u.Interrupt.Affinity = Affinity;
    return *this;
  }

  ResourceList &Port(ULONG Start)
  {
    CM_PARTIAL_RESOURCE_DESCRIPTOR &d = Add(CmResourceTypePort);
    d.u.Port.Start.QuadPart = Start;
    d.u.Port.Length = 0x20;
    return *this;
  }
};

NTSTATUS Read(const ResourceList &Raw, const ResourceList &Translated, CardResources *Out)
{
  return ReadCardResources(&Raw.List, &Translated.List, Out);
}

TEST(CardResources, TakesTheWindowAndTheInterruptFromTheTranslatedList)
{
  ResourceList translated;
  translated.Memory(0xFE000000).Interrupt(11, 0x1B, 0x3);
  ResourceList raw = translated;
  /* Raw values are not the ones used. */
  raw.Partial().PartialDescriptors[0].u.Memory.Start.QuadPart = 0xD0000000;
  raw.Partial().PartialDescriptors[1].u.Interrupt.Vector = 99;

  CardResources r = {};
  ASSERT_EQ(Read(raw, translated, &r), STATUS_SUCCESS);
  EXPECT_EQ(r.RegisterWindow.QuadPart, 0xFE000000);
  EXPECT_EQ(r.Vector, 11u);
  EXPECT_EQ(r.Irql, 0x1B);
  EXPECT_EQ(r.Affinity, (KAFFINITY)0x3);
}

TEST(CardResources, UsesTheLowByteOfTheLevelAsTheIrql)
{
  ResourceList translated;
  translated.Memory(0xFE000000).Interrupt(5, 0x31C, 1);
  CardResources r = {};
  ASSERT_EQ(Read(translated, translated, &r), STATUS_SUCCESS);
  EXPECT_EQ(r.Irql, 0x1C);
}

TEST(CardResources, LaterDescriptorsReplaceEarlierOnesAndPortsAreIgnored)
{
  ResourceList translated;
  translated.Memory(0xFE000000)
      .Interrupt(5, 0x15, 1)
      .Port(0xE000)
      .Memory(0xFD000000)
      .Interrupt(9, 0x19, 2)
      .Port(0xE400);
  CardResources r = {};
  ASSERT_EQ(Read(translated, translated, &r), STATUS_SUCCESS);
  EXPECT_EQ(r.RegisterWindow.QuadPart, 0xFD000000);
  EXPECT_EQ(r.Vector, 9u);
  EXPECT_EQ(r.Irql, 0x19);
  EXPECT_EQ(r.Affinity, (KAFFINITY)2);
}

TEST(CardResources, WithoutEitherListTheConfigurationIsWrong)
{
  ResourceList translated;
  translated.Memory(0xFE000000).Interrupt(11, 0x1B, 1);
  CardResources r = {};
  EXPECT_EQ(ReadCardResources(NULL, &translated.List, &r), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(ReadCardResources(&translated.List, NULL, &r), STATUS_DEVICE_CONFIGURATION_ERROR);
  ResourceList empty;
  empty.List.Count = 0;
  EXPECT_EQ(Read(empty, translated, &r), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(Read(translated, empty, &r), STATUS_DEVICE_CONFIGURATION_ERROR);
}

/* Lists that lack what the card needs: nothing may be mapped or connected. */
struct IncompleteCase {
  const char *Name;
  void (*Build)(ResourceList &Translated);
};

const IncompleteCase IncompleteCases[] = {
    {"no descriptors", [](ResourceList &) {}},
    {"no interrupt", [](ResourceList &t) { t.Memory(0xFE000000).Port(0xE000); }},
    {"no memory", [](ResourceList &t) { t.Port(0xE000).Interrupt(11, 0x1B, 1); }},
    {"window at address 0", [](ResourceList &t) { t.Memory(0).Interrupt(11, 0x1B, 1); }},
    {"an assigned window replaced by one at 0",
     [](ResourceList &t) { t.Memory(0xFE000000).Interrupt(11, 0x1B, 1).Memory(0); }},
};

TEST(CardResources, IncompleteListsAreAConfigurationError)
{
  for (const IncompleteCase &c : IncompleteCases) {
    ResourceList translated;
    c.Build(translated);
    CardResources r = {};
    EXPECT_EQ(Read(translated, translated, &r), STATUS_DEVICE_CONFIGURATION_ERROR) << c.Name;
  }
}

TEST(CardResources, ReadsNoMoreDescriptorsThanTheTranslatedListHolds)
{
  /* The raw list claims two descriptors, the translated one holds one; an
   * interrupt lies behind its end and must not be taken. */
  ResourceList translated;
  translated.Memory(0xFE000000).Interrupt(11, 0x1B, 1);
  translated.Partial().Count = 1;
  ResourceList raw;
  raw.Memory(0xFE000000).Interrupt(11, 0x1B, 1);
  CardResources r = {};
  EXPECT_EQ(Read(raw, translated, &r), STATUS_DEVICE_CONFIGURATION_ERROR);
}

TEST(CardResources, ExaminesOnlyAsManyDescriptorsAsTheRawListCounts)
{
  ResourceList translated;
  translated.Memory(0xFE000000).Interrupt(11, 0x1B, 1).Interrupt(12, 0x1C, 1);
  ResourceList raw;
  raw.Memory(0xFE000000).Interrupt(11, 0x1B, 1);
  CardResources r = {};
  ASSERT_EQ(Read(raw, translated, &r), STATUS_SUCCESS);
  EXPECT_EQ(r.Vector, 11u);
}

} // namespace
