/*
 * panel_fixture.h - the panel against the card of a vkmachine of the
 * test's own: in this test program (its main window, records and controls
 * at hand), or as the program vkpanel_rig.exe beside it. A second device
 * list of the test reads back what the driver holds, as another program
 * would. Windows live on a desktop of the test program's own, on its own
 * display.
 */
#ifndef VK_PANEL_TESTS_PANEL_FIXTURE_H
#define VK_PANEL_TESTS_PANEL_FIXTURE_H

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devaccess/device_commands.h"
#include "panel/tests/kit_fixture.h"
#include "rig/hosts/vkmachine/tests/machine_process.h"
#include "tests/support/tray_standin.h"

namespace paneltest {

/* The desktop of this test program, made on first use; its name. */
const char *OwnDesktop(void);

/* The requests the shell's notification area received, in order (its
 * stand-in, tray_standin.h, on this program's desktop and pumped by the
 * test's own thread); cleared by every SetUp. */
extern std::vector<TrayNotice> TrayNotices;
void StartTray(void);

/* Runs this thread's pending messages until Condition holds; false after
 * a bound of a few seconds. */
bool PumpUntil(bool (*Condition)(void *), void *Context, unsigned Milliseconds = 5000);
template <typename F> bool PumpFor(F Condition, unsigned Milliseconds = 5000)
{
  return PumpUntil([](void *c) { return (*(F *)c)(); }, &Condition, Milliseconds);
}
void Pump(void);

/* The panel's registry key emptied of the panel's values. */
void ClearPanelValues(void);
bool ReadPanelValue(const char *Name, std::string *Data, DWORD *Type);
void WritePanelValue(const char *Name, DWORD Type, const void *Data, DWORD Bytes);

/* One machine for the tests of a suite: SetUp starts it when none with
 * this suite's cards runs, and puts the card back to its factory record,
 * 256 frames and 44100 Hz; the suite's end shuts it down. */
class MachineTest : public ::testing::Test {
protected:
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;
  /* Cards of the machine. */
  virtual ULONG Cards() { return 1; }
  /* The machine's clock: real time unless a test moves it itself. */
  virtual bool VirtualClock() { return false; }

  /* The record as the driver holds it. */
  MixerRecord DriverRecord();
  void WriteDriverRecord(const MixerRecord &Record);

  static MachineProcess Machine;
  static ULONG MachineCards;
  static bool MachineVirtual;
  DeviceList Reader = {};
};

/* The panel in this program: WinMain's steps up to the shown window. */
class PanelTest : public MachineTest {
protected:
  void SetUp() override;
  void TearDown() override;
  /* Starts the panel; SetUp does with SW_SHOWNORMAL unless StartLater. */
  void StartPanel(int ShowCode = SW_SHOWNORMAL);
  void EndPanelNow();
  virtual bool StartLater() { return false; }

  HWND Control(int Identifier) { return GetDlgItem(MainWindowNow(), Identifier); }
  HWND MainWindowNow();
  /* A command as the menu or a control posts it; pumped until handled. */
  void Command(int Identifier);
  /* A fader or dial moved to Value, as its drag reports it. */
  void Scroll(int Identifier, int Value);
  bool MenuChecked(UINT Item);
  int Checked(int Identifier) { return (int)SendMessageA(Control(Identifier), BM_GETCHECK, 0, 0); }
  std::string LabelText(int Identifier);

  bool Running = false;
  /* Every message box of the panel, closed as it appears; a test takes
   * the ones it expects (TakeBoxes), any other fails the test. */
  kittest::MessageBoxCatcher *Boxes = NULL;
  std::vector<std::string> TakeBoxes();
};

/* vkpanel_rig.exe started with Arguments (NULL: none) on this program's
 * desktop, in Directory (NULL: this program's); NULL if it did not start. */
HANDLE StartPanelProgram(const char *Arguments, const char *Directory = NULL);
/* The panel program's main window, once it exists (NULL after a bound). */
HWND WaitForPanelWindow(void);

} // namespace paneltest

#endif
