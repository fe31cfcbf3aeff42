/*
 * mixer_model.h - the panel's copy of the card's mixer record and the
 * refresh engine that keeps the controls in line with it.
 *
 * CurrentRecord is what the panel edits; ShadowRecord is the record as last
 * sent to the driver or read from it. The refresh touches a control only
 * where the two differ, so a shadow of all 0xFF bytes sets every control.
 * Both records belong to the window thread. The notification worker only
 * waits for the driver's event and posts WM_PANEL_RELOAD.
 */
#ifndef VK_PANEL_MIXER_MODEL_H
#define VK_PANEL_MIXER_MODEL_H

#include <windows.h>

#include "mixer_record.h"
#include "status_block.h"

#define LEVEL_TEXT_CHARS 16

/* Menu items of the choices the record holds. */
#define MENU_WHEEL_FIRST   32770 /* 32770 to 32774: steps 1, 2, 4, 8, 16 */
#define MENU_RATE_FIRST    32784 /* 32784 to 32788: the five rates */
#define MENU_LATENCY_FIRST 32820 /* 32820 to 32825: 48 to 1024 frames */
#define MENU_LINK          32775

extern MixerRecord CurrentRecord;
extern MixerRecord ShadowRecord;
extern StatusBlock *StatusView;
extern uint64_t StatusMapping;
extern HANDLE NotifyEvent;
extern HANDLE NotifyThread;
/* The input 1/2 source for which TIMER_MONITOR_RESTORE is pending; -1 when
 * no restore is pending. */
extern int MonitorRestoreSource;

void LoadFactoryDefaults(void);
void ResetToFactory(HWND Window);
void InitMixer(HWND Window);
void ApplyRecord(HWND Window);
void RefreshFromRecord(HWND Window);
void RefreshStrip(int Strip);
/* Text of strip Strip's level Value (gain added on the input strips) into
 * Text, LEVEL_TEXT_CHARS characters. */
void FormatDb(int Strip, int Value, char *Text);
void ReloadRecord(void);
HANDLE StartNotifyThread(void);
BOOL StopNotifyThread(void);
DWORD WINAPI NotifyThreadProc(LPVOID Event);
/* The window the worker posts to: the main window, once it exists. */
void SetNotifyWindow(HWND Window);

/* The monitor restore's timer step: sets Monitor12 again and sends the
 * record when the source is still the one the pause was armed for. */
void RestoreMonitor(HWND Window);

/* Items Values[0..Count-1] are menu items First.. of Window's menu: all
 * unchecked, then the one of Value checked (none when it has no item). */
void CheckMenuChoice(HWND Window, UINT First, const int *Values, int Count, int Value);
extern const int WheelSteps[5];
extern const int LatencyFrames[6];
extern const int MenuRates[5];

#endif
