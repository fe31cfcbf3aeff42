/*
 * dial_test.cpp - the rotary dial: tracking, notifications, the cross on
 * its bitmap, and a drag with real input.
 */
#include "panel/tests/kit_fixture.h"

#include "panel/controls/dial.h"

using namespace kittest;

namespace {

const int ID = 0x1900;

class DialTest : public KitTest {
protected:
  void SetUp() override
  {
    KitTest::SetUp();
    Dial = CreateDial(Instance, Parent, ID, 80, "RZ2_DIAL_ON", "RZ2_DIAL_OFF");
    ASSERT_NE(Dial, (HWND)NULL);
    Pump();
  }
  DialData *Record() { return (DialData *)KitRecord(Dial); }
  int Value() { return (int)SendMessageA(Dial, SBM_GETPOS, 0, 0); }
  /* The bitmap with the pointer colour's cross at (X, Y). */
  Image Expected(const char *Bitmap, int X, int Y)
  {
    Image want = BitmapImage(this->Bitmap(Bitmap));
    uint32_t c = Rgb(0x8F8F8E);
    for (int d = -2; d <= 2; d++) {
      want.At(X + d, Y) = c;
      want.At(X, Y + d) = c;
    }
    return want;
  }
  /* Line ends are not drawn: the four strokes stop one short of the arm. */
  std::string Differs(const Image &Got, const Image &Want, int X, int Y)
  {
    Image w = Want;
    const int ends[4][2] = {{2, 0}, {-2, 0}, {0, 2}, {0, -2}};
    Image base = BitmapImage(Bitmap(Record()->CheckState == 1 ? "RZ2_DIAL_ON" : "RZ2_DIAL_OFF"));
    for (const auto &e : ends)
      w.At(X + e[0], Y + e[1]) = base.At(X + e[0], Y + e[1]);
    return Difference(Got, w);
  }
  void ExpectNotices(std::vector<Notice> Got, std::vector<std::pair<int, int>> Want)
  {
    ASSERT_EQ(Got.size(), Want.size());
    for (size_t i = 0; i < Got.size(); i++) {
      EXPECT_EQ(Got[i].Message, (UINT)WM_VSCROLL);
      EXPECT_EQ(LOWORD(Got[i].WParam), Want[i].first) << i;
      EXPECT_EQ(HIWORD(Got[i].WParam), Want[i].second) << i;
      EXPECT_EQ((HWND)Got[i].LParam, Dial);
    }
  }
  HWND Dial = NULL;
};

TEST_F(DialTest, ANewDialIsDisabledShowsItsOffBitmapAndIgnoresAPress)
{
  DialData *d = Record();
  EXPECT_EQ(d->Radius, 16);
  EXPECT_EQ(d->CentreX, 19);
  EXPECT_EQ(d->CentreY, 19);
  EXPECT_EQ(SendMessageA(Dial, BM_GETCHECK, 0, 0), 0);
  EXPECT_EQ(Differs(Capture(Dial), Expected("RZ2_DIAL_OFF", 8, 30), 8, 30), "");
  SendMessageA(Dial, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(19, 0));
  SendMessageA(Dial, WM_LBUTTONUP, 0, MAKELPARAM(19, 0));
  EXPECT_EQ(Value(), 0);
  EXPECT_NE(GetCapture(), Dial);
  EXPECT_TRUE(Pump().empty());
}

TEST_F(DialTest, TrackingFollowsThePointersAngle)
{
  const struct {
    int X, Y, Position, Value;
    bool Changed;
  } cases[] = {
      {7, 30, 2, 0, true},      {0, 19, 45, 8, true},     {19, 0, 135, 24, true},
      {38, 19, 225, 40, true},  {31, 30, 267, 47, true},  {30, 31, 267, 47, false},
      {19, 38, 267, 47, false}, {19, 19, 267, 47, false}, {19, -300, 135, 24, true},
  };
  DialData *d = Record();
  for (const auto &c : cases) {
    POINT p = {c.X, c.Y};
    EXPECT_EQ(DialTrack(p, d) != FALSE, c.Changed) << c.X << "," << c.Y;
    EXPECT_EQ(d->Position, c.Position) << c.X << "," << c.Y;
    EXPECT_EQ(d->Value, c.Value) << c.X << "," << c.Y;
  }
}

TEST_F(DialTest, TheCrossMarksTheValueOnTheArc)
{
  SendMessageA(Dial, BM_SETCHECK, 1, 0);
  const struct {
    int Value, X, Y;
  } cases[] = {{0, 8, 30}, {24, 19, 4}, {48, 31, 29}, {60, 15, 34}};
  for (const auto &c : cases) {
    SendMessageA(Dial, SBM_SETPOS, (WPARAM)c.Value, 0);
    POINT p = DialCrossCentre(Record());
    EXPECT_EQ(p.x, c.X) << c.Value;
    EXPECT_EQ(p.y, c.Y) << c.Value;
    EXPECT_EQ(Differs(Capture(Dial), Expected("RZ2_DIAL_ON", c.X, c.Y), c.X, c.Y), "") << c.Value;
  }
  EXPECT_EQ(Value(), 60);
  EXPECT_TRUE(Pump().empty());
}

TEST_F(DialTest, APressAtTheTopSets24AndTheReleaseEndsTheDrag)
{
  SendMessageA(Dial, BM_SETCHECK, 1, 0);
  SendMessageA(Dial, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(19, 0));
  EXPECT_EQ(GetCapture(), Dial);
  EXPECT_EQ(Value(), 24);
  EXPECT_EQ(Differs(Capture(Dial), Expected("RZ2_DIAL_ON", 19, 4), 19, 4), "");
  ExpectNotices(Pump(), {{SB_THUMBTRACK, 24}});
  SendMessageA(Dial, WM_LBUTTONUP, 0, MAKELPARAM(19, 0));
  EXPECT_NE(GetCapture(), Dial);
  ExpectNotices(Pump(), {{SB_THUMBPOSITION, 24}});
}

TEST_F(DialTest, ADragSendsATrackPerChangeAndOnePositionAtTheEnd)
{
  SendMessageA(Dial, BM_SETCHECK, 1, 0);
  SendMessageA(Dial, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(0, 19));
  SendMessageA(Dial, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(0, 19));
  SendMessageA(Dial, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(19, 0));
  SendMessageA(Dial, WM_LBUTTONUP, 0, MAKELPARAM(38, 19));
  ExpectNotices(Pump(), {{SB_THUMBTRACK, 8}, {SB_THUMBTRACK, 24}, {SB_THUMBTRACK, 40}, {SB_THUMBPOSITION, 40}});
}

TEST_F(DialTest, APressAndReleaseInTheDeadZonePostNothing)
{
  SendMessageA(Dial, BM_SETCHECK, 1, 0);
  SendMessageA(Dial, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(19, 37));
  SendMessageA(Dial, WM_LBUTTONUP, 0, MAKELPARAM(19, 37));
  EXPECT_EQ(Record()->Position, 0);
  EXPECT_TRUE(Pump().empty());
}

TEST_F(DialTest, CheckStatesOtherThanZeroAndOneLeaveTheStateAndRepaint)
{
  SendMessageA(Dial, BM_SETCHECK, 1, 0);
  SendMessageA(Dial, BM_SETCHECK, 2, 0);
  EXPECT_EQ(SendMessageA(Dial, BM_GETCHECK, 0, 0), 1);
  EXPECT_EQ(Differs(Capture(Dial), Expected("RZ2_DIAL_ON", 8, 30), 8, 30), "");
  SendMessageA(Dial, BM_SETCHECK, 0, 0);
  EXPECT_EQ(Differs(Capture(Dial), Expected("RZ2_DIAL_OFF", 8, 30), 8, 30), "");
}

TEST_F(DialTest, KeysAndTheWheelWorkOnADisabledDialWithinTheRange)
{
  const struct {
    int Start;
    UINT Message;
    WPARAM WParam;
    int Step, Want;
  } cases[] = {
      {48, WM_KEYDOWN, VK_UP, 8, 48},
      {0, WM_KEYDOWN, VK_DOWN, 8, 0},
      {2, WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)-WHEEL_DELTA), 4, 0},
      {40, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 16, 48},
      {INT_MAX, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 8, 48},
  };
  for (const auto &c : cases) {
    SendMessageA(Dial, SBM_SETPOS, (WPARAM)c.Start, 0);
    KitWheelStep = c.Step;
    SendMessageA(Dial, c.Message, c.WParam, 0);
    EXPECT_EQ(Value(), c.Want) << c.Start;
    ExpectNotices(Pump(), {{SB_THUMBPOSITION, c.Want}});
  }
}

TEST_F(DialTest, ADialWithoutBitmapNamesOwnsAPieceOfTheBackground)
{
  HWND plain = CreateDial(Instance, Parent, ID + 1, 173, NULL, NULL);
  ASSERT_NE(plain, (HWND)NULL);
  DialData *d = (DialData *)KitRecord(plain);
  EXPECT_EQ(Difference(BitmapImage(d->OffBitmap), Piece(Background(), 173, DIAL_Y, 38, 38)), "");
  DestroyWindow(plain);
  DestroyWindow(Dial);
  /* The shared dial bitmaps stay usable in the cache. */
  EXPECT_EQ(KitBitmapSize(Bitmap("RZ2_DIAL_ON")).cx, 38);
  EXPECT_EQ(KitBitmapSize(Bitmap("RZ2_DIAL_OFF")).cy, 38);
}

TEST_F(DialTest, ADragWithTheMouseTurnsTheDial)
{
  SendMessageA(Dial, BM_SETCHECK, 1, 0);
  MoveTo(Dial, 0, 19);
  Press();
  ASSERT_TRUE(PumpUntil([&] { return GetCapture() == Dial; })) << "the press did not capture the mouse";
  MoveTo(Dial, 19, -30);
  ASSERT_TRUE(PumpUntil([&] { return Value() == 24; })) << "the move did not turn the dial to 24";
  Release();
  ASSERT_TRUE(PumpUntil([&] { return GetCapture() == NULL; })) << "the release did not end the drag";
  std::vector<Notice> got = Pump();
  EXPECT_EQ(Value(), 24);
  (void)got;
}

} // namespace
