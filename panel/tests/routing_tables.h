/*
 * routing_tables.h - routing tables for the routing editor's tests: pins
 * by name, the table that a list of wires makes by the editor's rules, and
 * a table written out so that a failed expectation prints it readably.
 */
#ifndef VK_PANEL_TESTS_ROUTING_TABLES_H
#define VK_PANEL_TESTS_ROUTING_TABLES_H

#include <string>
#include <vector>

#include "panel/routing_board.h"

namespace routingtest {

RoutePin Src(int Column, int Pin);
RoutePin Dst(int Column, int Pin);

struct WireSpec {
  RoutePin From; /* a source pin */
  RoutePin To;   /* a destination pin */
};

/* The table that Wires make, with the OUT mutes of the columns Muted. */
LinkTable TableOf(const std::vector<WireSpec> &Wires, const std::vector<int> &Muted = {});
/* Every entry of Table that is not all 0, one line each:
 * "c.k active A fanin F -> column.side.pin mute M". */
std::string DescribeTable(const LinkTable &Table);
/* The entries whose FanIn does not count the wires that end there. */
std::string FanInMismatch(const LinkTable &Table);

} // namespace routingtest

#endif
