/*
 * meter_polling.cpp - the 33 ms meter tick of the main window.
 */
#include "panel/meter_polling.h"

#include <math.h>

#include "devaccess/device_commands.h"
#include "panel/controls/kit.h"
#include "panel/mixer_model.h"
#include "panel/panel_layout.h"
#include "panel/panel_shell.h"

int MeterPixels[METER_COUNT];

namespace {

/* The meter window of meter k: outputs on strips 2 and 3, inputs on 0 and 1. */
const int MeterIdentifiers[METER_COUNT] = {0x1204, 0x1205, 0x1206, 0x1207, 0x1200, 0x1201, 0x1202, 0x1203};

} // namespace

double LevelToPixels(int32_t Level)
{
  if (Level <= 0)
    return -HUGE_VAL;
  return trunc((20.0 * log10(Level / 255.0) + 48.0) * 2.0);
}

int NextMeterPixels(int Shown, int32_t Level)
{
  double target = LevelToPixels(Level);
  int next = target > Shown ? (int)target : Shown - METER_FALL;
  if (next < 0)
    next = 0;
  if (next > METER_PIXELS_MAX)
    next = METER_PIXELS_MAX;
  return next;
}

void PollMeters(HWND Window)
{
  if (PowerEvent == PANEL_POWER_SUSPEND || IsIconic(Window) || !IsWindowVisible(Window))
    return;
  UpdateMeters(PanelDevices);
  for (int k = 0; k < METER_COUNT; k++)
    MeterPixels[k] = NextMeterPixels(MeterPixels[k], StatusView != NULL ? (int32_t)StatusView->Meters[k] : 0);
  for (int k = 0; k < METER_COUNT; k++) {
    HWND meter = GetDlgItem(Window, MeterIdentifiers[k]);
    if (meter != NULL)
      SendMessageA(meter, WM_METER_SET, 0, MeterPixels[k]);
  }
  if (StatusView == NULL)
    return;
  int32_t rate = (int32_t)StatusView->SampleRate;
  if (rate != ShadowRecord.SampleRate) {
    CurrentRecord.SampleRate = rate;
    CheckRateMenu(Window);
    ShadowRecord.SampleRate = rate;
  }
  int32_t inRate = (int32_t)StatusView->DigitalInRate;
  int32_t inPro = (int32_t)StatusView->DigitalInProfessional;
  if (inRate != ShadowRecord.DigitalInRate || inPro != ShadowRecord.DigitalInProfessional) {
    CurrentRecord.DigitalInRate = inRate;
    CurrentRecord.DigitalInProfessional = inPro;
    ApplyRecord(Window);
  }
}
