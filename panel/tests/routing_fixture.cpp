/*
 * routing_fixture.cpp - the routing window under test, real pointer input
 * and readable tables.
 */
#include "panel/tests/routing_fixture.h"

#include <stdio.h>

#include "tests/support/test_bound.h"

using namespace kittest;

namespace routingtest {

/* Where the tests move the routing window: under the parent, so that no
 * other window of the test lies over it, inside the tests' desktop. */
static const int ROUTING_TEST_X = 20, ROUTING_TEST_Y = 340;

Image PinImage(const Image &Shot, const RECT &Pin) { return Piece(Shot, Pin.left + 3, Pin.top + 2, 10, 10); }

void RoutingTest::SetUpTestSuite()
{
  SetRoutingWindowProc();
  KitTest::SetUpTestSuite();
}

void RoutingTest::SetUp()
{
  KitTest::SetUp();
  InitFactoryMixerRecord(&Record);
  Commands = 0;
  Routing = CreateRoutingWindow(Instance, Parent, &Record.Links);
  ASSERT_NE(Routing, (HWND)NULL);
  ShowWindow(Routing, SW_SHOWNORMAL);
  SetWindowPos(Routing, HWND_TOP, ROUTING_TEST_X, ROUTING_TEST_Y, 0, 0, SWP_NOSIZE);
  SetForegroundWindow(Routing);
  UpdateWindow(Routing);
  Pump();
}

void RoutingTest::TearDown()
{
  /* A test that ends inside a drag leaves the button down. */
  if (Routing != NULL && Board().DragActive)
    Xdo("mouseup 1");
  if (Routing != NULL)
    DestroyWindow(Routing);
  KitTest::TearDown();
}

POINT RoutingTest::Centre(RoutePin Pin)
{
  const RECT *r = RoutePinRect(&Board(), Pin);
  if (r == NULL) {
    ADD_FAILURE() << "no pin " << Pin.Column << "." << Pin.Side << "." << Pin.Pin;
    POINT none = {0, 0};
    return none;
  }
  return PinCentre(r);
}

std::string RoutingTest::At(POINT Client) { return ScreenAt(Routing, Client); }

void RoutingTest::Xdo(const std::string &Commands)
{
  if (!RunXdotool(Commands))
    ADD_FAILURE() << "xdotool did not start: " << GetLastError();
}

int RoutingTest::RoutingChangedCount()
{
  int n = 0;
  for (const Notice &notice : Received)
    n += notice.Message == WM_COMMAND && notice.WParam == ID_ROUTING_CHANGED && (HWND)notice.LParam == Routing;
  return n;
}

bool RoutingTest::WaitForRoutingChanged(int N)
{
  vktest::WaitingFor waiting("the routing window's ID_ROUTING_CHANGED");
  return PumpUntil([&] { return RoutingChangedCount() >= N; });
}

bool RoutingTest::WaitForHover(RoutePin Hover)
{
  vktest::WaitingFor waiting("the board's drag to reach a pin");
  return PumpUntil([&] {
    const RouteBoard &b = Board();
    return b.DragActive && b.Hover.Column == Hover.Column && b.Hover.Side == Hover.Side && b.Hover.Pin == Hover.Pin;
  });
}

void RoutingTest::Drag(POINT From, POINT To)
{
  POINT half = {(From.x + To.x) / 2, (From.y + To.y) / 2 + 30};
  Xdo("mousemove " + At(From) + " mousedown 1 mousemove " + At(half) + " mousemove " + At(To) + " mouseup 1");
  EXPECT_TRUE(WaitForRoutingChanged(++Commands)) << "no ID_ROUTING_CHANGED after a drag";
}

void RoutingTest::PressAndMove(POINT From, POINT To)
{
  Xdo("mousemove " + At(From) + " mousedown 1 mousemove " + At(To));
}

void RoutingTest::ReleaseHere()
{
  Xdo("mouseup 1");
  EXPECT_TRUE(WaitForRoutingChanged(++Commands)) << "no ID_ROUTING_CHANGED after a release";
}

void RoutingTest::Click(HWND Window, int X, int Y)
{
  POINT p = {X, Y};
  ClientToScreen(Window, &p);
  Xdo("mousemove " + std::to_string(p.x) + " " + std::to_string(p.y) + " click 1");
}

void RoutingTest::Wire(RoutePin From, RoutePin To)
{
  LinkSource(&Board(), To.Column, To.Side, To.Pin, From.Column, From.Pin);
  InvalidateRect(Routing, NULL, FALSE);
}

} // namespace routingtest
