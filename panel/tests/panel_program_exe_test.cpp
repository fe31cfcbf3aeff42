/*
 * panel_program_exe_test - vkpanel_rig.exe, the panel program, beside a
 * vkmachine: its command line, the single instance, its end by
 * WM_PANEL_QUIT, its silent end without a card, its tray icon as the
 * shell's notification area receives it, and the Windows sound settings
 * started through a stand-in rundll32.exe.
 */
#include "panel/tests/panel_fixture.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "panel/panel_shell.h"
#include "tests/support/test_bound.h"

using namespace paneltest;

namespace {

const DWORD END_WAIT_MS = 20000;

class ProgramTest : public MachineTest {
protected:
  void TearDown() override
  {
    for (HANDLE p : Programs) {
      HWND w = FindWindowA("V44ZrPan", NULL);
      if (w != NULL)
        PostMessageA(w, WM_PANEL_QUIT, 0, 0);
      if (End(p) == ~0u)
        ADD_FAILURE() << "a panel did not end";
    }
    Programs.clear();
    MachineTest::TearDown();
  }

  HANDLE Start(const char *Arguments, const char *Directory = NULL)
  {
    HANDLE p = StartPanelProgram(Arguments, Directory);
    if (p != NULL)
      Programs.push_back(p);
    return p;
  }

  /* The program's exit code once it ends (pumping this thread, whose tray
   * window the program talks to); ~0u when it did not end. */
  DWORD End(HANDLE Program)
  {
    vktest::WaitingFor waiting("a panel program's end");
    DWORD code = ~0u;
    bool ended = PumpFor([&] { return WaitForSingleObject(Program, 0) == WAIT_OBJECT_0; }, END_WAIT_MS);
    if (ended)
      GetExitCodeProcess(Program, &code);
    else
      TerminateProcess(Program, 1);
    for (size_t i = 0; i < Programs.size(); i++)
      if (Programs[i] == Program)
        Programs.erase(Programs.begin() + (long)i);
    CloseHandle(Program);
    return code;
  }

  /* The program's main window once the program waits for input, its
   * start-up done (NULL after a bound). */
  HWND Window(HANDLE Program)
  {
    HWND w = NULL;
    PumpFor(
        [&] {
          return (w = FindWindowA("V44ZrPan", NULL)) != NULL && TrayNotices.size() > 0 &&
                 WaitForInputIdle(Program, 0) == 0;
        },
        END_WAIT_MS);
    return w;
  }

  std::vector<HANDLE> Programs;
};

struct CommandLineCase {
  const char *Arguments;
  bool Shown;
};

TEST_F(ProgramTest, OnlyInstallOrFirstShowTheWindowAtStart)
{
  const CommandLineCase cases[] = {{NULL, false},    {"install", false}, {"Install now", false},
                                   {"first", false}, {"Install", true},  {"First", true}};
  for (const CommandLineCase &c : cases) {
    HANDLE p = Start(c.Arguments);
    ASSERT_NE(p, (HANDLE)NULL);
    HWND w = Window(p);
    ASSERT_NE(w, (HWND)NULL) << "no panel window for " << (c.Arguments ? c.Arguments : "(none)");
    EXPECT_EQ(IsWindowVisible(w) != FALSE, c.Shown) << (c.Arguments ? c.Arguments : "(none)");
    PostMessageA(w, WM_PANEL_QUIT, 0, 0);
    EXPECT_EQ(End(p), 0u);
    TrayNotices.clear();
  }
}

TEST_F(ProgramTest, ASecondStartActivatesTheFirstAndQuitEndsIt)
{
  HANDLE first = Start(NULL);
  HWND w = Window(first);
  ASSERT_NE(w, (HWND)NULL);
  EXPECT_FALSE(IsWindowVisible(w));
  HANDLE second = Start("Install");
  EXPECT_EQ(End(second), 0u) << "the second start did not end at once";
  EXPECT_TRUE(PumpFor([&] { return IsWindowVisible(w) != FALSE; })) << "the first panel was not shown";
  EXPECT_EQ(FindWindowA("V44ZrPan", NULL), w);
  ClearPanelValues();
  PostMessageA(w, WM_PANEL_QUIT, 0, 0);
  EXPECT_EQ(End(first), 0u);
  std::string mixer;
  DWORD type = 0;
  EXPECT_TRUE(ReadPanelValue("Mixer", &mixer, &type)) << "the settings were not saved at the end";
  EXPECT_EQ(mixer.size(), sizeof(MixerRecord));
}

TEST_F(ProgramTest, TheTrayIconAppearsAndAClickOnItShowsThePanel)
{
  HANDLE p = Start(NULL);
  HWND w = Window(p);
  ASSERT_NE(w, (HWND)NULL);
  ASSERT_EQ(TrayNotices.size(), 1u);
  const TrayNotice &added = TrayNotices[0];
  EXPECT_EQ(added.Request, (DWORD)NIM_ADD);
  EXPECT_EQ(added.Window, (LONG)(LONG_PTR)w);
  EXPECT_EQ(added.Id, 1287u);
  EXPECT_EQ(added.Flags, (UINT)(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(added.CallbackMessage, 0x400u);
  EXPECT_EQ(added.Tip, "KWO VELK44 Zr 1.3.0 (32bit)");
  EXPECT_FALSE(IsWindowVisible(w));
  /* The shell reports a move first, then the button. */
  PostMessageA(w, added.CallbackMessage, added.Id, WM_MOUSEMOVE);
  PostMessageA(w, added.CallbackMessage, added.Id, WM_LBUTTONDOWN);
  EXPECT_TRUE(PumpFor([&] { return IsWindowVisible(w) != FALSE; })) << "a click on the icon did not show the panel";
  PostMessageA(w, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(PumpFor([&] { return IsWindowVisible(w) == FALSE; })) << "the close button did not hide the panel";
  PostMessageA(w, added.CallbackMessage, added.Id, WM_RBUTTONDOWN);
  EXPECT_TRUE(PumpFor([&] { return IsWindowVisible(w) != FALSE; })) << "the right button did not show the panel";
  PostMessageA(w, WM_COMMAND, 105, 0);
  EXPECT_EQ(End(p), 0u);
  ASSERT_EQ(TrayNotices.size(), 2u);
  EXPECT_EQ(TrayNotices[1].Request, (DWORD)NIM_DELETE);
  EXPECT_EQ(TrayNotices[1].Id, 1287u);
}

TEST_F(ProgramTest, TheSoundSettingsStartThroughRundll32)
{
  std::string dir = VK_STANDIN_DIR;
  std::string record = dir + "/rundll32_command_line.txt";
  remove(record.c_str());
  std::string windowsDir = "Z:" + dir;
  for (char &ch : windowsDir)
    if (ch == '/')
      ch = '\\';
  HANDLE p = Start(NULL, windowsDir.c_str());
  HWND w = Window(p);
  ASSERT_NE(w, (HWND)NULL);
  PostMessageA(w, WM_COMMAND, 32790, 0);
  std::string line;
  {
    vktest::WaitingFor waiting("the stand-in rundll32's record");
    EXPECT_TRUE(PumpFor(
        [&] {
          FILE *f = fopen(record.c_str(), "rb");
          if (f == NULL)
            return false;
          char text[512] = "";
          size_t n = fread(text, 1, sizeof text - 1, f);
          fclose(f);
          line.assign(text, n);
          return n > 0;
        },
        END_WAIT_MS))
        << "rundll32.exe was not started";
  }
  EXPECT_EQ(line, "rundll32.exe shell32.dll,Control_RunDLL mmsys.cpl");
  PostMessageA(w, WM_PANEL_QUIT, 0, 0);
  EXPECT_EQ(End(p), 0u);
}

class NoCardTest : public ProgramTest {
protected:
  ULONG Cards() override { return 0; }
};

TEST_F(NoCardTest, WithoutACardThePanelEndsAtOnceAndShowsNothing)
{
  for (const char *arguments : {(const char *)NULL, "First"}) {
    HANDLE p = Start(arguments);
    ASSERT_NE(p, (HANDLE)NULL);
    EXPECT_EQ(End(p), 0u);
    EXPECT_EQ(FindWindowA("V44ZrPan", NULL), (HWND)NULL);
    EXPECT_EQ(FindWindowA("#32770", NULL), (HWND)NULL) << "a message box was shown";
    EXPECT_TRUE(TrayNotices.empty());
  }
}

} // namespace
