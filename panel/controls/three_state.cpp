/*
 * three_state.cpp - the three-state bitmap button (Oru_State3Class).
 */
#include "panel/controls/three_state.h"

void PaintThreeState(HWND Window, HDC Target, const ThreeStateData *Button)
{
  HBITMAP images[3] = {Button->Image0, Button->Image1, Button->Image2};
  if (Button->State < 0 || Button->State > 2)
    return;
  SIZE client = KitClientSize(Window);
  KitBlit(Target, 0, 0, client.cx, client.cy, images[Button->State], 0, 0);
}

LRESULT CALLBACK ThreeStateWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  ThreeStateData *b = (ThreeStateData *)KitRecord(Window);
  LRESULT answer;
  if (KitCommonMessage(Window, Message, sizeof(ThreeStateData), NULL, KIT_DLGCODE, &answer))
    return answer;
  if (b == NULL)
    return DefWindowProcA(Window, Message, WParam, LParam);
  switch (Message) {
  case BM_SETCHECK:
    b->State = (int)WParam;
    InvalidateRect(Window, NULL, FALSE);
    return 0;
  case BM_GETCHECK:
    return b->State;
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(Window, &ps);
    PaintThreeState(Window, dc, b);
    EndPaint(Window, &ps);
    return 0;
  }
  case WM_LBUTTONDOWN:
    SetCapture(Window);
    SetFocus(Window);
    KitPostToParent(Window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(Window), 0));
    return 0;
  case WM_LBUTTONUP:
    ReleaseCapture();
    return 0;
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}
