/*
 * routing_window.h - the routing window (Oru_XtapClass): a caption window
 * of its own, owned by the main window, that shows the routing table of
 * the panel's working record as a patch board and lets the user wire it
 * with the mouse. After every edit it posts ID_ROUTING_CHANGED to the main
 * window, which sends the whole record to the driver.
 */
#ifndef VK_PANEL_ROUTING_WINDOW_H
#define VK_PANEL_ROUTING_WINDOW_H

#include <windows.h>

#include "panel/routing_board.h"

#define ROUTING_TITLE "CrossTAP-3.0"

/* The OUT switches of MME, WDM and ASIO, in that order. */
#define ROUTE_OUT_TOGGLES     3
#define ROUTE_OUT_TOGGLE_ID   0x1880
#define ROUTE_OUT_TOGGLE_Y    37
#define ROUTE_OUT_TOGGLE_LEFT 5 /* left of the column's source pins */

/* The frame around the background: the window is this much larger. */
#define ROUTING_EXTRA_WIDTH  18
#define ROUTING_EXTRA_HEIGHT 38

typedef struct RoutingWindowData {
  int CommandId; /* ID_ROUTING_CHANGED */
  HBITMAP Lit;   /* from the cache, like the two below */
  HBITMAP Unlit;
  HBITMAP Background;
  RouteBoard Board;
  HWND OutToggles[ROUTE_OUT_TOGGLES];
} RoutingWindowData;

/* Makes Oru_XtapClass windows routing windows; called before the kit's
 * classes are registered. */
void SetRoutingWindowProc(void);

/* The routing window over Table, hidden; NULL when it cannot be made. */
HWND CreateRoutingWindow(HINSTANCE Instance, HWND MainWindow, LinkTable *Table);

LRESULT CALLBACK RoutingWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);

#endif
