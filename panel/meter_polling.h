/*
 * meter_polling.h - the eight level meters with their falling peaks, and
 * the card's rate and digital input followed from the mapped status block.
 */
#ifndef VK_PANEL_METER_POLLING_H
#define VK_PANEL_METER_POLLING_H

#include <windows.h>

#include <stdint.h>

#define METER_COUNT      8
#define METER_PIXELS_MAX 96
#define METER_FALL       2

/* Lit pixels of meters 0 to 7: outputs 1 to 4, then inputs 1 to 4. */
extern int MeterPixels[METER_COUNT];

void PollMeters(HWND Window);
/* Lit pixels of a level 0 to 255 (half a decibel each, 48 dB shown); a
 * level of 0 or less gives a value below every pixel count. */
double LevelToPixels(int32_t Level);
/* The next shown value of a meter that shows Shown, for the target Level. */
int NextMeterPixels(int Shown, int32_t Level);

#endif
