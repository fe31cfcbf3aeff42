/*
 * text_controls.h - the kit's text classes without a factory: the two-digit
 * number box (Oru_DigitExClass), the text button on a bitmap face
 * (Oru_TextBtnBmpClass) and the static texts (Oru_SmallTextClass, and
 * Oru_LargeTextClass, whose class is never registered). Their bitmaps and
 * fonts belong to others; whoever creates one fills its record right after
 * CreateWindowExA.
 */
#ifndef VK_PANEL_CONTROLS_TEXT_CONTROLS_H
#define VK_PANEL_CONTROLS_TEXT_CONTROLS_H

#include "panel/controls/kit.h"

typedef struct NumberBoxData {
  HFONT Font; /* from WM_SETFONT; none: the DC's default */
  COLORREF TextColour;
  COLORREF Background;
  int Value;
  int Maximum;
  int WrapValue; /* what a value above the maximum becomes */
} NumberBoxData;

typedef struct BitmapTextButtonData {
  HBITMAP Face;
  COLORREF TextColour1; /* at check state 1 */
  COLORREF TextColour0; /* at other check states */
  int CheckState;
  char Text[KIT_TEXT_CHARS];  /* at check states other than 1; WM_SETTEXT */
  char Text1[KIT_TEXT_CHARS]; /* at check state 1; set by the creator */
} BitmapTextButtonData;

typedef struct StaticTextData {
  COLORREF TextColour;
  COLORREF Background;
  char Text[KIT_TEXT_CHARS];
} StaticTextData;

void PaintNumberBox(HWND Window, HDC Target, const NumberBoxData *Box);
void PaintBitmapTextButton(HWND Window, HDC Target, const BitmapTextButtonData *Button);
void PaintSmallText(HWND Window, HDC Target, const StaticTextData *Text);
void PaintLargeText(HWND Window, HDC Target, const StaticTextData *Text);

#endif
