/*
 * panel_commands.cpp - menu commands, selector toggles, mutes, the preset
 * and the latency change.
 */
#include "panel/panel_commands.h"

#include <string.h>

#include "devaccess/device_commands.h"
#include "panel/controls/about_box.h"
#include "panel/mixer_model.h"
#include "panel/panel_layout.h"
#include "panel/panel_shell.h"
#include "panel/res/resource.h"

namespace {

/* A selector toggle that sets Field to Value and shows itself checked. */
struct Selector {
  int Identifier;
  int32_t MixerRecord::*Field;
  int32_t Value;
};

const Selector Selectors[] = {
    {ID_LINE12, &MixerRecord::Input12Source, 0},
    {ID_MIC12, &MixerRecord::Input12Source, 1},
    {ID_LINE34, &MixerRecord::Input34Source, 0},
    {ID_GUITAR34, &MixerRecord::Input34Source, 1},
    {ID_CONSUMER_OUT, &MixerRecord::DigitalOutProfessional, 0},
    {ID_PRO_OUT, &MixerRecord::DigitalOutProfessional, 1},
    {ID_OUT12, &MixerRecord::DigitalOutSource, 0},
    {ID_OUT34, &MixerRecord::DigitalOutSource, 1},
    {ID_EXTERNAL, &MixerRecord::DigitalInLoopback, 0},
    {ID_LOOPBACK, &MixerRecord::DigitalInLoopback, 1},
};

/* A toggle that flips a 0/1 field. */
struct Flip {
  int Identifier;
  int32_t MixerRecord::*Field;
};

const Flip Flips[] = {
    {MENU_LINK, &MixerRecord::LinkFaders},           {ID_MONITOR12, &MixerRecord::Monitor12},
    {ID_MONITOR34, &MixerRecord::Monitor34},         {ID_MIX12_TOGGLE, &MixerRecord::Mix12Mute},
    {ID_MIX34_TOGGLE, &MixerRecord::Mix34Mute},      {ID_MUTE_FIRST + 0, &MixerRecord::Input12Mute},
    {ID_MUTE_FIRST + 1, &MixerRecord::Input34Mute},  {ID_MUTE_FIRST + 2, &MixerRecord::Output12Mute},
    {ID_MUTE_FIRST + 3, &MixerRecord::Output34Mute},
};

void CheckOwn(HWND Window, int Identifier, int State)
{
  HWND control = GetDlgItem(Window, Identifier);
  if (control != NULL)
    SendMessageA(control, BM_SETCHECK, (WPARAM)State, 0);
}

void SavePreset(void)
{
  HKEY key;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, PANEL_REGISTRY_KEY, &key) != ERROR_SUCCESS)
    return;
  RegSetValueExA(key, PRESET_VALUE_NAME, 0, REG_BINARY, (const BYTE *)&ShadowRecord, sizeof ShadowRecord);
  RegCloseKey(key);
}

void LoadPreset(HWND Window)
{
  ReadPresetRecord(&CurrentRecord);
  RefreshFromRecord(Window);
  WriteMixerState(PanelDevices, &CurrentRecord);
  ShadowRecord = CurrentRecord;
}

void ChangeLatency(HWND Window, int32_t Frames)
{
  if (SetLatency(PanelDevices, (uint32_t)Frames, 1))
    CurrentRecord.BufferFrames = LatencyOrKept(GetLatency(PanelDevices), CurrentRecord.BufferFrames);
  else
    ShowLatencyFailure(Window);
}

void SelectPhantom(HWND Window)
{
  if (ShadowRecord.Input12Source == 2) {
    CheckOwn(Window, ID_MIC12, 1);
    CurrentRecord.Input12Source = 1;
  } else if (ShadowRecord.Input12Source == 1) {
    CheckOwn(Window, ID_MIC48V, 1);
    CurrentRecord.Input12Source = 2;
  } else {
    CheckOwn(Window, ID_MIC48V, 0);
  }
}

void SelectDigital(HWND Window)
{
  if (CurrentRecord.DigitalInRate != 0) {
    CheckOwn(Window, ID_DIGITAL12, 1);
    CurrentRecord.Input12Source = 3;
  } else {
    CheckOwn(Window, ID_DIGITAL12, 0);
    MessageBoxA(Window, "Please connect  digital IN to other device and then try again",
                "Warning : Input 1/2 select failed !", MB_ICONWARNING);
  }
}

/* Step 3: the field that the command changes, if any. */
void ChangeField(HWND Window, int Id)
{
  MixerRecord *c = &CurrentRecord;
  if (Id >= MENU_RATE_FIRST && Id < MENU_RATE_FIRST + 5) {
    c->SampleRate = MenuRates[Id - MENU_RATE_FIRST];
    return;
  }
  if (Id >= MENU_LATENCY_FIRST && Id < MENU_LATENCY_FIRST + 6) {
    ChangeLatency(Window, LatencyFrames[Id - MENU_LATENCY_FIRST]);
    return;
  }
  if (Id >= MENU_WHEEL_FIRST && Id < MENU_WHEEL_FIRST + 5) {
    c->WheelStep = WheelSteps[Id - MENU_WHEEL_FIRST];
    return;
  }
  if (Id == ID_MIC48V) {
    SelectPhantom(Window);
    return;
  }
  if (Id == ID_DIGITAL12) {
    SelectDigital(Window);
    return;
  }
  for (const Selector &s : Selectors)
    if (s.Identifier == Id) {
      CheckOwn(Window, Id, 1);
      c->*s.Field = s.Value;
      return;
    }
  for (const Flip &f : Flips)
    if (f.Identifier == Id) {
      c->*f.Field = c->*f.Field == 0 ? 1 : 0;
      return;
    }
}

} // namespace

bool ReadPresetRecord(MixerRecord *Record)
{
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PANEL_REGISTRY_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  /* A value of another type or size is not a record: it must not reach
   * the driver, nor be saved again as the mixer's state. */
  MixerRecord preset;
  DWORD type = 0;
  DWORD bytes = sizeof preset;
  LONG status = RegQueryValueExA(key, PRESET_VALUE_NAME, NULL, &type, (BYTE *)&preset, &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_BINARY || bytes != sizeof preset)
    return false;
  *Record = preset;
  return true;
}

int32_t LatencyOrKept(uint32_t Answer, int32_t Kept)
{
  if (Answer < VK_MIN_BUFFER_FRAMES || Answer > VK_MAX_BUFFER_FRAMES)
    return Kept;
  return (int32_t)Answer;
}

void OnPanelCommand(HWND Window, WPARAM WParam, LPARAM LParam)
{
  (void)LParam;
  int id = LOWORD(WParam);
  switch (id) {
  case IDM_FACTORY_DEFAULT:
    ResetToFactory(Window);
    if (StatusView != NULL)
      SetLatency(PanelDevices, StatusView->BufferFrames, 0);
    break;
  case IDM_ABOUT:
    ShowAboutBox(PanelInstance, Window);
    break;
  case IDM_CROSSTAP:
    if (Controls != NULL && Controls->RoutingWindow != NULL)
      ShowWindow(Controls->RoutingWindow, IsWindowVisible(Controls->RoutingWindow) ? SW_HIDE : SW_SHOW);
    break;
  case IDM_PRESET_SAVE:
    SavePreset();
    break;
  case IDM_PRESET_LOAD:
    LoadPreset(Window);
    break;
  }
  CurrentRecord.PanelTouched = 1;
  ChangeField(Window, id);
  if (id == ID_CONSUMER_IN || id == ID_PRO_IN) {
    CheckOwn(Window, ID_CONSUMER_IN, CurrentRecord.DigitalInProfessional == 0);
    CheckOwn(Window, ID_PRO_IN, CurrentRecord.DigitalInProfessional == 1);
  }
  ApplyRecord(Window);
}
