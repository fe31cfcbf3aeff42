/*
 * fader_test.cpp - the vertical fader: values, notifications, its knob on
 * the background, and a drag with real input.
 */
#include "panel/tests/kit_fixture.h"

#include <limits.h>

#include "panel/controls/fader.h"

using namespace kittest;

namespace {

// Checks the fader by creating it on the fixture's parent, driving it, and comparing its value,
// its notices and its pixels with what they should be. Expected builds the wanted picture from the
// background and the knob bitmap alone, so it does not depend on the fader's own drawing. Notices
// come from Pump, which hands them out once, so a test must take them before it provokes the next
// ones. Most tests send window messages directly; the drag goes through the system's input queue
// and therefore waits with PumpUntil.
const int X = 76;
const int ID = 0x1100;

class FaderTest : public KitTest {
protected:
  void SetUp() override
  {
    KitTest::SetUp();
    Fader = CreateFader(Parent, ID, X, "RZ2_KNOB", "RZ2_KNOB");
    ASSERT_NE(Fader, (HWND)NULL);
    // Lets the first paint happen and drops any notice of the creation, so that a test sees only
    // what it causes itself.
    Pump();
  }
  FaderData *Record() { return (FaderData *)KitRecord(Fader); }
  int Value() { return (int)SendMessageA(Fader, SBM_GETPOS, 0, 0); }
  /* The fader as it should look with the knob's top at Top. */
  Image Expected(int Top)
  {
    Image want = Piece(Background(), X, FADER_Y, FADER_WIDTH, FADER_HEIGHT);
    Image knob = BitmapImage(Bitmap("RZ2_KNOB"));
    // The knob's top left pixel gives its transparent colour: pixels of that colour keep the
    // background.
    uint32_t clear = knob.At(0, 0);
    for (int y = 0; y < knob.Height; y++)
      for (int x = 0; x < knob.Width; x++)
        if (knob.At(x, y) != clear)
          want.At((FADER_WIDTH - knob.Width) / 2 + x, Top + y) = knob.At(x, y);
    return want;
  }
  void ExpectNotice(const Notice &N, int Code, int High)
  {
    EXPECT_EQ(N.Message, (UINT)WM_VSCROLL);
    EXPECT_EQ(LOWORD(N.WParam), Code);
    EXPECT_EQ(HIWORD(N.WParam), High);
    EXPECT_EQ((HWND)N.LParam, Fader);
  }
  HWND Fader = NULL;
};

// The window is 116 high and the knob's top travels 100, which leaves 16 rows for the knob; the
// grab offset of 8 is half of that.
TEST_F(FaderTest, ANewFaderHasItsRecordAndShowsTheKnobAtTheBottom)
{
  FaderData *f = Record();
  EXPECT_EQ(f->Travel, 100);
  EXPECT_EQ(f->GrabOffset, 8);
  EXPECT_EQ(f->Minimum, 0);
  EXPECT_EQ(f->Maximum, 96);
  EXPECT_EQ(Value(), 0);
  RECT r;
  GetWindowRect(Fader, &r);
  EXPECT_EQ(r.right - r.left, 12);
  EXPECT_EQ(r.bottom - r.top, 116);
  EXPECT_EQ(Difference(Capture(Fader), Expected(100)), "");
}

// The value is stored as given and only the drawing is limited to the range. 48 of 96 puts the top
// at 100 - 48 * 100 / 96 = 50; 200 is answered as 200 but drawn at 0, like 96.
TEST_F(FaderTest, SetPosStoresAnyValueAndPaintsTheKnobAtOnce)
{
  const struct {
    int Value, Top;
  } cases[] = {{48, 50}, {96, 0}, {200, 0}, {-50, 100}, {INT_MAX, 0}};
  for (const auto &c : cases) {
    SendMessageA(Fader, SBM_SETPOS, (WPARAM)c.Value, 0);
    EXPECT_EQ(Value(), c.Value);
    EXPECT_EQ(Difference(Capture(Fader), Expected(c.Top)), "") << c.Value;
  }
  EXPECT_TRUE(Pump().empty());
}

TEST_F(FaderTest, ArrowKeysAndTheWheelStepWithinTheRangeAndPostCode4)
{
  // The wheel moves by one step whatever the size of the turn: three notches with a step of 4 take
  // 40 to 44. The keys ignore the wheel step and move by 1.
  const struct {
    int Start;
    UINT Message;
    WPARAM WParam;
    int Step, Want;
  } cases[] = {
      {96, WM_KEYDOWN, VK_UP, 8, 96},
      {0, WM_KEYDOWN, VK_DOWN, 8, 0},
      {40, WM_KEYDOWN, VK_UP, 8, 41},
      {90, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 8, 96},
      {5, WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)-WHEEL_DELTA), 8, 0},
      {40, WM_MOUSEWHEEL, MAKEWPARAM(0, 3 * WHEEL_DELTA), 4, 44},
      /* Far beyond the range: the sum must not wrap round. */
      {INT_MAX, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 8, 96},
      {INT_MIN, WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)-WHEEL_DELTA), 8, 0},
      {90, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), INT_MAX, 96},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Start);
    SendMessageA(Fader, SBM_SETPOS, (WPARAM)c.Start, 0);
    KitWheelStep = c.Step;
    SendMessageA(Fader, c.Message, c.WParam, 0);
    EXPECT_EQ(Value(), c.Want);
    std::vector<Notice> got = Pump();
    ASSERT_EQ(got.size(), 1u);
    // The high word stays 0 here, so a receiver has to ask for the new value with SBM_GETPOS.
    ExpectNotice(got[0], SB_THUMBPOSITION, 0);
  }
  SendMessageA(Fader, WM_KEYDOWN, VK_LEFT, 0);
  EXPECT_TRUE(Pump().empty());
}

TEST_F(FaderTest, AMoveWithTheButtonPostsTheValueAndLeavesTheKnob)
{
  Image before = Capture(Fader);
  SendMessageA(Fader, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(5, 58));
  // Pointer row 58 less the grab offset of 8 is a knob top of 50, which is the value 48.
  EXPECT_EQ(Value(), 48);
  std::vector<Notice> got = Pump();
  ASSERT_EQ(got.size(), 1u);
  ExpectNotice(got[0], SB_THUMBTRACK, 48);
  EXPECT_EQ(Difference(Capture(Fader), before), "");
  const struct {
    int Y, Want;
  } cases[] = {{108, 0}, {115, 0}, {8, 96}, {0, 96}, {57, 48}, {33, 72}};
  for (const auto &c : cases) {
    // MK_SHIFT without MK_LBUTTON sets the value too. Row 57 gives (100 - 49) * 96 / 100 = 48.96,
    // cut to 48; rows 115 and 0 lie past the ends and are clamped.
    SendMessageA(Fader, WM_MOUSEMOVE, MK_SHIFT, MAKELPARAM(5, c.Y));
    EXPECT_EQ(Value(), c.Want) << c.Y;
  }
}

TEST_F(FaderTest, AMoveOutsideChangesNothingAndAReleaseOutsideSetsAnEnd)
{
  SendMessageA(Fader, SBM_SETPOS, 30, 0);
  // Coordinates are signed 16-bit words, so the cast makes this row 20 above the window; the next
  // move is right of its 12 columns.
  SendMessageA(Fader, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(5, (WORD)-20));
  SendMessageA(Fader, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(40, 50));
  EXPECT_EQ(Value(), 30);
  EXPECT_TRUE(Pump().empty());
  SendMessageA(Fader, WM_LBUTTONUP, 0, MAKELPARAM(5, 300));
  EXPECT_EQ(Value(), 0);
  SendMessageA(Fader, WM_LBUTTONUP, 0, MAKELPARAM(5, (WORD)-20));
  EXPECT_EQ(Value(), 96);
  std::vector<Notice> got = Pump();
  ASSERT_EQ(got.size(), 2u);
  ExpectNotice(got[0], 0, 0);
  ExpectNotice(got[1], 0, 0);
}

TEST_F(FaderTest, APlainMoveGivesTheFocusAndTheFocusedKnob)
{
  SetFocus(Parent);
  SendMessageA(Fader, WM_MOUSEMOVE, 0, MAKELPARAM(5, 20));
  EXPECT_EQ(GetFocus(), Fader);
  EXPECT_EQ(Record()->Focus, 1);
  EXPECT_EQ(Value(), 0);
  SetFocus(Parent);
  EXPECT_EQ(Record()->Focus, -1);
  EXPECT_TRUE(Pump().empty());
}

TEST_F(FaderTest, ADoubleClickIsPassedToTheParent)
{
  SendMessageA(Fader, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(5, 58));
  // Row 58 would mean 48 in a drag, so the 0 shows that the double click left the value alone.
  EXPECT_EQ(Value(), 0);
  std::vector<Notice> got = Pump();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, (UINT)WM_LBUTTONDBLCLK);
  EXPECT_EQ(got[0].WParam, 0u);
  EXPECT_EQ((HWND)got[0].LParam, Fader);
}

TEST_F(FaderTest, ADragWithTheMouseCapturesAndSetsTheValueOfTheRelease)
{
  MoveTo(Fader, 5, 108);
  Press();
  ASSERT_TRUE(PumpUntil([&] { return GetCapture() == Fader; })) << "the press did not capture the mouse";
  MoveTo(Fader, 5, 58);
  std::vector<Notice> got;
  ASSERT_TRUE(PumpUntil([&] {
    // PumpUntil dispatches messages without taking the notices, so the condition collects them
    // with Pump and keeps them over its repeated calls.
    for (const Notice &n : Pump())
      got.push_back(n);
    return !got.empty() && HIWORD(got.back().WParam) == 48;
  })) << "no thumb-track notice of 48 came";
  MoveTo(Fader, 5, 400); /* below the fader, where the capture still reports */
  Release();
  ASSERT_TRUE(PumpUntil([&] {
    for (const Notice &n : Pump())
      got.push_back(n);
    // Code 0 marks the release, as against SB_THUMBTRACK during the drag. got cannot be empty
    // here, because the wait before ended with a notice in it.
    return GetCapture() == NULL && LOWORD(got.back().WParam) == 0 && Value() == 0;
  })) << "the release did not end the drag at the minimum";
  ExpectNotice(got.back(), 0, 0);
}

} // namespace
