/*
 * routing_fixture.h - what the routing editor's tests share: a routing
 * window over a record of the test's own, owned by the kit tests' parent
 * (which stands for the main window and records the commands it gets),
 * real pointer input through the X server with xdotool, and the table's
 * wires in a form that a failed expectation prints readably.
 */
#ifndef VK_PANEL_TESTS_ROUTING_FIXTURE_H
#define VK_PANEL_TESTS_ROUTING_FIXTURE_H

#include <string>

#include "panel/routing_window.h"
#include "panel/tests/kit_fixture.h"
#include "panel/tests/routing_input.h"
#include "panel/tests/routing_tables.h"

namespace routingtest {

kittest::Image PinImage(const kittest::Image &Shot, const RECT &Pin);

class RoutingTest : public kittest::KitTest {
protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  /* The centre of a pin in the routing window's client area. */
  POINT Centre(RoutePin Pin);
  /* Real input (RunXdotool); a client point of the routing window for it. */
  void Xdo(const std::string &Commands);
  std::string At(POINT Client);
  /* Press at From, move by a point below the way to To, release there,
   * and wait for the routing window's command to the main window. */
  void Drag(POINT From, POINT To);
  /* Press at From and move to To; the button stays down. */
  void PressAndMove(POINT From, POINT To);
  /* Release at the pointer and wait for the routing window's command. */
  void ReleaseHere();
  void Click(HWND Window, int X, int Y);
  /* Pumps until the main window got N ID_ROUTING_CHANGED commands from
   * the routing window since the test began; false after a bound. */
  bool WaitForRoutingChanged(int N);
  int RoutingChangedCount();
  /* Pumps until the board is dragging with its hover pin at Hover. */
  bool WaitForHover(RoutePin Hover);

  RouteBoard &Board() { return Data()->Board; }
  RoutingWindowData *Data() { return (RoutingWindowData *)KitRecord(Routing); }
  LinkEntry &Entry(int Column, int Pin) { return Record.Links.Entry[Column][Pin]; }
  void Wire(RoutePin From, RoutePin To);

  MixerRecord Record;
  HWND Routing = NULL;
  int Commands = 0;
};

} // namespace routingtest

#endif
