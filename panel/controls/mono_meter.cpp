/*
 * mono_meter.cpp - the mono bar meter (Oru_PeakMonoClass).
 */
#include "panel/controls/mono_meter.h"

HWND CreateMonoMeter(HWND Parent, int Identifier, int X, const char *LitName)
{
  HBITMAP background = CropBackground(Parent, X, MONO_METER_Y, MONO_METER_WIDTH, MONO_METER_HEIGHT);
  HBITMAP lit = LitName != NULL ? LoadCachedBitmap(KitInstance, LitName) : NULL;
  SIZE size = KitBitmapSize(background);
  HWND window = CreateWindowExA(0, KIT_CLASS_MONO_METER, "", WS_CHILD, X, MONO_METER_Y, size.cx, size.cy, Parent,
                                (HMENU)(INT_PTR)Identifier, KitInstance, NULL);
  if (window == NULL) {
    DeleteObject(background);
    return NULL;
  }
  MonoMeterData *m = (MonoMeterData *)KitRecord(window);
  m->Background = background;
  m->Lit = lit;
  m->Level = MONO_METER_HEIGHT;
  ShowWindow(window, SW_SHOWNORMAL);
  return window;
}

void DrawMonoMeterLevel(HDC Target, const MonoMeterData *Meter)
{
  SIZE lit = KitBitmapSize(Meter->Lit);
  /* A level below the scale (silence measured as 0 or less) lights
   * nothing, one above it the whole bar. */
  int level = KitClamp(Meter->Level, 0, lit.cy);
  int top = lit.cy - level;
  KitBlit(Target, 0, 0, lit.cx, top, Meter->Background, 0, 0);
  KitBlit(Target, 0, top, lit.cx, lit.cy, Meter->Lit, 0, top);
}

static void DrawMonoOnBuffer(HDC Buffer, HWND Window, const void *Record)
{
  (void)Window;
  const MonoMeterData *m = (const MonoMeterData *)Record;
  if (m->Lit != NULL)
    DrawMonoMeterLevel(Buffer, m);
}

void PaintMonoMeter(HWND Window, HDC Target, const MonoMeterData *Meter)
{
  KitPaintBuffered(Window, Target, Meter->Background, DrawMonoOnBuffer, Meter);
}

static void ReleaseMonoMeter(void *Record) { DeleteObject(((MonoMeterData *)Record)->Background); }

LRESULT CALLBACK MonoMeterWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  MonoMeterData *m = (MonoMeterData *)KitRecord(Window);
  LRESULT answer;
  if (KitCommonMessage(Window, Message, sizeof(MonoMeterData), ReleaseMonoMeter, KIT_DLGCODE, &answer))
    return answer;
  if (m == NULL)
    return DefWindowProcA(Window, Message, WParam, LParam);
  switch (Message) {
  case WM_METER_SET:
    if ((int)LParam == m->Level)
      return 0;
    m->Level = (int)LParam;
    if (m->Lit != NULL) {
      HDC dc = GetDC(Window);
      DrawMonoMeterLevel(dc, m);
      ReleaseDC(Window, dc);
    }
    return 0;
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(Window, &ps);
    PaintMonoMeter(Window, dc, m);
    EndPaint(Window, &ps);
    return 0;
  }
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}
