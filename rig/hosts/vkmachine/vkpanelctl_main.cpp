/*
 * vkpanelctl_main.cpp - vkpanelctl.exe, the main job's hand on the running
 * panel: it finds the panel's main window on the desktop and sends it what
 * the user's clicks would (a command of its menu), or the panel's own
 * quit message, as a shut-down's sequence does.
 *
 *   vkpanelctl wait SECONDS      until the panel's main window exists
 *   vkpanelctl rate HZ           the rate menu's item for HZ
 *   vkpanelctl crosstap          the menu's CrossTAP item (the routing
 *                                window, shown or hidden)
 *   vkpanelctl loopback          as the user sets the digital loopback up:
 *                                the digital output from outputs 1/2, its
 *                                input looped back, and (once the panel
 *                                has seen that input lock) inputs 1/2 from
 *                                it
 *   vkpanelctl input12 line|digital
 *                                inputs 1/2 from the line inputs, or (once
 *                                the panel has seen the digital input
 *                                lock) from the digital input. While they
 *                                record it the card runs at its rate, and
 *                                the panel's rate menu keeps to it.
 *   vkpanelctl quit [SECONDS]    the panel's quit; waits (10 s unless
 *                                told) until its window is gone
 *
 * Exit code 0 when the panel took it, 1 when there is no panel (or it did
 * not end), 2 on bad usage.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "panel/panel_layout.h"
#include "panel/panel_shell.h"
#include "panel/res/resource.h"

namespace {

const DWORD POLL_MS = 50;
const DWORD QUIT_WAIT_MS = 10000;
/* Long enough for the panel's meter polling (every 33 ms while its
 * window shows) to see the digital input lock. */
const DWORD LOCK_WAIT_MS = 1000;

struct RateItem {
  unsigned long Hz;
  WORD Item;
};
const RateItem RATE_ITEMS[] = {{32000, IDM_RATE_32000},
                               {44100, IDM_RATE_44100},
                               {48000, IDM_RATE_48000},
                               {88200, IDM_RATE_88200},
                               {96000, IDM_RATE_96000}};

/* The panel's main window: its class name is the one its resources give. */
HWND PanelWindow(void) { return FindWindowA("V44ZrPan", NULL); }

/* Waits up to Milliseconds until the window exists (Present) or is gone. */
bool WaitWindow(bool Present, DWORD Milliseconds)
{
  DWORD start = GetTickCount();
  for (;;) {
    if ((PanelWindow() != NULL) == Present)
      return true;
    if (GetTickCount() - start >= Milliseconds)
      return false;
    Sleep(POLL_MS);
  }
}

int Command(WORD Item)
{
  HWND panel = PanelWindow();
  if (panel == NULL || !PostMessageA(panel, WM_COMMAND, MAKEWPARAM(Item, 0), 0)) {
    fprintf(stderr, "vkpanelctl: no panel is running\n");
    return 1;
  }
  return 0;
}

int DigitalInput12(void)
{
  Sleep(LOCK_WAIT_MS);
  return Command(ID_DIGITAL12);
}

int Loopback(void)
{
  if (Command(ID_OUT12) != 0 || Command(ID_LOOPBACK) != 0)
    return 1;
  return DigitalInput12();
}

int Usage(void)
{
  fprintf(stderr, "usage: vkpanelctl wait SECONDS | rate HZ | crosstap | loopback\n"
                  "       | input12 line|digital | quit [SECONDS]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc == 3 && strcmp(argv[1], "wait") == 0) {
    if (WaitWindow(true, (DWORD)(atof(argv[2]) * 1000)))
      return 0;
    fprintf(stderr, "vkpanelctl: no panel window within %s s\n", argv[2]);
    return 1;
  }
  if (argc == 3 && strcmp(argv[1], "rate") == 0) {
    unsigned long hz = strtoul(argv[2], NULL, 10);
    for (const RateItem &r : RATE_ITEMS)
      if (r.Hz == hz)
        return Command(r.Item);
    fprintf(stderr, "vkpanelctl: the rate menu has no %lu Hz\n", hz);
    return 2;
  }
  if (argc == 2 && strcmp(argv[1], "crosstap") == 0)
    return Command(IDM_CROSSTAP);
  if (argc == 2 && strcmp(argv[1], "loopback") == 0)
    return Loopback();
  if (argc == 3 && strcmp(argv[1], "input12") == 0 && strcmp(argv[2], "line") == 0)
    return Command(ID_LINE12);
  if (argc == 3 && strcmp(argv[1], "input12") == 0 && strcmp(argv[2], "digital") == 0)
    return DigitalInput12();
  if ((argc == 2 || argc == 3) && strcmp(argv[1], "quit") == 0) {
    HWND panel = PanelWindow();
    if (panel == NULL || !PostMessageA(panel, WM_PANEL_QUIT, 0, 0)) {
      fprintf(stderr, "vkpanelctl: no panel is running\n");
      return 1;
    }
    DWORD wait = argc == 3 ? (DWORD)(atof(argv[2]) * 1000) : QUIT_WAIT_MS;
    if (WaitWindow(false, wait))
      return 0;
    fprintf(stderr, "vkpanelctl: the panel did not end\n");
    return 1;
  }
  return Usage();
}
