/*
 * stereo_meter.cpp - the stereo bar meter (Oru_PeakClass) and the double
 * slider with twin meters (Oru_DBLVSClass).
 */
#include "panel/controls/stereo_meter.h"

/* Rows lit by a percentage of a bar of Height rows; out-of-range
 * percentages count as the nearest end of the scale. */
static int LitRows(int Percent, int Height) { return KitClamp(Percent, 0, 100) * Height / 100; }

static void DrawBar(HDC Target, int X, int Y, int Percent, HBITMAP Lit, HBITMAP Unlit, DWORD UnlitRop)
{
  SIZE lit = KitBitmapSize(Lit);
  int u = lit.cy - LitRows(Percent, lit.cy);
  if (Unlit != NULL) {
    KitBlit(Target, X, Y, lit.cx, u, Unlit, X, Y);
  } else {
    PatBlt(Target, X, Y, lit.cx, u, UnlitRop);
  }
  KitBlit(Target, X, Y + u, lit.cx, lit.cy - u, Lit, 0, u);
}

void DrawStereoLevels(HDC Target, HWND Window, const StereoMeterData *Meter)
{
  SIZE lit = KitBitmapSize(Meter->Lit);
  SIZE client = KitClientSize(Window);
  DrawBar(Target, 0, 0, Meter->LeftLevel, Meter->Lit, Meter->Background, 0);
  DrawBar(Target, client.cx - lit.cx, 0, Meter->RightLevel, Meter->Lit, Meter->Background, 0);
}

static void DrawStereoOnBuffer(HDC Buffer, HWND Window, const void *Record)
{
  const StereoMeterData *m = (const StereoMeterData *)Record;
  if (m->Lit != NULL)
    DrawStereoLevels(Buffer, Window, m);
}

void PaintStereoMeter(HWND Window, HDC Target, const StereoMeterData *Meter)
{
  KitPaintBuffered(Window, Target, Meter->Background, DrawStereoOnBuffer, Meter);
}

/* Both levels of a WM_METER_SET; TRUE when either differs from the stored. */
static BOOL TakeLevels(LPARAM LParam, int *Left, int *Right)
{
  int left = (short)LOWORD(LParam), right = (short)HIWORD(LParam);
  if (left == *Left && right == *Right)
    return FALSE;
  *Left = left;
  *Right = right;
  return TRUE;
}

static void ReleaseStereoMeter(void *Record) { DeleteObject(((StereoMeterData *)Record)->Background); }

LRESULT CALLBACK StereoMeterWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  StereoMeterData *m = (StereoMeterData *)KitRecord(Window);
  LRESULT answer;
  if (KitCommonMessage(Window, Message, sizeof(StereoMeterData), ReleaseStereoMeter, KIT_DLGCODE, &answer))
    return answer;
  if (m == NULL)
    return DefWindowProcA(Window, Message, WParam, LParam);
  switch (Message) {
  case WM_METER_SET:
    if (TakeLevels(LParam, &m->LeftLevel, &m->RightLevel) && m->Lit != NULL) {
      HDC dc = GetDC(Window);
      DrawStereoLevels(dc, Window, m);
      ReleaseDC(Window, dc);
    }
    return 0;
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(Window, &ps);
    PaintStereoMeter(Window, dc, m);
    EndPaint(Window, &ps);
    return 0;
  }
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}

int DoubleSliderZone(const DoubleSliderData *Slider, int X)
{
  if (X < Slider->LeftZoneEnd)
    return SLIDER_ZONE_LEFT;
  return DoubleSliderInMiddle(Slider, X) ? SLIDER_ZONE_BOTH : SLIDER_ZONE_RIGHT;
}

BOOL DoubleSliderInMiddle(const DoubleSliderData *Slider, int X) { return X < Slider->RightZoneStart; }

int DoubleSliderKnobTop(const DoubleSliderData *Slider, int Value)
{
  double span = (double)Slider->Travel - Slider->Top;
  double y = Slider->Travel - ((double)Value - Slider->Minimum) * span / ((double)Slider->Maximum - Slider->Minimum) -
             Slider->Top;
  if (y < Slider->Top)
    y = Slider->Top;
  if (y > Slider->Travel)
    y = Slider->Travel;
  return (int)y;
}

int DoubleSliderValueFromPointer(const DoubleSliderData *Slider, int Y)
{
  double span = (double)Slider->Travel - Slider->Top;
  double v =
      Slider->Minimum + ((double)Slider->GrabOffset + span - Y) * ((double)Slider->Maximum - Slider->Minimum) / span;
  /* Clamped before the conversion, which an int could not hold. */
  if (v < Slider->Minimum)
    return Slider->Minimum;
  if (v > Slider->Maximum)
    return Slider->Maximum;
  return (int)v;
}

void DrawTwinMeters(HDC Target, HWND Window, const DoubleSliderData *Slider)
{
  SIZE meter = KitBitmapSize(Slider->Meter);
  SIZE client = KitClientSize(Window);
  int x0 = (client.cx - 2) / 2 - 1;
  int y0 = (client.cy - meter.cy) / 2;
  DrawBar(Target, x0, y0, Slider->LeftLevel, Slider->Meter, NULL, BLACKNESS);
  DrawBar(Target, x0 + 3, y0, Slider->RightLevel, Slider->Meter, NULL, BLACKNESS);
}

static void DrawSliderOnBuffer(HDC Buffer, HWND Window, const void *Record)
{
  const DoubleSliderData *s = (const DoubleSliderData *)Record;
  SIZE client = KitClientSize(Window);
  if (s->Meter != NULL)
    DrawTwinMeters(Buffer, Window, s);
  BOOL leftLit = s->Zone == SLIDER_ZONE_LEFT || s->Zone == SLIDER_ZONE_BOTH;
  BOOL rightLit = s->Zone == SLIDER_ZONE_BOTH || s->Zone == SLIDER_ZONE_RIGHT;
  HBITMAP left = leftLit ? s->KnobHighlighted : s->Knob;
  HBITMAP right;
  if (s->RightKnob != NULL && s->RightKnobHighlighted != NULL)
    right = rightLit ? s->RightKnobHighlighted : s->RightKnob;
  else
    right = rightLit ? s->KnobHighlighted : s->Knob;
  SIZE ls = KitBitmapSize(left), rs = KitBitmapSize(right);
  KitBlit(Buffer, 0, DoubleSliderKnobTop(s, s->LeftValue), ls.cx, ls.cy, left, 0, 0);
  KitBlit(Buffer, client.cx - rs.cx, DoubleSliderKnobTop(s, s->RightValue), rs.cx, rs.cy, right, 0, 0);
}

void PaintDoubleSlider(HWND Window, HDC Target, const DoubleSliderData *Slider)
{
  KitPaintBuffered(Window, Target, Slider->Background, DrawSliderOnBuffer, Slider);
}

static void GiveToZone(DoubleSliderData *Slider, int Zone, int Value)
{
  if (Zone == SLIDER_ZONE_LEFT || Zone == SLIDER_ZONE_BOTH)
    Slider->LeftValue = Value;
  if (Zone == SLIDER_ZONE_RIGHT || Zone == SLIDER_ZONE_BOTH)
    Slider->RightValue = Value;
}

static void StepZone(DoubleSliderData *Slider, int Zone, int Delta)
{
  if (Zone == SLIDER_ZONE_LEFT || Zone == SLIDER_ZONE_BOTH)
    Slider->LeftValue = KitStepClamped(Slider->LeftValue, Delta, Slider->Minimum, Slider->Maximum);
  if (Zone == SLIDER_ZONE_RIGHT || Zone == SLIDER_ZONE_BOTH)
    Slider->RightValue = KitStepClamped(Slider->RightValue, Delta, Slider->Minimum, Slider->Maximum);
}

static void ClampAndNotify(HWND Window, DoubleSliderData *Slider)
{
  Slider->LeftValue = KitClamp(Slider->LeftValue, Slider->Minimum, Slider->Maximum);
  Slider->RightValue = KitClamp(Slider->RightValue, Slider->Minimum, Slider->Maximum);
  KitPostToParent(Window, WM_VSCROLL, 0);
}

static void ReleaseDoubleSlider(void *Record) { DeleteObject(((DoubleSliderData *)Record)->Background); }

LRESULT CALLBACK DoubleSliderWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  DoubleSliderData *s = (DoubleSliderData *)KitRecord(Window);
  LRESULT answer;
  if (KitCommonMessage(Window, Message, sizeof(DoubleSliderData), ReleaseDoubleSlider, KIT_DLGCODE, &answer))
    return answer;
  if (s == NULL)
    return DefWindowProcA(Window, Message, WParam, LParam);
  switch (Message) {
  case SBM_SETPOS:
    s->LeftValue = (short)LOWORD(LParam);
    s->RightValue = (short)HIWORD(LParam);
    InvalidateRect(Window, NULL, FALSE);
    return 0;
  case SBM_GETPOS:
    return (LRESULT)(DWORD)MAKELONG(s->LeftValue & 0xFFFF, s->RightValue & 0xFFFF);
  case WM_METER_SET:
    if (TakeLevels(LParam, &s->LeftLevel, &s->RightLevel) && s->Meter != NULL) {
      HDC dc = GetDC(Window);
      DrawTwinMeters(dc, Window, s);
      ReleaseDC(Window, dc);
    }
    return 0;
  case WM_SETFOCUS:
    InvalidateRect(Window, NULL, FALSE);
    return 0;
  case WM_KILLFOCUS:
    s->Zone = SLIDER_ZONE_NONE;
    InvalidateRect(Window, NULL, FALSE);
    return 0;
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(Window, &ps);
    PaintDoubleSlider(Window, dc, s);
    EndPaint(Window, &ps);
    return 0;
  }
  case WM_KEYDOWN:
    if (WParam == VK_UP || WParam == VK_DOWN)
      StepZone(s, SLIDER_ZONE_BOTH, WParam == VK_UP ? 1 : -1);
    ClampAndNotify(Window, s);
    return 0;
  case WM_MOUSEMOVE: {
    if (GetParent(Window) != GetForegroundWindow())
      return 0;
    POINT p = {(short)LOWORD(LParam), (short)HIWORD(LParam)};
    RECT client;
    GetClientRect(Window, &client);
    if (!PtInRect(&client, p))
      return 0;
    if (WParam != 0) {
      GiveToZone(s, s->Zone, DoubleSliderValueFromPointer(s, p.y));
      ClampAndNotify(Window, s);
      return 0;
    }
    SetFocus(Window);
    int zone = DoubleSliderZone(s, p.x);
    if (zone != s->Zone) {
      s->Zone = zone;
      InvalidateRect(Window, NULL, FALSE);
    }
    return 0;
  }
  case WM_LBUTTONDOWN:
    SetFocus(Window);
    SetCapture(Window);
    return 0;
  case WM_LBUTTONUP:
    GiveToZone(s, DoubleSliderZone(s, (short)LOWORD(LParam)), DoubleSliderValueFromPointer(s, (short)HIWORD(LParam)));
    ClampAndNotify(Window, s);
    ReleaseCapture();
    return 0;
  case WM_LBUTTONDBLCLK:
    KitPostToParent(Window, WM_LBUTTONDBLCLK, 0);
    return 0;
  case WM_MOUSEWHEEL: {
    POINT p = {(short)LOWORD(LParam), (short)HIWORD(LParam)};
    ScreenToClient(Window, &p);
    StepZone(s, DoubleSliderZone(s, p.x), KitWheelDelta(WParam));
    ClampAndNotify(Window, s);
    return 0;
  }
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}
