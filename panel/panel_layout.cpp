/*
 * panel_layout.cpp - creation of the control set on the panel background.
 */
#include "panel/panel_layout.h"

#include <stdlib.h>

#include "panel/controls/dial.h"
#include "panel/controls/fader.h"
#include "panel/controls/kit.h"
#include "panel/controls/mono_meter.h"
#include "panel/controls/text_label.h"
#include "panel/controls/toggle.h"
#include "panel/mixer_model.h"

PanelControls *Controls;

const int StripX[STRIP_COUNT] = {76, 169, 332, 456};

namespace {

const char *const MuteBitmaps[STRIP_COUNT][2] = {{"RZ2_MUTE_INPUT12_ON", "RZ2_MUTE_INPUT12_OFF"},
                                                 {"RZ2_MUTE_INPUT34_ON", "RZ2_MUTE_INPUT34_OFF"},
                                                 {"RZ2_MUTE_OUTPUT12_ON", "RZ2_MUTE_OUTPUT12_OFF"},
                                                 {"RZ2_MUTE_OUTPUT34_ON", "RZ2_MUTE_OUTPUT34_OFF"}};

enum ControlKind { KIND_TOGGLE, KIND_DIAL, KIND_TEXT };

/* One control around the strips; sizes of toggles and dials are those of
 * their bitmaps. */
struct PlacedControl {
  HWND PanelControls::*Field;
  ControlKind Kind;
  int Identifier;
  int X, Y;
  int Width, Height; /* texts only */
  const char *On;    /* or the text */
  const char *Off;
};

const PlacedControl Placed[] = {
    {&PanelControls::Line12, KIND_TOGGLE, ID_LINE12, 13, 85, 0, 0, "RZ2_LINE_INPUT12_ON", "RZ2_LINE_INPUT12_OFF"},
    {&PanelControls::Mic12, KIND_TOGGLE, ID_MIC12, 13, 110, 0, 0, "RZ2_MIC_ON", "RZ2_MIC_OFF"},
    {&PanelControls::Mic48V, KIND_TOGGLE, ID_MIC48V, 13, 135, 0, 0, "RZ2_PHANTOM_ON", "RZ2_PHANTOM_OFF"},
    {&PanelControls::Digital12, KIND_TOGGLE, ID_DIGITAL12, 13, 160, 0, 0, "RZ2_DIGITAL_INPUT12_ON",
     "RZ2_DIGITAL_INPUT12_OFF"},
    {&PanelControls::Monitor12Toggle, KIND_TOGGLE, ID_MONITOR12, 76, 31, 0, 0, "RZ2_MONITOR12_ON", "RZ2_MONITOR12_OFF"},
    {&PanelControls::Monitor34Toggle, KIND_TOGGLE, ID_MONITOR34, 170, 31, 0, 0, "RZ2_MONITOR34_ON",
     "RZ2_MONITOR34_OFF"},
    {&PanelControls::Gain12Dial, KIND_DIAL, ID_GAIN12_DIAL, 80, DIAL_Y, 0, 0, "RZ2_DIAL_ON", "RZ2_DIAL_OFF"},
    {&PanelControls::Gain34Dial, KIND_DIAL, ID_GAIN34_DIAL, 173, DIAL_Y, 0, 0, "RZ2_DIAL_ON", "RZ2_DIAL_OFF"},
    {&PanelControls::Line34, KIND_TOGGLE, ID_LINE34, 232, 85, 0, 0, "RZ2_LINE_INPUT34_ON", "RZ2_LINE_INPUT34_OFF"},
    {&PanelControls::Guitar34, KIND_TOGGLE, ID_GUITAR34, 232, 110, 0, 0, "RZ2_GUITAR_ON", "RZ2_GUITAR_OFF"},
    {&PanelControls::Mix12Toggle, KIND_TOGGLE, ID_MIX12_TOGGLE, 332, 31, 0, 0, "RZ2_MIX12_ON", "RZ2_MIX12_OFF"},
    {&PanelControls::Mix34Toggle, KIND_TOGGLE, ID_MIX34_TOGGLE, 456, 31, 0, 0, "RZ2_MIX34_ON", "RZ2_MIX34_OFF"},
    {&PanelControls::Mix12Dial, KIND_DIAL, ID_MIX12_DIAL, 460, DIAL_Y, 0, 0, "RZ2_DIAL_ON", "RZ2_DIAL_OFF"},
    {&PanelControls::Mix34Dial, KIND_DIAL, ID_MIX34_DIAL, 336, DIAL_Y, 0, 0, "RZ2_DIAL_ON", "RZ2_DIAL_OFF"},
    {&PanelControls::Mix12Text, KIND_TEXT, ID_MIX12_TEXT, 459, 116, 40, 11, "-48.0dB", NULL},
    {&PanelControls::Mix34Text, KIND_TEXT, ID_MIX34_TEXT, 335, 116, 40, 11, "-48.0dB", NULL},
    {&PanelControls::Out12, KIND_TOGGLE, ID_OUT12, 559, 86, 0, 0, "RZ2_OUT12_ON", "RZ2_OUT12_OFF"},
    {&PanelControls::Out34, KIND_TOGGLE, ID_OUT34, 622, 86, 0, 0, "RZ2_OUT34_ON", "RZ2_OUT34_OFF"},
    {&PanelControls::ProfessionalOut, KIND_TOGGLE, ID_PRO_OUT, 581, 128, 0, 0, "RZ2_PRO_ON", "RZ2_PRO_OFF"},
    {&PanelControls::ConsumerOut, KIND_TOGGLE, ID_CONSUMER_OUT, 622, 128, 0, 0, "RZ2_CON_ON", "RZ2_CON_OFF"},
    {&PanelControls::Loopback, KIND_TOGGLE, ID_LOOPBACK, 559, 191, 0, 0, "RZ2_LOOPBACK_ON", "RZ2_LOOPBACK_OFF"},
    {&PanelControls::External, KIND_TOGGLE, ID_EXTERNAL, 622, 191, 0, 0, "RZ2_EXTERNAL_ON", "RZ2_EXTERNAL_OFF"},
    {&PanelControls::ProfessionalIn, KIND_TOGGLE, ID_PRO_IN, 581, 233, 0, 0, "RZ2_PRO_IN_ON", "RZ2_PRO_OFF"},
    {&PanelControls::ConsumerIn, KIND_TOGGLE, ID_CONSUMER_IN, 622, 233, 0, 0, "RZ2_CON_IN_ON", "RZ2_CON_OFF"},
    {&PanelControls::ClockText, KIND_TEXT, ID_CLOCK_TEXT, 571, 257, 99, 15, "UNLOCK", NULL},
};

HWND Shown(HWND Control)
{
  if (Control != NULL)
    ShowWindow(Control, SW_SHOW);
  return Control;
}

} // namespace

ChannelStrip *CreateChannelStrip(HINSTANCE Instance, HWND Parent, int X, int Index)
{
  ChannelStrip *s = (ChannelStrip *)calloc(1, sizeof(ChannelStrip));
  if (s == NULL)
    return NULL;
  int id = 2 * Index;
  s->Index = Index;
  s->FaderL = Shown(CreateFader(Parent, ID_FADER_FIRST + id, X, "RZ2_KNOB", "RZ2_KNOB"));
  s->FaderR = Shown(CreateFader(Parent, ID_FADER_FIRST + id + 1, X + 36, "RZ2_KNOB", "RZ2_KNOB"));
  s->MeterL = Shown(CreateMonoMeter(Parent, ID_METER_FIRST + id, X + 15, "RZ2_PEAK"));
  s->MeterR = Shown(CreateMonoMeter(Parent, ID_METER_FIRST + id + 1, X + 27, "RZ2_PEAK"));
  s->TextL = Shown(CreateTextLabel(Instance, Parent, ID_LEVEL_TEXT + id, X - 17, LEVEL_TEXT_Y, 39, 12, "mute"));
  s->TextR = Shown(CreateTextLabel(Instance, Parent, ID_LEVEL_TEXT + id + 1, X + 25, LEVEL_TEXT_Y, 39, 12, "mute"));
  s->MuteToggle = Shown(CreateToggle(Instance, Parent, ID_MUTE_FIRST + Index, X + 6, MUTE_Y, MuteBitmaps[Index][0],
                                     MuteBitmaps[Index][1]));
  return s;
}

PanelControls *CreatePanelControls(HINSTANCE Instance, HWND MainWindow)
{
  PanelControls *p = (PanelControls *)calloc(1, sizeof(PanelControls));
  if (p == NULL)
    return NULL;
  for (int s = 0; s < STRIP_COUNT; s++)
    p->Strips[s] = CreateChannelStrip(Instance, MainWindow, StripX[s], s);
  for (const PlacedControl &c : Placed) {
    HWND w = NULL;
    switch (c.Kind) {
    case KIND_TOGGLE:
      w = CreateToggle(Instance, MainWindow, c.Identifier, c.X, c.Y, c.On, c.Off);
      break;
    case KIND_DIAL:
      w = CreateDial(Instance, MainWindow, c.Identifier, c.X, c.On, c.Off);
      break;
    case KIND_TEXT:
      w = CreateTextLabel(Instance, MainWindow, c.Identifier, c.X, c.Y, c.Width, c.Height, c.On);
      break;
    }
    p->*c.Field = Shown(w);
  }
  p->RoutingWindow = CreateRoutingWindow(Instance, MainWindow, &CurrentRecord.Links);
  return p;
}
