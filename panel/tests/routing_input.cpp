/*
 * routing_input.cpp - xdotool started from the test program.
 */
#include "panel/tests/routing_input.h"

namespace routingtest {

bool RunXdotool(const std::string &Commands)
{
  /* Wine starts a program of the host as it starts its own. */
  std::string line = "/usr/bin/xdotool " + Commands;
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  if (!CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

std::string ScreenAt(HWND Window, POINT Client)
{
  ClientToScreen(Window, &Client);
  return std::to_string(Client.x) + " " + std::to_string(Client.y);
}

} // namespace routingtest
