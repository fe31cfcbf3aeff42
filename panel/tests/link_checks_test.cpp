/*
 * link_checks_test - routing entries from a foreign record: only targets
 * that name a destination pin are taken as wires.
 */
#include <gtest/gtest.h>

#include "panel/link_checks.h"

namespace {

struct TargetCase {
  int32_t Column, Pin;
  bool Taken;
};

TEST(LinkChecksTest, OnlyTargetsOnDestinationPinsAreWires)
{
  const TargetCase cases[] = {
      {0, 0, true},   {2, 3, true},  {1, 2, true},           {3, 0, false},          {-1, 0, false},
      {0, -1, false}, {0, 4, false}, {0x7FFFFFFF, 0, false}, {0, 0x7FFFFFFF, false}, {(int32_t)0x80000000, 1, false}};
  for (const TargetCase &c : cases) {
    LinkTable table = {};
    table.Entry[CLIENT_INPUT][1] = LinkEntry{1, 0, c.Column, 1, c.Pin, 0};
    EXPECT_EQ(LinkTargetInRange(&table.Entry[CLIENT_INPUT][1]), c.Taken) << c.Column << ", " << c.Pin;
    EXPECT_EQ(LinkWire(&table, CLIENT_INPUT, 1) != NULL, c.Taken) << c.Column << ", " << c.Pin;
  }
}

TEST(LinkChecksTest, AnUnwiredOrMissingSourcePinHasNoWire)
{
  LinkTable table = {};
  table.Entry[CLIENT_MME][0] = LinkEntry{0, 0, 1, 1, 1, 0};
  EXPECT_EQ(LinkWire(&table, CLIENT_MME, 0), (const LinkEntry *)NULL);
  table.Entry[CLIENT_MME][0].Active = 1;
  EXPECT_EQ(LinkWire(&table, CLIENT_MME, 0), &table.Entry[CLIENT_MME][0]);
  EXPECT_EQ(LinkWire(&table, -1, 0), (const LinkEntry *)NULL);
  EXPECT_EQ(LinkWire(&table, LINK_COLUMNS, 0), (const LinkEntry *)NULL);
  EXPECT_EQ(LinkWire(&table, 0, LINK_PINS), (const LinkEntry *)NULL);
}

} // namespace
