/*
 * vkpanel_main.cpp - the program entry: command line, single instance, the
 * cards, the notification worker, the classes, the main window, the message
 * loop and the orderly end.
 */
#include <windows.h>

#include "panel/mixer_model.h"
#include "panel/panel_shell.h"
#include "panel/res/resource.h"

int WINAPI WinMain(HINSTANCE Instance, HINSTANCE Previous, LPSTR CommandLine, int ShowCommand)
{
  (void)Previous;
  (void)ShowCommand;
  int show = ShowCodeForCommandLine(CommandLine);
  PanelInstance = Instance;
  LoadStringA(Instance, IDS_CLASS_NAME, PanelClassName, sizeof PanelClassName);

  HWND running = FindWindowA(PanelClassName, NULL);
  if (running != NULL) {
    SetForegroundWindow(running);
    PostMessageA(running, WM_PANEL_ACTIVATE, 0, PANEL_ACTIVATE_LPARAM);
    return 0;
  }
  /* Without a card the panel has nothing to show, and says nothing. */
  if (OpenPanelCards() == 0)
    return 0;
  StartNotifyThread();
  RegisterPanelClasses(Instance);
  MSG msg = {};
  if (CreateMainWindow(Instance, show)) {
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  EndPanel();
  return (int)msg.wParam;
}
