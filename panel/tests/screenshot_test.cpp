/*
 * screenshot_test.cpp - every kit control on the panel background, as the
 * panel places them, written to panel_kit_screenshot.bmp in the test's
 * working directory for a person to look at.
 */
#include "panel/tests/kit_fixture.h"

#include <string.h>

#include "panel/controls/dial.h"
#include "panel/controls/fader.h"
#include "panel/controls/knob.h"
#include "panel/controls/mono_meter.h"
#include "panel/controls/stereo_meter.h"
#include "panel/controls/text_controls.h"
#include "panel/controls/text_label.h"
#include "panel/controls/three_state.h"
#include "panel/controls/toggle.h"

using namespace kittest;

namespace {

class ScreenshotTest : public KitTest {};

struct Switch {
  int X, Y;
  const char *On, *Off;
  int Checked;
};

const Switch Switches[] = {
    {13, 85, "RZ2_LINE_INPUT12_ON", "RZ2_LINE_INPUT12_OFF", 0},
    {13, 110, "RZ2_MIC_ON", "RZ2_MIC_OFF", 1},
    {13, 135, "RZ2_PHANTOM_ON", "RZ2_PHANTOM_OFF", 1},
    {13, 160, "RZ2_DIGITAL_INPUT12_ON", "RZ2_DIGITAL_INPUT12_OFF", 0},
    {76, 31, "RZ2_MONITOR12_ON", "RZ2_MONITOR12_OFF", 1},
    {170, 31, "RZ2_MONITOR34_ON", "RZ2_MONITOR34_OFF", 0},
    {232, 85, "RZ2_LINE_INPUT34_ON", "RZ2_LINE_INPUT34_OFF", 1},
    {232, 110, "RZ2_GUITAR_ON", "RZ2_GUITAR_OFF", 0},
    {332, 31, "RZ2_MIX12_ON", "RZ2_MIX12_OFF", 1},
    {456, 31, "RZ2_MIX34_ON", "RZ2_MIX34_OFF", 0},
    {559, 86, "RZ2_OUT12_ON", "RZ2_OUT12_OFF", 1},
    {622, 86, "RZ2_OUT34_ON", "RZ2_OUT34_OFF", 0},
    {581, 128, "RZ2_PRO_ON", "RZ2_PRO_OFF", 0},
    {622, 128, "RZ2_CON_ON", "RZ2_CON_OFF", 1},
    {559, 191, "RZ2_LOOPBACK_ON", "RZ2_LOOPBACK_OFF", 0},
    {622, 191, "RZ2_EXTERNAL_ON", "RZ2_EXTERNAL_OFF", 1},
    {581, 233, "RZ2_PRO_IN_ON", "RZ2_PRO_OFF", 0},
    {622, 233, "RZ2_CON_IN_ON", "RZ2_CON_OFF", 1},
};

const char *const Mutes[4][2] = {{"RZ2_MUTE_INPUT12_ON", "RZ2_MUTE_INPUT12_OFF"},
                                 {"RZ2_MUTE_INPUT34_ON", "RZ2_MUTE_INPUT34_OFF"},
                                 {"RZ2_MUTE_OUTPUT12_ON", "RZ2_MUTE_OUTPUT12_OFF"},
                                 {"RZ2_MUTE_OUTPUT34_ON", "RZ2_MUTE_OUTPUT34_OFF"}};

TEST_F(ScreenshotTest, EveryKitControlOnThePanelIsWrittenToAPicture)
{
  const int strips[4] = {76, 169, 332, 456};
  std::vector<HWND> toggles;
  for (int s = 0; s < 4; s++) {
    int x = strips[s];
    HWND l = CreateFader(Parent, 0x1100 + 2 * s, x, "RZ2_KNOB", "RZ2_KNOB");
    HWND r = CreateFader(Parent, 0x1101 + 2 * s, x + 36, "RZ2_KNOB", "RZ2_KNOB");
    SendMessageA(l, SBM_SETPOS, 24 + 20 * s, 0);
    SendMessageA(r, SBM_SETPOS, 30 + 20 * s, 0);
    SendMessageA(CreateMonoMeter(Parent, 0x1200 + 2 * s, x + 15, "RZ2_PEAK"), WM_METER_SET, 0, 40 + 12 * s);
    SendMessageA(CreateMonoMeter(Parent, 0x1201 + 2 * s, x + 27, "RZ2_PEAK"), WM_METER_SET, 0, 30 + 15 * s);
    CreateTextLabel(Instance, Parent, 0x1800 + 2 * s, x - 17, 263, 39, 12, "-12.0dB");
    CreateTextLabel(Instance, Parent, 0x1801 + 2 * s, x + 25, 263, 39, 12, s == 3 ? "mute" : "-6.5dB");
    HWND mute = CreateToggle(Instance, Parent, 0x1000 + s, x + 6, 282, Mutes[s][0], Mutes[s][1]);
    SendMessageA(mute, BM_SETCHECK, s == 3, 0);
    toggles.push_back(mute);
  }
  for (const Switch &w : Switches) {
    HWND t = CreateToggle(Instance, Parent, 0x1300, w.X, w.Y, w.On, w.Off);
    SendMessageA(t, BM_SETCHECK, (WPARAM)w.Checked, 0);
  }
  const int dials[4][2] = {{80, 30}, {173, 12}, {460, 40}, {336, 20}};
  for (const auto &d : dials) {
    HWND dial = CreateDial(Instance, Parent, 0x1900, d[0], "RZ2_DIAL_ON", "RZ2_DIAL_OFF");
    SendMessageA(dial, BM_SETCHECK, d[0] != 336, 0);
    SendMessageA(dial, SBM_SETPOS, (WPARAM)d[1], 0);
  }
  CreateTextLabel(Instance, Parent, 0x1A00, 459, 116, 40, 11, "-8.0dB");
  CreateTextLabel(Instance, Parent, 0x1A01, 335, 116, 40, 11, "-28.0dB");
  CreateTextLabel(Instance, Parent, 0x1F00, 571, 257, 99, 15, "Ext 48000Hz");
  /* The classes that the panel does not place, in the gap at its right. */
  HWND stereo = CreateKitWindow(KIT_CLASS_STEREO_METER, 0x2000, 292, 128, 12, 97);
  StereoMeterData *sm = (StereoMeterData *)KitRecord(stereo);
  sm->Background = CropBackground(Parent, 292, 128, 12, 97);
  sm->Lit = Bitmap("RZ2_PEAK");
  SendMessageA(stereo, WM_METER_SET, 0, MAKELPARAM(70, 45));
  HWND knob = CreateKitWindow(KIT_CLASS_KNOB, 0x2500, 279, 40, 38, 38);
  KnobData *k = (KnobData *)KitRecord(knob);
  k->MinimumAngle = -2.3f;
  k->MaximumAngle = 2.3f;
  k->Steps = 100;
  k->Radius = 12;
  k->Background = Bitmap("RZ2_DIAL_OFF");
  k->Pointer = k->PointerFocused = Bitmap("XTAPON");
  SendMessageA(knob, SBM_SETPOS, 70, 0);
  HWND number = CreateKitWindow(KIT_CLASS_NUMBER_BOX, 0x2200, 290, 84, 18, 16);
  NumberBoxData *nb = (NumberBoxData *)KitRecord(number);
  nb->Maximum = 99;
  nb->TextColour = 0x8F8F8E;
  nb->Background = 0x1A1816;
  SendMessageA(number, WM_SETFONT, (WPARAM)LargeFont, 0);
  SendMessageA(number, SBM_SETPOS, 7, 0);
  HWND state = CreateKitWindow(KIT_CLASS_THREE_STATE, 0x2600, 294, 106, 10, 10);
  ((ThreeStateData *)KitRecord(state))->Image1 = Bitmap("XTAPON");
  SendMessageA(state, BM_SETCHECK, 1, 0);
  HWND text = CreateKitWindow(KIT_CLASS_SMALL_TEXT, 0x2400, 288, 232, 20, 12);
  StaticTextData *st = (StaticTextData *)KitRecord(text);
  st->TextColour = 0xC8CCD2;
  st->Background = 0x1A1816;
  SendMessageA(text, WM_SETTEXT, 0, (LPARAM) "KIT");
  HWND button = CreateKitWindow(KIT_CLASS_BITMAP_TEXT_BUTTON, 0x2300, 286, 250, 25, 14);
  BitmapTextButtonData *bb = (BitmapTextButtonData *)KitRecord(button);
  bb->Face = Bitmap("XTAPMUTE");
  bb->TextColour0 = 0xF2F4F6;
  SendMessageA(button, WM_SETTEXT, 0, (LPARAM) "BTN");
  Pump();

  Image shot = Capture(Parent);
  ASSERT_EQ(shot.Width, 700);
  ASSERT_EQ(shot.Height, 315);
  EXPECT_EQ(Difference(shot, 462, 282, BitmapImage(Bitmap("RZ2_MUTE_OUTPUT34_ON")), 0, 0, 36, 17), "");
  EXPECT_EQ(Difference(shot, 13, 110, BitmapImage(Bitmap("RZ2_MIC_ON")), 0, 0, 47, 17), "");
  ASSERT_TRUE(SaveBitmapFile(shot, "panel_kit_screenshot.bmp"));
  Image reread = BitmapImage(
      (HBITMAP)LoadImageA(NULL, "panel_kit_screenshot.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION));
  EXPECT_EQ(Difference(reread, shot), "") << "the written picture is not the screen";
}

} // namespace
