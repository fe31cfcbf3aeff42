/*
 * mixer_model.cpp - the two records, the start-up that fills them, the
 * apply step, the refresh engine and the notification worker.
 */
#include "panel/mixer_model.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "devaccess/device_commands.h"
#include "panel/controls/kit.h"
#include "panel/panel_layout.h"
#include "panel/panel_shell.h"

MixerRecord CurrentRecord;
MixerRecord ShadowRecord;
StatusBlock *StatusView;
uint64_t StatusMapping;
HANDLE NotifyEvent;
HANDLE NotifyThread;
int MonitorRestoreSource = -1;

const int WheelSteps[5] = {1, 2, 4, 8, 16};
const int LatencyFrames[6] = {48, 64, 128, 256, 512, 1024};
const int MenuRates[5] = {32000, 44100, 48000, 88200, 96000};

namespace {

const DWORD NOTIFY_STACK_BYTES = 4096;

/* Input 1/2 sources. */
const int SOURCE_LINE = 0;
const int SOURCE_MIC = 1;
const int SOURCE_PHANTOM = 2;
const int SOURCE_DIGITAL = 3;

/* The worker's stop request and its window, written by the window thread. */
std::atomic<bool> NotifyStop;
std::atomic<HWND> NotifyWindow;

/* The mix-path picture's rectangle on the main window. */
const RECT MixPathRect = {383, 36, 451, 97};

struct LevelGroup {
  int32_t MixerRecord::*Mute;
  int32_t MixerRecord::*Left;
  int32_t MixerRecord::*Right;
};

const LevelGroup LevelGroups[STRIP_COUNT] = {
    {&MixerRecord::Input12Mute, &MixerRecord::Input12LevelL, &MixerRecord::Input12LevelR},
    {&MixerRecord::Input34Mute, &MixerRecord::Input34LevelL, &MixerRecord::Input34LevelR},
    {&MixerRecord::Output12Mute, &MixerRecord::Output12LevelL, &MixerRecord::Output12LevelR},
    {&MixerRecord::Output34Mute, &MixerRecord::Output34LevelL, &MixerRecord::Output34LevelR},
};

struct MixGroup {
  int32_t MixerRecord::*Mute;
  int32_t MixerRecord::*Level;
};

const MixGroup MixGroups[2] = {{&MixerRecord::Mix12Mute, &MixerRecord::Mix12LevelL},
                               {&MixerRecord::Mix34Mute, &MixerRecord::Mix34LevelL}};

/* A choice of two toggles shown by one field: First for 0, First + 1 for 1. */
struct PairChoice {
  int32_t MixerRecord::*Field;
  int First;
};

const PairChoice PairChoices[] = {
    {&MixerRecord::DigitalOutSource, ID_OUT12},
    {&MixerRecord::DigitalOutProfessional, ID_CONSUMER_OUT},
    {&MixerRecord::DigitalInLoopback, ID_EXTERNAL},
    {&MixerRecord::DigitalInProfessional, ID_CONSUMER_IN},
};

LRESULT SendTo(HWND Window, int Identifier, UINT Message, WPARAM WParam, LPARAM LParam)
{
  HWND control = GetDlgItem(Window, Identifier);
  return control != NULL ? SendMessageA(control, Message, WParam, LParam) : 0;
}

void Check(HWND Window, int Identifier, int State) { SendTo(Window, Identifier, BM_SETCHECK, (WPARAM)State, 0); }

void SetPosition(HWND Window, int Identifier, int Value)
{
  SendTo(Window, Identifier, SBM_SETPOS, (WPARAM)Value, (LPARAM)Value);
}

void SetText(HWND Window, int Identifier, const char *Text) { SendTo(Window, Identifier, WM_SETTEXT, 0, (LPARAM)Text); }

int32_t GroupGain(const MixerRecord *R, int Strip)
{
  return Strip == STRIP_INPUT12 ? R->Input12Gain : Strip == STRIP_INPUT34 ? R->Input34Gain : 0;
}

void WriteLevelText(HWND Window, int Strip, int Side)
{
  const LevelGroup &g = LevelGroups[Strip];
  char text[LEVEL_TEXT_CHARS];
  FormatDb(Strip, CurrentRecord.*(Side == 0 ? g.Left : g.Right), text);
  SetText(Window, ID_LEVEL_TEXT + 2 * Strip + Side, text);
}

void RefreshStripOn(HWND Window, int Strip)
{
  MixerRecord *c = &CurrentRecord;
  const LevelGroup &g = LevelGroups[Strip];
  for (int side = 0; side < 2; side++) {
    int32_t MixerRecord::*level = side == 0 ? g.Left : g.Right;
    if (c->*level != ShadowRecord.*level) {
      SetPosition(Window, ID_FADER_FIRST + 2 * Strip + side, c->*level);
      WriteLevelText(Window, Strip, side);
      c->*g.Mute = 0;
    }
  }
  if (c->*g.Mute != ShadowRecord.*g.Mute)
    Check(Window, ID_MUTE_FIRST + Strip, c->*g.Mute);
}

void ShowInput12Source(HWND Window, int32_t Source)
{
  for (int id = ID_LINE12; id <= ID_DIGITAL12; id++)
    Check(Window, id, 0);
  if (Source == SOURCE_LINE)
    Check(Window, ID_LINE12, 1);
  else if (Source == SOURCE_MIC)
    Check(Window, ID_MIC12, 1);
  else if (Source == SOURCE_PHANTOM) {
    Check(Window, ID_MIC12, 1);
    Check(Window, ID_MIC48V, 1);
  } else if (Source == SOURCE_DIGITAL)
    Check(Window, ID_DIGITAL12, 1);
}

/* A pending restore ends with any change of the monitoring or of the
 * source: monitoring must not come back on a source it was not paused
 * for (phantom power above all). The toggle, left checked by the pause,
 * then shows the monitoring as it is. */
void CancelMonitorRestore(HWND Window, bool ShowToggle)
{
  if (MonitorRestoreSource < 0)
    return;
  KillTimer(Window, TIMER_MONITOR_RESTORE);
  MonitorRestoreSource = -1;
  if (ShowToggle)
    Check(Window, ID_MONITOR12, CurrentRecord.Monitor12 == 1);
}

void RefreshInput12Source(HWND Window)
{
  MixerRecord *c = &CurrentRecord;
  CancelMonitorRestore(Window, true);
  for (int id = ID_LINE12; id <= ID_DIGITAL12; id++)
    Check(Window, id, 0);
  if (ShadowRecord.Input12Source == SOURCE_PHANTOM && c->Monitor12 != 0) {
    c->Monitor12 = 0;
    Check(Window, ID_MONITOR12, 0);
  }
  switch (c->Input12Source) {
  case SOURCE_LINE:
    Check(Window, ID_LINE12, 1);
    break;
  case SOURCE_MIC:
    Check(Window, ID_MIC12, 1);
    if (c->Monitor12 != 0 && ShadowRecord.Input12Source != SOURCE_PHANTOM) {
      SetTimer(Window, TIMER_MONITOR_RESTORE, MONITOR_RESTORE_MS, NULL);
      MonitorRestoreSource = SOURCE_MIC;
      c->Monitor12 = 0;
    }
    break;
  case SOURCE_PHANTOM:
    Check(Window, ID_MIC12, 1);
    Check(Window, ID_MIC48V, 1);
    if (c->Monitor12 != 0) {
      c->Monitor12 = 0;
      Check(Window, ID_MONITOR12, 0);
    }
    break;
  case SOURCE_DIGITAL:
    Check(Window, ID_DIGITAL12, 1);
    break;
  }
}

void RefreshClock(HWND Window)
{
  MixerRecord *c = &CurrentRecord;
  int32_t r = c->DigitalInRate;
  char text[32];
  if (r != ShadowRecord.DigitalInRate) {
    if (r == 0) {
      if (c->Input12Source == SOURCE_DIGITAL)
        c->Input12Source = SOURCE_LINE;
      snprintf(text, sizeof text, "Unlock %s", "");
    } else {
      snprintf(text, sizeof text, "Ext %dHz", (int)r);
    }
    SetText(Window, ID_CLOCK_TEXT, text);
    if (c->Input12Source == SOURCE_DIGITAL)
      c->SampleRate = r;
  }
  if (c->SampleRate != ShadowRecord.SampleRate) {
    if (r == 0) {
      snprintf(text, sizeof text, "Unlock%s", "");
      SetText(Window, ID_CLOCK_TEXT, text);
    } else if (c->Input12Source == SOURCE_DIGITAL) {
      c->SampleRate = r;
    }
    CheckRateMenu(Window);
  }
}

void FillShadow(void) { memset(&ShadowRecord, 0xFF, sizeof ShadowRecord); }

} // namespace

void CheckMenuChoice(HWND Window, UINT First, const int *Values, int Count, int Value)
{
  HMENU menu = GetMenu(Window);
  for (int i = 0; i < Count; i++)
    CheckMenuItem(menu, First + (UINT)i, MF_BYCOMMAND | MF_UNCHECKED);
  for (int i = 0; i < Count; i++)
    if (Values[i] == Value)
      CheckMenuItem(menu, First + (UINT)i, MF_BYCOMMAND | MF_CHECKED);
}

void SetNotifyWindow(HWND Window) { NotifyWindow.store(Window); }

void LoadFactoryDefaults(void) { InitFactoryMixerRecord(&CurrentRecord); }

void ResetToFactory(HWND Window)
{
  FillShadow();
  LoadFactoryDefaults();
  ApplyRecord(Window);
}

void FormatDb(int Strip, int Value, char *Text)
{
  int v = Value + GroupGain(&CurrentRecord, Strip);
  snprintf(Text, LEVEL_TEXT_CHARS, "%.1fdB", v * 0.5 - 48.0);
}

void RefreshStrip(int Strip)
{
  if (Strip >= 0 && Strip < STRIP_COUNT)
    RefreshStripOn(MainWindow, Strip);
}

void RefreshFromRecord(HWND Window)
{
  MixerRecord *c = &CurrentRecord;
  const MixerRecord *s = &ShadowRecord;
  for (int strip = 0; strip < STRIP_COUNT; strip++)
    RefreshStripOn(Window, strip);
  const int32_t MixerRecord::*gains[2] = {&MixerRecord::Input12Gain, &MixerRecord::Input34Gain};
  for (int g = 0; g < 2; g++) {
    if (c->*gains[g] != s->*gains[g]) {
      SetPosition(Window, ID_GAIN12_DIAL + g, c->*gains[g]);
      WriteLevelText(Window, g, 0);
      WriteLevelText(Window, g, 1);
    }
    Check(Window, ID_GAIN12_DIAL + g, 1);
  }
  for (int m = 0; m < 2; m++) {
    const MixGroup &g = MixGroups[m];
    if (c->*g.Mute == s->*g.Mute && c->*g.Level == s->*g.Level)
      continue;
    SetPosition(Window, ID_MIX12_DIAL + m, c->*g.Level);
    int on = c->*g.Mute != 1;
    Check(Window, ID_MIX12_TOGGLE + m, on);
    Check(Window, ID_MIX12_DIAL + m, on);
    char text[LEVEL_TEXT_CHARS];
    snprintf(text, sizeof text, "%ddB", (int)(c->*g.Level - 48));
    SetText(Window, ID_MIX12_TEXT + m, text);
    if (c->*g.Mute != s->*g.Mute)
      InvalidateRect(Window, &MixPathRect, TRUE);
  }
  if (c->WheelStep != s->WheelStep) {
    CheckMenuChoice(Window, MENU_WHEEL_FIRST, WheelSteps, 5, c->WheelStep);
    KitWheelStep = c->WheelStep;
  }
  if (c->BufferFrames != s->BufferFrames)
    CheckMenuChoice(Window, MENU_LATENCY_FIRST, LatencyFrames, 6, c->BufferFrames);
  if (c->Monitor12 != s->Monitor12) {
    CancelMonitorRestore(Window, false);
    Check(Window, ID_MONITOR12, c->Monitor12 == 1);
  }
  if (c->Monitor34 != s->Monitor34)
    Check(Window, ID_MONITOR34, c->Monitor34 == 1);
  if (c->Input12Source != s->Input12Source)
    RefreshInput12Source(Window);
  if (c->Input34Source != s->Input34Source) {
    Check(Window, ID_LINE34, c->Input34Source == 0);
    Check(Window, ID_GUITAR34, c->Input34Source == 1);
  }
  if (c->LinkFaders != s->LinkFaders)
    CheckMenuItem(GetMenu(Window), MENU_LINK, MF_BYCOMMAND | (c->LinkFaders == 1 ? MF_CHECKED : MF_UNCHECKED));
  for (const PairChoice &p : PairChoices) {
    if (c->*p.Field == s->*p.Field)
      continue;
    Check(Window, p.First, c->*p.Field == 0);
    Check(Window, p.First + 1, c->*p.Field == 1);
  }
  RefreshClock(Window);
  if (c->Input12Source != s->Input12Source)
    ShowInput12Source(Window, c->Input12Source);
}

void ApplyRecord(HWND Window)
{
  RefreshFromRecord(Window);
  WriteMixerState(PanelDevices, &CurrentRecord);
  ShadowRecord = CurrentRecord;
}

void RestoreMonitor(HWND Window)
{
  KillTimer(Window, TIMER_MONITOR_RESTORE);
  int armed = MonitorRestoreSource;
  MonitorRestoreSource = -1;
  if (armed < 0 || CurrentRecord.Input12Source != armed)
    return;
  CurrentRecord.Monitor12 = 1;
  WriteMixerState(PanelDevices, &CurrentRecord);
  ShadowRecord = CurrentRecord;
}

void InitMixer(HWND Window)
{
  FillShadow();
  LoadFactoryDefaults();
  StatusBlock *view = NULL;
  uint64_t mapping = 0;
  MapStatusBlock(PanelDevices, MAP_REQUEST_MAP, &mapping, &view);
  StatusView = view;
  StatusMapping = view != NULL ? mapping : 0;
  bool read = ReadMixerState(PanelDevices, &CurrentRecord) != FALSE;
  if (StatusView != NULL)
    StatusView->Reserved38 = (uint32_t)CurrentRecord.Reserved98;
  if (Controls == NULL)
    Controls = CreatePanelControls(PanelInstance, Window);
  if (!read) {
    FillShadow();
    LoadFactoryDefaults();
  }
  ApplyRecord(Window);
  SetWindowTextA(Window, FormatTitle());
}

void ReloadRecord(void)
{
  ReadMixerState(PanelDevices, &CurrentRecord);
  RefreshFromRecord(MainWindow);
  ShadowRecord = CurrentRecord;
}

DWORD WINAPI NotifyThreadProc(LPVOID Event)
{
  for (;;) {
    WaitForSingleObject((HANDLE)Event, INFINITE);
    if (NotifyStop.load())
      return 0;
    HWND window = NotifyWindow.load();
    if (window != NULL)
      PostMessageA(window, WM_PANEL_RELOAD, 0, 0);
  }
}

HANDLE StartNotifyThread(void)
{
  NotifyStop.store(false);
  NotifyEvent = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (NotifyEvent == NULL)
    return NULL;
  NotifyThread = CreateThread(NULL, NOTIFY_STACK_BYTES, NotifyThreadProc, NotifyEvent, 0, NULL);
  if (NotifyThread == NULL)
    return NULL;
  if (!SetMixerNotifyEvent(PanelDevices, NotifyEvent))
    return NULL;
  return NotifyThread;
}

BOOL StopNotifyThread(void)
{
  BOOL accepted = SetMixerNotifyEvent(PanelDevices, NULL);
  if (NotifyThread != NULL) {
    NotifyStop.store(true);
    SetEvent(NotifyEvent);
    WaitForSingleObject(NotifyThread, INFINITE);
    CloseHandle(NotifyThread);
    NotifyThread = NULL;
  }
  if (NotifyEvent != NULL) {
    CloseHandle(NotifyEvent);
    NotifyEvent = NULL;
  }
  return accepted;
}
