/*
 * routing_input.h - real pointer input for the routing editor's tests:
 * xdotool moves the X server's pointer and presses its buttons, and the
 * events reach the windows through Wine as a user's would.
 */
#ifndef VK_PANEL_TESTS_ROUTING_INPUT_H
#define VK_PANEL_TESTS_ROUTING_INPUT_H

#include <windows.h>

#include <string>

namespace routingtest {

/* Starts xdotool with Commands and does not wait for it: callers wait for
 * what the input does. False when it did not start. */
bool RunXdotool(const std::string &Commands);
/* A client point of Window as xdotool's screen "X Y". */
std::string ScreenAt(HWND Window, POINT Client);

} // namespace routingtest

#endif
