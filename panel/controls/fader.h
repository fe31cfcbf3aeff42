/*
 * fader.h - the vertical fader (Oru_VSClass): a knob that slides over the
 * fader's piece of the panel background. Every change that the fader makes
 * is posted to the parent as WM_VSCROLL; the fader repaints only when the
 * parent sets the value back with SBM_SETPOS.
 */
#ifndef VK_PANEL_CONTROLS_FADER_H
#define VK_PANEL_CONTROLS_FADER_H

#include "panel/controls/kit.h"

#define FADER_Y       138
#define FADER_WIDTH   12
#define FADER_HEIGHT  116
#define FADER_MAXIMUM 96

typedef struct FaderData {
  int Travel; /* pixels that the knob's top edge can move */
  int Maximum;
  int Minimum;
  int Value;
  int Focus;           /* 1 focused, -1 after losing it, 0 never had it */
  int GrabOffset;      /* from the knob's top edge to the point that follows the pointer */
  HBITMAP Background;  /* owned */
  HBITMAP KnobFocused; /* from the cache */
  HBITMAP Knob;        /* from the cache */
} FaderData;

HWND CreateFader(HWND Parent, int Identifier, int X, const char *KnobName, const char *FocusedKnobName);
void PaintFader(HWND Window, HDC Target, const FaderData *Fader);
int FaderKnobTop(const FaderData *Fader);
int FaderValueFromPointer(const FaderData *Fader, int Y);
/* Copies Source's Width x Height to (X, Y) of Destination, the colour of
 * Source's top-left pixel being transparent; Source's transparent pixels
 * are blackened on the way. */
void BlitTransparent(HDC Source, HDC Destination, int X, int Y, int Width, int Height);

#endif
