/*
 * panel_controls_program_test - the panel's controls on the card of a
 * vkmachine: each selector, toggle, fader and dial reaching the driver's
 * record, the refresh's rules between fields, and the text of the strips.
 */
#include "panel/tests/panel_fixture.h"

#include <string.h>

#include "panel/mixer_model.h"
#include "panel/panel_layout.h"
#include "panel/panel_shell.h"
#include "panel/res/resource.h"
#include "panel/tests/kit_fixture.h"
#include "tests/support/test_bound.h"

using namespace paneltest;

namespace {

class ControlTest : public PanelTest {};

struct SelectorCase {
  int Identifier;
  int32_t MixerRecord::*Field;
  int32_t Value;
  int Other; /* the toggle of the pair that ends unchecked */
};

/* Each selector twice: a click on the selected choice keeps it. */
TEST_F(ControlTest, SelectorsSetTheirFieldOnTheCard)
{
  const SelectorCase cases[] = {
      {ID_MIC12, &MixerRecord::Input12Source, 1, ID_LINE12},
      {ID_LINE12, &MixerRecord::Input12Source, 0, ID_MIC12},
      {ID_GUITAR34, &MixerRecord::Input34Source, 1, ID_LINE34},
      {ID_LINE34, &MixerRecord::Input34Source, 0, ID_GUITAR34},
      {ID_PRO_OUT, &MixerRecord::DigitalOutProfessional, 1, ID_CONSUMER_OUT},
      {ID_CONSUMER_OUT, &MixerRecord::DigitalOutProfessional, 0, ID_PRO_OUT},
      {ID_OUT34, &MixerRecord::DigitalOutSource, 1, ID_OUT12},
      {ID_OUT12, &MixerRecord::DigitalOutSource, 0, ID_OUT34},
      {ID_LOOPBACK, &MixerRecord::DigitalInLoopback, 1, ID_EXTERNAL},
      {ID_EXTERNAL, &MixerRecord::DigitalInLoopback, 0, ID_LOOPBACK},
  };
  for (const SelectorCase &c : cases)
    for (int click = 0; click < 2; click++) {
      /* The kit's toggle flips itself before it posts its click. */
      SendMessageA(Control(c.Identifier), BM_SETCHECK, !Checked(c.Identifier), 0);
      Command(c.Identifier);
      MixerRecord d = DriverRecord();
      EXPECT_EQ(d.*c.Field, c.Value) << "control " << std::hex << c.Identifier;
      EXPECT_EQ(Checked(c.Identifier), 1) << "control " << std::hex << c.Identifier;
      EXPECT_EQ(Checked(c.Other), 0) << "control " << std::hex << c.Other;
      EXPECT_EQ(d.PanelTouched, 1);
    }
}

struct FlipCase {
  int Identifier;
  int32_t MixerRecord::*Field;
};

TEST_F(ControlTest, TogglesFlipTheirFieldOnTheCard)
{
  const FlipCase cases[] = {
      {ID_MONITOR12, &MixerRecord::Monitor12},         {ID_MONITOR34, &MixerRecord::Monitor34},
      {ID_MIX12_TOGGLE, &MixerRecord::Mix12Mute},      {ID_MIX34_TOGGLE, &MixerRecord::Mix34Mute},
      {ID_MUTE_FIRST + 0, &MixerRecord::Input12Mute},  {ID_MUTE_FIRST + 1, &MixerRecord::Input34Mute},
      {ID_MUTE_FIRST + 2, &MixerRecord::Output12Mute}, {ID_MUTE_FIRST + 3, &MixerRecord::Output34Mute},
  };
  for (const FlipCase &c : cases) {
    int32_t before = DriverRecord().*c.Field;
    Command(c.Identifier);
    EXPECT_EQ(DriverRecord().*c.Field, before == 0 ? 1 : 0) << "control " << std::hex << c.Identifier;
    Command(c.Identifier);
    EXPECT_EQ(DriverRecord().*c.Field, before) << "control " << std::hex << c.Identifier;
  }
}

TEST_F(ControlTest, MixTogglesShowTheDialsLookAndThePathPicture)
{
  EXPECT_EQ(Checked(ID_MIX12_TOGGLE), 0);
  EXPECT_EQ(Checked(ID_MIX12_DIAL), 0);
  Command(ID_MIX12_TOGGLE);
  EXPECT_EQ(DriverRecord().Mix12Mute, 0);
  EXPECT_EQ(Checked(ID_MIX12_TOGGLE), 1);
  EXPECT_EQ(Checked(ID_MIX12_DIAL), 1);
  EXPECT_EQ(Checked(ID_MIX34_DIAL), 0);
  /* Only MIX 1/2 on: its picture, drawn over the background. */
  kittest::Image shown = kittest::Capture(MainWindow);
  HBITMAP path = LoadBitmapA(PanelInstance, "RZ2_PATH_OFF_ON");
  kittest::Image want = kittest::BitmapImage(path);
  DeleteObject(path);
  EXPECT_EQ(kittest::Difference(shown, 383, 36, want, 0, 0, want.Width, want.Height), "");
}

struct PhantomCase {
  int32_t Source;
  int32_t Want;
  int Mic, Phantom; /* the two toggles after the click */
};

/* The digital source holds only while the digital input is locked: every
 * meter tick takes the input's state from the card, and an unlocked input
 * sends inputs 1/2 back to the line. The card's own output looped back
 * keeps it locked throughout. */
TEST_F(ControlTest, PhantomPowerNeedsTheMicrophone)
{
  SendMessageA(Control(ID_LOOPBACK), BM_SETCHECK, 1, 0);
  Command(ID_LOOPBACK);
  {
    vktest::WaitingFor waiting("the digital input's lock");
    ASSERT_TRUE(PumpFor([&] { return CurrentRecord.DigitalInRate != 0; }, 10000)) << "the digital input did not lock";
  }
  const PhantomCase cases[] = {{0, 0, 0, 0}, {1, 2, 1, 1}, {2, 1, 1, 0}, {3, 3, 0, 0}};
  for (const PhantomCase &c : cases) {
    CurrentRecord.Input12Source = c.Source;
    ApplyRecord(MainWindow);
    SendMessageA(Control(ID_MIC48V), BM_SETCHECK, !Checked(ID_MIC48V), 0);
    Command(ID_MIC48V);
    EXPECT_EQ(DriverRecord().Input12Source, c.Want) << "from source " << c.Source;
    EXPECT_EQ(Checked(ID_MIC12), c.Mic) << "from source " << c.Source;
    EXPECT_EQ(Checked(ID_MIC48V), c.Phantom) << "from source " << c.Source;
  }
}

TEST_F(ControlTest, DigitalInputNeedsALockedInput)
{
  SendMessageA(Control(ID_DIGITAL12), BM_SETCHECK, 1, 0);
  Command(ID_DIGITAL12);
  std::vector<std::string> boxes = TakeBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0],
            "Warning : Input 1/2 select failed !: Please connect  digital IN to other device and then try again");
  EXPECT_EQ(DriverRecord().Input12Source, 0);
  EXPECT_EQ(Checked(ID_DIGITAL12), 0);
  EXPECT_EQ(Checked(ID_LINE12), 1);
}

TEST_F(ControlTest, StatusIndicatorsShowTheDriversStateAgain)
{
  for (int id : {ID_CONSUMER_IN, ID_PRO_IN}) {
    SendMessageA(Control(id), BM_SETCHECK, !Checked(id), 0);
    Command(id);
    EXPECT_EQ(Checked(ID_CONSUMER_IN), 1);
    EXPECT_EQ(Checked(ID_PRO_IN), 0);
  }
}

struct FaderCase {
  int Identifier;
  int Link;
  int32_t MixerRecord::*Moved;
  int32_t MixerRecord::*Other;
};

TEST_F(ControlTest, FadersSetTheirLevelAndTheLinkedOne)
{
  const FaderCase cases[] = {
      {ID_FADER_FIRST + 0, 1, &MixerRecord::Input12LevelL, &MixerRecord::Input12LevelR},
      {ID_FADER_FIRST + 3, 1, &MixerRecord::Input34LevelR, &MixerRecord::Input34LevelL},
      {ID_FADER_FIRST + 4, 0, &MixerRecord::Output12LevelL, &MixerRecord::Output12LevelR},
      {ID_FADER_FIRST + 6, 1, &MixerRecord::Output34LevelL, &MixerRecord::Output34LevelR},
      {ID_FADER_FIRST + 6, 0, &MixerRecord::Output34LevelL, &MixerRecord::Output34LevelR},
      {ID_FADER_FIRST + 7, 0, &MixerRecord::Output34LevelR, &MixerRecord::Output34LevelL},
  };
  int value = 10;
  for (const FaderCase &c : cases) {
    if (CurrentRecord.LinkFaders != c.Link)
      Command(IDM_LINK);
    int32_t other = DriverRecord().*c.Other;
    value += 7;
    Scroll(c.Identifier, value);
    MixerRecord d = DriverRecord();
    EXPECT_EQ(d.*c.Moved, value) << "fader " << std::hex << c.Identifier;
    EXPECT_EQ(d.*c.Other, c.Link ? value : other) << "fader " << std::hex << c.Identifier;
  }
}

/* A moved fader unmutes its group; the strip's text follows with the gain. */
TEST_F(ControlTest, FaderUnmutesItsGroupAndGainEntersTheText)
{
  Command(ID_MUTE_FIRST + 0);
  ASSERT_EQ(DriverRecord().Input12Mute, 1);
  Scroll(ID_FADER_FIRST + 0, 90);
  EXPECT_EQ(DriverRecord().Input12Mute, 0);
  EXPECT_EQ(Checked(ID_MUTE_FIRST + 0), 0);
  Command(IDM_LINK);
  Scroll(ID_FADER_FIRST + 0, 96);
  Scroll(ID_FADER_FIRST + 1, 0);
  Scroll(ID_GAIN12_DIAL, 48);
  MixerRecord d = DriverRecord();
  EXPECT_EQ(d.Input12Gain, 48);
  EXPECT_EQ(LabelText(ID_LEVEL_TEXT + 0), "24.0dB");
  EXPECT_EQ(LabelText(ID_LEVEL_TEXT + 1), "-24.0dB");
  Scroll(ID_GAIN34_DIAL, 5);
  EXPECT_EQ(DriverRecord().Input34Gain, 5);
  EXPECT_EQ(LabelText(ID_LEVEL_TEXT + 2), "2.5dB");
  EXPECT_EQ(LabelText(ID_LEVEL_TEXT + 4), "0.0dB");
}

/* The dial at x = 460 is MIX 1/2's. */
TEST_F(ControlTest, MixDialsSetBothLevelsOfTheirGroup)
{
  Scroll(ID_MIX12_DIAL, 30);
  MixerRecord d = DriverRecord();
  EXPECT_EQ(d.Mix12LevelL, 30);
  EXPECT_EQ(d.Mix12LevelR, 30);
  EXPECT_EQ(LabelText(ID_MIX12_TEXT), "-18dB");
  Scroll(ID_MIX34_DIAL, 0);
  d = DriverRecord();
  EXPECT_EQ(d.Mix34LevelL, 0);
  EXPECT_EQ(d.Mix34LevelR, 0);
  EXPECT_EQ(LabelText(ID_MIX34_TEXT), "-48dB");
  RECT r;
  GetWindowRect(Control(ID_MIX12_DIAL), &r);
  MapWindowPoints(NULL, MainWindow, (POINT *)&r, 2);
  EXPECT_EQ(r.left, 460);
}

} // namespace
