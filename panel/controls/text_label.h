/*
 * text_label.h - the text label (Oru_TextBtnClass, in SmallFont) and its
 * twin in LargeFont (Oru_LargeTextBtnClass): a text on a plain colour,
 * whose click posts WM_COMMAND.
 */
#ifndef VK_PANEL_CONTROLS_TEXT_LABEL_H
#define VK_PANEL_CONTROLS_TEXT_LABEL_H

#include "panel/controls/kit.h"

#define TEXT_LABEL_TEXT_COLOUR 0x8F8F8E
#define TEXT_LABEL_BACKGROUND  0x1A1816

typedef struct TextLabelData {
  COLORREF TextColour1;
  COLORREF Background1;
  COLORREF TextColour0;
  COLORREF Background0;
  int CheckState;             /* 1, or anything else counting as 0 */
  char Text[KIT_TEXT_CHARS];  /* shown at check state 0; WM_SETTEXT */
  char Text1[KIT_TEXT_CHARS]; /* shown at check state 1; set at creation */
} TextLabelData;

HWND CreateTextLabel(HINSTANCE Instance, HWND Parent, int Identifier, int X, int Y, int Width, int Height,
                     const char *Text);
void PaintTextLabel(HWND Window, HDC Target, const TextLabelData *Label, HFONT Font);

#endif
