/*
 * panel_model_test - the panel's records against the card of a vkmachine:
 * the preset and what a foreign value does to it, the monitor pause, the
 * meters with a streaming ASIO client, the digital input's clock, the
 * card's rate changed by another program, the driver's notification, and
 * the window's place and settings in the registry.
 */
#include "panel/tests/panel_fixture.h"

#include <string.h>

#include "panel/meter_polling.h"
#include "panel/mixer_model.h"
#include "panel/panel_commands.h"
#include "panel/panel_layout.h"
#include "panel/panel_shell.h"
#include "panel/res/resource.h"
#include "tests/support/test_bound.h"

using namespace paneltest;

namespace {

class PresetTest : public PanelTest {
protected:
  void Run(int Identifier) { OnPanelCommand(MainWindow, MAKEWPARAM(Identifier, 0), 0); }
};

TEST_F(PresetTest, SaveThenLoadBringsBackEveryFieldWithTheLinks)
{
  CurrentRecord.Output12LevelL = 11;
  CurrentRecord.Links.Entry[CLIENT_INPUT][3] = LinkEntry{1, 0, CLIENT_ASIO, 1, 1, 0};
  CurrentRecord.Links.Entry[CLIENT_ASIO][1].FanIn = 1;
  ApplyRecord(MainWindow);
  Run(IDM_PRESET_SAVE);
  MixerRecord saved = ShadowRecord;
  std::string data;
  DWORD type = 0;
  ASSERT_TRUE(ReadPanelValue(PRESET_VALUE_NAME, &data, &type));
  EXPECT_EQ(type, (DWORD)REG_BINARY);
  ASSERT_EQ(data.size(), sizeof(MixerRecord));
  Run(IDM_FACTORY_DEFAULT);
  ASSERT_EQ(DriverRecord().Output12LevelL, 96);
  Run(IDM_PRESET_LOAD);
  MixerRecord d = DriverRecord();
  EXPECT_EQ(0, memcmp(&d, &saved, sizeof d));
  EXPECT_EQ(d.Links.Entry[CLIENT_INPUT][3].TargetColumn, CLIENT_ASIO);
  EXPECT_EQ(SendMessageA(Control(ID_FADER_FIRST + 4), SBM_GETPOS, 0, 0), 11);
}

struct ForeignValue {
  const char *What;
  DWORD Type;
  DWORD Bytes;
};

/* A value that is not one record of REG_BINARY is not taken: the card
 * and the saved mixer keep the record as it was, not the value's bytes. */
TEST_F(PresetTest, AForeignValueLeavesTheRecordAsItWas)
{
  const ForeignValue cases[] = {{"missing", REG_NONE, 0},         {"text", REG_SZ, 540},
                                {"number", REG_DWORD, 4},         {"short binary", REG_BINARY, 539},
                                {"long binary", REG_BINARY, 541}, {"a few bytes", REG_BINARY, 8}};
  unsigned char junk[600];
  memset(junk, 0x5A, sizeof junk);
  junk[sizeof junk - 1] = 0;
  for (const ForeignValue &c : cases) {
    ClearPanelValues();
    if (c.Bytes != 0)
      WritePanelValue(PRESET_VALUE_NAME, c.Type, junk, c.Bytes);
    MixerRecord before = DriverRecord();
    Run(IDM_PRESET_LOAD);
    MixerRecord after = DriverRecord();
    before.PanelTouched = 1;
    EXPECT_EQ(0, memcmp(&before, &after, sizeof before)) << c.What;
    SaveSettings(MainWindow);
    std::string mixer;
    DWORD type = 0;
    ASSERT_TRUE(ReadPanelValue("Mixer", &mixer, &type));
    EXPECT_EQ(0, memcmp(mixer.data(), &before, sizeof before)) << c.What;
  }
}

/* The pause that choosing the microphone puts on monitoring. */
class MonitorPauseTest : public PanelTest {
protected:
  void SetUp() override
  {
    PanelTest::SetUp();
    if (HasFatalFailure())
      return;
    CurrentRecord.Monitor12 = 1;
    ApplyRecord(MainWindow);
    Select(ID_MIC12);
    ASSERT_EQ(MonitorRestoreSource, 1) << "the pause was not armed";
    ASSERT_EQ(DriverRecord().Monitor12, 0);
    ASSERT_EQ(Checked(ID_MONITOR12), 1);
  }
  void Select(int Identifier) { OnPanelCommand(MainWindow, MAKEWPARAM(Identifier, 1), (LPARAM)Control(Identifier)); }
  /* A tick of the restore timer that was queued before a cancel. */
  void LateTick() { SendMessageA(MainWindow, WM_TIMER, TIMER_MONITOR_RESTORE, 0); }
};

TEST_F(MonitorPauseTest, MonitoringComesBackAfterThePause)
{
  vktest::WaitingFor waiting("the monitor restore timer");
  EXPECT_TRUE(PumpFor([&] { return CurrentRecord.Monitor12 == 1; })) << "monitoring did not come back";
  EXPECT_EQ(DriverRecord().Monitor12, 1);
  EXPECT_EQ(Checked(ID_MONITOR12), 1);
  EXPECT_EQ(MonitorRestoreSource, -1);
}

/* Phantom power during the pause: monitoring must stay off. */
TEST_F(MonitorPauseTest, PhantomPowerDuringThePauseKeepsMonitoringOff)
{
  Select(ID_MIC48V);
  EXPECT_EQ(CurrentRecord.Input12Source, 2);
  EXPECT_EQ(MonitorRestoreSource, -1);
  EXPECT_EQ(Checked(ID_MONITOR12), 0);
  LateTick();
  MixerRecord d = DriverRecord();
  EXPECT_EQ(d.Input12Source, 2);
  EXPECT_EQ(d.Monitor12, 0);
}

TEST_F(MonitorPauseTest, AnotherSourceDuringThePauseKeepsMonitoringOff)
{
  Select(ID_LINE12);
  EXPECT_EQ(MonitorRestoreSource, -1);
  LateTick();
  EXPECT_EQ(DriverRecord().Monitor12, 0);
  EXPECT_EQ(Checked(ID_MONITOR12), 0);
}

/* The user's own monitor click wins over the pending restore. */
TEST_F(MonitorPauseTest, AMonitorClickDuringThePauseEndsIt)
{
  Select(ID_MONITOR12);
  EXPECT_EQ(MonitorRestoreSource, -1);
  EXPECT_EQ(DriverRecord().Monitor12, 1);
  Select(ID_MONITOR12);
  LateTick();
  EXPECT_EQ(DriverRecord().Monitor12, 0);
  EXPECT_EQ(Checked(ID_MONITOR12), 0);
}

/* A record from another program that changes the source ends it too. */
TEST_F(MonitorPauseTest, ARecordReadFromTheDriverDuringThePauseEndsIt)
{
  MixerRecord r = DriverRecord();
  r.Input12Source = 2;
  WriteDriverRecord(r);
  ReloadRecord();
  EXPECT_EQ(MonitorRestoreSource, -1);
  LateTick();
  EXPECT_EQ(DriverRecord().Monitor12, 0);
}

TEST(MeterTest, LevelsBecomeHalfDecibelPixels)
{
  const struct {
    int32_t Level;
    double Pixels;
  } cases[] = {{255, 96}, {128, 84}, {64, 71}, {16, 47}, {2, 11}, {1, 0}};
  for (auto c : cases)
    EXPECT_EQ(LevelToPixels(c.Level), c.Pixels) << "level " << c.Level;
  EXPECT_LT(LevelToPixels(0), -1000.0);
  EXPECT_LT(LevelToPixels(-5), -1000.0);
}

TEST(MeterTest, PeaksShowAtOnceAndFallTwoPixelsATick)
{
  int shown = NextMeterPixels(0, 255);
  EXPECT_EQ(shown, 96);
  for (int tick = 1; tick <= 48; tick++) {
    shown = NextMeterPixels(shown, 0);
    EXPECT_EQ(shown, 96 - 2 * tick);
  }
  EXPECT_EQ(NextMeterPixels(0, 0), 0);
  int steady = NextMeterPixels(0, 128);
  EXPECT_EQ(steady, 84);
  steady = NextMeterPixels(steady, 128);
  EXPECT_EQ(steady, 82);
  EXPECT_EQ(NextMeterPixels(steady, 128), 84);
}

class LiveCardTest : public PanelTest {};

TEST_F(LiveCardTest, MetersFollowAToneStreamedByAnAsioClient)
{
  /* About 6 s of tone at 256 frames; it ends by itself, closing its
   * channels. */
  HANDLE probe = StartStreaming(L"vkprobe.exe", L"--stream 1000");
  ASSERT_NE(probe, (HANDLE)NULL) << "vkprobe did not stream";
  {
    vktest::WaitingFor waiting("the output meters");
    EXPECT_TRUE(PumpFor([&] { return MeterPixels[0] >= 70 && MeterPixels[1] >= 70; }, 20000))
        << "outputs 1/2 show " << MeterPixels[0] << " and " << MeterPixels[1];
  }
  EXPECT_EQ(MeterPixels[2], 0);
  EXPECT_EQ(MeterPixels[3], 0);
  EXPECT_EQ(ProgramEnd(probe), 0u) << "vkprobe did not stream to its end";
  vktest::WaitingFor waiting("the meters to fall");
  EXPECT_TRUE(PumpFor([&] { return MeterPixels[0] == 0; }, 20000)) << "output 1 stays at " << MeterPixels[0];
}

/* The card's own digital output looped back locks the digital input. */
TEST_F(LiveCardTest, TheDigitalInputsLockAndRateShowAndInputs12FollowIt)
{
  SendMessageA(Control(ID_LOOPBACK), BM_SETCHECK, 1, 0);
  Command(ID_LOOPBACK);
  {
    vktest::WaitingFor waiting("the digital input's lock");
    ASSERT_TRUE(PumpFor([&] { return CurrentRecord.DigitalInRate == 44100; }, 10000))
        << "digital input rate " << CurrentRecord.DigitalInRate;
  }
  EXPECT_EQ(LabelText(ID_CLOCK_TEXT), "Ext 44100Hz");
  EXPECT_EQ(DriverRecord().DigitalInRate, 44100);
  Command(ID_DIGITAL12);
  EXPECT_EQ(DriverRecord().Input12Source, 3);
  EXPECT_EQ(Checked(ID_DIGITAL12), 1);
  /* While inputs 1/2 take the digital input, the rate is the input's. */
  Command(IDM_RATE_96000);
  EXPECT_EQ(DriverRecord().SampleRate, 44100);
  EXPECT_TRUE(MenuChecked(IDM_RATE_44100));
  SendMessageA(Control(ID_EXTERNAL), BM_SETCHECK, 1, 0);
  Command(ID_EXTERNAL);
  {
    vktest::WaitingFor waiting("the digital input's unlock");
    ASSERT_TRUE(PumpFor([&] { return CurrentRecord.DigitalInRate == 0; }, 10000));
  }
  EXPECT_EQ(LabelText(ID_CLOCK_TEXT), "Unlock ");
  MixerRecord d = DriverRecord();
  EXPECT_EQ(d.Input12Source, 0);
  EXPECT_EQ(d.SampleRate, 44100);
  EXPECT_EQ(Checked(ID_LINE12), 1);
  EXPECT_EQ(Checked(ID_DIGITAL12), 0);
}

/* An ASIO host's rate change: the menu and both records follow. */
TEST_F(LiveCardTest, ARateChangedByAnotherProgramMovesTheCheckMark)
{
  ASSERT_TRUE(SetAsioRate(&Reader, 96000));
  {
    vktest::WaitingFor waiting("the rate check mark");
    EXPECT_TRUE(PumpFor([&] { return MenuChecked(IDM_RATE_96000); })) << "96000 Hz is not checked";
  }
  EXPECT_FALSE(MenuChecked(IDM_RATE_44100));
  EXPECT_EQ(CurrentRecord.SampleRate, 96000);
  EXPECT_EQ(ShadowRecord.SampleRate, 96000);
}

/* A record written by another program shows once the driver sets the
 * panel's event, which it does after a master-volume direct call: the
 * worker wakes and the window thread re-reads the record. */
TEST_F(LiveCardTest, TheNotificationEventReloadsTheRecord)
{
  ASSERT_NE(NotifyThread, (HANDLE)NULL) << "the worker did not start";
  MixerRecord r = DriverRecord();
  r.Output12LevelL = 33;
  r.Output34Mute = 1;
  WriteDriverRecord(r);
  /* The controller drops the first level request after its start. */
  ASSERT_TRUE(MachineCardVolume(&Machine, 0, 0, 16, 16)) << "no direct call";
  ASSERT_TRUE(MachineCardVolume(&Machine, 0, 0, 8, 12)) << "no direct call";
  {
    vktest::WaitingFor waiting("the reload");
    EXPECT_TRUE(PumpFor([&] { return CurrentRecord.Output12LevelL == 33; })) << "the record was not re-read";
  }
  EXPECT_EQ(SendMessageA(Control(ID_FADER_FIRST + 4), SBM_GETPOS, 0, 0), 33);
  EXPECT_EQ(Checked(ID_MUTE_FIRST + 3), 1);
  EXPECT_EQ(CurrentRecord.MasterLevelL, 48);
  EXPECT_EQ(CurrentRecord.MasterLevelR, 72);
  EXPECT_EQ(0, memcmp(&CurrentRecord, &ShadowRecord, sizeof CurrentRecord));
}

class SettingsTest : public PanelTest {
protected:
  bool StartLater() override { return true; }
  int32_t Value(const char *Name)
  {
    std::string data;
    DWORD type = 0;
    EXPECT_TRUE(ReadPanelValue(Name, &data, &type)) << Name;
    EXPECT_EQ(type, (DWORD)REG_BINARY) << Name;
    int32_t v = 0;
    if (data.size() == sizeof v)
      memcpy(&v, data.data(), sizeof v);
    else
      ADD_FAILURE() << Name << " has " << data.size() << " bytes";
    return v;
  }
};

/* Hiding saves: Close Window and the close button alike. */
TEST_F(SettingsTest, HidingTheWindowSavesItsPlaceAndTheMixer)
{
  StartPanel();
  for (int way = 0; way < 2; way++) {
    ClearPanelValues();
    ShowWindow(MainWindow, SW_SHOWNORMAL);
    MoveWindow(MainWindow, 40 + way, 30, 720, 380, FALSE);
    if (way == 0)
      Command(IDM_CLOSE_WINDOW);
    else
      SendMessageA(MainWindow, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_FALSE(IsWindowVisible(MainWindow));
    EXPECT_TRUE(IsWindow(MainWindow));
    EXPECT_EQ(Value("WinX"), 40 + way);
    EXPECT_EQ(Value("WinY"), 30);
    EXPECT_EQ(Value("Card"), 1);
    std::string mixer;
    DWORD type = 0;
    ASSERT_TRUE(ReadPanelValue("Mixer", &mixer, &type));
    ASSERT_EQ(mixer.size(), sizeof(MixerRecord));
    EXPECT_EQ(0, memcmp(mixer.data(), &ShadowRecord, sizeof ShadowRecord));
  }
}

struct PlaceCase {
  int32_t X, Y;
  bool Stored;
  DWORD Type;
};

TEST_F(SettingsTest, TheStoredPlaceIsTakenOnScreenAndCentredOtherwise)
{
  const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
  const int midX = (cx - 700) / 2, midY = (cy - 315) / 2;
  const struct {
    PlaceCase Stored;
    int WantX, WantY;
  } cases[] = {
      {{100, 50, true, REG_BINARY}, 100, 50},     {{-20, 50, true, REG_BINARY}, midX, 50},
      {{cx - 699, 0, true, REG_BINARY}, midX, 0}, {{0, 0, false, REG_BINARY}, midX, midY},
      {{100, 50, true, REG_DWORD}, midX, midY},
  };
  for (auto &c : cases) {
    ClearPanelValues();
    if (c.Stored.Stored) {
      WritePanelValue("WinX", c.Stored.Type, &c.Stored.X, 4);
      WritePanelValue("WinY", c.Stored.Type, &c.Stored.Y, 4);
    }
    StartPanel();
    RECT r;
    GetWindowRect(MainWindow, &r);
    EXPECT_EQ(r.left, c.WantX) << "stored x " << c.Stored.X;
    EXPECT_EQ(r.top, c.WantY) << "stored y " << c.Stored.Y;
    RECT client;
    GetClientRect(MainWindow, &client);
    EXPECT_GE(client.right, 700);
    EXPECT_GE(client.bottom, 315);
    EndPanelNow();
  }
}

} // namespace
