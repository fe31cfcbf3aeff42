/*
 * toggle.cpp - the two-state bitmap toggle (Oru_TogleClass).
 */
#include "panel/controls/toggle.h"

HWND CreateToggle(HINSTANCE Instance, HWND Parent, int Identifier, int X, int Y, const char *OnName,
                  const char *OffName)
{
  HBITMAP on = LoadCachedBitmap(Instance, OnName);
  HBITMAP off = LoadCachedBitmap(Instance, OffName);
  SIZE size = KitBitmapSize(on);
  HWND window = CreateWindowExA(0, KIT_CLASS_TOGGLE, "", WS_CHILD, X, Y, size.cx, size.cy, Parent,
                                (HMENU)(INT_PTR)Identifier, Instance, NULL);
  if (window == NULL)
    return NULL;
  ToggleData *t = (ToggleData *)KitRecord(window);
  t->On = on;
  t->Off = off;
  t->State = 0;
  ShowWindow(window, SW_SHOWNORMAL);
  return window;
}

LRESULT CALLBACK ToggleWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  ToggleData *t = (ToggleData *)KitRecord(Window);
  LRESULT answer;
  if (KitCommonMessage(Window, Message, sizeof(ToggleData), NULL, KIT_DLGCODE, &answer))
    return answer;
  if (t == NULL)
    return DefWindowProcA(Window, Message, WParam, LParam);
  switch (Message) {
  case BM_SETCHECK:
    if (WParam == 0 || WParam == 1)
      t->State = (int)WParam;
    InvalidateRect(Window, NULL, FALSE);
    return 0;
  case BM_GETCHECK:
    return t->State == 1 ? 1 : 0;
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(Window, &ps);
    SIZE client = KitClientSize(Window);
    KitBlit(dc, 0, 0, client.cx, client.cy, t->State == 1 ? t->On : t->Off, 0, 0);
    EndPaint(Window, &ps);
    return 0;
  }
  case WM_LBUTTONDOWN:
    SetFocus(Window);
    SetCapture(Window);
    return 0;
  case WM_LBUTTONUP:
    /* A click is a press on the toggle and its release, wherever that
     * is: the press took the capture. A release alone is no click. */
    if (GetCapture() != Window)
      return 0;
    ReleaseCapture();
    t->State = t->State == 0 ? 1 : 0;
    KitPostToParent(Window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(Window), 1));
    return 0;
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}
