/*
 * knob.cpp - the rotary knob (Oru_KnobClass).
 */
#include "panel/controls/knob.h"

#include <math.h>
#include <stdlib.h>

static const float HALF_SCALE = 2.3f; /* radians from straight up to either end */
static const float FULL_SCALE = 4.6f;
static const float STEP_ANGLE = 0.1f;  /* radians per wheel step */
static const float DRAG_ANGLE = 0.05f; /* radians per pixel of drag */

int KnobValueFromAngle(float Angle, int Steps) { return (int)((Angle + HALF_SCALE) / FULL_SCALE * (float)Steps); }

float KnobAngleFromValue(int Value, int Steps) { return (float)Value / (float)Steps * FULL_SCALE - HALF_SCALE; }

POINT KnobPointerCorner(const KnobData *Knob)
{
  SIZE back = KitBitmapSize(Knob->Background);
  SIZE pointer = KitBitmapSize(Knob->Focus != 0 ? Knob->PointerFocused : Knob->Pointer);
  int dx = (int)(sin((double)Knob->Angle) * Knob->Radius);
  int dy = (int)(cos((double)Knob->Angle) * Knob->Radius);
  POINT p = {abs(back.cx / 2 + dx) - pointer.cx / 2, abs(back.cy / 2 - dy) - pointer.cy / 2};
  return p;
}

void PaintKnob(HWND Window, HDC Target, const KnobData *Knob)
{
  (void)Window;
  SIZE back = KitBitmapSize(Knob->Background);
  HBITMAP pointer = Knob->Focus != 0 ? Knob->PointerFocused : Knob->Pointer;
  SIZE ps = KitBitmapSize(pointer);
  HDC buffer = CreateCompatibleDC(Target);
  HBITMAP bitmap = CreateCompatibleBitmap(Target, back.cx, back.cy);
  HGDIOBJ old = SelectObject(buffer, bitmap);
  KitBlit(buffer, 0, 0, back.cx, back.cy, Knob->Background, 0, 0);
  POINT p = KnobPointerCorner(Knob);
  KitBlit(buffer, p.x, p.y, ps.cx, ps.cy, pointer, 0, 0);
  BitBlt(Target, 0, 0, back.cx, back.cy, buffer, 0, 0, SRCCOPY);
  SelectObject(buffer, old);
  DeleteObject(bitmap);
  DeleteDC(buffer);
}

static void KnobClampAngle(KnobData *Knob)
{
  if (Knob->Angle < Knob->MinimumAngle)
    Knob->Angle = Knob->MinimumAngle;
  if (Knob->Angle > Knob->MaximumAngle)
    Knob->Angle = Knob->MaximumAngle;
}

static void KnobTurn(HWND Window, KnobData *Knob, float By, int Code)
{
  Knob->Angle += By;
  KnobClampAngle(Knob);
  Knob->Value = KnobValueFromAngle(Knob->Angle, Knob->Steps);
  KitPostToParent(Window, WM_HSCROLL, MAKEWPARAM(Code, Knob->Value & 0xFFFF));
}

LRESULT CALLBACK KnobWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  KnobData *k = (KnobData *)KitRecord(Window);
  LRESULT answer;
  if (KitCommonMessage(Window, Message, sizeof(KnobData), NULL, KIT_DLGCODE, &answer))
    return answer;
  if (k == NULL)
    return DefWindowProcA(Window, Message, WParam, LParam);
  switch (Message) {
  case SBM_SETPOS:
    k->Value = (int)WParam;
    k->Angle = KnobAngleFromValue(k->Value, k->Steps);
    InvalidateRect(Window, NULL, TRUE);
    return 0;
  case SBM_GETPOS:
    return k->Value;
  case WM_SETFOCUS:
  case WM_KILLFOCUS:
    k->Focus = Message == WM_SETFOCUS ? 1 : 0;
    InvalidateRect(Window, NULL, TRUE);
    return 0;
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(Window, &ps);
    PaintKnob(Window, dc, k);
    EndPaint(Window, &ps);
    return 0;
  }
  case WM_KEYDOWN: {
    float by = WParam == VK_UP     ? (float)KitWheelStep * STEP_ANGLE
               : WParam == VK_DOWN ? -(float)KitWheelStep * STEP_ANGLE
                                   : 0.0f;
    KnobTurn(Window, k, by, SB_THUMBPOSITION);
    return 0;
  }
  case WM_MOUSEWHEEL:
    KnobTurn(Window, k, (float)KitWheelDelta(WParam) * STEP_ANGLE, SB_THUMBPOSITION);
    return 0;
  case WM_MOUSEMOVE:
    if (WParam != 0) {
      int y = (short)HIWORD(LParam);
      float by = -(float)(y - k->LastY) * DRAG_ANGLE;
      k->LastY = y;
      KnobTurn(Window, k, by, SB_THUMBTRACK);
    } else if (GetParent(Window) == GetForegroundWindow()) {
      SetFocus(Window);
    }
    return 0;
  case WM_LBUTTONDOWN:
    SetCapture(Window);
    k->LastY = (short)HIWORD(LParam);
    return 0;
  case WM_LBUTTONUP:
    ReleaseCapture();
    return 0;
  case WM_LBUTTONDBLCLK:
    KitPostToParent(Window, WM_LBUTTONDBLCLK, 0);
    return 0;
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}
