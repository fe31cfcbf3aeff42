/*
 * text_controls.cpp - the number box, the bitmap text button and the
 * static texts.
 */
#include "panel/controls/text_controls.h"

#include <stdio.h>

void PaintNumberBox(HWND Window, HDC Target, const NumberBoxData *Box)
{
  char text[16];
  snprintf(text, sizeof text, "%02d", Box->Value);
  RECT client;
  GetClientRect(Window, &client);
  HDC buffer = CreateCompatibleDC(Target);
  HBITMAP bitmap = CreateCompatibleBitmap(Target, client.right, client.bottom);
  HGDIOBJ oldBitmap = SelectObject(buffer, bitmap);
  HBRUSH brush = CreateSolidBrush(Box->Background);
  FillRect(buffer, &client, brush);
  DeleteObject(brush);
  HGDIOBJ oldFont = Box->Font != NULL ? SelectObject(buffer, Box->Font) : NULL;
  SetBkMode(buffer, TRANSPARENT);
  SetTextColor(buffer, Box->TextColour);
  DrawTextA(buffer, text, -1, &client, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
  if (oldFont != NULL)
    SelectObject(buffer, oldFont);
  BitBlt(Target, 0, 0, client.right, client.bottom, buffer, 0, 0, SRCCOPY);
  SelectObject(buffer, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(buffer);
}

static void PaintDisplayedText(HWND Window, HDC Target, HFONT Font, COLORREF Colour, const char *Text, int Y)
{
  SIZE client = KitClientSize(Window);
  HGDIOBJ oldFont = SelectObject(Target, Font);
  SetBkMode(Target, TRANSPARENT);
  SetTextColor(Target, Colour);
  SetTextAlign(Target, TA_CENTER | TA_TOP);
  TextOutA(Target, client.cx / 2, Y, Text, lstrlenA(Text));
  SelectObject(Target, oldFont);
}

void PaintBitmapTextButton(HWND Window, HDC Target, const BitmapTextButtonData *Button)
{
  SIZE client = KitClientSize(Window);
  BOOL set = Button->CheckState == 1;
  KitBlit(Target, 0, 0, client.cx, client.cy, Button->Face, 0, 0);
  PaintDisplayedText(Window, Target, LargeFont, set ? Button->TextColour1 : Button->TextColour0,
                     set ? Button->Text1 : Button->Text, (client.cy - 10) / 4);
}

static void PaintStaticText(HWND Window, HDC Target, const StaticTextData *Text, HFONT Font)
{
  RECT client;
  GetClientRect(Window, &client);
  HBRUSH brush = CreateSolidBrush(Text->Background);
  FillRect(Target, &client, brush);
  DeleteObject(brush);
  PaintDisplayedText(Window, Target, Font, Text->TextColour, Text->Text, 0);
}

void PaintSmallText(HWND Window, HDC Target, const StaticTextData *Text)
{
  PaintStaticText(Window, Target, Text, SmallFont);
}

void PaintLargeText(HWND Window, HDC Target, const StaticTextData *Text)
{
  PaintStaticText(Window, Target, Text, LargeFont);
}

LRESULT CALLBACK NumberBoxWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  LRESULT answer;
  if (KitCommonMessage(Window, Message, sizeof(NumberBoxData), NULL, KIT_DLGCODE, &answer))
    return answer;
  NumberBoxData *b = (NumberBoxData *)KitRecord(Window);
  if (b != NULL) {
    switch (Message) {
    case SBM_SETPOS:
      b->Value = (int)WParam;
      if (b->Value < 0)
        b->Value = b->Maximum;
      if (b->Value > b->Maximum)
        b->Value = b->WrapValue;
      InvalidateRect(Window, NULL, TRUE);
      return 0;
    case SBM_GETPOS:
      return b->Value;
    case WM_SETFONT:
      b->Font = (HFONT)WParam;
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(Window, &ps);
      PaintNumberBox(Window, dc, b);
      EndPaint(Window, &ps);
      return 0;
    }
    case WM_MOUSEMOVE:
      if (GetParent(Window) == GetForegroundWindow())
        SetFocus(Window);
      return 0;
    }
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}

LRESULT CALLBACK BitmapTextButtonWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  LRESULT answer;
  if (KitCommonMessage(Window, Message, sizeof(BitmapTextButtonData), NULL, 0, &answer))
    return answer;
  BitmapTextButtonData *b = (BitmapTextButtonData *)KitRecord(Window);
  if (b != NULL) {
    if (KitTextCheckMessage(Window, Message, WParam, LParam, b->Text, sizeof b->Text, &b->CheckState, &answer))
      return answer;
    switch (Message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(Window, &ps);
      PaintBitmapTextButton(Window, dc, b);
      EndPaint(Window, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
      SetFocus(Window);
      SetCapture(Window);
      return 0;
    case WM_LBUTTONUP:
      ReleaseCapture();
      KitPostToParent(Window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(Window), 1));
      return 0;
    }
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}

static LRESULT StaticTextMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam,
                                 void (*Paint)(HWND, HDC, const StaticTextData *))
{
  LRESULT answer;
  if (KitCommonMessage(Window, Message, sizeof(StaticTextData), NULL, 0, &answer))
    return answer;
  StaticTextData *t = (StaticTextData *)KitRecord(Window);
  if (t != NULL) {
    switch (Message) {
    case WM_SETTEXT:
      KitCopyText(t->Text, sizeof t->Text, (const char *)LParam);
      InvalidateRect(Window, NULL, TRUE);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(Window, &ps);
      Paint(Window, dc, t);
      EndPaint(Window, &ps);
      return 0;
    }
    }
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}

LRESULT CALLBACK SmallTextWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  return StaticTextMessage(Window, Message, WParam, LParam, PaintSmallText);
}

LRESULT CALLBACK LargeTextWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  return StaticTextMessage(Window, Message, WParam, LParam, PaintLargeText);
}
