/*
 * panel_shell.cpp - the main window: its procedure, placement, painting,
 * tray icon, menu check marks and the registry values of the panel.
 */
#include "panel/panel_shell.h"

#include <stdio.h>
#include <string.h>

#include "devaccess/device_commands.h"
#include "panel/controls/kit.h"
#include "panel/controls/wnd_base.h"
#include "panel/meter_polling.h"
#include "panel/mixer_model.h"
#include "panel/panel_commands.h"
#include "panel/panel_layout.h"
#include "panel/res/resource.h"

HINSTANCE PanelInstance;
char PanelClassName[PANEL_CLASS_CHARS] = "VELK44Zr Class";
HWND MainWindow;
DeviceList *PanelDevices;
int AlwaysOnTop;
int PowerEvent;
NOTIFYICONDATAA TrayIcon;

#if !defined(_WIN64)
/* The record of the full current size, as the shell of this system takes it. */
static_assert(sizeof(NOTIFYICONDATAA) == 508, "tray icon record of 508 bytes");
#endif

namespace {

const char *const BusyClientNames[4] = {"MME", "MME Multichannel", "ASIO", "GSIF"};
const char LATENCY_ADVICE[] = "Please *STOP* and *CLOSE* it and then try again";

/* Opens the panel's key, sets one value and closes the key. */
LONG WriteValue(const char *Name, const void *Data, DWORD Size)
{
  HKEY key;
  LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, PANEL_REGISTRY_KEY, &key);
  if (status != ERROR_SUCCESS)
    return status;
  status = RegSetValueExA(key, Name, 0, REG_BINARY, (const BYTE *)Data, Size);
  RegCloseKey(key);
  return status;
}

void ShowPanel(HWND Window)
{
  ShowWindow(Window, SW_SHOWNORMAL);
  SetForegroundWindow(Window);
}

void HidePanel(HWND Window)
{
  ShowWindow(Window, SW_HIDE);
  SaveSettings(Window);
}

void ToggleAlwaysOnTop(HWND Window)
{
  AlwaysOnTop = AlwaysOnTop ? 0 : 1;
  SetWindowPos(Window, AlwaysOnTop ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  CheckMenuItem(GetMenu(Window), IDM_ALWAYS_ON_TOP, MF_BYCOMMAND | (AlwaysOnTop ? MF_CHECKED : MF_UNCHECKED));
}

void OnMainCommand(HWND Window, WPARAM WParam, LPARAM LParam)
{
  switch (LOWORD(WParam)) {
  case IDM_EXIT:
    DestroyWindow(Window);
    break;
  case IDM_ALWAYS_ON_TOP:
    ToggleAlwaysOnTop(Window);
    break;
  case IDM_CLOSE_WINDOW:
    HidePanel(Window);
    break;
  case IDM_AUDIO_SETTINGS:
    WinExec(PANEL_AUDIO_SETTINGS_COMMAND, SW_SHOWNORMAL);
    break;
  default:
    OnPanelCommand(Window, WParam, LParam);
    break;
  }
}

/* The level of a fader or dial from its scroll notification. */
int ControlValue(HWND Control) { return (int)(int16_t)(LOWORD(SendMessageA(Control, SBM_GETPOS, 0, 0))); }

} // namespace

int ShowCodeForCommandLine(const char *CommandLine)
{
  if (CommandLine != NULL && (strcmp(CommandLine, "Install") == 0 || strcmp(CommandLine, "First") == 0))
    return SW_SHOWNORMAL;
  return SW_HIDE;
}

int OpenPanelCards(void)
{
  PanelDevices = CreateDeviceList();
  if (PanelDevices == NULL)
    return 0;
  int cards = EnsureOpen(PanelDevices);
  if (cards == 0) {
    DeleteDeviceList(PanelDevices);
    PanelDevices = NULL;
    return 0;
  }
  SelectDevice(PanelDevices, 0);
  return cards;
}

void RegisterPanelClasses(HINSTANCE Instance)
{
  SetRoutingWindowProc();
  RegisterWidgetClasses(Instance);
  RegisterWndBaseClass(Instance);
  RegisterMainClass(Instance);
}

void EndPanel(void)
{
  UnregisterWidgetClasses();
  if (StatusView != NULL) {
    StatusBlock *view = StatusView;
    MapStatusBlock(PanelDevices, MAP_REQUEST_UNMAP, &StatusMapping, &view);
    StatusView = NULL;
    StatusMapping = 0;
  }
  StopNotifyThread();
  CloseAllDevices(PanelDevices);
  DeleteDeviceList(PanelDevices);
  PanelDevices = NULL;
}

int ReadRegBinary(const char *Name, const void *Default, void *Destination, DWORD Size)
{
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PANEL_REGISTRY_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD type = 0;
    DWORD bytes = Size;
    LONG status = RegQueryValueExA(key, Name, NULL, &type, (BYTE *)Destination, &bytes);
    RegCloseKey(key);
    if (status == ERROR_SUCCESS && type == REG_BINARY)
      return 1;
  }
  if (Default != Destination)
    memmove(Destination, Default, Size);
  return 0;
}

LONG WriteRegBinary(const void *Data, const char *Name, DWORD Size) { return WriteValue(Name, Data, Size); }

void SaveSettings(HWND Window)
{
  RECT r;
  GetWindowRect(Window, &r);
  int32_t x = r.left, y = r.top, card = 1;
  WriteValue("WinX", &x, sizeof x);
  WriteValue("WinY", &y, sizeof y);
  WriteValue("Card", &card, sizeof card);
  WriteValue("Mixer", &ShadowRecord, sizeof ShadowRecord);
}

void AddTrayIcon(HWND Window)
{
  memset(&TrayIcon, 0, sizeof TrayIcon);
  TrayIcon.cbSize = sizeof TrayIcon;
  TrayIcon.hWnd = Window;
  TrayIcon.uID = TRAY_ICON_ID;
  TrayIcon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  TrayIcon.uCallbackMessage = WM_TRAY_NOTIFY;
  TrayIcon.hIcon = LoadIconA(PanelInstance, MAKEINTRESOURCEA(IDI_VKPANEL));
  snprintf(TrayIcon.szTip, sizeof TrayIcon.szTip, "%s %s", PANEL_PRODUCT_NAME, PANEL_VERSION_TEXT);
  Shell_NotifyIconA(NIM_ADD, &TrayIcon);
}

const char *FormatTitle(void)
{
  static char title[PANEL_TITLE_CHARS];
  snprintf(title, sizeof title, "%s - %s", PANEL_PRODUCT_NAME, PANEL_VERSION_TEXT);
  return title;
}

void InitMainWindow(HWND Window)
{
  MainWindow = Window;
  SetNotifyWindow(Window);
  PanelBackground = LoadCachedBitmap(PanelInstance, "BAK_VELK44_ZR");
  SetCropSource();
  SIZE size = KitBitmapSize(PanelBackground);
  int w = size.cx, h = size.cy;
  int fw = 2 * GetSystemMetrics(SM_CXBORDER) + 10 + GetSystemMetrics(SM_CXDLGFRAME);
  int fh = 2 * GetSystemMetrics(SM_CYBORDER) + 10 + GetSystemMetrics(SM_CYDLGFRAME) + GetSystemMetrics(SM_CYCAPTION) +
           GetSystemMetrics(SM_CYMENU);
  int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
  int32_t x = (cx - w) / 2, y = (cy - h) / 2;
  int32_t defaultX = x, defaultY = y;
  ReadRegBinary("WinX", &defaultX, &x, sizeof x);
  ReadRegBinary("WinY", &defaultY, &y, sizeof y);
  /* Compared unsigned, so that a negative place returns to the centre too. */
  if ((uint32_t)x > (uint32_t)(cx - w))
    x = (cx - w) / 2;
  if ((uint32_t)y > (uint32_t)(cy - h))
    y = (cy - h) / 2;
  MoveWindow(Window, x, y, w + fw, h + fh, FALSE);
  InitMixer(Window);
  SetTimer(Window, TIMER_METERS, METER_INTERVAL_MS, NULL);
}

ATOM RegisterMainClass(HINSTANCE Instance)
{
  WNDCLASSEXA wc;
  memset(&wc, 0, sizeof wc);
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = MainWndProc;
  wc.hInstance = Instance;
  wc.hIcon = LoadIconA(Instance, MAKEINTRESOURCEA(IDI_VKPANEL));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
  wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  wc.lpszMenuName = MAKEINTRESOURCEA(IDM_MAIN);
  wc.lpszClassName = PanelClassName;
  return RegisterClassExA(&wc);
}

int CreateMainWindow(HINSTANCE Instance, int ShowCode)
{
  HWND window =
      CreateWindowExA(0, PanelClassName, PANEL_VERSION_TEXT, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, NULL, NULL, Instance, NULL);
  if (window == NULL)
    return 0;
  ShowWindow(window, ShowCode);
  UpdateWindow(window);
  return 1;
}

void PaintPanel(HWND Window)
{
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(Window, &ps);
  HDC mem = CreateCompatibleDC(dc);
  SIZE size = KitBitmapSize(PanelBackground);
  HGDIOBJ old = SelectObject(mem, PanelBackground);
  BitBlt(dc, 0, 0, size.cx, size.cy, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  bool mix12 = CurrentRecord.Mix12Mute == 0, mix34 = CurrentRecord.Mix34Mute == 0;
  const char *name = !mix12 && !mix34  ? "RZ2_PATH_OFF_OFF"
                     : mix34 && !mix12 ? "RZ2_PATH_ON_OFF"
                     : mix12 && !mix34 ? "RZ2_PATH_OFF_ON"
                                       : "RZ2_PATH_ON_ON";
  HBITMAP path = LoadBitmapA(PanelInstance, name);
  if (path != NULL) {
    HDC pathDc = CreateCompatibleDC(dc);
    HGDIOBJ oldPath = SelectObject(pathDc, path);
    SIZE p = KitBitmapSize(path);
    BitBlt(dc, 383, 36, p.cx, p.cy, pathDc, 0, 0, SRCCOPY);
    SelectObject(pathDc, oldPath);
    DeleteObject(path);
    DeleteDC(pathDc);
  }
  DeleteDC(mem);
  EndPaint(Window, &ps);
}

void CheckRateMenu(HWND Window)
{
  if (CurrentRecord.SampleRate != ShadowRecord.SampleRate)
    CheckMenuChoice(Window, MENU_RATE_FIRST, MenuRates, 5, CurrentRecord.SampleRate);
}

void CheckLatencyMenu(HWND Window)
{
  if (CurrentRecord.BufferFrames != ShadowRecord.BufferFrames)
    CheckMenuChoice(Window, MENU_LATENCY_FIRST, LatencyFrames, 6, CurrentRecord.BufferFrames);
}

void CheckWheelMenu(HWND Window)
{
  CheckMenuChoice(Window, MENU_WHEEL_FIRST, WheelSteps, 5, CurrentRecord.WheelStep);
  KitWheelStep = CurrentRecord.WheelStep;
}

bool ShowLatencyFailure(HWND Window)
{
  uint32_t n = GetBusyClient(PanelDevices);
  char text[256];
  if (n <= 3)
    snprintf(text, sizeof text, "%s - %s ! %s", BusyClientNames[n], "running !", LATENCY_ADVICE);
  else
    snprintf(text, sizeof text, "%s", LATENCY_ADVICE);
  return MessageBoxA(Window, text, "Warning : Latency change failed !", MB_OKCANCEL) == IDOK;
}

void OnPanelTimer(HWND Window, UINT_PTR Timer)
{
  if (Timer == TIMER_METERS)
    PollMeters(Window);
  else if (Timer == TIMER_MONITOR_RESTORE)
    RestoreMonitor(Window);
}

void OnPanelScroll(HWND Window, HWND Control)
{
  if (Control == NULL)
    return;
  int id = GetWindowLongA(Control, GWL_ID);
  int value = ControlValue(Control);
  int k = id & 0xFF;
  MixerRecord *c = &CurrentRecord;
  int32_t *levels[4][2] = {{&c->Input12LevelL, &c->Input12LevelR},
                           {&c->Input34LevelL, &c->Input34LevelR},
                           {&c->Output12LevelL, &c->Output12LevelR},
                           {&c->Output34LevelL, &c->Output34LevelR}};
  if (id >= ID_FADER_FIRST && id < ID_FADER_FIRST + 2 * STRIP_COUNT) {
    *levels[k / 2][k % 2] = value;
    if (ShadowRecord.LinkFaders == 1)
      *levels[k / 2][1 - k % 2] = value;
  } else if (id == ID_MIX12_DIAL) {
    c->Mix12LevelL = c->Mix12LevelR = value;
  } else if (id == ID_MIX34_DIAL) {
    c->Mix34LevelL = c->Mix34LevelR = value;
  } else if (id == ID_GAIN12_DIAL) {
    c->Input12Gain = value;
  } else if (id == ID_GAIN34_DIAL) {
    c->Input34Gain = value;
  }
  ApplyRecord(Window);
}

LRESULT CALLBACK MainWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  switch (Message) {
  case WM_CREATE:
    AddTrayIcon(Window);
    InitMainWindow(Window);
    return 0;
  case WM_DESTROY:
    PostQuitMessage(0);
    KillTimer(Window, TIMER_METERS);
    SaveSettings(Window);
    Shell_NotifyIconA(NIM_DELETE, &TrayIcon);
    return 0;
  case WM_PAINT:
    PaintPanel(Window);
    return 0;
  case WM_ENDSESSION:
    SaveSettings(Window);
    return 0;
  case WM_COMMAND:
    OnMainCommand(Window, WParam, LParam);
    return 0;
  case WM_SYSCOMMAND:
    if ((WParam & 0xFFF0) == SC_CLOSE) {
      HidePanel(Window);
      return 0;
    }
    break;
  case WM_TIMER:
    OnPanelTimer(Window, WParam);
    return 0;
  case WM_HSCROLL:
    return 0;
  case WM_VSCROLL:
    OnPanelScroll(Window, (HWND)LParam);
    return 0;
  case WM_MOUSEMOVE:
    if (GetForegroundWindow() == Window)
      SetFocus(Window);
    return 0;
  case WM_POWERBROADCAST:
    PowerEvent = (int)WParam;
    if (WParam == PANEL_POWER_RESUME)
      ApplyRecord(Window);
    return TRUE;
  case WM_TRAY_NOTIFY:
    if (LOWORD(LParam) == WM_LBUTTONDOWN || LOWORD(LParam) == WM_RBUTTONDOWN)
      ShowPanel(Window);
    return 0;
  case WM_PANEL_ACTIVATE:
    ShowWindow(Window, SW_SHOWNORMAL);
    SetFocus(Window);
    SetActiveWindow(Window);
    SetForegroundWindow(Window);
    return 0;
  case WM_PANEL_QUIT:
    DestroyWindow(Window);
    return 0;
  case WM_PANEL_RELOAD:
    if (Controls != NULL)
      ReloadRecord();
    return 0;
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}
