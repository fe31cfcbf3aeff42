/*
 * toggle.h - the two-state bitmap toggle (Oru_TogleClass). A click flips
 * the toggle's state and posts WM_COMMAND; the parent decides the real
 * state and sets it with BM_SETCHECK, which repaints.
 */
#ifndef VK_PANEL_CONTROLS_TOGGLE_H
#define VK_PANEL_CONTROLS_TOGGLE_H

#include "panel/controls/kit.h"

typedef struct ToggleData {
  int State;   /* 1 on, anything else off */
  HBITMAP On;  /* from the cache */
  HBITMAP Off; /* from the cache */
} ToggleData;

HWND CreateToggle(HINSTANCE Instance, HWND Parent, int Identifier, int X, int Y, const char *OnName,
                  const char *OffName);

#endif
