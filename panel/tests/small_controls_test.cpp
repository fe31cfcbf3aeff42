/*
 * small_controls_test.cpp - the toggle, the mono meter and the text label.
 */
#include "panel/tests/kit_fixture.h"

#include <limits.h>
#include <string.h>

#include "panel/controls/mono_meter.h"
#include "panel/controls/text_label.h"
#include "panel/controls/toggle.h"

using namespace kittest;

namespace {

class ToggleTest : public KitTest {
protected:
  void SetUp() override
  {
    KitTest::SetUp();
    Toggle = CreateToggle(Instance, Parent, 0x1000, 82, 282, "RZ2_MUTE_INPUT12_ON", "RZ2_MUTE_INPUT12_OFF");
    ASSERT_NE(Toggle, (HWND)NULL);
    Pump();
  }
  Image Look(const char *Name) { return BitmapImage(Bitmap(Name)); }
  void ExpectOneClick(const std::vector<Notice> &Got)
  {
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(Got[0].Message, (UINT)WM_COMMAND);
    EXPECT_EQ(Got[0].WParam, (WPARAM)0x11000);
    EXPECT_EQ((HWND)Got[0].LParam, Toggle);
  }
  HWND Toggle = NULL;
};

TEST_F(ToggleTest, AClickFlipsPostsTheCommandAndShowsOffUntilTheParentSetsIt)
{
  EXPECT_EQ(SendMessageA(Toggle, BM_GETCHECK, 0, 0), 0);
  EXPECT_EQ(Difference(Capture(Toggle), Look("RZ2_MUTE_INPUT12_OFF")), "");
  SendMessageA(Toggle, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 4));
  SendMessageA(Toggle, WM_LBUTTONUP, 0, MAKELPARAM(4, 4));
  ExpectOneClick(Pump());
  EXPECT_EQ(SendMessageA(Toggle, BM_GETCHECK, 0, 0), 1);
  EXPECT_EQ(Difference(Capture(Toggle), Look("RZ2_MUTE_INPUT12_OFF")), "");
  SendMessageA(Toggle, BM_SETCHECK, 1, 0);
  EXPECT_EQ(Difference(Capture(Toggle), Look("RZ2_MUTE_INPUT12_ON")), "");
  SendMessageA(Toggle, BM_SETCHECK, 5, 0);
  EXPECT_EQ(SendMessageA(Toggle, BM_GETCHECK, 0, 0), 1);
  EXPECT_EQ(Difference(Capture(Toggle), Look("RZ2_MUTE_INPUT12_ON")), "");
}

TEST_F(ToggleTest, AReleaseWithoutAPressOnTheToggleDoesNothing)
{
  SendMessageA(Toggle, WM_LBUTTONUP, 0, MAKELPARAM(4, 4));
  EXPECT_EQ(SendMessageA(Toggle, BM_GETCHECK, 0, 0), 0);
  EXPECT_TRUE(Pump().empty());
}

TEST_F(ToggleTest, APressOnTheToggleAndAReleaseOutsideStillClick)
{
  MoveTo(Toggle, 10, 8);
  Press();
  ASSERT_TRUE(PumpUntil([&] { return GetCapture() == Toggle; })) << "the press did not capture the mouse";
  MoveTo(Toggle, 200, -150);
  Release();
  std::vector<Notice> got;
  ASSERT_TRUE(PumpUntil([&] {
    for (const Notice &n : Pump())
      got.push_back(n);
    return !got.empty();
  })) << "the release posted no command";
  ExpectOneClick(got);
  EXPECT_EQ(SendMessageA(Toggle, BM_GETCHECK, 0, 0), 1);
}

TEST_F(ToggleTest, AReleaseOverTheToggleOfAPressElsewhereIsNoClick)
{
  MoveTo(Parent, 300, 20);
  Press();
  MoveTo(Toggle, 10, 8);
  Release();
  MoveTo(Parent, 300, 20);
  ASSERT_TRUE(PumpUntil([&] {
    POINT p;
    GetCursorPos(&p);
    return p.x == 300 && p.y == 20 && (GetAsyncKeyState(VK_LBUTTON) & 0x8000) == 0;
  })) << "the input did not arrive";
  EXPECT_TRUE(Pump().empty());
  EXPECT_EQ(SendMessageA(Toggle, BM_GETCHECK, 0, 0), 0);
}

class MonoMeterTest : public KitTest {
protected:
  void SetUp() override
  {
    KitTest::SetUp();
    Meter = CreateMonoMeter(Parent, 0x1200, 91, "RZ2_PEAK");
    ASSERT_NE(Meter, (HWND)NULL);
    Pump();
  }
  /* The meter lit from row First to the bottom. */
  Image Expected(int First)
  {
    Image want = Piece(Background(), 91, MONO_METER_Y, 5, 96);
    Image lit = BitmapImage(Bitmap("RZ2_PEAK"));
    for (int y = First; y < 96; y++)
      for (int x = 0; x < 5; x++)
        want.At(x, y) = lit.At(x, y);
    return want;
  }
  HWND Meter = NULL;
};

TEST_F(MonoMeterTest, ANewMeterIsFullyLitAndALevelRedrawsAtOnce)
{
  RECT r;
  GetWindowRect(Meter, &r);
  EXPECT_EQ(r.right - r.left, 5);
  EXPECT_EQ(r.bottom - r.top, 96);
  EXPECT_EQ(Difference(Capture(Meter), Expected(1)), "");
  const struct {
    int Level, First;
  } cases[] = {{50, 47}, {96, 1}, {1, 96}, {0, 96}, {-5, 96}, {INT_MIN, 96}, {500, 0}};
  for (const auto &c : cases) {
    SendMessageA(Meter, WM_METER_SET, 0, c.Level);
    EXPECT_EQ(((MonoMeterData *)KitRecord(Meter))->Level, c.Level);
    EXPECT_EQ(Difference(Capture(Meter), Expected(c.First)), "") << c.Level;
  }
}

TEST_F(MonoMeterTest, TheSameLevelDrawsNothing)
{
  SendMessageA(Meter, WM_METER_SET, 0, 50);
  Pump();
  HDC dc = GetDC(Meter);
  PatBlt(dc, 0, 0, 5, 96, BLACKNESS);
  ReleaseDC(Meter, dc);
  SendMessageA(Meter, WM_METER_SET, 0, 50);
  /* Nothing is invalid, so the capture shows what is on the window. */
  Image black;
  black.Width = 5;
  black.Height = 96;
  black.Pixels.assign(5 * 96, 0);
  EXPECT_EQ(Difference(Capture(Meter), black), "");
  SendMessageA(Meter, WM_METER_SET, 0, 51);
  EXPECT_EQ(Difference(Capture(Meter), Expected(46)), "");
}

class TextLabelTest : public KitTest {
protected:
  void SetUp() override
  {
    KitTest::SetUp();
    Label = CreateTextLabel(Instance, Parent, 0x1800, 59, 263, 39, 12, "mute");
    ASSERT_NE(Label, (HWND)NULL);
    Pump();
  }
  TextLabelData *Record() { return (TextLabelData *)KitRecord(Label); }
  HWND Label = NULL;
};

TEST_F(TextLabelTest, ANewLabelShowsItsTextOnItsColour)
{
  TextLabelData *l = Record();
  EXPECT_STREQ(l->Text, "mute");
  EXPECT_STREQ(l->Text1, "mute");
  EXPECT_EQ(l->Background0, 0x1A1816u);
  EXPECT_EQ(l->TextColour0, 0x8F8F8Eu);
  Image got = Capture(Label);
  EXPECT_EQ(got.At(0, 0), Rgb(0x1A1816));
  EXPECT_EQ(got.At(38, 11), Rgb(0x1A1816));
  int text = 0;
  for (uint32_t p : got.Pixels)
    text += p != Rgb(0x1A1816);
  EXPECT_GT(text, 10) << "no text drawn";
  char own[8] = "x";
  GetWindowTextA(Label, own, sizeof own);
  EXPECT_STREQ(own, "");
}

TEST_F(TextLabelTest, TextsAreCutTo63CharactersAndNullIsEmpty)
{
  std::string hundred(100, 'W');
  SendMessageA(Label, WM_SETTEXT, 0, (LPARAM)hundred.c_str());
  EXPECT_EQ(std::string(Record()->Text), std::string(63, 'W'));
  SendMessageA(Label, WM_SETTEXT, 0, 0);
  EXPECT_STREQ(Record()->Text, "");
  Image got = Capture(Label);
  for (uint32_t p : got.Pixels)
    ASSERT_EQ(p, Rgb(0x1A1816)) << "an empty text draws nothing";
  HWND made = CreateTextLabel(Instance, Parent, 0x1801, 101, 263, 39, 12, hundred.c_str());
  EXPECT_EQ(std::string(((TextLabelData *)KitRecord(made))->Text1), std::string(63, 'W'));
}

TEST_F(TextLabelTest, AtCheckStateOneTheCreationTextStays)
{
  SendMessageA(Label, WM_SETTEXT, 0, (LPARAM) "-12.0dB");
  Image text0 = Capture(Label);
  SendMessageA(Label, BM_SETCHECK, 1, 0);
  EXPECT_EQ(SendMessageA(Label, BM_GETCHECK, 0, 0), 1);
  Image text1 = Capture(Label);
  EXPECT_NE(Difference(text1, text0), "");
  SendMessageA(Label, WM_SETTEXT, 0, (LPARAM) "mute");
  SendMessageA(Label, BM_SETCHECK, 0, 0);
  EXPECT_EQ(Difference(Capture(Label), text1), "") << "state 0 with \"mute\" looks like state 1";
  SendMessageA(Label, BM_SETCHECK, 5, 0);
  EXPECT_EQ(SendMessageA(Label, BM_GETCHECK, 0, 0), 0);
}

TEST_F(TextLabelTest, AClickPostsTheCommandAndAReleaseAloneDoesNot)
{
  SendMessageA(Label, WM_LBUTTONUP, 0, MAKELPARAM(3, 3));
  EXPECT_TRUE(Pump().empty());
  SendMessageA(Label, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(3, 3));
  EXPECT_EQ(GetCapture(), Label);
  SendMessageA(Label, WM_LBUTTONUP, 0, MAKELPARAM(300, 3));
  std::vector<Notice> got = Pump();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, (UINT)WM_COMMAND);
  EXPECT_EQ(got[0].WParam, (WPARAM)0x11800);
  EXPECT_EQ((HWND)got[0].LParam, Label);
  EXPECT_STREQ(Record()->Text, "mute");
}

} // namespace
