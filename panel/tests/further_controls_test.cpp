/*
 * further_controls_test.cpp - the classes without a factory: stereo meter,
 * double slider, number box, bitmap text button, static text, knob and
 * three-state button, each filled by the test as its creator would.
 */
#include "panel/tests/kit_fixture.h"

#include <string.h>

#include "panel/controls/knob.h"
#include "panel/controls/stereo_meter.h"
#include "panel/controls/text_controls.h"
#include "panel/controls/three_state.h"

using namespace kittest;

namespace {

// Tests controls that have no factory: each test creates a bare window of a kit class, fills the
// record behind it by hand, then sends messages and checks the record, the notices and the pixels.
// The bitmaps come from the fixture's cache by name, and the expected pictures are read from the
// same bitmaps. Because a window is visible before its record is filled, several tests invalidate
// it afterwards so that it paints again with the complete record. Pump both runs pending paints
// and empties the list of notices, so its place in a test decides what is counted.
class StereoMeterTest : public KitTest {
protected:
  void SetUp() override
  {
    KitTest::SetUp();
    Meter = CreateKitWindow(KIT_CLASS_STEREO_METER, 0x2000, 300, 150, 17, 97);
    ASSERT_NE(Meter, (HWND)NULL);
    StereoMeterData *m = (StereoMeterData *)KitRecord(Meter);
    m->Background = CropBackground(Parent, 300, 150, 17, 97);
    m->Lit = Bitmap("RZ2_PEAK");
    InvalidateRect(Meter, NULL, FALSE);
  }
  /* The meter with Left and Right rows lit from the bottom. */
  Image Expected(int Left, int Right)
  {
    // Starts from the unlit meter and copies lit rows over it. A lit row comes from the same row
    // of the bitmap, so a low level shows the bitmap's bottom and not its top.
    Image want = Piece(Background(), 300, 150, 17, 97);
    Image lit = BitmapImage(Bitmap("RZ2_PEAK"));
    for (int y = 97 - Left; y < 97; y++)
      for (int x = 0; x < 5; x++)
        want.At(x, y) = lit.At(x, y);
    // The right bar uses the same five bitmap columns, placed 12 further right: 5 + 7 + 5 fills
    // the width of 17.
    for (int y = 97 - Right; y < 97; y++)
      for (int x = 0; x < 5; x++)
        want.At(12 + x, y) = lit.At(x, y);
    return want;
  }
  HWND Meter = NULL;
};

TEST_F(StereoMeterTest, EachBarIsLitFromTheBottomByItsPercentage)
{
  EXPECT_EQ(Difference(Capture(Meter), Expected(0, 0)), "");
  const struct {
    // Rows are the percentage of 97, cut down: 50 gives 48.5 and so 48, 10 gives 9.7 and so 9.
    // Levels outside 0 to 100 are stored unchanged and limited only in the drawing.
    int Left, Right, LeftRows, RightRows;
  } cases[] = {{0, 100, 0, 97}, {50, 10, 48, 9}, {100, 0, 97, 0}, {-20, 250, 0, 97}, {-32768, 32767, 0, 97}};
  for (const auto &c : cases) {
    // Both levels travel as signed 16-bit halves of LParam, left in the low word, which is why
    // -32768 and 32767 are the extreme cases.
    SendMessageA(Meter, WM_METER_SET, 0, MAKELPARAM((WORD)c.Left, (WORD)c.Right));
    StereoMeterData *m = (StereoMeterData *)KitRecord(Meter);
    EXPECT_EQ(m->LeftLevel, c.Left);
    EXPECT_EQ(m->RightLevel, c.Right);
    EXPECT_EQ(Difference(Capture(Meter), Expected(c.LeftRows, c.RightRows)), "") << c.Left << "/" << c.Right;
  }
}

TEST_F(StereoMeterTest, TheSameLevelsDrawNothingAndNoLitBitmapShowsTheBackground)
{
  SendMessageA(Meter, WM_METER_SET, 0, MAKELPARAM(0, 100));
  // Runs any paint still pending; otherwise it could cover the black that comes next.
  Pump();
  HDC dc = GetDC(Meter);
  // Blackens the window behind the control's back. If the repeated levels drew or invalidated
  // anything, Capture would find pixels that are not black.
  PatBlt(dc, 0, 0, 17, 97, BLACKNESS);
  ReleaseDC(Meter, dc);
  SendMessageA(Meter, WM_METER_SET, 0, MAKELPARAM(0, 100));
  Image got = Capture(Meter);
  for (uint32_t p : got.Pixels)
    ASSERT_EQ(p, 0u);
  ((StereoMeterData *)KitRecord(Meter))->Lit = NULL;
  // The levels must differ from the last ones to count as a change; with no lit bitmap both bars
  // still show the plain background.
  SendMessageA(Meter, WM_METER_SET, 0, MAKELPARAM(70, 30));
  InvalidateRect(Meter, NULL, FALSE);
  EXPECT_EQ(Difference(Capture(Meter), Expected(0, 0)), "");
}

// Holds a slider with two values. Record reaches its fields directly, while Pos asks for both
// values packed into one DWORD.
class DoubleSliderTest : public KitTest {
protected:
  void SetUp() override
  {
    KitTest::SetUp();
    Slider = CreateKitWindow(KIT_CLASS_DOUBLE_SLIDER, 0x2100, 300, 138, 36, 116);
    ASSERT_NE(Slider, (HWND)NULL);
    DoubleSliderData *s = Record();
    // Travel, range and grab offset match the fader's, so the same sums apply: row 58 is a knob
    // top of 50 and the value 48.
    s->Travel = 100;
    s->Top = 0;
    s->Minimum = 0;
    s->Maximum = 96;
    s->GrabOffset = 8;
    // The zones split the width of 36 into thirds; the tests use x 4, 18 and 30 for left, middle
    // and right.
    s->LeftZoneEnd = 12;
    s->RightZoneStart = 24;
    s->Zone = SLIDER_ZONE_NONE;
    s->Background = CropBackground(Parent, 300, 138, 36, 116);
    s->Knob = Bitmap("XTAPOFF");
    s->KnobHighlighted = Bitmap("XTAPON");
    s->Meter = Bitmap("RZ2_PEAK");
    InvalidateRect(Slider, NULL, FALSE);
    Pump();
  }
  DoubleSliderData *Record() { return (DoubleSliderData *)KitRecord(Slider); }
  DWORD Pos() { return (DWORD)SendMessageA(Slider, SBM_GETPOS, 0, 0); }
  int NoticeCount()
  {
    // Pump empties the list, so the count covers only the time since the last call to Pump or to
    // this method.
    int n = 0;
    for (const Notice &x : Pump())
      n += x.Message == WM_VSCROLL && (HWND)x.LParam == Slider;
    return n;
  }
  /* The colour at the middle of the right knob, whose top is at Top. */
  uint32_t RightKnobColour(int Top) { return Capture(Slider).At(36 - 5, Top + 5); }
  HWND Slider = NULL;
};

TEST_F(DoubleSliderTest, SetPosStoresBothValuesAndGetPosAnswersThem)
{
  // The pair goes in LParam and WParam stays 0, unlike the single-valued controls, which take
  // their value in WParam.
  SendMessageA(Slider, SBM_SETPOS, 0, MAKELPARAM(10, 20));
  EXPECT_EQ(HIWORD(Pos()), 20);
  EXPECT_EQ(LOWORD(Pos()), 10);
  EXPECT_EQ(DoubleSliderKnobTop(Record(), 48), 50);
  EXPECT_EQ(DoubleSliderKnobTop(Record(), 0), 100);
  // Values and rows beyond the ends are clamped: 500 is drawn like the maximum, and row 1000 means
  // the minimum.
  EXPECT_EQ(DoubleSliderKnobTop(Record(), 500), 0);
  EXPECT_EQ(DoubleSliderValueFromPointer(Record(), 58), 48);
  EXPECT_EQ(DoubleSliderValueFromPointer(Record(), 1000), 0);
}

TEST_F(DoubleSliderTest, TheHoveredZoneDecidesWhichKnobsADragMoves)
{
  const struct {
    int HoverX;
    int Left, Right;
  } cases[] = {{18, 48, 48}, {4, 48, 0}, {30, 0, 48}};
  for (const auto &c : cases) {
    SendMessageA(Slider, SBM_SETPOS, 0, 0);
    SetForegroundWindow(Parent);
    // A move without a button only picks the zone; the drag that follows uses it.
    SendMessageA(Slider, WM_MOUSEMOVE, 0, MAKELPARAM(c.HoverX, 50));
    // The drag is at x 2, in the left zone, in all three cases. If its own x chose the knobs, the
    // cases that hover at 18 and 30 would fail.
    SendMessageA(Slider, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(2, 58));
    EXPECT_EQ(Record()->LeftValue, c.Left) << c.HoverX;
    EXPECT_EQ(Record()->RightValue, c.Right) << c.HoverX;
    EXPECT_EQ(NoticeCount(), 1);
  }
}

TEST_F(DoubleSliderTest, TheRightKnobLightsInTheMiddleAndRightZonesAndNotAfterTheFocusGoes)
{
  // Pixel (5, 5) is compared in both bitmaps; RightKnobColour reads that point of the knob on the
  // screen. Both values are 0, so the knobs' tops are at 100.
  Image off = BitmapImage(Bitmap("XTAPOFF")), on = BitmapImage(Bitmap("XTAPON"));
  SetForegroundWindow(Parent);
  SendMessageA(Slider, WM_MOUSEMOVE, 0, MAKELPARAM(18, 50));
  EXPECT_EQ(RightKnobColour(100), on.At(5, 5));
  SendMessageA(Slider, WM_MOUSEMOVE, 0, MAKELPARAM(4, 50));
  EXPECT_EQ(RightKnobColour(100), off.At(5, 5));
  SendMessageA(Slider, WM_MOUSEMOVE, 0, MAKELPARAM(30, 50));
  EXPECT_EQ(RightKnobColour(100), on.At(5, 5));
  // Losing the focus clears the zone, so both knobs go back to the plain bitmap; the last check
  // reads the left knob at row 100 + 5.
  SetFocus(Parent);
  EXPECT_EQ(Record()->Zone, SLIDER_ZONE_NONE);
  EXPECT_EQ(RightKnobColour(100), off.At(5, 5));
  EXPECT_EQ(Capture(Slider).At(5, 105), off.At(5, 5));
}

TEST_F(DoubleSliderTest, KeysClampBothValuesAndAlwaysNotify)
{
  // Already at the minimum, so nothing changes, yet a notice is posted. The letter key, which
  // moves nothing, posts one as well.
  SendMessageA(Slider, WM_KEYDOWN, VK_DOWN, 0);
  EXPECT_EQ(Pos(), 0u);
  EXPECT_EQ(NoticeCount(), 1);
  SendMessageA(Slider, WM_KEYDOWN, 'A', 0);
  EXPECT_EQ(NoticeCount(), 1);
  SendMessageA(Slider, WM_KEYDOWN, VK_UP, 0);
  EXPECT_EQ(Pos(), (DWORD)MAKELONG(1, 1));
  EXPECT_EQ(NoticeCount(), 1);
}

TEST_F(DoubleSliderTest, AWheelNotchOverTheRightZoneMovesOnlyTheRightValue)
{
  SendMessageA(Slider, SBM_SETPOS, 0, MAKELPARAM(40, 40));
  POINT p = {30, 50};
  // A wheel message carries screen coordinates, unlike the mouse moves, so the client point must
  // be converted before it can fall in the right zone.
  ClientToScreen(Slider, &p);
  SendMessageA(Slider, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), MAKELPARAM(p.x, p.y));
  EXPECT_EQ(Record()->LeftValue, 40);
  // 40 plus the wheel step of 8 that the fixture sets before each test.
  EXPECT_EQ(Record()->RightValue, 48);
  EXPECT_EQ(NoticeCount(), 1);
}

TEST_F(DoubleSliderTest, AReleaseGivesTheValueToTheZoneOfItsX)
{
  // No hover comes first, so the x of 4 has to select the left value. Press and release together
  // post a single notice.
  SendMessageA(Slider, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 58));
  EXPECT_EQ(GetCapture(), Slider);
  SendMessageA(Slider, WM_LBUTTONUP, 0, MAKELPARAM(4, 58));
  EXPECT_EQ(Record()->LeftValue, 48);
  EXPECT_EQ(Record()->RightValue, 0);
  EXPECT_NE(GetCapture(), Slider);
  EXPECT_EQ(NoticeCount(), 1);
}

TEST_F(DoubleSliderTest, TwinMetersLightBetweenTheKnobs)
{
  // Only the left level is raised; the right meter, read at x 20, must stay black over the whole
  // height of 97.
  SendMessageA(Slider, WM_METER_SET, 0, MAKELPARAM(100, 0));
  Image got = Capture(Slider);
  Image lit = BitmapImage(Bitmap("RZ2_PEAK"));
  /* x0 = (36 - 2) / 2 - 1 = 16, y0 = (116 - 97) / 2 = 9 */
  EXPECT_EQ(Difference(got, 16, 9, lit, 0, 0, 3, 97), "");
  for (int y = 9; y < 9 + 97; y++)
    ASSERT_EQ(got.At(20, y), 0u) << "the right meter is dark at row " << y;
}

class NumberBoxTest : public KitTest {};

// Out-of-range values jump to the other end instead of stopping: above the maximum of 99 comes
// WrapValue, here 0, and below 0 comes the maximum.
TEST_F(NumberBoxTest, ValuesWrapAndShowTwoDigits)
{
  HWND box = CreateKitWindow(KIT_CLASS_NUMBER_BOX, 0x2200, 300, 20, 30, 16);
  ASSERT_NE(box, (HWND)NULL);
  NumberBoxData *b = (NumberBoxData *)KitRecord(box);
  b->Maximum = 99;
  b->WrapValue = 0;
  b->TextColour = 0xFFFFFF;
  b->Background = 0x000000;
  SendMessageA(box, WM_SETFONT, (WPARAM)LargeFont, 0);
  const struct {
    int Set, Want;
  } cases[] = {{100, 0}, {-1, 99}, {7, 7}};
  std::vector<Image> looks;
  for (const auto &c : cases) {
    SendMessageA(box, SBM_SETPOS, (WPARAM)c.Set, 0);
    EXPECT_EQ(SendMessageA(box, SBM_GETPOS, 0, 0), c.Want);
    looks.push_back(Capture(box));
  }
  // Only neighbouring pictures are compared, which is enough to show that 0, 99 and 7 repaint the
  // box in turn.
  EXPECT_NE(Difference(looks[0], looks[1]), "");
  EXPECT_NE(Difference(looks[1], looks[2]), "");
  DestroyWindow(box);
  LOGFONTA lf;
  // GetObjectA fills the structure only for a live font. The box borrows the font it gets with
  // WM_SETFONT and must leave it alive when it is destroyed.
  EXPECT_EQ(GetObjectA(LargeFont, sizeof lf, &lf), (int)sizeof lf) << "the box deleted the kit's font";
}

class BitmapTextButtonTest : public KitTest {};

// WM_SETTEXT changes Text alone, which holds 63 characters and the terminator; a null text empties
// it. Text1 is filled directly in the record and appears once the state is 1.
TEST_F(BitmapTextButtonTest, TextsAreCutAndTheSecondTextShowsAtStateOne)
{
  HWND button = CreateKitWindow(KIT_CLASS_BITMAP_TEXT_BUTTON, 0x2300, 300, 20, 59, 17);
  ASSERT_NE(button, (HWND)NULL);
  BitmapTextButtonData *b = (BitmapTextButtonData *)KitRecord(button);
  b->Face = Bitmap("RZ2_OUT12_OFF");
  b->TextColour0 = 0xFFFFFF;
  b->TextColour1 = 0x00FFFF;
  strcpy(b->Text1, "SET");
  std::string hundred(100, 'x');
  SendMessageA(button, WM_SETTEXT, 0, (LPARAM)hundred.c_str());
  EXPECT_EQ(std::string(b->Text), std::string(63, 'x'));
  SendMessageA(button, WM_SETTEXT, 0, 0);
  EXPECT_STREQ(b->Text, "");
  EXPECT_EQ(Difference(Capture(button), BitmapImage(b->Face)), "") << "an empty text shows the face alone";
  SendMessageA(button, BM_SETCHECK, 1, 0);
  EXPECT_EQ(SendMessageA(button, BM_GETCHECK, 0, 0), 1);
  // Text is empty by now, so any difference from the bare face must come from Text1.
  EXPECT_NE(Difference(Capture(button), BitmapImage(b->Face)), "") << "the second text is not drawn";
  EXPECT_STREQ(b->Text1, "SET");
  SendMessageA(button, WM_LBUTTONDOWN, MK_LBUTTON, 0);
  SendMessageA(button, WM_LBUTTONUP, 0, 0);
  std::vector<Notice> got = Pump();
  ASSERT_EQ(got.size(), 1u);
  // The click arrives as one notice with the identifier in the low word and 1 in the high word.
  EXPECT_EQ(got[0].WParam, (WPARAM)MAKEWPARAM(0x2300, 1));
}

class StaticTextTest : public KitTest {};

TEST_F(StaticTextTest, TheSmallTextFillsItsColourAndTakesABoundedText)
{
  HWND text = CreateKitWindow(KIT_CLASS_SMALL_TEXT, 0x2400, 300, 20, 60, 12);
  ASSERT_NE(text, (HWND)NULL);
  StaticTextData *t = (StaticTextData *)KitRecord(text);
  t->Background = 0x203040;
  t->TextColour = 0xFFFFFF;
  // With an empty text nothing covers the background, so every pixel can be compared with one
  // colour.
  SendMessageA(text, WM_SETTEXT, 0, 0);
  Image got = Capture(text);
  // Rgb is needed because a COLORREF keeps red in its lowest byte: 0x203040 is 0x403020 in an
  // Image.
  for (uint32_t p : got.Pixels)
    ASSERT_EQ(p, Rgb(0x203040));
  std::string hundred(100, 'y');
  SendMessageA(text, WM_SETTEXT, 0, (LPARAM)hundred.c_str());
  EXPECT_EQ(std::string(t->Text), std::string(63, 'y'));
}

// Sets up a knob with 100 steps over the angles -2.3 to 2.3, so one step is 0.046 radians and the
// value 50 lies at angle 0.
class KnobTest : public KitTest {
protected:
  void SetUp() override
  {
    KitTest::SetUp();
    Knob = CreateKitWindow(KIT_CLASS_KNOB, 0x2500, 300, 20, 38, 38);
    ASSERT_NE(Knob, (HWND)NULL);
    KnobData *k = Record();
    k->MinimumAngle = -2.3f;
    k->MaximumAngle = 2.3f;
    k->Steps = 100;
    k->Radius = 12;
    k->Background = Bitmap("RZ2_DIAL_ON");
    k->Pointer = Bitmap("XTAPOFF");
    k->PointerFocused = Bitmap("XTAPON");
    Pump();
  }
  KnobData *Record() { return (KnobData *)KitRecord(Knob); }
  HWND Knob = NULL;
};

TEST_F(KnobTest, SetPosTurnsThePointerWithoutNotifying)
{
  SendMessageA(Knob, SBM_SETPOS, 50, 0);
  EXPECT_FLOAT_EQ(Record()->Angle, 0.0f);
  EXPECT_EQ(SendMessageA(Knob, SBM_GETPOS, 0, 0), 50);
  EXPECT_TRUE(Pump().empty());
  // At angle 0 the pointer stands straight above the centre (19, 19) at radius 12. Its 10 x 10
  // bitmap is centred there, which gives the corner (14, 2).
  POINT p = KnobPointerCorner(Record());
  EXPECT_EQ(p.x, 19 - 5);
  EXPECT_EQ(p.y, 19 - 12 - 5);
  Image got = Capture(Knob);
  EXPECT_EQ(Difference(got, p.x, p.y, BitmapImage(Bitmap("XTAPOFF")), 0, 0, 10, 10), "");
}

TEST_F(KnobTest, AWheelNotchTurnsByTheStepAndPostsCode4)
{
  KitWheelStep = 8;
  SendMessageA(Knob, SBM_SETPOS, 50, 0);
  SendMessageA(Knob, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
  // A wheel step of 8 turns by 0.8 radians. The value is then (0.8 + 2.3) / 4.6 * 100 = 67.4,
  // posted as 67.
  EXPECT_NEAR(Record()->Angle, 0.8f, 1e-6);
  std::vector<Notice> got = Pump();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, (UINT)WM_HSCROLL);
  EXPECT_EQ(HIWORD(got[0].WParam), 67);
  EXPECT_EQ(LOWORD(got[0].WParam), SB_THUMBPOSITION);
  EXPECT_EQ((HWND)got[0].LParam, Knob);
}

TEST_F(KnobTest, DraggingUpPastTheMaximumKeepsTheMaximum)
{
  SendMessageA(Knob, SBM_SETPOS, 50, 0);
  SendMessageA(Knob, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(19, 30));
  EXPECT_EQ(GetCapture(), Knob);
  SendMessageA(Knob, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(19, 10));
  // Twenty rows up turn by 1.0 radian, so one row is 0.05.
  EXPECT_NEAR(Record()->Angle, 1.0f, 1e-6);
  // Four more moves, to rows 0, -50, -100 and -150. With the first move they make the five notices
  // below; the press posts none.
  for (int y = 0; y > -200; y -= 50)
    SendMessageA(Knob, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(19, (WORD)y));
  EXPECT_FLOAT_EQ(Record()->Angle, 2.3f);
  std::vector<Notice> got = Pump();
  /* 30 -> 10 -> 0 reach 1.5 radians (82); from -50 on the maximum. */
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(HIWORD(got[1].WParam), 82);
  for (size_t i = 2; i < got.size(); i++) {
    EXPECT_EQ(LOWORD(got[i].WParam), SB_THUMBTRACK);
    EXPECT_EQ(HIWORD(got[i].WParam), 100);
  }
  SendMessageA(Knob, WM_LBUTTONUP, 0, 0);
  EXPECT_NE(GetCapture(), Knob);
}

TEST_F(KnobTest, TheFocusedPointerShowsWhileFocused)
{
  SendMessageA(Knob, SBM_SETPOS, 50, 0);
  SetFocus(Knob);
  POINT p = KnobPointerCorner(Record());
  // The corner is the one computed from the record, so only the bitmap may change with the focus.
  EXPECT_EQ(Difference(Capture(Knob), p.x, p.y, BitmapImage(Bitmap("XTAPON")), 0, 0, 10, 10), "");
}

class ThreeStateTest : public KitTest {};

// A press reports at once but leaves the picture alone; it changes when BM_SETCHECK arrives, so
// the parent decides on the new state.
TEST_F(ThreeStateTest, APressPostsTheCommandAtOnceAndTheParentSetsTheImage)
{
  HWND button = CreateKitWindow(KIT_CLASS_THREE_STATE, 0x2600, 300, 20, 10, 10);
  ASSERT_NE(button, (HWND)NULL);
  ThreeStateData *b = (ThreeStateData *)KitRecord(button);
  b->Image0 = Bitmap("XTAPOFF");
  b->Image1 = Bitmap("XTAPON");
  b->Image2 = Bitmap("RZ2_PEAK");
  InvalidateRect(button, NULL, FALSE);
  Image zero = Capture(button);
  EXPECT_EQ(Difference(zero, BitmapImage(Bitmap("XTAPOFF"))), "");
  SendMessageA(button, WM_LBUTTONDOWN, MK_LBUTTON, 0);
  std::vector<Notice> got = Pump();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].WParam, (WPARAM)0x2600);
  EXPECT_EQ(Difference(Capture(button), zero), "");
  SendMessageA(button, WM_LBUTTONUP, 0, 0);
  SendMessageA(button, BM_SETCHECK, 1, 0);
  EXPECT_EQ(SendMessageA(button, BM_GETCHECK, 0, 0), 1);
  EXPECT_EQ(Difference(Capture(button), BitmapImage(Bitmap("XTAPON"))), "");
  SendMessageA(button, BM_SETCHECK, 2, 0);
  // Only 5 x 10 pixels are compared, because this bitmap is narrower than the button and taller
  // than its 10 rows.
  EXPECT_EQ(Difference(Capture(button), 0, 0, BitmapImage(Bitmap("RZ2_PEAK")), 0, 0, 5, 10), "");
}

} // namespace
