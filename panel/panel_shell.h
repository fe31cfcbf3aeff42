/*
 * panel_shell.h - the panel program's shell: the main window and its
 * procedure, the tray icon, the menu's check marks, the window's place and
 * the values the panel keeps in the registry.
 *
 * Everything here belongs to the window thread; the notification worker
 * (mixer_model.h) only reads MainWindow and posts to it.
 */
#ifndef VK_PANEL_PANEL_SHELL_H
#define VK_PANEL_PANEL_SHELL_H

#include <windows.h>

#include <shellapi.h>

#include "devaccess/device_list.h"

/* Private messages of the main window. */
#define WM_TRAY_NOTIFY    WM_USER /* 0x400: mouse event on the tray icon */
#define WM_PANEL_ACTIVATE 0x405   /* a second start: show and activate */
#define WM_PANEL_QUIT     0x4444  /* end the panel */
#define WM_PANEL_RELOAD   0x410   /* the worker: re-read the mixer record */

/* What a second start posts in lParam with WM_PANEL_ACTIVATE. */
#define PANEL_ACTIVATE_LPARAM 0x203

#define TIMER_METERS          0x8000
#define TIMER_MONITOR_RESTORE 0x8010
#define METER_INTERVAL_MS     33
#define MONITOR_RESTORE_MS    700

#define TRAY_ICON_ID 1287

#define PANEL_REGISTRY_KEY "Software\\KWO\\VELK44Qvo"
#define PANEL_PRODUCT_NAME "KWO VELK44 Zr"
#define PANEL_VERSION_TEXT "1.3.0 (32bit)"
#define PANEL_CLASS_CHARS  16
#define PANEL_TITLE_CHARS  64

/* Power codes the panel acts on. */
#define PANEL_POWER_SUSPEND 4 /* PBT_APMSUSPEND */
#define PANEL_POWER_RESUME  7 /* PBT_APMRESUMESUSPEND */

/* The Windows sound settings, as the File menu starts them. */
#define PANEL_AUDIO_SETTINGS_COMMAND "rundll32.exe shell32.dll,Control_RunDLL mmsys.cpl"

extern HINSTANCE PanelInstance;
extern char PanelClassName[PANEL_CLASS_CHARS];
extern HWND MainWindow;
extern DeviceList *PanelDevices;
extern int AlwaysOnTop;
extern int PowerEvent;
extern NOTIFYICONDATAA TrayIcon;

/* The show code of a command line: shown only for exactly "Install" or
 * exactly "First". */
int ShowCodeForCommandLine(const char *CommandLine);

/* WinMain's steps. OpenPanelCards: the device list with card 0 selected;
 * 0, with no list, when no card answers. RegisterPanelClasses: the kit's,
 * the window objects' and the main class. EndPanel: the exit steps after
 * the message loop. */
int OpenPanelCards(void);
void RegisterPanelClasses(HINSTANCE Instance);
void EndPanel(void);

LRESULT CALLBACK MainWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);
void InitMainWindow(HWND Window);
void SaveSettings(HWND Window);
/* 1 when the value was read as REG_BINARY, else 0 with Size bytes of
 * Default in Destination; a shorter stored value fills only its length. */
int ReadRegBinary(const char *Name, const void *Default, void *Destination, DWORD Size);
LONG WriteRegBinary(const void *Data, const char *Name, DWORD Size);
void AddTrayIcon(HWND Window);
ATOM RegisterMainClass(HINSTANCE Instance);
int CreateMainWindow(HINSTANCE Instance, int ShowCode);
void PaintPanel(HWND Window);
void CheckRateMenu(HWND Window);
void CheckLatencyMenu(HWND Window);
void CheckWheelMenu(HWND Window);
bool ShowLatencyFailure(HWND Window);
const char *FormatTitle(void);
void OnPanelTimer(HWND Window, UINT_PTR Timer);
void OnPanelScroll(HWND Window, HWND Control);

#endif
