/*
 * wnd_base.cpp - the window-object classes and WNDBASE_CLASS.
 */
#include "panel/controls/wnd_base.h"

#include <string.h>

BOOL RegisterWndBaseClass(HINSTANCE Instance)
{
  WNDCLASSEXA wc;
  memset(&wc, 0, sizeof wc);
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = WndBaseProc;
  wc.hInstance = Instance;
  wc.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
  wc.hbrBackground = (HBRUSH)(COLOR_MENU + 1);
  wc.lpszClassName = WNDBASE_CLASS;
  return RegisterClassExA(&wc) != 0;
}

static CWndBase *WindowObject(HWND Window) { return (CWndBase *)GetWindowLongPtrA(Window, GWLP_USERDATA); }

LRESULT CALLBACK WndBaseProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  switch (Message) {
  case WM_CREATE: {
    CWndBase *object = (CWndBase *)((CREATESTRUCTA *)LParam)->lpCreateParams;
    if (object != NULL)
      SetWindowLongPtrA(Window, GWLP_USERDATA, (LONG_PTR)object);
    return 0;
  }
  case WM_DESTROY: {
    CWndBase *object = WindowObject(Window);
    SetWindowLongPtrA(Window, GWLP_USERDATA, 0);
    /* The object outlives its window: it must not destroy it again. */
    if (object != NULL)
      object->Window = NULL;
    return 0;
  }
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(Window, &ps);
    CWndBase *object = WindowObject(Window);
    if (object != NULL)
      object->OnPaint(dc);
    EndPaint(Window, &ps);
    return 0;
  }
  }
  CWndBase *object = WindowObject(Window);
  if (object != NULL)
    return object->OnMessage(Window, Message, WParam, LParam);
  return DefWindowProcA(Window, Message, WParam, LParam);
}

CWndBase::CWndBase() : Parent(NULL), Window(NULL), Shown(0) {}

CWndBase::~CWndBase()
{
  if (Window != NULL && IsWindow(Window))
    DestroyWindow(Window);
  Window = NULL;
}

BOOL CWndBase::CreateWnd(HINSTANCE Instance, HWND ParentWindow, int Identifier, int X, int Y, int Width, int Height)
{
  Window = CreateWindowExA(0, WNDBASE_CLASS, "", WS_CHILD | WS_VISIBLE, X, Y, Width, Height, ParentWindow,
                           (HMENU)(INT_PTR)Identifier, Instance, this);
  if (Window == NULL)
    return FALSE;
  Parent = ParentWindow;
  return TRUE;
}

void CWndBase::ShowWnd(int Flag)
{
  Shown = Flag;
  ShowWindow(Window, Flag != 0 ? SW_SHOW : SW_HIDE);
}

LRESULT CWndBase::OnMessage(HWND Target, UINT Message, WPARAM WParam, LPARAM LParam)
{
  return DefWindowProcA(Target, Message, WParam, LParam);
}

CCtrlBase::CCtrlBase() : CheckState(0), FocusState(0) {}

void CCtrlBase::SetFocusState(int Value)
{
  FocusState = Value;
  if (Window != NULL)
    InvalidateRect(Window, NULL, TRUE);
}

void CCtrlBase::SetCheck(int Value)
{
  CheckState = Value;
  if (Window != NULL)
    InvalidateRect(Window, NULL, TRUE);
}

LRESULT CCtrlBase::CheckMessage(UINT Message, WPARAM WParam)
{
  if (Message == BM_GETCHECK)
    return CheckState == 1 ? 1 : 0;
  if (WParam == 0 || WParam == 1)
    CheckState = (int)WParam;
  InvalidateRect(Window, NULL, TRUE);
  return 0;
}

BOOL CCtrlBase::ClickMessage(HWND Target, UINT Message, WPARAM WParam, LRESULT *Answer)
{
  *Answer = 0;
  switch (Message) {
  case BM_GETCHECK:
  case BM_SETCHECK:
    *Answer = CheckMessage(Message, WParam);
    return TRUE;
  case WM_MOUSEMOVE:
    SetFocus(Target);
    return TRUE;
  case WM_LBUTTONDOWN:
    SetCapture(Target);
    return TRUE;
  case WM_LBUTTONUP:
    ReleaseCapture();
    PostCommand(0);
    return TRUE;
  }
  return FALSE;
}

void CCtrlBase::PostCommand(WORD Code)
{
  PostMessageA(Parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(Window), Code), (LPARAM)Window);
}

LRESULT CCtrlBase::NotifyFocus(UINT Message)
{
  BOOL gained = Message == WM_SETFOCUS;
  FocusState = gained ? 1 : 0;
  PostCommand(gained ? BN_SETFOCUS : BN_KILLFOCUS);
  InvalidateRect(Window, NULL, TRUE);
  return 0;
}

/* A text for a window object: refused when it does not fit with its terminator. */
static BOOL TextFits(const char *Text) { return Text == NULL || lstrlenA(Text) < WNDBASE_TEXT_CHARS; }

CCtrlLinkBtn::CCtrlLinkBtn() : Format(0), Width(0), Height(0), SourceX(0), SourceY(0), Picture(NULL) { Text[0] = '\0'; }

BOOL CCtrlLinkBtn::CreateControl(HINSTANCE Instance, HWND ParentWindow, int Identifier, int X, int Y, int W, int H,
                                 int SrcX, int SrcY, const char *NewText, int NewFormat)
{
  if (!TextFits(NewText))
    return FALSE;
  KitCopyText(Text, sizeof Text, NewText);
  Format = NewFormat;
  Width = W;
  Height = H;
  SourceX = SrcX;
  SourceY = SrcY;
  Picture = LoadCachedBitmap(Instance, "ABOUT_BMP");
  CreateWnd(Instance, ParentWindow, Identifier, X, Y, W, H);
  return Window != NULL;
}

void CCtrlLinkBtn::OnPaint(HDC Dc)
{
  KitBlit(Dc, 0, 0, Width, Height, Picture, SourceX, SourceY);
  LOGFONTA lf;
  memset(&lf, 0, sizeof lf);
  lstrcpyA(lf.lfFaceName, "System");
  lf.lfHeight = 5;
  lf.lfWidth = 5;
  lf.lfWeight = FW_BOLD;
  HFONT font = CreateFontIndirectA(&lf);
  HGDIOBJ old = SelectObject(Dc, font);
  SetBkMode(Dc, TRANSPARENT);
  SetTextColor(Dc, LINK_TEXT_COLOUR);
  SetTextAlign(Dc, Format);
  RECT client;
  GetClientRect(Window, &client);
  DrawTextExA(Dc, Text, lstrlenA(Text), &client, Format | DT_VCENTER, NULL);
  SelectObject(Dc, old);
  DeleteObject(font);
}

LRESULT CCtrlLinkBtn::OnMessage(HWND Target, UINT Message, WPARAM WParam, LPARAM LParam)
{
  switch (Message) {
  case WM_SETFOCUS:
  case WM_KILLFOCUS:
    FocusState = Message == WM_SETFOCUS ? 1 : 0;
    return 0;
  case WM_SETTEXT:
    KitCopyText(Text, sizeof Text, (const char *)LParam);
    InvalidateRect(Target, NULL, TRUE);
    return 0;
  case WM_SETCURSOR:
    SetCursor(LoadCursorA(NULL, (LPCSTR)IDC_HAND));
    return 0;
  }
  LRESULT answer;
  if (ClickMessage(Target, Message, WParam, &answer))
    return answer;
  return DefWindowProcA(Target, Message, WParam, LParam);
}

CCtrlTextBtn::CCtrlTextBtn()
    : Format(0), TextColour1(0), Background1(0), TextColour0(0), Background0(0), FocusBackground(0), Font(NULL)
{
  Text[0] = '\0';
}

CCtrlTextBtn::~CCtrlTextBtn()
{
  if (Font != NULL)
    DeleteObject(Font);
}

BOOL CCtrlTextBtn::CreateControl(HINSTANCE Instance, HWND ParentWindow, int Identifier, int X, int Y, int W, int H,
                                 const char *NewText, int NewFormat)
{
  if (!TextFits(NewText))
    return FALSE;
  KitCopyText(Text, sizeof Text, NewText);
  Format = NewFormat;
  LOGFONTA lf;
  memset(&lf, 0, sizeof lf);
  lstrcpyA(lf.lfFaceName, "Arial");
  lf.lfHeight = 12;
  lf.lfWeight = FW_BOLD;
  if (Font != NULL)
    DeleteObject(Font);
  Font = CreateFontIndirectA(&lf);
  return CreateWnd(Instance, ParentWindow, Identifier, X, Y, W, H);
}

void CCtrlTextBtn::OnPaint(HDC Dc)
{
  BOOL set = CheckState == 1;
  COLORREF text = set ? TextColour1 : TextColour0;
  COLORREF back = FocusState != 0 ? FocusBackground : set ? Background1 : Background0;
  RECT client;
  GetClientRect(Window, &client);
  HBRUSH brush = CreateSolidBrush(back);
  FillRect(Dc, &client, brush);
  DeleteObject(brush);
  HGDIOBJ old = SelectObject(Dc, Font);
  SetBkMode(Dc, TRANSPARENT);
  SetTextColor(Dc, text);
  DrawTextExA(Dc, Text, lstrlenA(Text), &client, Format | DT_VCENTER, NULL);
  SelectObject(Dc, old);
}

LRESULT CCtrlTextBtn::OnMessage(HWND Target, UINT Message, WPARAM WParam, LPARAM LParam)
{
  switch (Message) {
  case WM_SETFOCUS:
  case WM_KILLFOCUS:
    return NotifyFocus(Message);
  case WM_SETTEXT:
    KitCopyText(Text, sizeof Text, (const char *)LParam);
    InvalidateRect(Target, NULL, TRUE);
    return 0;
  }
  LRESULT answer;
  if (ClickMessage(Target, Message, WParam, &answer))
    return answer;
  return DefWindowProcA(Target, Message, WParam, LParam);
}

CCtrlImageBtn::CCtrlImageBtn() : Normal(NULL), Pressed(NULL), Width(0), Height(0) {}

BOOL CCtrlImageBtn::CreateControl(HINSTANCE Instance, HWND ParentWindow, int Identifier, int X, int Y,
                                  const char *NormalName, const char *PressedName)
{
  Normal = LoadCachedBitmap(Instance, NormalName);
  Pressed = LoadCachedBitmap(Instance, PressedName);
  SIZE size = KitBitmapSize(Normal);
  Width = size.cx;
  Height = size.cy;
  CreateWnd(Instance, ParentWindow, Identifier, X, Y, Width, Height);
  return Window != NULL;
}

void CCtrlImageBtn::OnPaint(HDC Dc) { KitBlit(Dc, 0, 0, Width, Height, CheckState != 0 ? Pressed : Normal, 0, 0); }

LRESULT CCtrlImageBtn::OnMessage(HWND Target, UINT Message, WPARAM WParam, LPARAM LParam)
{
  switch (Message) {
  case WM_SETFOCUS:
  case WM_KILLFOCUS:
    return NotifyFocus(Message);
  case BM_GETCHECK:
  case BM_SETCHECK:
    return CheckMessage(Message, WParam);
  case WM_MOUSEMOVE:
    SetFocus(Target);
    return 0;
  case WM_LBUTTONDOWN:
    SetCapture(Target);
    CheckState = 1;
    InvalidateRect(Target, NULL, TRUE);
    return 0;
  case WM_LBUTTONUP:
    ReleaseCapture();
    PostCommand(0);
    CheckState = 0;
    InvalidateRect(Target, NULL, TRUE);
    return 0;
  }
  return DefWindowProcA(Target, Message, WParam, LParam);
}
