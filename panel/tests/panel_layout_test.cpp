/*
 * panel_layout_test - the panel's surface on the card of a vkmachine:
 * every control of the four strips and around them at its place and size
 * and of its class, the toggles showing their pictures by their state, and
 * a screenshot of the panel written to panel_screenshot.bmp in the test's
 * working directory.
 */
#include "panel/tests/panel_fixture.h"

#include <string.h>

#include <vector>

#include "panel/mixer_model.h"
#include "panel/panel_layout.h"
#include "panel/panel_shell.h"
#include "panel/tests/kit_fixture.h"

using namespace paneltest;

namespace {

struct Expected {
  int Identifier;
  const char *Class;
  int X, Y, Width, Height;
  const char *On, *Off; /* toggles only */
};

const char FADER[] = "Oru_VSClass";
const char METER[] = "Oru_PeakMonoClass";
const char TEXT[] = "Oru_TextBtnClass";
const char TOGGLE[] = "Oru_TogleClass";
const char DIAL[] = "Oru_RoundVSClass";

std::vector<Expected> ExpectedLayout(void)
{
  const char *const mutes[4][2] = {{"RZ2_MUTE_INPUT12_ON", "RZ2_MUTE_INPUT12_OFF"},
                                   {"RZ2_MUTE_INPUT34_ON", "RZ2_MUTE_INPUT34_OFF"},
                                   {"RZ2_MUTE_OUTPUT12_ON", "RZ2_MUTE_OUTPUT12_OFF"},
                                   {"RZ2_MUTE_OUTPUT34_ON", "RZ2_MUTE_OUTPUT34_OFF"}};
  const int strips[4] = {76, 169, 332, 456};
  std::vector<Expected> e;
  for (int s = 0; s < 4; s++) {
    int x = strips[s];
    e.push_back({0x1100 + 2 * s, FADER, x, 138, 12, 116, NULL, NULL});
    e.push_back({0x1101 + 2 * s, FADER, x + 36, 138, 12, 116, NULL, NULL});
    e.push_back({0x1200 + 2 * s, METER, x + 15, 147, 5, 96, NULL, NULL});
    e.push_back({0x1201 + 2 * s, METER, x + 27, 147, 5, 96, NULL, NULL});
    e.push_back({0x1800 + 2 * s, TEXT, x - 17, 263, 39, 12, NULL, NULL});
    e.push_back({0x1801 + 2 * s, TEXT, x + 25, 263, 39, 12, NULL, NULL});
    e.push_back({0x1000 + s, TOGGLE, x + 6, 282, 36, 17, mutes[s][0], mutes[s][1]});
  }
  const Expected others[] = {
      {0x1300, TOGGLE, 13, 85, 47, 17, "RZ2_LINE_INPUT12_ON", "RZ2_LINE_INPUT12_OFF"},
      {0x1301, TOGGLE, 13, 110, 47, 17, "RZ2_MIC_ON", "RZ2_MIC_OFF"},
      {0x1302, TOGGLE, 13, 135, 47, 17, "RZ2_PHANTOM_ON", "RZ2_PHANTOM_OFF"},
      {0x1303, TOGGLE, 13, 160, 47, 17, "RZ2_DIGITAL_INPUT12_ON", "RZ2_DIGITAL_INPUT12_OFF"},
      {0x1500, TOGGLE, 76, 31, 46, 31, "RZ2_MONITOR12_ON", "RZ2_MONITOR12_OFF"},
      {0x1501, TOGGLE, 170, 31, 46, 31, "RZ2_MONITOR34_ON", "RZ2_MONITOR34_OFF"},
      {0x1900, DIAL, 80, 74, 38, 38, NULL, NULL},
      {0x1901, DIAL, 173, 74, 38, 38, NULL, NULL},
      {0x1400, TOGGLE, 232, 85, 47, 17, "RZ2_LINE_INPUT34_ON", "RZ2_LINE_INPUT34_OFF"},
      {0x1401, TOGGLE, 232, 110, 47, 17, "RZ2_GUITAR_ON", "RZ2_GUITAR_OFF"},
      {0x1600, TOGGLE, 332, 31, 46, 31, "RZ2_MIX12_ON", "RZ2_MIX12_OFF"},
      {0x1601, TOGGLE, 456, 31, 46, 31, "RZ2_MIX34_ON", "RZ2_MIX34_OFF"},
      {0x1700, DIAL, 460, 74, 38, 38, NULL, NULL},
      {0x1701, DIAL, 336, 74, 38, 38, NULL, NULL},
      {0x1A00, TEXT, 459, 116, 40, 11, NULL, NULL},
      {0x1A01, TEXT, 335, 116, 40, 11, NULL, NULL},
      {0x1C00, TOGGLE, 559, 86, 59, 17, "RZ2_OUT12_ON", "RZ2_OUT12_OFF"},
      {0x1C01, TOGGLE, 622, 86, 59, 17, "RZ2_OUT34_ON", "RZ2_OUT34_OFF"},
      {0x1B01, TOGGLE, 581, 128, 37, 17, "RZ2_PRO_ON", "RZ2_PRO_OFF"},
      {0x1B00, TOGGLE, 622, 128, 37, 17, "RZ2_CON_ON", "RZ2_CON_OFF"},
      {0x1E01, TOGGLE, 559, 191, 59, 17, "RZ2_LOOPBACK_ON", "RZ2_LOOPBACK_OFF"},
      {0x1E00, TOGGLE, 622, 191, 59, 17, "RZ2_EXTERNAL_ON", "RZ2_EXTERNAL_OFF"},
      {0x1D01, TOGGLE, 581, 233, 37, 17, "RZ2_PRO_IN_ON", "RZ2_PRO_OFF"},
      {0x1D00, TOGGLE, 622, 233, 37, 17, "RZ2_CON_IN_ON", "RZ2_CON_OFF"},
      {0x1F00, TEXT, 571, 257, 99, 15, NULL, NULL},
  };
  e.insert(e.end(), others, others + sizeof others / sizeof others[0]);
  return e;
}

class LayoutTest : public PanelTest {};

TEST_F(LayoutTest, EveryControlStandsAtItsPlaceWithItsSizeAndClass)
{
  std::vector<Expected> layout = ExpectedLayout();
  int children = 0;
  for (HWND c = GetWindow(MainWindow, GW_CHILD); c != NULL; c = GetWindow(c, GW_HWNDNEXT))
    children++;
  EXPECT_EQ(children, (int)layout.size()) << "controls on the panel";
  for (const Expected &e : layout) {
    HWND c = Control(e.Identifier);
    ASSERT_NE(c, (HWND)NULL) << "no control " << std::hex << e.Identifier;
    char cls[32] = "";
    GetClassNameA(c, cls, sizeof cls);
    EXPECT_STREQ(cls, e.Class) << "control " << std::hex << e.Identifier;
    RECT r;
    GetWindowRect(c, &r);
    MapWindowPoints(NULL, MainWindow, (POINT *)&r, 2);
    EXPECT_EQ(r.left, e.X) << "control " << std::hex << e.Identifier;
    EXPECT_EQ(r.top, e.Y) << "control " << std::hex << e.Identifier;
    EXPECT_EQ(r.right - r.left, e.Width) << "control " << std::hex << e.Identifier;
    EXPECT_EQ(r.bottom - r.top, e.Height) << "control " << std::hex << e.Identifier;
    EXPECT_TRUE(IsWindowVisible(c)) << "control " << std::hex << e.Identifier;
  }
  RECT client;
  GetClientRect(MainWindow, &client);
  EXPECT_GE(client.right, 700);
  EXPECT_GE(client.bottom, 315);
}

/* The panel as the user sees it on the live card: each toggle shows its
 * picture for its state, the rest shows the background and the mix-path
 * picture of the record. */
TEST_F(LayoutTest, TheScreenShowsEachToggleByItsStateOnTheBackground)
{
  Command(ID_MIC12);
  Command(ID_MONITOR34);
  Command(ID_MUTE_FIRST + 3);
  Command(ID_OUT34);
  Pump();
  kittest::Image shown = kittest::Capture(MainWindow);
  EXPECT_TRUE(kittest::SaveBitmapFile(shown, "panel_screenshot.bmp")) << "the screenshot was not written";
  int toggles = 0;
  for (const Expected &e : ExpectedLayout()) {
    if (e.On == NULL)
      continue;
    int state = Checked(e.Identifier);
    kittest::Image want = kittest::BitmapImage(LoadCachedBitmap(PanelInstance, state ? e.On : e.Off));
    ASSERT_EQ(want.Width, e.Width) << e.On;
    ASSERT_EQ(want.Height, e.Height) << e.On;
    EXPECT_EQ(kittest::Difference(shown, e.X, e.Y, want, 0, 0, e.Width, e.Height), "")
        << "control " << std::hex << e.Identifier << " checked " << state;
    toggles++;
  }
  EXPECT_EQ(toggles, 22);
  EXPECT_EQ(Checked(ID_MIC12), 1);
  EXPECT_EQ(Checked(ID_MONITOR34), 1);
  EXPECT_EQ(Checked(ID_MUTE_FIRST + 3), 1);
  EXPECT_EQ(Checked(ID_OUT34), 1);
  kittest::Image back = kittest::BitmapImage(PanelBackground);
  EXPECT_EQ(kittest::Difference(shown, 0, 0, back, 0, 0, 13, 315), "") << "the background's left edge";
  EXPECT_EQ(kittest::Difference(shown, 0, 300, back, 0, 300, 700, 15), "") << "the background's bottom edge";
  HBITMAP path = LoadBitmapA(PanelInstance, "RZ2_PATH_OFF_OFF");
  kittest::Image picture = kittest::BitmapImage(path);
  DeleteObject(path);
  EXPECT_EQ(kittest::Difference(shown, 383, 36, picture, 0, 0, 68, 61), "") << "the mix-path picture";
}

} // namespace
