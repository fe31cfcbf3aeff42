/*
 * dial.cpp - the rotary dial (Oru_RoundVSClass).
 */
#include "panel/controls/dial.h"

#include <math.h>

// Implements the dial as a window class whose state sits in a DialData record. CreateDial makes
// the window and fills the record, and DialWndProc turns mouse, wheel and keys into a new Value,
// posts it to the parent as WM_VSCROLL and repaints. DialTrack maps a mouse point to a value and
// DialCrossCentre maps the value back to a point, so both must read StartAngle and Sweep the same
// way. A drag starts only while CheckState is 1, but keys and wheel do not check it.
static const double PI = 3.14159265358979323846;

HWND CreateDial(HINSTANCE Instance, HWND Parent, int Identifier, int X, const char *OnName, const char *OffName)
{
  HBITMAP on = NULL, off;
  BOOL owns = OnName == NULL;
  if (owns) {
    off = CropBackground(Parent, X, DIAL_Y, DIAL_SIZE, DIAL_SIZE);
  } else {
    on = LoadCachedBitmap(Instance, OnName);
    off = LoadCachedBitmap(Instance, OffName);
  }
  SIZE size = KitBitmapSize(off);
  HWND window = CreateWindowExA(0, KIT_CLASS_DIAL, "", WS_CHILD, X, DIAL_Y, size.cx, size.cy, Parent,
                                (HMENU)(INT_PTR)Identifier, Instance, NULL);
  if (window == NULL) {
    // The record that would own the cut bitmap does not exist yet, so it is freed here. Cached
    // bitmaps stay with the cache.
    if (owns)
      DeleteObject(off);
    return NULL;
  }
  DialData *d = (DialData *)KitRecord(window);
  SIZE client = KitClientSize(window);
  d->OnBitmap = on;
  d->OffBitmap = off;
  d->OwnsOffBitmap = (BYTE)owns;
  d->PointerColour = 0x8F8F8E;
  // DialTrack divides the circle into LastDegree + 1 positions, so 359 gives one per degree.
  d->LastDegree = 359;
  d->Position = 0;
  d->Maximum = 48;
  d->Minimum = 0;
  d->Value = 0;
  d->CheckState = 0;
  d->CentreX = client.cx / 2;
  d->CentreY = client.cy / 2;
  // Three pixels short of the edge, which leaves room for the cross with its arm of 2.
  d->Radius = (size.cx < size.cy ? size.cx : size.cy) / 2 - 3;
  d->Arm = 2;
  // Angles run clockwise from twelve o'clock, so 225 is the lower left and a sweep of 270 ends at
  // the lower right.
  d->StartAngle = 225;
  d->Sweep = 270;
  ShowWindow(window, SW_SHOWNORMAL);
  return window;
}

POINT DialCrossCentre(const DialData *Dial)
{
  /* In 64 bits: a value from SBM_SETPOS is not range-checked. */
  long long span = (long long)Dial->Maximum - Dial->Minimum + 1;
  // With the range 0 to 48, value 24 gives 271 * 24 / 49 = 132, and 132 + 225 is 357 degrees,
  // almost straight up. The 1 added to the span also avoids a division by zero when both limits
  // are equal.
  long long steps = (long long)(Dial->Sweep + 1) * ((long long)Dial->Value - Dial->Minimum);
  int angle = (int)((steps / span + Dial->StartAngle) % 360);
  double radians = angle * PI / 180;
  POINT p = {Dial->CentreX + (int)(Dial->Radius * sin(radians)), Dial->CentreY - (int)(Dial->Radius * cos(radians))};
  return p;
}

void PaintDial(HDC Target, HWND Window, const DialData *Dial)
{
  SIZE client = KitClientSize(Window);
  KitBlit(Target, 0, 0, client.cx, client.cy, Dial->CheckState == 1 ? Dial->OnBitmap : Dial->OffBitmap, 0, 0);
  POINT c = DialCrossCentre(Dial);
  HPEN pen = CreatePen(PS_SOLID, 1, Dial->PointerColour);
  HGDIOBJ old = SelectObject(Target, pen);
  const POINT ends[4] = {
      {c.x + Dial->Arm, c.y}, {c.x - Dial->Arm, c.y}, {c.x, c.y + Dial->Arm}, {c.x, c.y - Dial->Arm}};
  for (int i = 0; i < 4; i++) {
    // LineTo leaves out its end point, so an arm of 2 draws the centre and one pixel beyond it.
    MoveToEx(Target, c.x, c.y, NULL);
    LineTo(Target, ends[i].x, ends[i].y);
  }
  SelectObject(Target, old);
  DeleteObject(pen);
}

// Straight above the centre the angle is 0, which becomes 135 after taking off 225 and adding 360,
// and 135 * 48 / 270 gives Value 24. The answer tells whether Position changed, not Value, since
// positions 0 to 5 all give 0.
BOOL DialTrack(POINT Point, DialData *Dial)
{
  int dx = Point.x - Dial->CentreX;
  int dy = Point.y - Dial->CentreY;
  double d;
  if (dx != 0) {
    // Gives 90 for a point straight to the right. The arctangent cannot tell opposite directions
    // apart, so the left half gets 180 more.
    d = 90 - atan(-((double)dy / dx)) * 180 / PI;
    if (dx < 0)
      d += 180;
  } else {
    d = dy < 0 ? 0 : 180;
  }
  d -= Dial->StartAngle;
  while (d < 0)
    d += 360;
  while (d >= 360)
    d -= 360;
  int p = (int)(d * (Dial->LastDegree + 1) / 360);
  // In the gap at the bottom the last position holds, so the pointer does not jump between the
  // ends. Straight below the centre gives 315, which is over 270.
  if (p > Dial->Sweep)
    p = Dial->Position;
  BOOL changed = p != Dial->Position;
  Dial->Position = p;
  Dial->Value = p * (Dial->Maximum - Dial->Minimum) / Dial->Sweep + Dial->Minimum;
  return changed;
}

static void DialRepaint(HWND Window) { RedrawWindow(Window, NULL, NULL, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW); }

static void DialNotify(HWND Window, const DialData *Dial, int Code)
{
  // The value travels in the high word, so the parent receives its low 16 bits.
  KitPostToParent(Window, WM_VSCROLL, MAKEWPARAM(Code, Dial->Value));
}

static POINT DialPoint(LPARAM LParam)
{
  // The casts to short keep the sign, as a captured mouse can be left of or above the window.
  POINT p = {(short)LOWORD(LParam), (short)HIWORD(LParam)};
  return p;
}

static void DialStep(HWND Window, DialData *Dial, int Delta)
{
  Dial->Value = KitStepClamped(Dial->Value, Delta, Dial->Minimum, Dial->Maximum);
  DialNotify(Window, Dial, SB_THUMBPOSITION);
  DialRepaint(Window);
}

/* Only an off bitmap cut from the background is the dial's own. */
static void ReleaseDial(void *Record)
{
  DialData *d = (DialData *)Record;
  if (d->OwnsOffBitmap)
    DeleteObject(d->OffBitmap);
}

LRESULT CALLBACK DialWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  DialData *d = (DialData *)KitRecord(Window);
  LRESULT answer;
  // Runs first because it is given the record's size and release function. Messages that come
  // while there is no record go on to the default procedure.
  if (KitCommonMessage(Window, Message, sizeof(DialData), ReleaseDial, KIT_DLGCODE, &answer))
    return answer;
  if (d == NULL)
    return DefWindowProcA(Window, Message, WParam, LParam);
  switch (Message) {
  case SBM_SETPOS:
    d->Value = (int)WParam;
    DialRepaint(Window);
    return 0;
  case SBM_GETPOS:
    return d->Value;
  case BM_SETCHECK:
    if (WParam == 0 || WParam == 1)
      d->CheckState = (int)WParam;
    DialRepaint(Window);
    return 0;
  case BM_GETCHECK:
    return d->CheckState == 1 ? 1 : 0;
  case WM_SETFOCUS:
  case WM_KILLFOCUS:
    DialRepaint(Window);
    return 0;
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(Window, &ps);
    PaintDial(dc, Window, d);
    EndPaint(Window, &ps);
    return 0;
  }
  case WM_KEYDOWN:
    if (WParam == VK_UP || WParam == VK_DOWN)
      DialStep(Window, d, WParam == VK_UP ? 1 : -1);
    return 0;
  case WM_MOUSEWHEEL:
    DialStep(Window, d, KitWheelDelta(WParam));
    return 0;
  case WM_MOUSEMOVE:
    // Zero means no button or modifier key is held. Hovering then takes the focus, so that keys
    // and wheel reach this dial.
    if (WParam == 0) {
      if (GetFocus() != Window)
        SetFocus(Window);
    } else if (d->Dragging && DialTrack(DialPoint(LParam), d)) {
      d->Moved = 1;
      DialNotify(Window, d, SB_THUMBTRACK);
      DialRepaint(Window);
    }
    return 0;
  case WM_LBUTTONDOWN:
    if (d->CheckState != 1 || d->Dragging)
      return 0;
    d->Dragging = 1;
    d->Moved = 0;
    // Capture keeps the moves and the button release coming when the mouse leaves the window.
    SetCapture(Window);
    SetFocus(Window);
    if (DialTrack(DialPoint(LParam), d)) {
      d->Moved = 1;
      DialNotify(Window, d, SB_THUMBTRACK);
    }
    DialRepaint(Window);
    return 0;
  case WM_LBUTTONUP:
    if (!d->Dragging)
      return 0;
    d->Dragging = 0;
    ReleaseCapture();
    // The release point counts as a last move. SB_THUMBPOSITION is posted if anything moved during
    // the drag, so a click that changes nothing posts nothing.
    if (DialTrack(DialPoint(LParam), d)) {
      DialNotify(Window, d, SB_THUMBTRACK);
      DialNotify(Window, d, SB_THUMBPOSITION);
      d->Moved = 0;
    } else if (d->Moved) {
      DialNotify(Window, d, SB_THUMBPOSITION);
      d->Moved = 0;
    }
    DialRepaint(Window);
    return 0;
  case WM_LBUTTONDBLCLK:
    KitPostToParent(Window, WM_LBUTTONDBLCLK, 0);
    return 0;
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}
