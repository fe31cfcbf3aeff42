/*
 * kit.cpp - registration of the kit's fourteen classes, the two fonts, the
 * wheel step and the kit's small helpers.
 */
#include "panel/controls/kit.h"

#include <limits.h>
#include <string.h>

HFONT SmallFont;
HFONT LargeFont;
HBITMAP CropSource;
HBITMAP PanelBackground;
int KitWheelStep = 8;
HINSTANCE KitInstance;
WNDPROC RoutingWindowProc = DefWindowProcA;

#define STYLE_BASE (CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW)
#define STYLE_DBL  (STYLE_BASE | CS_DBLCLKS)

typedef struct KitClass {
  const char *Name;
  WNDPROC *Procedure; /* through a pointer: the routing window's is set late */
  UINT Style;
  BOOL ArrowCursor; /* else no class cursor: the pointer keeps its shape */
  BOOL Extended;    /* RegisterClassExA with the program's icon */
} KitClass;

static WNDPROC NumberBoxProc = NumberBoxWndProc, ThreeStateProc = ThreeStateWndProc, KnobProc = KnobWndProc,
               FaderProc = FaderWndProc, SmallTextProc = SmallTextWndProc, DoubleSliderProc = DoubleSliderWndProc,
               StereoMeterProc = StereoMeterWndProc, MonoMeterProc = MonoMeterWndProc, TextLabelProc = TextLabelWndProc,
               LargeTextButtonProc = LargeTextButtonWndProc, BitmapTextButtonProc = BitmapTextButtonWndProc,
               ToggleProc = ToggleWndProc, DialProc = DialWndProc;

/* In the order of registration and unregistration. */
static const KitClass KitClasses[KIT_CLASS_COUNT] = {
    {KIT_CLASS_NUMBER_BOX, &NumberBoxProc, STYLE_BASE, TRUE, FALSE},
    {KIT_CLASS_THREE_STATE, &ThreeStateProc, STYLE_BASE, TRUE, FALSE},
    {KIT_CLASS_KNOB, &KnobProc, STYLE_DBL, FALSE, FALSE},
    {KIT_CLASS_FADER, &FaderProc, STYLE_DBL, FALSE, FALSE},
    {KIT_CLASS_SMALL_TEXT, &SmallTextProc, STYLE_BASE, TRUE, FALSE},
    {KIT_CLASS_DOUBLE_SLIDER, &DoubleSliderProc, STYLE_DBL, TRUE, FALSE},
    {KIT_CLASS_STEREO_METER, &StereoMeterProc, STYLE_DBL, TRUE, FALSE},
    {KIT_CLASS_MONO_METER, &MonoMeterProc, STYLE_DBL, TRUE, FALSE},
    {KIT_CLASS_TEXT_LABEL, &TextLabelProc, STYLE_BASE, TRUE, FALSE},
    {KIT_CLASS_LARGE_TEXT_BUTTON, &LargeTextButtonProc, STYLE_BASE, TRUE, FALSE},
    {KIT_CLASS_BITMAP_TEXT_BUTTON, &BitmapTextButtonProc, STYLE_BASE, TRUE, FALSE},
    {KIT_CLASS_TOGGLE, &ToggleProc, STYLE_BASE, TRUE, FALSE},
    {KIT_CLASS_ROUTING, &RoutingWindowProc, STYLE_BASE, TRUE, TRUE},
    {KIT_CLASS_DIAL, &DialProc, STYLE_DBL, FALSE, FALSE},
};

const char *KitClassName(int Index) { return Index >= 0 && Index < KIT_CLASS_COUNT ? KitClasses[Index].Name : NULL; }

BOOL RegisterKitClass(HINSTANCE Instance, int Index)
{
  if (Index < 0 || Index >= KIT_CLASS_COUNT)
    return FALSE;
  const KitClass *c = &KitClasses[Index];
  HCURSOR cursor = c->ArrowCursor ? LoadCursorA(NULL, (LPCSTR)IDC_ARROW) : NULL;
  if (c->Extended) {
    WNDCLASSEXA wc;
    memset(&wc, 0, sizeof wc);
    wc.cbSize = sizeof wc;
    wc.style = c->Style;
    wc.lpfnWndProc = *c->Procedure;
    wc.cbWndExtra = sizeof(LONG_PTR);
    wc.hInstance = Instance;
    wc.hIcon = LoadIconA(Instance, MAKEINTRESOURCEA(KIT_ICON_RESOURCE));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = cursor;
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = c->Name;
    return RegisterClassExA(&wc) != 0;
  }
  WNDCLASSA wc;
  memset(&wc, 0, sizeof wc);
  wc.style = c->Style;
  wc.lpfnWndProc = *c->Procedure;
  wc.cbWndExtra = sizeof(LONG_PTR);
  wc.hInstance = Instance;
  wc.hCursor = cursor;
  wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  wc.lpszClassName = c->Name;
  return RegisterClassA(&wc) != 0;
}

BOOL UnregisterKitClass(HINSTANCE Instance, int Index)
{
  if (Index < 0 || Index >= KIT_CLASS_COUNT)
    return FALSE;
  return UnregisterClassA(KitClasses[Index].Name, Instance);
}

static HFONT CreateKitFont(LOGFONTA *Font, LONG Height)
{
  Font->lfHeight = Height;
  return CreateFontIndirectA(Font);
}

void RegisterWidgetClasses(HINSTANCE Instance)
{
  for (int i = 0; i < KIT_CLASS_COUNT; i++)
    RegisterKitClass(Instance, i);
  KitInstance = Instance;
  LOGFONTA font;
  memset(&font, 0, sizeof font);
  lstrcpyA(font.lfFaceName, "Arial");
  font.lfWeight = FW_NORMAL;
  font.lfCharSet = ANSI_CHARSET;
  SmallFont = CreateKitFont(&font, 12);
  LargeFont = CreateKitFont(&font, 14);
}

void UnregisterWidgetClasses(void)
{
  for (int i = 0; i < KIT_CLASS_COUNT; i++)
    UnregisterKitClass(KitInstance, i);
  FreeBitmapCache();
  DeleteObject(SmallFont);
  DeleteObject(LargeFont);
  SmallFont = NULL;
  LargeFont = NULL;
}

void SetCropSource(void) { CropSource = PanelBackground; }

void SetWheelStep(int Step) { KitWheelStep = Step; }

int MapLinear(int V, int InLo, int InHi, int OutLo, int OutHi)
{
  return OutLo + (int)((double)(OutHi - OutLo) * (double)(V - InLo) / (double)(InHi - InLo));
}

void KitTrace(const char *Format, ...) { (void)Format; }

void KitSendCheck(HWND Window, int State) { SendMessageA(Window, BM_SETCHECK, (WPARAM)State, 0); }

void KitIdle(void) {}

void *KitCreateRecord(HWND Window, size_t Size)
{
  void *record = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, Size);
  SetWindowLongPtrA(Window, GWLP_USERDATA, (LONG_PTR)record);
  return record;
}

void KitDestroyRecord(HWND Window)
{
  void *record = KitRecord(Window);
  SetWindowLongPtrA(Window, GWLP_USERDATA, 0);
  if (record != NULL)
    HeapFree(GetProcessHeap(), 0, record);
}

BOOL KitCommonMessage(HWND Window, UINT Message, size_t RecordSize, KitRecordRelease Release, LRESULT DlgCode,
                      LRESULT *Answer)
{
  switch (Message) {
  case WM_CREATE:
    *Answer = KitCreateRecord(Window, RecordSize) != NULL ? 0 : -1;
    return TRUE;
  case WM_DESTROY: {
    void *record = KitRecord(Window);
    if (record != NULL && Release != NULL)
      Release(record);
    KitDestroyRecord(Window);
    *Answer = 0;
    return TRUE;
  }
  case WM_ERASEBKGND:
    *Answer = 0;
    return TRUE;
  case WM_GETDLGCODE:
    if (DlgCode == 0)
      return FALSE;
    *Answer = DlgCode;
    return TRUE;
  }
  return FALSE;
}

void KitPaintBuffered(HWND Window, HDC Target, HBITMAP Background, KitBufferDraw Draw, const void *Record)
{
  SIZE client = KitClientSize(Window);
  HDC buffer = CreateCompatibleDC(Target);
  HBITMAP bitmap = CreateCompatibleBitmap(Target, client.cx, client.cy);
  HGDIOBJ old = SelectObject(buffer, bitmap);
  KitBlit(buffer, 0, 0, client.cx, client.cy, Background, 0, 0);
  Draw(buffer, Window, Record);
  BitBlt(Target, 0, 0, client.cx, client.cy, buffer, 0, 0, SRCCOPY);
  SelectObject(buffer, old);
  DeleteObject(bitmap);
  DeleteDC(buffer);
}

void *KitRecord(HWND Window) { return (void *)GetWindowLongPtrA(Window, GWLP_USERDATA); }

SIZE KitBitmapSize(HBITMAP Bitmap)
{
  SIZE size = {0, 0};
  BITMAP info;
  if (Bitmap != NULL && GetObjectA(Bitmap, sizeof info, &info) == sizeof info) {
    size.cx = info.bmWidth;
    size.cy = info.bmHeight;
  }
  return size;
}

SIZE KitClientSize(HWND Window)
{
  RECT r = {0, 0, 0, 0};
  GetClientRect(Window, &r);
  SIZE size = {r.right - r.left, r.bottom - r.top};
  return size;
}

void KitCopyText(char *Buffer, size_t Size, const char *Text)
{
  if (Size == 0)
    return;
  size_t n = 0;
  if (Text != NULL)
    while (n + 1 < Size && Text[n] != '\0')
      n++;
  if (n > 0)
    memcpy(Buffer, Text, n);
  Buffer[n] = '\0';
}

BOOL KitTextCheckMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam, char *Text, size_t TextSize,
                         int *CheckState, LRESULT *Answer)
{
  switch (Message) {
  case WM_SETTEXT:
    KitCopyText(Text, TextSize, (const char *)LParam);
    InvalidateRect(Window, NULL, TRUE);
    *Answer = 0;
    return TRUE;
  case BM_SETCHECK:
    if (WParam == 0 || WParam == 1)
      *CheckState = (int)WParam;
    InvalidateRect(Window, NULL, FALSE);
    *Answer = 0;
    return TRUE;
  case BM_GETCHECK:
    *Answer = *CheckState == 1 ? 1 : 0;
    return TRUE;
  default:
    return FALSE;
  }
}

int KitClamp(int Value, int Minimum, int Maximum)
{
  if (Value < Minimum)
    Value = Minimum;
  if (Value > Maximum)
    Value = Maximum;
  return Value;
}

int KitStepClamped(int Value, int Delta, int Minimum, int Maximum)
{
  /* In 64 bits the sum of two ints cannot overflow. */
  long long sum = (long long)Value + Delta;
  if (sum < Minimum)
    return Minimum;
  if (sum > Maximum)
    return Maximum;
  return (int)sum;
}

int KitWheelDelta(WPARAM WParam) { return (short)HIWORD(WParam) > 0 ? KitWheelStep : -KitWheelStep; }

void KitPostToParent(HWND Window, UINT Message, WPARAM WParam)
{
  PostMessageA(GetParent(Window), Message, WParam, (LPARAM)Window);
}

void KitBlit(HDC Target, int X, int Y, int Width, int Height, HBITMAP Bitmap, int SrcX, int SrcY)
{
  if (Bitmap == NULL)
    return;
  HDC source = CreateCompatibleDC(Target);
  HGDIOBJ old = SelectObject(source, Bitmap);
  BitBlt(Target, X, Y, Width, Height, source, SrcX, SrcY, SRCCOPY);
  SelectObject(source, old);
  DeleteDC(source);
}
