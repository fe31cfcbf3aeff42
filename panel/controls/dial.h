/*
 * dial.h - the rotary dial (Oru_RoundVSClass): one of two bitmaps (enabled
 * or disabled) with a small cross that marks the value on a 270-degree
 * arc. Dragging follows the pointer's angle around the centre; the dial
 * repaints itself after every change it makes and posts WM_VSCROLL.
 */
#ifndef VK_PANEL_CONTROLS_DIAL_H
#define VK_PANEL_CONTROLS_DIAL_H

#include "panel/controls/kit.h"

#define DIAL_Y    74
#define DIAL_SIZE 38

typedef struct DialData {
  int LastDegree; /* 359: a turn has LastDegree + 1 positions */
  int Position;   /* whole degrees clockwise from the start angle */
  int Value;
  int Maximum;
  int Minimum;
  int CheckState; /* 1 enabled */
  int Radius;     /* of the cross's centre around the dial's */
  int Arm;        /* length of each stroke of the cross */
  int StartAngle; /* degrees clockwise from straight up where the minimum lies */
  int Sweep;      /* degrees from the minimum to the maximum */
  COLORREF PointerColour;
  HBITMAP OffBitmap;
  HBITMAP OnBitmap;
  int CentreX;
  int CentreY;
  BYTE Dragging;
  BYTE Moved;
  BYTE OwnsOffBitmap; /* the off bitmap was cut from the background */
} DialData;

HWND CreateDial(HINSTANCE Instance, HWND Parent, int Identifier, int X, const char *OnName, const char *OffName);
void PaintDial(HDC Target, HWND Window, const DialData *Dial);
/* The cross's centre for the dial's value. */
POINT DialCrossCentre(const DialData *Dial);
/* Position and value from a pointer in client coordinates; TRUE when the
 * position changed. */
BOOL DialTrack(POINT Point, DialData *Dial);

#endif
