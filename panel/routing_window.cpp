/*
 * routing_window.cpp - the routing window: creation, its record and its
 * window procedure.
 */
#include "panel/routing_window.h"

#include "panel/controls/kit.h"
#include "panel/controls/toggle.h"
#include "panel/routing_paint.h"

static const int OutToggleColumnX[ROUTE_OUT_TOGGLES] = {ROUTE_MME_X, ROUTE_WDM_X, ROUTE_ASIO_X};

void SetRoutingWindowProc(void) { RoutingWindowProc = RoutingWndProc; }

HWND CreateRoutingWindow(HINSTANCE Instance, HWND MainWindow, LinkTable *Table)
{
  HBITMAP lit = LoadCachedBitmap(Instance, "XTAPON");
  HBITMAP unlit = LoadCachedBitmap(Instance, "XTAPOFF");
  HBITMAP background = LoadCachedBitmap(Instance, "XTAPBAK");
  SIZE size = KitBitmapSize(background);
  RECT main = {0, 0, 0, 0};
  GetWindowRect(MainWindow, &main);
  HWND window =
      CreateWindowExA(0, KIT_CLASS_ROUTING, ROUTING_TITLE, WS_POPUP | WS_CAPTION | WS_SYSMENU,
                      (main.left + main.right) / 3, (main.top + main.bottom) / 3, size.cx + ROUTING_EXTRA_WIDTH,
                      size.cy + ROUTING_EXTRA_HEIGHT, MainWindow, NULL, Instance, NULL);
  if (window == NULL)
    return NULL;
  RoutingWindowData *r = (RoutingWindowData *)KitRecord(window);
  if (r == NULL) {
    /* Not a routing window: the class has the default procedure. */
    DestroyWindow(window);
    return NULL;
  }
  r->CommandId = ID_ROUTING_CHANGED;
  r->Lit = lit;
  r->Unlit = unlit;
  r->Background = background;
  InitRouteBoard(&r->Board, window, lit, unlit, Table);
  for (int c = 0; c < ROUTE_OUT_TOGGLES; c++)
    r->OutToggles[c] =
        CreateToggle(Instance, window, ROUTE_OUT_TOGGLE_ID + c, OutToggleColumnX[c] - ROUTE_OUT_TOGGLE_LEFT,
                     ROUTE_OUT_TOGGLE_Y, "XTAPMUTE_F", "XTAPMUTE");
  return window;
}

static void ReleaseRoutingRecord(void *Record)
{
  RoutingWindowData *r = (RoutingWindowData *)Record;
  if (r->Board.Window != NULL)
    ReleaseRouteBoard(&r->Board);
}

static void PostRoutingChanged(HWND Window, const RoutingWindowData *Record)
{
  PostMessageA(GetWindow(Window, GW_OWNER), WM_COMMAND, MAKEWPARAM(Record->CommandId, 0), (LPARAM)Window);
}

static void ToggleOutMute(HWND Window, RoutingWindowData *Record, int Column)
{
  LinkEntry *first = &Record->Board.LinkColumns[Column][0];
  first->OutMute = first->OutMute == 0 ? 1 : 0;
  SendMessageA(Record->OutToggles[Column], BM_SETCHECK, first->OutMute == 1 ? 1 : 0, 0);
  PostRoutingChanged(Window, Record);
}

LRESULT CALLBACK RoutingWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  LRESULT answer;
  if (KitCommonMessage(Window, Message, sizeof(RoutingWindowData), ReleaseRoutingRecord, KIT_DLGCODE, &answer))
    return answer;
  RoutingWindowData *r = (RoutingWindowData *)KitRecord(Window);
  /* Until the factory has filled the record, the window is a plain one. */
  if (r == NULL || r->Board.Window == NULL)
    return DefWindowProcA(Window, Message, WParam, LParam);
  int x = (short)LOWORD(LParam), y = (short)HIWORD(LParam);
  switch (Message) {
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(Window, &ps);
    PaintRouting(dc, r);
    EndPaint(Window, &ps);
    return 0;
  }
  case WM_LBUTTONDOWN:
    BoardButtonDown(&r->Board, x, y);
    return 0;
  case WM_MOUSEMOVE:
    /* Moves count only while a button or a modifier key is held. */
    if (WParam != 0)
      BoardMouseMove(&r->Board, x, y);
    return 0;
  case WM_LBUTTONUP:
    BoardButtonUp(&r->Board, x, y);
    PostRoutingChanged(Window, r);
    return 0;
  case WM_COMMAND: {
    int id = LOWORD(WParam);
    if (id >= ROUTE_OUT_TOGGLE_ID && id < ROUTE_OUT_TOGGLE_ID + ROUTE_OUT_TOGGLES)
      ToggleOutMute(Window, r, id - ROUTE_OUT_TOGGLE_ID);
    return 0;
  }
  case WM_SYSCOMMAND:
    if (WParam == SC_CLOSE) {
      /* Closing only hides: the window lives as long as the main window. */
      ShowWindow(Window, SW_HIDE);
      return 0;
    }
    break;
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}
