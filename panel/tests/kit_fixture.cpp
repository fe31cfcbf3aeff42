/*
 * kit_fixture.cpp - the kit tests' parent window, input and pixels.
 */
#include "panel/tests/kit_fixture.h"

#include <stdio.h>

#include "panel/controls/wnd_base.h"
#include "tests/support/test_bound.h"

namespace kittest {

// Gives the tests a parent window that records what its controls report, plus ways to make input
// and to read pixels. A suite first registers the window classes; each test then resets the shared
// state, repaints the one lasting parent and destroys its child windows at the end. Messages
// dispatched by Pump or PumpUntilImpl reach ParentProc, which appends to Received, and Pump hands
// that list over and empties it. Pictures from windows and bitmaps pass through FromDc, so they
// share one format and can be compared directly.
HINSTANCE KitTest::Instance;
std::vector<Notice> Received;

static const char PARENT_CLASS[] = "KitTestParent";

static LRESULT CALLBACK ParentProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  switch (Message) {
  case WM_VSCROLL:
  case WM_HSCROLL:
  case WM_COMMAND:
  case WM_LBUTTONDBLCLK:
    Received.push_back(Notice{Message, WParam, LParam});
    return 0;
  // Claims the erasing as done, since the paint covers the whole 700 x 315 window with the
  // background.
  case WM_ERASEBKGND:
    return 1;
  case WM_PAINT: {
    PAINTSTRUCT ps;
    // BeginPaint also validates the window. Without it WM_PAINT would come again and again and
    // Pump would not end.
    HDC dc = BeginPaint(Window, &ps);
    KitBlit(dc, 0, 0, 700, 315, PanelBackground, 0, 0);
    EndPaint(Window, &ps);
    return 0;
  }
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}

/* The tests' windows live on a desktop of this program's own, whose desktop
 * process starts from this program, on the test's own display: the
 * default desktop of the Wine session may have been started by a test
 * without a display. */
static void UseOwnDesktop(void)
{
  // Kept for the whole process, so later suites return early: a thread that already has windows
  // cannot change its desktop.
  static HDESK desktop;
  if (desktop != NULL)
    return;
  // The process number keeps test programs that run at the same time on separate desktops.
  char name[48];
  snprintf(name, sizeof name, "vkpanel_test_%lu", GetCurrentProcessId());
  desktop = CreateDesktopA(name, NULL, NULL, 0, GENERIC_ALL, NULL);
  if (desktop == NULL || !SetThreadDesktop(desktop))
    ADD_FAILURE() << "no desktop of the tests' own: " << GetLastError();
}

void KitTest::SetUpTestSuite()
{
  // Must come before anything that creates a window on this thread.
  UseOwnDesktop();
  Instance = GetModuleHandleA(NULL);
  RegisterWidgetClasses(Instance);
  RegisterWndBaseClass(Instance);
  WNDCLASSA wc;
  ZeroMemory(&wc, sizeof wc);
  wc.lpfnWndProc = ParentProc;
  wc.hInstance = Instance;
  wc.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
  wc.lpszClassName = PARENT_CLASS;
  RegisterClassA(&wc);
}

void KitTest::TearDownTestSuite()
{
  UnregisterClassA(PARENT_CLASS, Instance);
  UnregisterClassA(WNDBASE_CLASS, Instance);
  UnregisterWidgetClasses();
}

void KitTest::SetUp()
{
  Received.clear();
  // The step is global and tests change it, so it is set back before each one.
  KitWheelStep = 8;
  // ParentProc draws from this bitmap, so it has to be loaded before the parent is shown or
  // updated.
  PanelBackground = LoadCachedBitmap(Instance, "BAK_VELK44_ZR");
  ASSERT_NE(PanelBackground, (HBITMAP)NULL);
  SetCropSource();
  /* One parent for the whole program: without a window manager, the
   * system waits for one at every top-level window that goes away. */
  static HWND shared;
  if (shared == NULL)
    shared = CreateWindowExA(WS_EX_TOPMOST, PARENT_CLASS, "kit test", WS_POPUP | WS_VISIBLE, 0, 0, 700, 315, NULL, NULL,
                             Instance, NULL);
  Parent = shared;
  ASSERT_NE(Parent, (HWND)NULL);
  SetForegroundWindow(Parent);
  SetFocus(Parent);
  InvalidateRect(Parent, NULL, TRUE);
  UpdateWindow(Parent);
  // Drops whatever the focus change and the repaint caused, so the test starts with no notices.
  Pump();
}

static BOOL CALLBACK CollectChild(HWND Window, LPARAM List)
{
  ((std::vector<HWND> *)List)->push_back(Window);
  return TRUE;
}

void KitTest::TearDown()
{
  // A test that stopped in the middle of a drag may still hold the mouse.
  if (GetCapture() != NULL)
    ReleaseCapture();
  // The children are listed first and destroyed afterwards, so the enumeration does not run over a
  // changing set. It also reports deeper descendants; those go with their own parents, hence the
  // two checks.
  std::vector<HWND> children;
  EnumChildWindows(Parent, CollectChild, (LPARAM)&children);
  for (HWND child : children)
    if (IsWindow(child) && GetParent(child) == Parent)
      DestroyWindow(child);
  Pump();
}

std::vector<Notice> KitTest::Pump()
{
  MSG msg;
  while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  std::vector<Notice> got;
  // The swap leaves Received empty, so a notice is returned by one call only.
  got.swap(Received);
  return got;
}

// The untyped pair of function and context lets the template in the header pass any condition.
// Messages are dispatched before each check, but Received is left alone, so the condition may call
// Pump itself.
bool PumpUntilImpl(KitTest *Test, bool (*Check)(void *), void *Context)
{
  (void)Test;
  return vktest::Eventually(
      [&] {
        MSG msg;
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
          TranslateMessage(&msg);
          DispatchMessageA(&msg);
        }
        return Check(Context);
      },
      5000);
}

static void SendMouse(DWORD Flags, LONG X, LONG Y)
{
  INPUT in;
  ZeroMemory(&in, sizeof in);
  in.type = INPUT_MOUSE;
  in.mi.dx = X;
  in.mi.dy = Y;
  in.mi.dwFlags = Flags;
  SendInput(1, &in, sizeof in);
}

void KitTest::MoveTo(HWND Window, int X, int Y)
{
  POINT p = {X, Y};
  ClientToScreen(Window, &p);
  SetCursorPos(p.x, p.y);
  // Absolute input counts 65536 units across the screen. The added 1 makes up for the cut
  // division: on a width of 1920, x 100 becomes 3413, which maps back to 99.99, while 3414 maps to
  // 100.02.
  SendMouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, p.x * 65536 / GetSystemMetrics(SM_CXSCREEN) + 1,
            p.y * 65536 / GetSystemMetrics(SM_CYSCREEN) + 1);
}

// Carries no movement, so the button goes down wherever MoveTo last put the pointer.
void KitTest::Press() { SendMouse(MOUSEEVENTF_LEFTDOWN, 0, 0); }

void KitTest::Release() { SendMouse(MOUSEEVENTF_LEFTUP, 0, 0); }

HWND KitTest::CreateKitWindow(const char *Class, int Identifier, int X, int Y, int Width, int Height)
{
  // For a child window the menu argument is its identifier, which comes back in the low word of
  // WM_COMMAND.
  return CreateWindowExA(0, Class, "", WS_CHILD | WS_VISIBLE, X, Y, Width, Height, Parent, (HMENU)(INT_PTR)Identifier,
                         Instance, NULL);
}

static Image FromDc(HDC Source, int Width, int Height)
{
  Image image;
  image.Width = Width;
  image.Height = Height;
  image.Pixels.assign((size_t)Width * Height, 0);
  // An empty area has no bitmap to create, so the image is returned with its size and no pixels.
  if (Width <= 0 || Height <= 0)
    return image;
  BITMAPINFO bi;
  ZeroMemory(&bi, sizeof bi);
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = Width;
  // A negative height stores the top row first, as Image does; 32 bits per pixel leave no padding
  // between rows.
  bi.bmiHeader.biHeight = -Height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void *bits = NULL;
  HDC mem = CreateCompatibleDC(Source);
  HBITMAP dib = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
  HGDIOBJ old = SelectObject(mem, dib);
  BitBlt(mem, 0, 0, Width, Height, Source, 0, 0, SRCCOPY);
  // GDI may still hold the copy in its batch; the pixels can be read directly only after the
  // flush.
  GdiFlush();
  const uint32_t *p = (const uint32_t *)bits;
  // The fourth byte carries no colour, so it is masked off to keep it out of comparisons.
  for (size_t i = 0; i < image.Pixels.size(); i++)
    image.Pixels[i] = p[i] & 0xFFFFFF;
  SelectObject(mem, old);
  DeleteObject(dib);
  DeleteDC(mem);
  return image;
}

Image Capture(HWND Window)
{
  // Paints pending changes first, since the pixels are then read from the window itself.
  UpdateWindow(Window);
  SIZE size = KitClientSize(Window);
  HDC dc = GetDC(Window);
  Image image = FromDc(dc, size.cx, size.cy);
  ReleaseDC(Window, dc);
  return image;
}

Image BitmapImage(HBITMAP Bitmap)
{
  SIZE size = KitBitmapSize(Bitmap);
  HDC screen = GetDC(NULL);
  HDC mem = CreateCompatibleDC(screen);
  HGDIOBJ old = SelectObject(mem, Bitmap);
  Image image = FromDc(mem, size.cx, size.cy);
  // The bitmap must leave the device context before that is deleted, so that its owner can select
  // it again.
  SelectObject(mem, old);
  DeleteDC(mem);
  ReleaseDC(NULL, screen);
  return image;
}

// The rectangle must lie within Source, because At does not check its indexes.
Image Piece(const Image &Source, int X, int Y, int Width, int Height)
{
  Image image;
  image.Width = Width;
  image.Height = Height;
  image.Pixels.resize((size_t)Width * Height);
  for (int y = 0; y < Height; y++)
    for (int x = 0; x < Width; x++)
      image.At(x, y) = Source.At(X + x, Y + y);
  return image;
}

uint32_t Rgb(COLORREF Colour)
{
  return (uint32_t)GetRValue(Colour) << 16 | (uint32_t)GetGValue(Colour) << 8 | GetBValue(Colour);
}

std::string Difference(const Image &Got, int X, int Y, const Image &Want, int WantX, int WantY, int Width, int Height)
{
  int count = 0;
  char first[160] = "";
  for (int y = 0; y < Height; y++)
    for (int x = 0; x < Width; x++) {
      uint32_t g = Got.At(X + x, Y + y), w = Want.At(WantX + x, WantY + y);
      // The counter rises only for differing pixels, and only the first of them is described, by
      // its position in Got.
      if (g != w && count++ == 0)
        snprintf(first, sizeof first, "(%d, %d) is %06X, not %06X", X + x, Y + y, (unsigned)g, (unsigned)w);
    }
  if (count == 0)
    return "";
  return std::to_string(count) + " pixels differ, first " + first;
}

std::string Difference(const Image &Got, const Image &Want)
{
  // Sizes are compared first because the pixel comparison uses the size of Got for both images.
  if (Got.Width != Want.Width || Got.Height != Want.Height)
    return "size " + std::to_string(Got.Width) + " x " + std::to_string(Got.Height) + ", not " +
           std::to_string(Want.Width) + " x " + std::to_string(Want.Height);
  return Difference(Got, 0, 0, Want, 0, 0, Got.Width, Got.Height);
}

bool SaveBitmapFile(const Image &Picture, const char *Path)
{
  // Rows of the file are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes
  // 16.
  int stride = (Picture.Width * 3 + 3) & ~3;
  BITMAPFILEHEADER file;
  BITMAPINFOHEADER info;
  ZeroMemory(&file, sizeof file);
  ZeroMemory(&info, sizeof info);
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + (DWORD)stride * Picture.Height;
  info.biSize = sizeof info;
  info.biWidth = Picture.Width;
  info.biHeight = Picture.Height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  FILE *f = fopen(Path, "wb");
  if (f == NULL)
    return false;
  bool ok = fwrite(&file, sizeof file, 1, f) == 1 && fwrite(&info, sizeof info, 1, f) == 1;
  std::vector<unsigned char> row((size_t)stride, 0);
  // A positive height in the header means that the bottom row comes first. The bytes of a pixel go
  // blue, green, red, and the padding keeps its zeros.
  for (int y = Picture.Height - 1; ok && y >= 0; y--) {
    for (int x = 0; x < Picture.Width; x++) {
      uint32_t p = Picture.At(x, y);
      row[3 * x] = (unsigned char)p;
      row[3 * x + 1] = (unsigned char)(p >> 8);
      row[3 * x + 2] = (unsigned char)(p >> 16);
    }
    ok = fwrite(row.data(), row.size(), 1, f) == 1;
  }
  // fclose stands first so that the file is closed even after a failed write; its own failure
  // counts too, as buffered data may be written only then.
  return fclose(f) == 0 && ok;
}

// A hook procedure gets no context of its own, so it finds the catcher here. Only one catcher can
// therefore be active at a time.
static MessageBoxCatcher *ActiveCatcher;

static LRESULT CALLBACK CatchBox(int Code, WPARAM WParam, LPARAM LParam)
{
  if (Code == HCBT_ACTIVATE && ActiveCatcher != NULL) {
    HWND box = (HWND)WParam;
    char cls[32] = "", caption[64] = "", text[128] = "";
    GetClassNameA(box, cls, sizeof cls);
    // This is the system's class for dialogs, which message boxes belong to; other windows are
    // left alone.
    if (lstrcmpA(cls, "#32770") == 0) {
      GetWindowTextA(box, caption, sizeof caption);
      GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
      ActiveCatcher->Captions.push_back(caption);
      ActiveCatcher->Texts.push_back(text);
      // Posted rather than sent, because the box is still being activated and should answer from
      // its own message loop.
      PostMessageA(box, WM_COMMAND, IDOK, 0);
    }
  }
  return CallNextHookEx(NULL, Code, WParam, LParam);
}

MessageBoxCatcher::MessageBoxCatcher()
{
  ActiveCatcher = this;
  // The hook covers this thread only, so no module is needed for the procedure.
  Hook = SetWindowsHookExA(WH_CBT, CatchBox, NULL, GetCurrentThreadId());
}

MessageBoxCatcher::~MessageBoxCatcher()
{
  // The hook goes first, so that CatchBox is no longer called for a catcher that is ending.
  UnhookWindowsHookEx(Hook);
  ActiveCatcher = NULL;
}

} // namespace kittest
