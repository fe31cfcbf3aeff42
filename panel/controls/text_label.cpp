/*
 * text_label.cpp - the text labels (Oru_TextBtnClass, Oru_LargeTextBtnClass).
 */
#include "panel/controls/text_label.h"

HWND CreateTextLabel(HINSTANCE Instance, HWND Parent, int Identifier, int X, int Y, int Width, int Height,
                     const char *Text)
{
  HWND window = CreateWindowExA(0, KIT_CLASS_TEXT_LABEL, "", WS_CHILD, X, Y, Width, Height, Parent,
                                (HMENU)(INT_PTR)Identifier, Instance, NULL);
  if (window == NULL)
    return NULL;
  TextLabelData *l = (TextLabelData *)KitRecord(window);
  l->TextColour1 = l->TextColour0 = TEXT_LABEL_TEXT_COLOUR;
  l->Background1 = l->Background0 = TEXT_LABEL_BACKGROUND;
  l->CheckState = 0;
  KitCopyText(l->Text, sizeof l->Text, Text);
  KitCopyText(l->Text1, sizeof l->Text1, Text);
  ShowWindow(window, SW_SHOWNORMAL);
  return window;
}

void PaintTextLabel(HWND Window, HDC Target, const TextLabelData *Label, HFONT Font)
{
  BOOL set = Label->CheckState == 1;
  RECT client;
  GetClientRect(Window, &client);
  HBRUSH brush = CreateSolidBrush(set ? Label->Background1 : Label->Background0);
  FillRect(Target, &client, brush);
  DeleteObject(brush);
  HGDIOBJ oldFont = SelectObject(Target, Font);
  SetBkMode(Target, TRANSPARENT);
  SetTextColor(Target, set ? Label->TextColour1 : Label->TextColour0);
  SetTextAlign(Target, TA_CENTER | TA_TOP);
  const char *text = set ? Label->Text1 : Label->Text;
  TextOutA(Target, client.right / 2, (client.bottom - 10) / 4, text, lstrlenA(text));
  SelectObject(Target, oldFont);
}

static LRESULT TextLabelMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam, HFONT Font)
{
  TextLabelData *l = (TextLabelData *)KitRecord(Window);
  LRESULT answer;
  if (KitCommonMessage(Window, Message, sizeof(TextLabelData), NULL, 0, &answer))
    return answer;
  if (l == NULL)
    return DefWindowProcA(Window, Message, WParam, LParam);
  if (KitTextCheckMessage(Window, Message, WParam, LParam, l->Text, sizeof l->Text, &l->CheckState, &answer))
    return answer;
  switch (Message) {
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(Window, &ps);
    PaintTextLabel(Window, dc, l, Font);
    EndPaint(Window, &ps);
    return 0;
  }
  case WM_LBUTTONDOWN:
    SetFocus(Window);
    SetCapture(Window);
    return 0;
  case WM_LBUTTONUP:
    /* Only the release of a press on the label is a click. */
    if (GetCapture() != Window)
      return 0;
    ReleaseCapture();
    KitPostToParent(Window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(Window), 1));
    return 0;
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}

LRESULT CALLBACK TextLabelWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  return TextLabelMessage(Window, Message, WParam, LParam, SmallFont);
}

LRESULT CALLBACK LargeTextButtonWndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  return TextLabelMessage(Window, Message, WParam, LParam, LargeFont);
}
