/*
 * panel_fixture.cpp - the machine, the panel in this program and the panel
 * program beside it.
 */
#include "panel/tests/panel_fixture.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "panel/controls/kit.h"
#include "panel/controls/text_label.h"
#include "panel/meter_polling.h"
#include "panel/mixer_model.h"
#include "panel/panel_layout.h"
#include "panel/panel_shell.h"
#include "panel/res/resource.h"
#include "rig/bridge/rig_bridge.h"
#include "tests/support/test_bound.h"

namespace paneltest {

/* The display has no window manager, for which the system waits seconds
 * at every managed top-level window that goes away: this program's
 * windows are left unmanaged. Read when the display driver loads, so
 * written before any window exists. */
static bool LeaveWindowsUnmanaged(void)
{
  char exe[MAX_PATH];
  DWORD chars = GetModuleFileNameA(NULL, exe, MAX_PATH);
  const char *name = exe;
  for (DWORD i = 0; i < chars; i++)
    if (exe[i] == '\\')
      name = exe + i + 1;
  char path[MAX_PATH + 64];
  snprintf(path, sizeof path, "Software\\Wine\\AppDefaults\\%s\\X11 Driver", name);
  HKEY key;
  if (RegCreateKeyA(HKEY_CURRENT_USER, path, &key) != ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExA(key, "Managed", 0, REG_SZ, (const BYTE *)"N", 2) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

static const bool Unmanaged = LeaveWindowsUnmanaged();

const char *OwnDesktop(void)
{
  static char name[48];
  static HDESK desktop;
  if (desktop == NULL) {
    snprintf(name, sizeof name, "vkpanel_program_test_%lu", GetCurrentProcessId());
    desktop = CreateDesktopA(name, NULL, NULL, 0, GENERIC_ALL, NULL);
    if (desktop == NULL || !SetThreadDesktop(desktop))
      ADD_FAILURE() << "no desktop of the tests' own: " << GetLastError();
  }
  return name;
}

std::vector<TrayNotice> TrayNotices;

static LRESULT CALLBACK TrayProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  if (Message == WM_COPYDATA) {
    TrayNotices.push_back(TrayNoticeOf((const COPYDATASTRUCT *)LParam));
    return TRUE;
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}

void StartTray(void)
{
  static HWND tray;
  if (tray != NULL)
    return;
  WNDCLASSA wc = {};
  wc.lpfnWndProc = TrayProc;
  wc.hInstance = GetModuleHandleA(NULL);
  wc.lpszClassName = "Shell_TrayWnd";
  RegisterClassA(&wc);
  tray = CreateWindowExA(0, "Shell_TrayWnd", "", WS_POPUP, 0, 0, 1, 1, NULL, NULL, wc.hInstance, NULL);
  if (tray == NULL)
    ADD_FAILURE() << "no window of the tray's class: " << GetLastError();
}

void Pump(void)
{
  MSG msg;
  while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

bool PumpUntil(bool (*Condition)(void *), void *Context, unsigned Milliseconds)
{
  return vktest::Eventually(
      [&] {
        Pump();
        return Condition(Context);
      },
      Milliseconds);
}

void ClearPanelValues(void) { RegDeleteKeyA(HKEY_LOCAL_MACHINE, PANEL_REGISTRY_KEY); }

bool ReadPanelValue(const char *Name, std::string *Data, DWORD *Type)
{
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PANEL_REGISTRY_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  char buffer[1024];
  DWORD bytes = sizeof buffer;
  LONG status = RegQueryValueExA(key, Name, NULL, Type, (BYTE *)buffer, &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS)
    return false;
  Data->assign(buffer, bytes);
  return true;
}

void WritePanelValue(const char *Name, DWORD Type, const void *Data, DWORD Bytes)
{
  HKEY key;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, PANEL_REGISTRY_KEY, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, Name, 0, Type, (const BYTE *)Data, Bytes), ERROR_SUCCESS);
  RegCloseKey(key);
}

MachineProcess MachineTest::Machine;
ULONG MachineTest::MachineCards;
bool MachineTest::MachineVirtual;

void MachineTest::TearDownTestSuite()
{
  if (Machine.Process != NULL)
    EXPECT_EQ(MachineStop(&Machine), 0u) << "vkmachine did not shut down cleanly";
}

void MachineTest::SetUp()
{
  OwnDesktop();
  StartTray();
  TrayNotices.clear();
  ClearPanelValues();
  if (Machine.Process != NULL && (MachineCards != Cards() || MachineVirtual != VirtualClock()))
    TearDownTestSuite();
  if (Machine.Process == NULL) {
    ASSERT_TRUE(MachineStart(&Machine, Cards(), VirtualClock())) << "vkmachine did not come up";
    MachineCards = Cards();
    MachineVirtual = VirtualClock();
  }
  if (Cards() == 0)
    return;
  ASSERT_EQ(EnsureOpen(&Reader), (int32_t)Cards());
  SelectDevice(&Reader, 0);
  MixerRecord factory;
  InitFactoryMixerRecord(&factory);
  ASSERT_TRUE(WriteMixerState(&Reader, &factory));
  ASSERT_TRUE(SetLatency(&Reader, MIXER_FACTORY_BUFFER_FRAMES, 0));
  ASSERT_EQ(MachineCardRate(&Machine, 0), VK_FACTORY_SAMPLE_RATE);
}

void MachineTest::TearDown()
{
  CloseAllDevices(&Reader);
  EXPECT_EQ(RigBridgeOpenHandles(), 0u) << "a handle on the card was left open";
  RigBridgeProcessExit();
}

MixerRecord MachineTest::DriverRecord()
{
  MixerRecord r;
  memset(&r, 0, sizeof r);
  EXPECT_TRUE(ReadMixerState(&Reader, &r)) << "the driver's record could not be read";
  return r;
}

void MachineTest::WriteDriverRecord(const MixerRecord &Record)
{
  EXPECT_TRUE(WriteMixerState(&Reader, &Record)) << "the record could not be written";
}

void PanelTest::SetUp()
{
  MachineTest::SetUp();
  if (HasFatalFailure())
    return;
  Boxes = new kittest::MessageBoxCatcher;
  if (!StartLater())
    StartPanel();
}

void PanelTest::StartPanel(int ShowCode)
{
  ASSERT_FALSE(Running);
  PanelInstance = GetModuleHandleA(NULL);
  LoadStringA(PanelInstance, IDS_CLASS_NAME, PanelClassName, sizeof PanelClassName);
  Controls = NULL;
  MainWindow = NULL;
  AlwaysOnTop = 0;
  PowerEvent = 0;
  MonitorRestoreSource = -1;
  memset(MeterPixels, 0, sizeof MeterPixels);
  ASSERT_EQ(OpenPanelCards(), 1);
  StartNotifyThread();
  RegisterPanelClasses(PanelInstance);
  ASSERT_EQ(CreateMainWindow(PanelInstance, ShowCode), 1);
  Running = true;
  Pump();
}

void PanelTest::EndPanelNow()
{
  if (!Running)
    return;
  Running = false;
  if (MainWindow != NULL && IsWindow(MainWindow))
    DestroyWindow(MainWindow);
  Pump();
  EndPanel();
  MainWindow = NULL;
  Controls = NULL;
}

std::vector<std::string> PanelTest::TakeBoxes()
{
  std::vector<std::string> boxes;
  for (size_t i = 0; i < Boxes->Captions.size(); i++)
    boxes.push_back(Boxes->Captions[i] + ": " + Boxes->Texts[i]);
  Boxes->Captions.clear();
  Boxes->Texts.clear();
  return boxes;
}

void PanelTest::TearDown()
{
  EndPanelNow();
  if (Boxes != NULL) {
    for (const std::string &box : TakeBoxes())
      ADD_FAILURE() << "a message box: " << box;
    delete Boxes;
    Boxes = NULL;
  }
  MachineTest::TearDown();
}

HWND PanelTest::MainWindowNow() { return MainWindow; }

void PanelTest::Command(int Identifier)
{
  HWND control = Control(Identifier);
  PostMessageA(MainWindow, WM_COMMAND, MAKEWPARAM(Identifier, control != NULL ? 1 : 0), (LPARAM)control);
  Pump();
}

void PanelTest::Scroll(int Identifier, int Value)
{
  HWND control = Control(Identifier);
  ASSERT_NE(control, (HWND)NULL) << "no control " << Identifier;
  SendMessageA(control, SBM_SETPOS, (WPARAM)Value, (LPARAM)Value);
  PostMessageA(MainWindow, WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, Value), (LPARAM)control);
  Pump();
}

bool PanelTest::MenuChecked(UINT Item)
{
  UINT state = GetMenuState(GetMenu(MainWindow), Item, MF_BYCOMMAND);
  return state != (UINT)-1 && (state & MF_CHECKED) != 0;
}

std::string PanelTest::LabelText(int Identifier)
{
  const TextLabelData *label = (const TextLabelData *)KitRecord(Control(Identifier));
  return label != NULL ? std::string(label->Text) : std::string("(no label)");
}

static std::wstring OwnDir(void)
{
  wchar_t path[MAX_PATH];
  DWORD chars = GetModuleFileNameW(NULL, path, MAX_PATH);
  std::wstring dir(path, chars);
  return dir.substr(0, dir.find_last_of(L'\\') + 1);
}

HANDLE StartPanelProgram(const char *Arguments, const char *Directory)
{
  std::wstring exe = OwnDir() + L"vkpanel_rig.exe";
  std::wstring line = L"\"" + exe + L"\"";
  if (Arguments != NULL) {
    line += L" ";
    for (const char *p = Arguments; *p != 0; p++)
      line += (wchar_t)*p;
  }
  std::vector<wchar_t> text(line.begin(), line.end());
  text.push_back(0);
  std::wstring desktop;
  for (const char *p = OwnDesktop(); *p != 0; p++)
    desktop += (wchar_t)*p;
  std::vector<wchar_t> desk(desktop.begin(), desktop.end());
  desk.push_back(0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.lpDesktop = desk.data();
  std::wstring directory;
  for (const char *p = Directory; p != NULL && *p != 0; p++)
    directory += (wchar_t)*p;
  PROCESS_INFORMATION info = {};
  if (!CreateKeptProcess(exe, &text, FALSE, &startup, &info, Directory != NULL ? directory.c_str() : NULL))
    return NULL;
  CloseHandle(info.hThread);
  return info.hProcess;
}

HWND WaitForPanelWindow(void)
{
  HWND found = NULL;
  vktest::Eventually([&] { return (found = FindWindowA("V44ZrPan", NULL)) != NULL; }, 20000);
  return found;
}

} // namespace paneltest
