/*
 * fader.cpp - the vertical fader (Oru_VSClass).
 */
#include "panel/controls/fader.h"

HWND CreateFader(HWND Parent, int Identifier, int X, const char *KnobName, const char *FocusedKnobName)
{
  HBITMAP background = CropBackground(Parent, X, FADER_Y, FADER_WIDTH, FADER_HEIGHT);
  HBITMAP knob = LoadCachedBitmap(KitInstance, KnobName);
  HBITMAP focused = LoadCachedBitmap(KitInstance, FocusedKnobName);
  SIZE size = KitBitmapSize(background);
  HWND window = CreateWindowExA(0, KIT_CLASS_FADER, "", WS_CHILD, X, FADER_Y, size.cx, size.cy, Parent,
                                (HMENU)(INT_PTR)Identifier, KitInstance, NULL);
  if (window == NULL) {
    DeleteObject(background);
    return NULL;
  }
  FaderData *f = (FaderData *)KitRecord(window);
  SIZE knobSize = KitBitmapSize(knob);
  f->Background = background;
  f->Knob = knob;
  f->KnobFocused = focused;
  f->Travel = size.cy - knobSize.cy;
  f->GrabOffset = knobSize.cy / 2;
  f->Minimum = 0;
  f->Maximum = FADER_MAXIMUM;
  f->Value = 0;
  ShowWindow(window, SW_SHOWNORMAL);
  return window;
}

int FaderKnobTop(const FaderData *Fader)
{
  double e = Fader->Travel;
  double y = e - (double)((long long)Fader->Value - Fader->Minimum) * e / (double)(Fader->Maximum - Fader->Minimum);
  if (y < 0)
    y = 0;
  if (y > e)
    y = e;
  return (int)y;
}

int FaderValueFromPointer(const FaderData *Fader, int Y)
{
  int v = MapLinear(Fader->Travel + Fader->GrabOffset - Y, 0, Fader->Travel, Fader->Minimum, Fader->Maximum);
  return KitClamp(v, Fader->Minimum, Fader->Maximum);
}

void BlitTransparent(HDC Source, HDC Destination, int X, int Y, int Width, int Height)
{
  HDC maskDc = CreateCompatibleDC(Destination);
  HBITMAP mask = CreateBitmap(Width, Height, 1, 1, NULL);
  HGDIOBJ oldMask = SelectObject(maskDc, mask);
  COLORREF oldBack = SetBkColor(Source, GetPixel(Source, 0, 0));
  BitBlt(maskDc, 0, 0, Width, Height, Source, 0, 0, SRCCOPY);
  SetBkColor(Source, oldBack);
  BitBlt(maskDc, 0, 0, Width, Height, NULL, 0, 0, DSTINVERT);
  BitBlt(Source, 0, 0, Width, Height, maskDc, 0, 0, SRCAND);
  BitBlt(maskDc, 0, 0, Width, Height, NULL, 0, 0, DSTINVERT);
  BitBlt(Destination, X, Y, Width, Height, maskDc, 0, 0, SRCAND);
  BitBlt(Destination, X, Y, Width, Height, Source, 0, 0, SRCPAINT);
  SelectObject(maskDc, oldMask);
  DeleteObject(mask);
  DeleteDC(maskDc);
}

void PaintFader(HWND Window, HDC Target, const FaderData *Fader)
{
  (void)Window;
  HDC backDc = CreateCompatibleDC(Target);
  HDC bufferDc = CreateCompatibleDC(Target);
  HDC knobDc = CreateCompatibleDC(Target);
  HDC copyDc = CreateCompatibleDC(Target);
  HBITMAP knob = Fader->Focus == 1 ? Fader->KnobFocused : Fader->Knob;
  SIZE back = KitBitmapSize(Fader->Background);
  SIZE knobSize = KitBitmapSize(knob);
  HBITMAP buffer = CreateCompatibleBitmap(Target, back.cx, back.cy);
  HBITMAP copy = CreateCompatibleBitmap(Target, knobSize.cx, knobSize.cy);
  HGDIOBJ oldBack = SelectObject(backDc, Fader->Background);
  HGDIOBJ oldBuffer = SelectObject(bufferDc, buffer);
  HGDIOBJ oldKnob = knob != NULL ? SelectObject(knobDc, knob) : NULL;
  HGDIOBJ oldCopy = SelectObject(copyDc, copy);
  int y = FaderKnobTop(Fader);
  BitBlt(bufferDc, 0, 0, back.cx, back.cy, backDc, 0, 0, SRCCOPY);
  if (knob != NULL) {
    /* The transparent copy changes its source: never the cache's bitmap. */
    BitBlt(copyDc, 0, 0, knobSize.cx, knobSize.cy, knobDc, 0, 0, SRCCOPY);
    BlitTransparent(copyDc, bufferDc, (back.cx - knobSize.cx) / 2, y, knobSize.cx, knobSize.cy);
  }
  BitBlt(Target, 0, 0, back.cx, back.cy, bufferDc, 0, 0, SRCCOPY);
  SelectObject(backDc, oldBack);
  SelectObject(bufferDc, oldBuffer);
  if (oldKnob != NULL)
    SelectObject(knobDc, oldKnob);
  SelectObject(copyDc, oldCopy);
  DeleteObject(buffer);
  DeleteObject(copy);
  DeleteDC(backDc);
  DeleteDC(bufferDc);
  DeleteDC(knobDc);
  DeleteDC(copyDc);
}

/* The code of the notification after a release. */
#define FADER_RELEASED 0

static void FaderNotify(HWND Window, int Code, int High)
{
  KitPostToParent(Window, WM_VSCROLL, MAKEWPARAM(Code, High));
}

static void ReleaseFader(void *Record) { DeleteObject(((FaderData *)Record)->Background); }

LRESULT CALLBACK FaderWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  FaderData *f = (FaderData *)KitRecord(Window);
  LRESULT answer;
  if (KitCommonMessage(Window, Message, sizeof(FaderData), ReleaseFader, KIT_DLGCODE, &answer))
    return answer;
  if (f == NULL)
    return DefWindowProcA(Window, Message, WParam, LParam);
  switch (Message) {
  case SBM_SETPOS: {
    f->Value = (int)WParam;
    HDC dc = GetDC(Window);
    PaintFader(Window, dc, f);
    ReleaseDC(Window, dc);
    return 0;
  }
  case SBM_GETPOS:
    return f->Value;
  case WM_SETFOCUS:
  case WM_KILLFOCUS:
    f->Focus = Message == WM_SETFOCUS ? 1 : -1;
    InvalidateRect(Window, NULL, FALSE);
    return 0;
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(Window, &ps);
    PaintFader(Window, dc, f);
    EndPaint(Window, &ps);
    return 0;
  }
  case WM_KEYDOWN:
    if (WParam != VK_UP && WParam != VK_DOWN)
      return 0;
    f->Value = KitStepClamped(f->Value, WParam == VK_UP ? 1 : -1, f->Minimum, f->Maximum);
    FaderNotify(Window, SB_THUMBPOSITION, 0);
    return 0;
  case WM_MOUSEWHEEL:
    f->Value = KitStepClamped(f->Value, KitWheelDelta(WParam), f->Minimum, f->Maximum);
    FaderNotify(Window, SB_THUMBPOSITION, 0);
    return 0;
  case WM_MOUSEMOVE: {
    if (WParam == 0) {
      if (GetFocus() != Window)
        SetFocus(Window);
      return 0;
    }
    POINT p = {LOWORD(LParam), HIWORD(LParam)};
    RECT client;
    GetClientRect(Window, &client);
    if (!PtInRect(&client, p))
      return 0;
    f->Value = FaderValueFromPointer(f, p.y);
    FaderNotify(Window, SB_THUMBTRACK, f->Value);
    return 0;
  }
  case WM_LBUTTONDOWN:
    SetFocus(Window);
    SetCapture(Window);
    return 0;
  case WM_LBUTTONUP:
    f->Value = FaderValueFromPointer(f, (short)HIWORD(LParam));
    FaderNotify(Window, FADER_RELEASED, 0);
    ReleaseCapture();
    return 0;
  case WM_LBUTTONDBLCLK:
    KitPostToParent(Window, WM_LBUTTONDBLCLK, 0);
    return 0;
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}
