/*
 * panel_commands.h - the handler of the menu commands and the control
 * clicks that the main window does not keep for itself. Every command
 * edits CurrentRecord and ends by applying it.
 */
#ifndef VK_PANEL_PANEL_COMMANDS_H
#define VK_PANEL_PANEL_COMMANDS_H

#include <windows.h>

#include "mixer_record.h"

#define PRESET_VALUE_NAME "PresetMixer"

void OnPanelCommand(HWND Window, WPARAM WParam, LPARAM LParam);

/* Reads the preset into Record only when the stored value is REG_BINARY
 * of exactly one record's size; returns whether it did. */
bool ReadPresetRecord(MixerRecord *Record);

/* The buffer size a latency read gives, or Kept when the answer is not a
 * size the driver runs (a failed read answers 0). */
int32_t LatencyOrKept(uint32_t Answer, int32_t Kept);

#endif
