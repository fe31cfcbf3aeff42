/*
 * panel_layout.h - the panel's control set: four channel strips and the
 * selectors, dials, texts and indicators around them, all children of the
 * main window, and the hidden routing window it owns.
 *
 * The high byte of a control's identifier names its group, the low byte
 * its index in the group.
 */
#ifndef VK_PANEL_PANEL_LAYOUT_H
#define VK_PANEL_PANEL_LAYOUT_H

#include <windows.h>

#include "mixer_record.h"
#include "panel/routing_window.h"

/* Identifiers (s: strip index 0 to 3). */
#define ID_MUTE_FIRST   0x1000 /* + s */
#define ID_FADER_FIRST  0x1100 /* + 2s left, + 2s + 1 right */
#define ID_METER_FIRST  0x1200
#define ID_LINE12       0x1300
#define ID_MIC12        0x1301
#define ID_MIC48V       0x1302
#define ID_DIGITAL12    0x1303
#define ID_LINE34       0x1400
#define ID_GUITAR34     0x1401
#define ID_MONITOR12    0x1500
#define ID_MONITOR34    0x1501
#define ID_MIX12_TOGGLE 0x1600
#define ID_MIX34_TOGGLE 0x1601
#define ID_MIX12_DIAL   0x1700
#define ID_MIX34_DIAL   0x1701
#define ID_LEVEL_TEXT   0x1800 /* + 2s left, + 2s + 1 right */
#define ID_GAIN12_DIAL  0x1900
#define ID_GAIN34_DIAL  0x1901
#define ID_MIX12_TEXT   0x1A00
#define ID_MIX34_TEXT   0x1A01
#define ID_CONSUMER_OUT 0x1B00
#define ID_PRO_OUT      0x1B01
#define ID_OUT12        0x1C00
#define ID_OUT34        0x1C01
#define ID_CONSUMER_IN  0x1D00
#define ID_PRO_IN       0x1D01
#define ID_EXTERNAL     0x1E00
#define ID_LOOPBACK     0x1E01
#define ID_CLOCK_TEXT   0x1F00

#define STRIP_COUNT    4
#define STRIP_INPUT12  0
#define STRIP_INPUT34  1
#define STRIP_OUTPUT12 2
#define STRIP_OUTPUT34 3

#define FADER_Y      138
#define METER_Y      147
#define LEVEL_TEXT_Y 263
#define MUTE_Y       282
#define DIAL_Y       74
#define FADER_MAX    96
#define DIAL_MAX     48

typedef struct ChannelStrip {
  int Index;
  HWND FaderL, FaderR;
  HWND MeterL, MeterR;
  HWND TextL, TextR;
  HWND MuteToggle;
} ChannelStrip;

typedef struct PanelControls {
  ChannelStrip *Strips[STRIP_COUNT];
  HWND Line12, Mic12, Mic48V, Digital12;
  HWND Line34, Guitar34;
  HWND Monitor12Toggle, Monitor34Toggle;
  HWND Mix12Toggle, Mix34Toggle;
  HWND Mix12Dial, Mix34Dial;
  HWND Mix12Text, Mix34Text;
  HWND Gain12Dial, Gain34Dial;
  HWND Out12, Out34;
  HWND ConsumerOut, ProfessionalOut;
  HWND External, Loopback;
  HWND ConsumerIn, ProfessionalIn;
  HWND ClockText;
  HWND RoutingWindow;
} PanelControls;

/* The control set, once created (InitMixer); NULL before. */
extern PanelControls *Controls;

/* The horizontal place of each strip. */
extern const int StripX[STRIP_COUNT];

PanelControls *CreatePanelControls(HINSTANCE Instance, HWND MainWindow);
ChannelStrip *CreateChannelStrip(HINSTANCE Instance, HWND Parent, int X, int Index);

#endif
