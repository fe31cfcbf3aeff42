/*
 * knob.h - the rotary knob (Oru_KnobClass): a pointer image that turns
 * around the knob's centre, dragged up and down, with the arrow keys and
 * the wheel. Changes go to the parent as WM_HSCROLL.
 */
#ifndef VK_PANEL_CONTROLS_KNOB_H
#define VK_PANEL_CONTROLS_KNOB_H

#include "panel/controls/kit.h"

typedef struct KnobData {
  float MaximumAngle; /* radians, 0 straight up, clockwise */
  float MinimumAngle;
  float Angle;
  int LastY; /* pointer y at the last press or move */
  int Focus; /* 1 while focused */
  int Value;
  int Steps; /* the value at the maximum position */
  int Radius;
  HBITMAP PointerFocused;
  HBITMAP Pointer;
  HBITMAP Background;
} KnobData;

int KnobValueFromAngle(float Angle, int Steps);
float KnobAngleFromValue(int Value, int Steps);
/* Top-left corner of the pointer image in the knob. */
POINT KnobPointerCorner(const KnobData *Knob);
void PaintKnob(HWND Window, HDC Target, const KnobData *Knob);

#endif
