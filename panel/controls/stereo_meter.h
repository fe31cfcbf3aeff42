/*
 * stereo_meter.h - the stereo bar meter (Oru_PeakClass) and the double
 * slider with twin meters (Oru_DBLVSClass). Neither has a factory: whoever
 * creates one fills its record right after CreateWindowExA.
 */
#ifndef VK_PANEL_CONTROLS_STEREO_METER_H
#define VK_PANEL_CONTROLS_STEREO_METER_H

#include "panel/controls/kit.h"

typedef struct StereoMeterData {
  int LeftLevel;      /* percent */
  int RightLevel;     /* percent */
  HBITMAP Background; /* owned */
  HBITMAP Lit;        /* one fully lit bar, from the cache */
} StereoMeterData;

/* Zones of the pointer over a double slider. */
#define SLIDER_ZONE_NONE  (-1)
#define SLIDER_ZONE_LEFT  0
#define SLIDER_ZONE_BOTH  1
#define SLIDER_ZONE_RIGHT 2

typedef struct DoubleSliderData {
  int Travel; /* lowest position of a knob's top edge */
  int Top;    /* highest position of a knob's top edge */
  int Maximum;
  int Minimum;
  int LeftLevel;  /* percent */
  int RightLevel; /* percent */
  int LeftValue;
  int RightValue;
  int Zone;
  int GrabOffset;
  int LeftZoneEnd;    /* x < LeftZoneEnd: left zone */
  int RightZoneStart; /* x >= RightZoneStart: right zone */
  HBITMAP Background; /* owned */
  HBITMAP Knob;
  HBITMAP KnobHighlighted;
  HBITMAP RightKnob;
  HBITMAP RightKnobHighlighted;
  HBITMAP Meter; /* optional fully lit meter bar */
} DoubleSliderData;

void DrawStereoLevels(HDC Target, HWND Window, const StereoMeterData *Meter);
void PaintStereoMeter(HWND Window, HDC Target, const StereoMeterData *Meter);
int DoubleSliderZone(const DoubleSliderData *Slider, int X);
/* TRUE for x in the middle zone, FALSE for the right one. */
BOOL DoubleSliderInMiddle(const DoubleSliderData *Slider, int X);
int DoubleSliderKnobTop(const DoubleSliderData *Slider, int Value);
int DoubleSliderValueFromPointer(const DoubleSliderData *Slider, int Y);
void DrawTwinMeters(HDC Target, HWND Window, const DoubleSliderData *Slider);
void PaintDoubleSlider(HWND Window, HDC Target, const DoubleSliderData *Slider);

#endif
