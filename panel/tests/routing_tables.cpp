/*
 * routing_tables.cpp - routing tables of the routing editor's tests.
 */
#include "panel/tests/routing_tables.h"

#include <stdio.h>
#include <string.h>

namespace routingtest {

RoutePin Src(int Column, int Pin)
{
  RoutePin p = {Column, ROUTE_SIDE_SOURCE, Pin};
  return p;
}

RoutePin Dst(int Column, int Pin)
{
  RoutePin p = {Column, ROUTE_SIDE_DESTINATION, Pin};
  return p;
}

std::string DescribeTable(const LinkTable &Table)
{
  std::string text;
  for (int c = 0; c < LINK_COLUMNS; c++)
    for (int k = 0; k < LINK_PINS; k++) {
      const LinkEntry &e = Table.Entry[c][k];
      if (e.Active == 0 && e.FanIn == 0 && e.TargetColumn == 0 && e.TargetSide == 0 && e.TargetPin == 0 &&
          e.OutMute == 0)
        continue;
      char line[128];
      snprintf(line, sizeof line, "%d.%d active %d fanin %d -> %d.%d.%d mute %d\n", c, k, (int)e.Active, (int)e.FanIn,
               (int)e.TargetColumn, (int)e.TargetSide, (int)e.TargetPin, (int)e.OutMute);
      text += line;
    }
  return text;
}

std::string FanInMismatch(const LinkTable &Table)
{
  std::string text;
  for (int d = 0; d < LINK_COLUMNS; d++)
    for (int j = 0; j < LINK_PINS; j++) {
      int wires = 0;
      for (int c = 0; c < LINK_COLUMNS; c++)
        for (int k = 0; k < LINK_PINS; k++) {
          const LinkEntry &e = Table.Entry[c][k];
          wires += e.Active != 0 && e.TargetSide == 1 && e.TargetColumn == d && e.TargetPin == j;
        }
      if (wires != Table.Entry[d][j].FanIn)
        text += std::to_string(d) + "." + std::to_string(j) + " has FanIn " + std::to_string(Table.Entry[d][j].FanIn) +
                " for " + std::to_string(wires) + " wires\n";
    }
  return text;
}

/* The table that the wires make by the editor's rules. */
LinkTable TableOf(const std::vector<WireSpec> &Wires, const std::vector<int> &Muted)
{
  LinkTable t;
  memset(&t, 0, sizeof t);
  for (const WireSpec &w : Wires) {
    LinkEntry &e = t.Entry[w.From.Column][w.From.Pin];
    e.Active = 1;
    e.TargetColumn = w.To.Column;
    e.TargetSide = 1;
    e.TargetPin = w.To.Pin;
    t.Entry[w.To.Column][w.To.Pin].FanIn++;
  }
  for (int c : Muted)
    t.Entry[c][0].OutMute = 1;
  return t;
}

} // namespace routingtest
