/*
 * three_state.h - the three-state bitmap button (Oru_State3Class): one image
 * per state; a press posts WM_COMMAND at once and the parent sets the state.
 */
#ifndef VK_PANEL_CONTROLS_THREE_STATE_H
#define VK_PANEL_CONTROLS_THREE_STATE_H

#include "panel/controls/kit.h"

typedef struct ThreeStateData {
  int State; /* 0, 1 or 2; any other draws no image */
  HBITMAP Image1;
  HBITMAP Image2;
  HBITMAP Image0;
} ThreeStateData;

void PaintThreeState(HWND Window, HDC Target, const ThreeStateData *Button);

#endif
