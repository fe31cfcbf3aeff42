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
 *                                inputs 1/2 from the line inputs, or from
 *                                the digital input: chosen again (its
 *                                warning closed) until the panel, once it
 *                                has seen the input lock, shows the choice
 *                                (15 s at most). While they record it the
 *                                card runs at its rate, and the panel's
 *                                rate menu keeps to it.
 *   vkpanelctl quit [SECONDS]    the panel's quit; waits (10 s unless
 *                                told) until its window is gone
 *
 * Exit code 0 when the panel took it, 1 when there is no panel (or it did
 * not end, or did not take the digital input), 2 on bad usage.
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
/* How long the digital input may take to be taken: the panel takes it only
 * once its meter polling (every 33 ms while its window shows) has seen the
 * input lock, which a loaded machine may delay. */
const DWORD DIGITAL_WAIT_MS = 15000;
/* How long one choice of the digital input is given to show, and the
 * moment given to the panel's polling before the first. */
const DWORD CHOICE_WAIT_MS = 1000;
const DWORD FIRST_LOOK_MS = 200;
/* The warning the panel shows when it has not seen the input lock. */
const char DIGITAL_FAILED_TITLE[] = "Warning : Input 1/2 select failed !";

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

/* Asks Done every POLL_MS until it answers true or Milliseconds have
 * passed; whether it did. */
template <typename F> bool PollUntil(F Done, DWORD Milliseconds)
{
  DWORD start = GetTickCount();
  for (;;) {
    if (Done())
      return true;
    if (GetTickCount() - start >= Milliseconds)
      return false;
    Sleep(POLL_MS);
  }
}

/* Waits up to Milliseconds until the window exists (Present) or is gone. */
bool WaitWindow(bool Present, DWORD Milliseconds)
{
  return PollUntil([&] { return (PanelWindow() != NULL) == Present; }, Milliseconds);
}

/* The panel's warnings that it has not seen the digital input lock: each
 * shown one is answered with OK, as the user would. Returns how many
 * exist, shown or on their way out. */
BOOL CALLBACK AnswerWarning(HWND Window, LPARAM Found)
{
  char title[64];
  if (GetWindowTextA(Window, title, sizeof title) > 0 && strcmp(title, DIGITAL_FAILED_TITLE) == 0) {
    (*reinterpret_cast<int *>(Found))++;
    if (IsWindowVisible(Window))
      PostMessageA(Window, WM_COMMAND, IDOK, 0);
  }
  return TRUE;
}

int AnswerWarnings(void)
{
  int found = 0;
  EnumWindows(AnswerWarning, reinterpret_cast<LPARAM>(&found));
  return found;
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

/* Whether the panel shows inputs 1/2 from the digital input. */
bool DigitalChecked(HWND Panel)
{
  HWND toggle = GetDlgItem(Panel, ID_DIGITAL12);
  DWORD_PTR state = 0;
  return toggle != NULL && SendMessageTimeoutA(toggle, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, CHOICE_WAIT_MS, &state) &&
         state == 1;
}

/* As a user does: chooses the digital input and, when the panel warns
 * that it has not seen the input lock yet, closes the warning and tries
 * again a moment later, until the panel shows the choice. */
int DigitalInput12(void)
{
  Sleep(FIRST_LOOK_MS);
  DWORD start = GetTickCount();
  do {
    if (Command(ID_DIGITAL12) != 0)
      return 1;
    bool warned = false;
    bool taken = PollUntil(
        [&] {
          HWND panel = PanelWindow();
          if (panel != NULL && DigitalChecked(panel))
            return true;
          warned = AnswerWarnings() != 0;
          return warned;
        },
        CHOICE_WAIT_MS);
    if (taken && !warned)
      return 0;
    /* Chosen again only once no warning is left, so that none piles up
     * on another. */
    if (warned)
      PollUntil([] { return AnswerWarnings() == 0; }, CHOICE_WAIT_MS);
    Sleep(POLL_MS);
  } while (GetTickCount() - start < DIGITAL_WAIT_MS);
  /* The last choice's warning is not left open: answered for a while, as
   * it may come late. */
  PollUntil(
      [] {
        AnswerWarnings();
        return false;
      },
      CHOICE_WAIT_MS);
  fprintf(stderr, "vkpanelctl: the panel did not take the digital input (it has not seen it lock)\n");
  return 1;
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
