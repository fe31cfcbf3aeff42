/*
 * panel_commands_test - the panel in this program on the card of a
 * vkmachine: start-up from the driver's record, every menu command and
 * control reaching the driver's record (read back through the protocol by
 * a second device list), the latency rule, the preset, the monitor pause.
 */
#include "panel/tests/panel_fixture.h"

#include <string.h>

#include "panel/meter_polling.h"
#include "panel/mixer_model.h"
#include "panel/panel_commands.h"
#include "panel/panel_layout.h"
#include "panel/panel_shell.h"
#include "panel/res/resource.h"
#include "panel/tests/kit_fixture.h"
#include "tests/support/test_bound.h"

using namespace paneltest;

namespace {

class StartUpTest : public PanelTest {
protected:
  bool StartLater() override { return true; }
};

/* The first refresh runs against a shadow that matches nothing: the
 * levels count as changed, so their groups are unmuted on the card. */
TEST_F(StartUpTest, TakesTheDriversRecordAndUnmutesGroupsWithLevels)
{
  MixerRecord r = DriverRecord();
  r.Input12Mute = 1;
  r.Input12LevelL = 80;
  r.Output34LevelR = 10;
  r.Input34Source = 1;
  r.Monitor34 = 1;
  r.WheelStep = 4;
  WriteDriverRecord(r);
  StartPanel();
  MixerRecord d = DriverRecord();
  EXPECT_EQ(d.Input12Mute, 0);
  EXPECT_EQ(d.Input12LevelL, 80);
  EXPECT_EQ(d.Output34LevelR, 10);
  EXPECT_EQ(d.Input34Source, 1);
  EXPECT_EQ(0, memcmp(&CurrentRecord, &ShadowRecord, sizeof CurrentRecord));
  EXPECT_EQ(LabelText(ID_LEVEL_TEXT + 0), "-8.0dB");
  EXPECT_EQ(LabelText(ID_LEVEL_TEXT + 7), "-43.0dB");
  EXPECT_EQ(SendMessageA(Control(ID_FADER_FIRST), SBM_GETPOS, 0, 0), 80);
  EXPECT_EQ(Checked(ID_GUITAR34), 1);
  EXPECT_EQ(Checked(ID_LINE34), 0);
  EXPECT_EQ(Checked(ID_MONITOR34), 1);
  EXPECT_TRUE(MenuChecked(IDM_WHEEL_STEP_4));
  EXPECT_EQ(KitWheelStep, 4);
  EXPECT_TRUE(MenuChecked(IDM_RATE_44100));
  EXPECT_TRUE(MenuChecked(IDM_LATENCY_256));
  EXPECT_TRUE(MenuChecked(IDM_LINK));
  char title[64];
  GetWindowTextA(MainWindow, title, sizeof title);
  EXPECT_STREQ(title, "KWO VELK44 Zr - 1.3.0 (32bit)");
}

class MenuTest : public PanelTest {};

struct RateCase {
  int Item;
  int32_t Rate;
};

TEST_F(MenuTest, EachRateItemSetsTheCardsRate)
{
  const RateCase cases[] = {{IDM_RATE_32000, 32000},
                            {IDM_RATE_48000, 48000},
                            {IDM_RATE_88200, 88200},
                            {IDM_RATE_96000, 96000},
                            {IDM_RATE_44100, 44100}};
  for (const RateCase &c : cases) {
    Command(c.Item);
    EXPECT_EQ(DriverRecord().SampleRate, c.Rate);
    EXPECT_EQ(MachineCardRate(&Machine, 0), (ULONG)c.Rate);
    for (const RateCase &o : cases)
      EXPECT_EQ(MenuChecked(o.Item), o.Item == c.Item) << "item " << o.Item << " after " << c.Rate;
    EXPECT_EQ(DriverRecord().PanelTouched, 1);
  }
}

TEST_F(MenuTest, WheelStepsAndLinkReachTheRecord)
{
  const int steps[5] = {1, 2, 4, 8, 16};
  for (int i = 4; i >= 0; i--) {
    Command(MENU_WHEEL_FIRST + i);
    EXPECT_EQ(DriverRecord().WheelStep, steps[i]);
    EXPECT_EQ(KitWheelStep, steps[i]);
    /* Step 16 has no item: its group shows no check. */
    for (int j = 0; j < 5; j++)
      EXPECT_EQ(MenuChecked(MENU_WHEEL_FIRST + j), i == j && steps[i] != 16) << "step " << steps[i];
  }
  Command(IDM_LINK);
  EXPECT_EQ(DriverRecord().LinkFaders, 0);
  EXPECT_FALSE(MenuChecked(IDM_LINK));
  Command(IDM_LINK);
  EXPECT_EQ(DriverRecord().LinkFaders, 1);
  EXPECT_TRUE(MenuChecked(IDM_LINK));
}

/* (The system here keeps an owner with an owned popup out of the topmost
 * band, so the window's style is not looked at.) */
TEST_F(MenuTest, AlwaysOnTopTwiceLeavesTheItemUnchecked)
{
  Command(IDM_ALWAYS_ON_TOP);
  EXPECT_EQ(AlwaysOnTop, 1);
  EXPECT_TRUE(MenuChecked(IDM_ALWAYS_ON_TOP));
  Command(IDM_ALWAYS_ON_TOP);
  EXPECT_EQ(AlwaysOnTop, 0);
  EXPECT_FALSE(MenuChecked(IDM_ALWAYS_ON_TOP));
  EXPECT_FALSE(GetWindowLongA(MainWindow, GWL_EXSTYLE) & WS_EX_TOPMOST);
}

TEST_F(MenuTest, LatencyItemsChangeTheCardsBufferAndTheRecord)
{
  const int frames[6] = {48, 64, 128, 256, 512, 1024};
  for (int i = 0; i < 6; i++) {
    Command(MENU_LATENCY_FIRST + i);
    EXPECT_EQ(GetLatency(&Reader), (uint32_t)frames[i]);
    EXPECT_EQ(DriverRecord().BufferFrames, frames[i]);
    for (int j = 0; j < 6; j++)
      EXPECT_EQ(MenuChecked(MENU_LATENCY_FIRST + j), i == j);
  }
}

/* While an ASIO client streams, the driver refuses; the box names the
 * busy client and nothing changes. */
TEST_F(MenuTest, RefusedLatencyShowsTheBusyClientAndKeepsTheSize)
{
  HANDLE probe = StartStreaming(L"vkprobe.exe", L"--stream 200");
  ASSERT_NE(probe, (HANDLE)NULL) << "vkprobe did not stream";
  Command(IDM_LATENCY_512);
  std::vector<std::string> boxes = TakeBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Warning : Latency change failed !: MME Multichannel - running ! ! Please *STOP* and *CLOSE* it "
                      "and then try again");
  EXPECT_EQ(GetLatency(&Reader), 256u);
  EXPECT_EQ(DriverRecord().BufferFrames, 256);
  EXPECT_TRUE(MenuChecked(IDM_LATENCY_256));
  EXPECT_FALSE(MenuChecked(IDM_LATENCY_512));
  EXPECT_EQ(ProgramEnd(probe), 0u) << "vkprobe did not stream to its end";
}

/* A failed read after an accepted change answers 0: the record keeps the
 * size it had rather than 0 frames. */
TEST(LatencyReadTest, OnlyASizeTheDriverRunsIsTaken)
{
  const struct {
    uint32_t Answer;
    int32_t Want;
  } cases[] = {{0, 256}, {47, 256}, {48, 48}, {512, 512}, {1024, 1024}, {1025, 256}, {0xFFFFFFFFu, 256}};
  for (auto c : cases)
    EXPECT_EQ(LatencyOrKept(c.Answer, 256), c.Want) << "answer " << c.Answer;
}

TEST_F(MenuTest, FactoryDefaultSendsTheFactoryRecordAndKeepsTheRunningSize)
{
  Command(IDM_LATENCY_512);
  MixerRecord r = DriverRecord();
  r.Output12LevelL = 3;
  r.Mix12Mute = 0;
  r.Links.Entry[0][1].Active = 1;
  WriteDriverRecord(r);
  Command(IDM_FACTORY_DEFAULT);
  MixerRecord want;
  InitFactoryMixerRecord(&want);
  want.PanelTouched = 1;
  EXPECT_EQ(0, memcmp(&want, &CurrentRecord, sizeof want));
  MixerRecord d = DriverRecord();
  EXPECT_EQ(0, memcmp(&want, &d, sizeof want));
  EXPECT_EQ(GetLatency(&Reader), 512u);
  EXPECT_TRUE(MenuChecked(IDM_LATENCY_256));
}

TEST_F(MenuTest, CrossTapShowsAndHidesTheRoutingWindow)
{
  ASSERT_NE(Controls->RoutingWindow, (HWND)NULL);
  EXPECT_FALSE(IsWindowVisible(Controls->RoutingWindow));
  char cls[32];
  GetClassNameA(Controls->RoutingWindow, cls, sizeof cls);
  EXPECT_STREQ(cls, "Oru_XtapClass");
  EXPECT_EQ(GetWindow(Controls->RoutingWindow, GW_OWNER), MainWindow);
  Command(IDM_CROSSTAP);
  EXPECT_TRUE(IsWindowVisible(Controls->RoutingWindow));
  Command(IDM_CROSSTAP);
  EXPECT_FALSE(IsWindowVisible(Controls->RoutingWindow));
}

TEST_F(MenuTest, RoutingChangeSendsTheEditedTable)
{
  CurrentRecord.Links.Entry[CLIENT_ASIO][0] = LinkEntry{1, 0, CLIENT_MME, 1, 2, 0};
  CurrentRecord.Links.Entry[CLIENT_MME][2].FanIn = 1;
  Command(ID_ROUTING_CHANGED);
  MixerRecord d = DriverRecord();
  EXPECT_EQ(d.Links.Entry[CLIENT_ASIO][0].Active, 1);
  EXPECT_EQ(d.Links.Entry[CLIENT_ASIO][0].TargetPin, 2);
  EXPECT_EQ(d.Links.Entry[CLIENT_MME][2].FanIn, 1);
}

TEST_F(MenuTest, AboutOpensTheAboutBoxOverThePanel)
{
  Command(IDM_ABOUT);
  std::vector<std::string> boxes = TakeBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "About: ");
  EXPECT_EQ(DriverRecord().PanelTouched, 1);
}

/* Back from a suspension the card gets the whole record again. */
TEST_F(MenuTest, ResumeSendsTheRecordAgain)
{
  MixerRecord r = DriverRecord();
  r.Output12LevelR = 5;
  r.Monitor34 = 1;
  WriteDriverRecord(r);
  EXPECT_EQ(SendMessageA(MainWindow, WM_POWERBROADCAST, PANEL_POWER_SUSPEND, 0), TRUE);
  EXPECT_EQ(PowerEvent, PANEL_POWER_SUSPEND);
  EXPECT_EQ(SendMessageA(MainWindow, WM_POWERBROADCAST, PANEL_POWER_RESUME, 0), TRUE);
  MixerRecord d = DriverRecord();
  EXPECT_EQ(0, memcmp(&d, &CurrentRecord, sizeof d));
  EXPECT_EQ(d.Output12LevelR, 96);
  EXPECT_EQ(d.Monitor34, 0);
}

/* Exit destroys the window: the settings are written once and the
 * program's message loop ends. */
TEST_F(MenuTest, ExitWritesTheSettingsAndEndsTheLoop)
{
  Command(IDM_EXIT);
  EXPECT_FALSE(IsWindow(MainWindow));
  std::string data;
  DWORD type = 0;
  EXPECT_TRUE(ReadPanelValue("Mixer", &data, &type));
  EXPECT_EQ(type, (DWORD)REG_BINARY);
  EXPECT_EQ(data.size(), 540u);
}

} // namespace
