/*
 * routing_test.cpp - the routing editor in a window of the test's own:
 * its geometry, wires dragged with real pointer input, the OUT switches,
 * tables that break the editor's rules, and its picture.
 */
#include "panel/tests/routing_fixture.h"

#include <string.h>

#include <vector>

#include "panel/routing_paint.h"
#include "tests/support/test_bound.h"

using namespace kittest;
using namespace routingtest;

namespace {

/* ---- geometry ---- */

struct ColumnGeometry {
  int Column, X, Destinations;
  RECT Frame;
};

const ColumnGeometry Columns[] = {
    {CLIENT_MME, 94, 4, {94, 54, 150, 140}},
    {CLIENT_WDM, 181, 4, {181, 54, 237, 140}},
    {CLIENT_ASIO, 268, 4, {268, 54, 324, 140}},
    {CLIENT_INPUT, 46, 0, {46, 54, 63, 140}},
};

TEST_F(RoutingTest, PinsFramesAndCentresLieWhereTheGeometryPlacesThem)
{
  const char *names[] = {"MME  ", "WDM  ", "ASIO ", "INPUT"};
  for (const ColumnGeometry &g : Columns) {
    const RouteColumn &c = Board().Columns[g.Column];
    SCOPED_TRACE(names[g.Column]);
    EXPECT_STREQ(c.Name, names[g.Column]);
    EXPECT_EQ(c.SourceCount, 4);
    EXPECT_EQ(c.DestinationCount, g.Destinations);
    EXPECT_TRUE(EqualRect(&c.Frame, &g.Frame));
    for (int k = 0; k < 4; k++) {
      RECT src = {g.X, 54 + 23 * k, g.X + 17, 71 + 23 * k};
      EXPECT_TRUE(EqualRect(&c.SourceRects[k], &src)) << "source pin " << k;
      RECT dst = {g.X + 39, 54 + 23 * k, g.X + 56, 71 + 23 * k};
      if (k < g.Destinations)
        EXPECT_TRUE(EqualRect(&c.DestinationRects[k], &dst)) << "destination pin " << k;
    }
  }
  for (int k = 0; k < 4; k++) {
    POINT p = Centre(Src(CLIENT_MME, k));
    EXPECT_EQ(p.x, 102);
    EXPECT_EQ(p.y, 62 + 23 * k);
  }
  EXPECT_EQ(RoutePinRect(&Board(), Dst(CLIENT_INPUT, 0)), (const RECT *)NULL);
  EXPECT_EQ(Board().PinsPerColumn, 4);
}

struct HitCase {
  int X, Y;
  bool Hit;
  RoutePin Pin;
};

const HitCase Hits[] = {
    {94, 54, true, {CLIENT_MME, 0, 0}},
    {110, 70, true, {CLIENT_MME, 0, 0}},
    {111, 54, false, {}},
    {94, 71, false, {}},
    {94, 77, true, {CLIENT_MME, 0, 1}},
    {133, 77, true, {CLIENT_MME, 1, 1}},
    {149, 139, true, {CLIENT_MME, 1, 3}},
    {150, 123, false, {}},
    {46, 123, true, {CLIENT_INPUT, 0, 3}},
    {63, 123, false, {}},
    {62, 139, true, {CLIENT_INPUT, 0, 3}},
    {46, 140, false, {}},
    {220, 100, true, {CLIENT_WDM, 1, 2}},
    {198, 100, false, {}},
    {268, 54, true, {CLIENT_ASIO, 0, 0}},
    {323, 139, true, {CLIENT_ASIO, 1, 3}},
    {324, 139, false, {}},
    {100, 30, false, {}},
};

TEST_F(RoutingTest, APointHitsThePinWhoseRectangleHoldsIt)
{
  for (const HitCase &h : Hits) {
    RoutePin got = {-1, -1, -1};
    bool hit = RoutePinUnder(&Board(), h.X, h.Y, &got) != FALSE;
    EXPECT_EQ(hit, h.Hit) << "(" << h.X << ", " << h.Y << ")";
    if (hit && h.Hit)
      EXPECT_TRUE(got.Column == h.Pin.Column && got.Side == h.Pin.Side && got.Pin == h.Pin.Pin)
          << "(" << h.X << ", " << h.Y << ") hits " << got.Column << "." << got.Side << "." << got.Pin;
  }
}

TEST_F(RoutingTest, TheWindowIsMadeHiddenBesideTheMainWindowWithItsThreeSwitches)
{
  MixerRecord record;
  InitFactoryMixerRecord(&record);
  HWND w = CreateRoutingWindow(Instance, Parent, &record.Links);
  ASSERT_NE(w, (HWND)NULL);
  EXPECT_FALSE(IsWindowVisible(w));
  char text[32] = "", cls[32] = "";
  GetWindowTextA(w, text, sizeof text);
  GetClassNameA(w, cls, sizeof cls);
  EXPECT_STREQ(text, "CrossTAP-3.0");
  EXPECT_STREQ(cls, "Oru_XtapClass");
  EXPECT_EQ(GetWindow(w, GW_OWNER), Parent);
  LONG style = GetWindowLongA(w, GWL_STYLE);
  EXPECT_EQ(style & (WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE), WS_POPUP | WS_CAPTION | WS_SYSMENU);
  RECT main, r;
  GetWindowRect(Parent, &main);
  GetWindowRect(w, &r);
  EXPECT_EQ(r.left, (main.left + main.right) / 3);
  EXPECT_EQ(r.top, (main.top + main.bottom) / 3);
  EXPECT_EQ(r.right - r.left, 367);
  EXPECT_EQ(r.bottom - r.top, 211);
  RoutingWindowData *d = (RoutingWindowData *)KitRecord(w);
  EXPECT_EQ(d->CommandId, 0x1DDD);
  const int xs[3] = {89, 176, 263};
  for (int c = 0; c < 3; c++) {
    HWND t = d->OutToggles[c];
    EXPECT_EQ(GetDlgCtrlID(t), 0x1880 + c);
    RECT tr;
    GetWindowRect(t, &tr);
    MapWindowPoints(NULL, w, (POINT *)&tr, 2);
    RECT want = {xs[c], 37, xs[c] + 25, 37 + 14};
    EXPECT_TRUE(EqualRect(&tr, &want)) << "toggle " << c << " at " << tr.left << ", " << tr.top;
    EXPECT_EQ(SendMessageA(t, BM_GETCHECK, 0, 0), 0);
  }
  EXPECT_EQ(d->Board.LinkColumns[2], record.Links.Entry[2]);
  DestroyWindow(w);
}

/* ---- editing with the pointer ---- */

/* Where a gesture presses or releases: a pin, or a point off the pins. */
struct Spot {
  bool OnPin;
  RoutePin Pin;
  POINT Point;
};

Spot P(RoutePin Pin) { return Spot{true, Pin, {0, 0}}; }
Spot Off(int X, int Y) { return Spot{false, {}, {X, Y}}; }

struct EditCase {
  const char *What;
  std::vector<WireSpec> Before;
  Spot From, To;
  std::vector<WireSpec> After;
};

const WireSpec MmeToWdm2 = {Src(CLIENT_MME, 0), Dst(CLIENT_WDM, 2)};
const WireSpec Input3ToMme0 = {Src(CLIENT_INPUT, 3), Dst(CLIENT_MME, 0)};
const WireSpec Input0ToMme0 = {Src(CLIENT_INPUT, 0), Dst(CLIENT_MME, 0)};
const WireSpec Input1ToMme0 = {Src(CLIENT_INPUT, 1), Dst(CLIENT_MME, 0)};
const WireSpec Asio2ToAsio0 = {Src(CLIENT_ASIO, 2), Dst(CLIENT_ASIO, 0)};

const EditCase Edits[] = {
    {"a free source dragged to a destination", {}, P(Src(CLIENT_MME, 0)), P(Dst(CLIENT_WDM, 2)), {MmeToWdm2}},
    {"a free destination dragged to a source", {}, P(Dst(CLIENT_WDM, 2)), P(Src(CLIENT_MME, 0)), {MmeToWdm2}},
    {"a wire within one client",
     {},
     P(Src(CLIENT_ASIO, 1)),
     P(Dst(CLIENT_ASIO, 1)),
     {{Src(CLIENT_ASIO, 1), Dst(CLIENT_ASIO, 1)}}},
    {"a source dropped on a source", {}, P(Src(CLIENT_MME, 0)), P(Src(CLIENT_WDM, 1)), {}},
    {"a destination dropped on a destination", {}, P(Dst(CLIENT_MME, 0)), P(Dst(CLIENT_ASIO, 3)), {}},
    {"a wired source dropped beside the pins", {Input3ToMme0}, P(Src(CLIENT_INPUT, 3)), Off(200, 160), {}},
    {"a wired source moved to another source",
     {MmeToWdm2},
     P(Src(CLIENT_MME, 0)),
     P(Src(CLIENT_MME, 3)),
     {{Src(CLIENT_MME, 3), Dst(CLIENT_WDM, 2)}}},
    {"a wired source dropped back on itself", {MmeToWdm2}, P(Src(CLIENT_MME, 0)), P(Src(CLIENT_MME, 0)), {MmeToWdm2}},
    {"the first wire into a fed destination moved to another destination",
     {Input0ToMme0, Input1ToMme0},
     P(Dst(CLIENT_MME, 0)),
     P(Dst(CLIENT_MME, 1)),
     {{Src(CLIENT_INPUT, 0), Dst(CLIENT_MME, 1)}, Input1ToMme0}},
    {"the first wire into a fed destination dropped beside the pins",
     {Input0ToMme0, Input1ToMme0},
     P(Dst(CLIENT_MME, 0)),
     Off(30, 160),
     {Input1ToMme0}},
    {"a wire dropped on a wired source replaces that source's wire",
     {MmeToWdm2, Asio2ToAsio0},
     P(Dst(CLIENT_WDM, 3)),
     P(Src(CLIENT_ASIO, 2)),
     {MmeToWdm2, {Src(CLIENT_ASIO, 2), Dst(CLIENT_WDM, 3)}}},
    {"a second wire into a fed destination",
     {Input3ToMme0},
     P(Src(CLIENT_ASIO, 0)),
     P(Dst(CLIENT_MME, 0)),
     {Input3ToMme0, {Src(CLIENT_ASIO, 0), Dst(CLIENT_MME, 0)}}},
    {"a press beside the pins released on a free source",
     {MmeToWdm2},
     Off(200, 160),
     P(Src(CLIENT_WDM, 0)),
     {MmeToWdm2}},
    {"a press beside the pins released on a fed destination",
     {Input0ToMme0, Input1ToMme0},
     Off(200, 160),
     P(Dst(CLIENT_MME, 0)),
     {Input1ToMme0}},
    {"a press beside the pins released on a wired source",
     {MmeToWdm2, Input3ToMme0},
     Off(20, 100),
     P(Src(CLIENT_MME, 0)),
     {Input3ToMme0}},
};

TEST_F(RoutingTest, DragsWithThePointerEditTheTableByTheRules)
{
  for (const EditCase &c : Edits) {
    SCOPED_TRACE(c.What);
    memset(&Record.Links, 0, sizeof Record.Links);
    for (const WireSpec &w : c.Before)
      Wire(w.From, w.To);
    POINT from = c.From.OnPin ? Centre(c.From.Pin) : c.From.Point;
    POINT to = c.To.OnPin ? Centre(c.To.Pin) : c.To.Point;
    Drag(from, to);
    LinkTable want = TableOf(c.After);
    EXPECT_EQ(DescribeTable(Record.Links), DescribeTable(want));
    EXPECT_EQ(FanInMismatch(Record.Links), "");
    EXPECT_EQ(Board().DragActive, 0);
    EXPECT_EQ(Board().BandVisible, 0);
  }
  /* Every release posted the command, with the routing window as lParam. */
  EXPECT_EQ(RoutingChangedCount(), (int)(sizeof Edits / sizeof Edits[0]));
}

TEST_F(RoutingTest, APressOnAFedDestinationLiftsTheFirstWireAndLeavesTheOthers)
{
  Wire(Src(CLIENT_INPUT, 0), Dst(CLIENT_MME, 0));
  Wire(Src(CLIENT_INPUT, 1), Dst(CLIENT_MME, 0));
  PressAndMove(Centre(Dst(CLIENT_MME, 0)), Centre(Dst(CLIENT_WDM, 1)));
  ASSERT_TRUE(WaitForHover(Dst(CLIENT_WDM, 1)));
  EXPECT_EQ(Entry(CLIENT_INPUT, 0).Active, 0);
  EXPECT_EQ(Entry(CLIENT_INPUT, 1).Active, 1);
  EXPECT_EQ(Entry(CLIENT_MME, 0).FanIn, 1);
  /* The band hangs from the lifted wire's source. */
  POINT anchor = Centre(Src(CLIENT_INPUT, 0));
  EXPECT_EQ(Board().AnchorPoint.x, anchor.x);
  EXPECT_EQ(Board().AnchorPoint.y, anchor.y);
  /* No command while the drag is open: the record is not sent half-made. */
  EXPECT_EQ(RoutingChangedCount(), 0);
  ReleaseHere();
  EXPECT_EQ(DescribeTable(Record.Links),
            DescribeTable(TableOf({{Src(CLIENT_INPUT, 0), Dst(CLIENT_WDM, 1)}, Input1ToMme0})));
}

TEST_F(RoutingTest, DuringADragOppositePinsLightAsThePointerEntersThem)
{
  PressAndMove(Centre(Src(CLIENT_MME, 1)), Centre(Dst(CLIENT_WDM, 1)));
  ASSERT_TRUE(WaitForHover(Dst(CLIENT_WDM, 1)));
  EXPECT_EQ(Board().Columns[CLIENT_MME].SourceLit[1], 1);
  EXPECT_EQ(Board().Columns[CLIENT_WDM].DestinationLit[1], 1);
  Xdo("mousemove " + At(Centre(Dst(CLIENT_ASIO, 1))));
  ASSERT_TRUE(WaitForHover(Dst(CLIENT_ASIO, 1)));
  EXPECT_EQ(Board().Columns[CLIENT_WDM].DestinationLit[1], 0);
  EXPECT_EQ(Board().Columns[CLIENT_ASIO].DestinationLit[1], 1);
  /* A pin of the anchor's own side never lights. */
  Xdo("mousemove " + At(Centre(Src(CLIENT_WDM, 2))));
  ASSERT_TRUE(WaitForHover(Src(CLIENT_WDM, 2)));
  EXPECT_EQ(Board().Columns[CLIENT_WDM].SourceLit[2], 0);
  EXPECT_EQ(Board().Columns[CLIENT_ASIO].DestinationLit[1], 0);
  EXPECT_EQ(Board().Columns[CLIENT_MME].SourceLit[1], 1);
  ReleaseHere();
  EXPECT_EQ(DescribeTable(Record.Links), "");
  for (int c = 0; c < ROUTE_COLUMNS; c++)
    for (int k = 0; k < 4; k++)
      EXPECT_EQ(Board().Columns[c].SourceLit[k] + Board().Columns[c].DestinationLit[k], 0);
}

/* ---- the OUT switches ---- */

TEST_F(RoutingTest, EachOutSwitchClickedFlipsItsColumnsMuteAndShowsIt)
{
  Image on = BitmapImage(Bitmap("XTAPMUTE_F")), off = BitmapImage(Bitmap("XTAPMUTE"));
  for (int c = 0; c < 3; c++) {
    SCOPED_TRACE(c);
    HWND toggle = Data()->OutToggles[c];
    Click(toggle, 12, 7);
    ASSERT_TRUE(WaitForRoutingChanged(++Commands));
    EXPECT_EQ(Entry(c, 0).OutMute, 1);
    EXPECT_EQ(SendMessageA(toggle, BM_GETCHECK, 0, 0), 1);
    EXPECT_EQ(Difference(Capture(toggle), on), "");
    for (int other = 0; other < 4; other++)
      EXPECT_EQ(Entry(other, 0).OutMute, other <= c ? 1 : 0) << "column " << other;
  }
  for (int c = 0; c < 3; c++) {
    Click(Data()->OutToggles[c], 12, 7);
    ASSERT_TRUE(WaitForRoutingChanged(++Commands));
    EXPECT_EQ(Entry(c, 0).OutMute, 0);
    EXPECT_EQ(Difference(Capture(Data()->OutToggles[c]), off), "");
  }
  /* Only the first entry of a column carries its mute. */
  for (int c = 0; c < 4; c++)
    for (int k = 1; k < 4; k++)
      EXPECT_EQ(Entry(c, k).OutMute, 0);
}

TEST_F(RoutingTest, OtherCommandsChangeNothingAndTheRecordsMuteShowsAtTheNextPaint)
{
  Wire(Src(CLIENT_MME, 0), Dst(CLIENT_WDM, 2));
  std::string before = DescribeTable(Record.Links);
  SendMessageA(Routing, WM_COMMAND, MAKEWPARAM(0x1883, 1), 0);
  SendMessageA(Routing, WM_COMMAND, MAKEWPARAM(0x187F, 0), 0);
  EXPECT_EQ(DescribeTable(Record.Links), before);
  Entry(CLIENT_WDM, 0).OutMute = 1;
  InvalidateRect(Routing, NULL, FALSE);
  UpdateWindow(Routing);
  EXPECT_EQ(Difference(Capture(Data()->OutToggles[CLIENT_WDM]), BitmapImage(Bitmap("XTAPMUTE_F"))), "");
  EXPECT_EQ(Difference(Capture(Data()->OutToggles[CLIENT_MME]), BitmapImage(Bitmap("XTAPMUTE"))), "");
  EXPECT_TRUE(PumpUntil([] { return true; }));
  EXPECT_EQ(RoutingChangedCount(), 0);
}

TEST_F(RoutingTest, TheCloseButtonHidesTheWindowWithItsWires)
{
  Wire(Src(CLIENT_MME, 0), Dst(CLIENT_WDM, 2));
  SendMessageA(Routing, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(IsWindow(Routing));
  EXPECT_FALSE(IsWindowVisible(Routing));
  ShowWindow(Routing, SW_SHOWNORMAL);
  EXPECT_EQ(Capture(Routing).At(102, 62), 0xF00000u) << "the wire is not drawn from MME source pin 0";
  EXPECT_EQ(Entry(CLIENT_MME, 0).Active, 1);
}

/* ---- tables from the driver or a preset that break the rules ---- */

void Entry6(LinkEntry &E, int Active, int FanIn, int Column, int Side, int Pin)
{
  E.Active = Active;
  E.FanIn = FanIn;
  E.TargetColumn = Column;
  E.TargetSide = Side;
  E.TargetPin = Pin;
}

struct TargetCase {
  int32_t Column, Pin;
  bool Taken;
};

/* Targets at and beyond each end of the destination pins, INPUT's
 * included, which has none. */
TEST_F(RoutingTest, OnlyTargetsOnDestinationPinsAreWires)
{
  const TargetCase cases[] = {
      {0, 0, true},   {2, 3, true},  {1, 2, true},           {3, 0, false},          {-1, 0, false},
      {0, -1, false}, {0, 4, false}, {0x7FFFFFFF, 0, false}, {0, 0x7FFFFFFF, false}, {(int32_t)0x80000000, 1, false}};
  for (const TargetCase &c : cases) {
    Entry(CLIENT_INPUT, 1) = LinkEntry{1, 0, c.Column, 1, c.Pin, 0};
    RoutePin target = {-1, -1, -1};
    EXPECT_EQ(WireTarget(&Board(), CLIENT_INPUT, 1, &target) != FALSE, c.Taken) << c.Column << ", " << c.Pin;
    if (c.Taken) {
      EXPECT_EQ(target.Column, c.Column);
      EXPECT_EQ(target.Side, ROUTE_SIDE_DESTINATION);
      EXPECT_EQ(target.Pin, c.Pin);
    }
  }
}

TEST_F(RoutingTest, AnUnwiredOrMissingSourcePinHasNoWire)
{
  RoutePin target;
  Entry(CLIENT_MME, 0) = LinkEntry{0, 0, 1, 1, 1, 0};
  EXPECT_FALSE(WireTarget(&Board(), CLIENT_MME, 0, &target));
  Entry(CLIENT_MME, 0).Active = 1;
  EXPECT_TRUE(WireTarget(&Board(), CLIENT_MME, 0, &target));
  EXPECT_FALSE(WireTarget(&Board(), -1, 0, &target));
  EXPECT_FALSE(WireTarget(&Board(), ROUTE_COLUMNS, 0, &target));
  EXPECT_FALSE(WireTarget(&Board(), CLIENT_MME, -1, &target));
  EXPECT_FALSE(WireTarget(&Board(), CLIENT_MME, ROUTE_PINS, &target));
}

TEST_F(RoutingTest, WiresToNoPinOfTheBoardAreShownAndEditedAsNoWire)
{
  Image empty = Capture(Routing);
  Entry6(Entry(CLIENT_MME, 0), 1, 0, 7, 1, 0);
  Entry6(Entry(CLIENT_MME, 1), 1, 0, 1, 1, 0x40000000);
  Entry6(Entry(CLIENT_WDM, 0), 1, 0, -5, 1, 2);
  Entry6(Entry(CLIENT_WDM, 1), 1, 0, CLIENT_INPUT, 1, 0); /* INPUT has no destinations */
  Entry6(Entry(CLIENT_ASIO, 2), 1, 0, CLIENT_ASIO, 1, -1);
  Entry6(Entry(CLIENT_ASIO, 3), -9, 5, 0x7FFFFFFF, 1, 0x7FFFFFFF);
  Entry(CLIENT_INPUT, 2).FanIn = 3; /* a count where no wire can end */
  InvalidateRect(Routing, NULL, FALSE);
  EXPECT_EQ(Difference(Capture(Routing), empty), "") << "a wire to no pin was drawn";

  /* A press on such a source starts a new wire from it, as from a free
   * pin: dropped beside the pins it leaves the entry as it was. */
  Drag(Centre(Src(CLIENT_MME, 0)), {200, 160});
  EXPECT_EQ(Entry(CLIENT_MME, 0).Active, 1);
  EXPECT_EQ(Entry(CLIENT_MME, 0).TargetColumn, 7);
  EXPECT_EQ(Entry(CLIENT_ASIO, 3).FanIn, 5);
  EXPECT_EQ(Entry(CLIENT_INPUT, 2).FanIn, 3);
  /* Dropped on a destination, it is wired like any free source. */
  Drag(Centre(Src(CLIENT_MME, 1)), Centre(Dst(CLIENT_WDM, 0)));
  EXPECT_EQ(Entry(CLIENT_MME, 1).TargetPin, 0);
  EXPECT_EQ(Entry(CLIENT_MME, 1).TargetColumn, CLIENT_WDM);
  EXPECT_EQ(Entry(CLIENT_WDM, 0).FanIn, 1);
  /* No destination counts them: a release there finds nothing to remove. */
  Drag({200, 160}, Centre(Dst(CLIENT_ASIO, 3)));
  Drag({200, 160}, Centre(Dst(CLIENT_WDM, 2)));
  EXPECT_EQ(Entry(CLIENT_WDM, 0).Active, 1);
  EXPECT_EQ(Entry(CLIENT_ASIO, 3).Active, -9);
  /* A release without a drag on such a source removes it. */
  Drag({200, 160}, Centre(Src(CLIENT_ASIO, 2)));
  EXPECT_EQ(Entry(CLIENT_ASIO, 2).Active, 0);
  EXPECT_EQ(Entry(CLIENT_ASIO, 2).FanIn, 0);
  /* And a press on a fed destination beside them lifts the real wire. */
  Drag(Centre(Dst(CLIENT_WDM, 0)), {200, 160});
  EXPECT_EQ(Entry(CLIENT_MME, 1).Active, 0);
  EXPECT_EQ(Entry(CLIENT_WDM, 0).FanIn, 0);
}

/* ---- the picture ---- */

/* Some pixel of the 5 x 5 square around (X, Y) has Colour. */
bool ColourNear(const Image &Shot, int X, int Y, uint32_t Colour)
{
  for (int y = Y - 2; y <= Y + 2; y++)
    for (int x = X - 2; x <= X + 2; x++)
      if (x >= 0 && y >= 0 && x < Shot.Width && y < Shot.Height && Shot.At(x, y) == Colour)
        return true;
  return false;
}

/* The middle of the wire's curve, from its upper end. */
POINT Middle(POINT P, POINT Q)
{
  POINT a = P.y < Q.y ? P : Q, d = P.y < Q.y ? Q : P;
  int sag = (P.y < Q.y ? Q.y : P.y) + 20;
  POINT m = {(a.x + 3 * a.x + 3 * d.x + d.x) / 8, (a.y + 3 * sag + 3 * sag + d.y) / 8};
  return m;
}

struct WireColour {
  WireSpec Wire;
  uint32_t Bright;
};

const WireColour Drawn[] = {
    {{Src(CLIENT_MME, 0), Dst(CLIENT_WDM, 2)}, 0xF00000},
    {{Src(CLIENT_WDM, 1), Dst(CLIENT_ASIO, 3)}, 0x00F000},
    {{Src(CLIENT_ASIO, 2), Dst(CLIENT_MME, 1)}, 0x00F0F0},
    {{Src(CLIENT_INPUT, 3), Dst(CLIENT_MME, 0)}, 0xF000F0},
};

TEST_F(RoutingTest, AFactoryTablePaintsTheBackgroundWith28UnlitPins)
{
  Image shot = Capture(Routing);
  Image want = BitmapImage(Bitmap("XTAPBAK"));
  Image unlit = BitmapImage(Bitmap("XTAPOFF")), off = BitmapImage(Bitmap("XTAPMUTE"));
  int pins = 0;
  for (int c = 0; c < ROUTE_COLUMNS; c++)
    for (int s = 0; s < 2; s++)
      for (int k = 0; k < 4; k++) {
        const RECT *r = RoutePinRect(&Board(), RoutePin{c, s, k});
        if (r == NULL)
          continue;
        pins++;
        for (int y = 0; y < 10; y++)
          for (int x = 0; x < 10; x++)
            want.At(r->left + 3 + x, r->top + 2 + y) = unlit.At(x, y);
      }
  EXPECT_EQ(pins, 28);
  for (int x : {89, 176, 263})
    for (int y = 0; y < 14; y++)
      for (int i = 0; i < 25; i++)
        want.At(x + i, 37 + y) = off.At(i, y);
  int w = shot.Width < want.Width ? shot.Width : want.Width, h = shot.Height < want.Height ? shot.Height : want.Height;
  EXPECT_EQ(Difference(shot, 0, 0, want, 0, 0, w, h), "");
}

TEST_F(RoutingTest, WiresAreTubesInTheirSourceColumnsColourBetweenThePinCentres)
{
  for (const WireColour &w : Drawn)
    Wire(w.Wire.From, w.Wire.To);
  Wire(Src(CLIENT_ASIO, 1), Dst(CLIENT_ASIO, 1)); /* within one row */
  InvalidateRect(Routing, NULL, FALSE);
  Image shot = Capture(Routing);
  ASSERT_TRUE(SaveBitmapFile(shot, "routing_wires.bmp"));
  for (const WireColour &w : Drawn) {
    SCOPED_TRACE(w.Bright);
    POINT p = Centre(w.Wire.From), q = Centre(w.Wire.To), m = Middle(p, q);
    EXPECT_TRUE(ColourNear(shot, m.x, m.y, w.Bright))
        << "no bright line near the middle (" << m.x << ", " << m.y << ")";
    /* The tube is 10 pixels wide with a black edge: black lies within 5
     * pixels of the centre line, above or below it. */
    bool edge = false;
    for (int dy = 3; dy <= 6; dy++)
      edge = edge || shot.At(m.x, m.y - dy) == 0 || shot.At(m.x, m.y + dy) == 0;
    EXPECT_TRUE(edge) << "no black edge by (" << m.x << ", " << m.y << ")";
  }
  /* The ends lie at the pin centres of the geometry. */
  EXPECT_EQ(shot.At(102, 62), 0xF00000u);
  EXPECT_EQ(shot.At(228, 108), 0xF00000u);
  EXPECT_EQ(shot.At(54, 131), 0xF000F0u);
  EXPECT_EQ(shot.At(189, 85), 0x00F000u);
  /* A wire along a row sags 15 pixels at its middle: (276, 85) to (315, 85). */
  EXPECT_TRUE(ColourNear(shot, 295, 100, 0x00F0F0));
  EXPECT_FALSE(ColourNear(shot, 295, 106, 0x00F0F0)) << "the wire sags too far";
  /* The pins that no wire touches show the unlit image where the geometry
   * places them. */
  Image unlit = BitmapImage(Bitmap("XTAPOFF"));
  const RoutePin untouched[] = {Src(CLIENT_INPUT, 0), Src(CLIENT_INPUT, 1), Src(CLIENT_INPUT, 2),
                                Src(CLIENT_WDM, 0),   Dst(CLIENT_WDM, 0),   Src(CLIENT_ASIO, 0),
                                Src(CLIENT_ASIO, 3),  Dst(CLIENT_ASIO, 0),  Dst(CLIENT_MME, 3)};
  for (RoutePin pin : untouched)
    EXPECT_EQ(Difference(PinImage(shot, *RoutePinRect(&Board(), pin)), unlit), "")
        << "pin " << pin.Column << "." << pin.Side << "." << pin.Pin;
}

TEST_F(RoutingTest, ADraggedWireIsAYellowBandFromTheAnchorToThePointer)
{
  Wire(Src(CLIENT_MME, 0), Dst(CLIENT_WDM, 2));
  PressAndMove(Centre(Src(CLIENT_MME, 1)), Centre(Dst(CLIENT_WDM, 1)));
  ASSERT_TRUE(WaitForHover(Dst(CLIENT_WDM, 1)));
  InvalidateRect(Routing, NULL, FALSE);
  Image shot = Capture(Routing);
  ASSERT_TRUE(SaveBitmapFile(shot, "routing_drag.bmp"));
  Image lit = BitmapImage(Bitmap("XTAPON")), unlit = BitmapImage(Bitmap("XTAPOFF"));
  const RECT *pressed = RoutePinRect(&Board(), Src(CLIENT_MME, 1));
  const RECT *entered = RoutePinRect(&Board(), Dst(CLIENT_WDM, 1));
  const RECT *free = RoutePinRect(&Board(), Dst(CLIENT_ASIO, 0));
  /* The band lies over the pins' centres; their corners show the images. */
  EXPECT_EQ(Difference(shot, pressed->left + 3, pressed->top + 2, lit, 0, 0, 2, 2), "");
  EXPECT_EQ(Difference(shot, entered->left + 3, entered->top + 2, lit, 0, 0, 2, 2), "");
  EXPECT_EQ(Difference(PinImage(shot, *free), unlit), "");
  POINT a = Centre(Src(CLIENT_MME, 1)), b = Centre(Dst(CLIENT_WDM, 1));
  /* The press point is the band's fixed end, the pointer the other. */
  EXPECT_TRUE(ColourNear(shot, a.x, a.y, 0xF0F000));
  EXPECT_TRUE(ColourNear(shot, b.x, b.y, 0xF0F000));
  POINT m = Middle(a, b);
  EXPECT_TRUE(ColourNear(shot, m.x, m.y, 0xF0F000)) << "no band near (" << m.x << ", " << m.y << ")";
  /* Off every pin the band still follows the pointer. */
  Xdo("mousemove " + At({200, 165}));
  vktest::WaitingFor waiting("the band to follow the pointer");
  ASSERT_TRUE(PumpUntil([&] { return Board().Band[3].y == 165 && Board().Band[3].x == 200; }));
  shot = Capture(Routing);
  EXPECT_TRUE(ColourNear(shot, 200, 165, 0xF0F000));
  EXPECT_EQ(shot.At(102, 62), 0xF00000u) << "the wire under the band is gone";
  ReleaseHere();
  EXPECT_EQ(DescribeTable(Record.Links), DescribeTable(TableOf({MmeToWdm2})));
  shot = Capture(Routing);
  EXPECT_FALSE(ColourNear(shot, 200, 165, 0xF0F000)) << "the band outlived the drag";
}

} // namespace
