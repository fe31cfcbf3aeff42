/*
 * mono_meter.h - the mono bar meter (Oru_PeakMonoClass): a lit bar over the
 * meter's piece of the background, lit from the bottom over as many pixel
 * rows as the last WM_METER_SET delivered.
 */
#ifndef VK_PANEL_CONTROLS_MONO_METER_H
#define VK_PANEL_CONTROLS_MONO_METER_H

#include "panel/controls/kit.h"

#define MONO_METER_Y      147
#define MONO_METER_WIDTH  5
#define MONO_METER_HEIGHT 96

typedef struct MonoMeterData {
  int Level;          /* lit rows begin at lit height - level */
  HBITMAP Background; /* owned */
  HBITMAP Lit;        /* from the cache */
} MonoMeterData;

HWND CreateMonoMeter(HWND Parent, int Identifier, int X, const char *LitName);
void DrawMonoMeterLevel(HDC Target, const MonoMeterData *Meter);
void PaintMonoMeter(HWND Window, HDC Target, const MonoMeterData *Meter);

#endif
