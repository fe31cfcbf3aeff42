/*
 * inputs.cpp - the card-level mixer operations: gains by channel group,
 * the MIX paths and input monitoring on the codecs, the input-source
 * switches that combine the codec's input select with the card's GPIO and
 * routing bits, and the analog output mute.
 *
 * Note the crossing of the MIX groups: MIX 1/2 is the headphone stage of
 * the second codec, MIX 3/4 that of the first.
 */
#include "ddk.h"
#include "controller/hw/hw_private.h"

enum { SELECT_LINE = 0, SELECT_ALT = 1, SELECT_NONE = 2 };

enum { INPUT34_LINE = 0, INPUT34_GUITAR = 1, INPUT34_SOURCE2 = 2 };

/* PASSIVE_LEVEL. Kinds: inputs 1/2 and 3/4 (ADC), outputs 1/2 and 3/4 (DAC). */
VOID SetVolume(HwController *Hw, ULONG Kind, LONG Left, LONG Right, LONG Mute)
{
  PAGED_CODE();
  switch (Kind) {
  case VOLUME_INPUT12:
    CodecSetVolume(Hw->Codec12, 0, Left, Right, Mute);
    break;
  case VOLUME_INPUT34:
    CodecSetVolume(Hw->Codec34, 0, Left, Right, Mute);
    break;
  case VOLUME_OUTPUT12:
    CodecSetVolume(Hw->Codec12, 1, Left, Right, Mute);
    break;
  case VOLUME_OUTPUT34:
    CodecSetVolume(Hw->Codec34, 1, Left, Right, Mute);
    break;
  default:
    break;
  }
}

/* PASSIVE_LEVEL. */
VOID SetMix12Level(HwController *Hw, LONG Level, LONG Mute)
{
  PAGED_CODE();
  CodecSetHeadphone(Hw->Codec34, Level, Mute);
}

/* PASSIVE_LEVEL. */
VOID SetMix34Level(HwController *Hw, LONG Level, LONG Mute)
{
  PAGED_CODE();
  CodecSetHeadphone(Hw->Codec12, Level, Mute);
}

/* PASSIVE_LEVEL. */
VOID SetMonitor12(HwController *Hw, LONG On)
{
  PAGED_CODE();
  CodecSetOutputMux(Hw->Codec12, On);
}

/* PASSIVE_LEVEL. */
VOID SetMonitor34(HwController *Hw, LONG On)
{
  PAGED_CODE();
  CodecSetOutputMux(Hw->Codec34, On);
}

/* PASSIVE_LEVEL. 0 line, 1 microphone, 2 microphone with 48 V, 3 the
 * digital input (which bypasses the codec, so its input is deselected). */
VOID SelectInput12Source(HwController *Hw, ULONG Source)
{
  PAGED_CODE();
  UCHAR gpio = HwRead8(Hw, REG_GPIO_B);
  UCHAR route = HwRead8(Hw, REG_ROUTE_CONTROL_1);
  ULONG select = SELECT_LINE;

  switch (Source) {
  case INPUT12_LINE:
    gpio &= (UCHAR) ~(GPIO_B_IN12_MIC | GPIO_B_IN12_PHANTOM);
    break;
  case INPUT12_MIC:
    gpio = (UCHAR)((gpio & ~GPIO_B_IN12_PHANTOM) | GPIO_B_IN12_MIC);
    select = SELECT_ALT;
    break;
  case INPUT12_MIC_PHANTOM:
    gpio |= GPIO_B_IN12_MIC | GPIO_B_IN12_PHANTOM;
    select = SELECT_ALT;
    break;
  case INPUT12_DIGITAL:
    route |= ROUTE1_IN12_DIGITAL;
    select = SELECT_NONE;
    break;
  default:
    break;
  }
  if (Source != INPUT12_DIGITAL) {
    route &= (UCHAR)~ROUTE1_IN12_DIGITAL;
    HwWrite8Settled(Hw, REG_GPIO_B, gpio);
  }
  HwWrite8(Hw, REG_ROUTE_CONTROL_1, route);
  CodecSetInputSelect(Hw->Codec12, select);
}

/* PASSIVE_LEVEL. 0 line, 1 guitar, 2 the card's second route. */
VOID SelectInput34Source(HwController *Hw, ULONG Source)
{
  PAGED_CODE();
  UCHAR gpio = HwRead8(Hw, REG_GPIO_B);
  UCHAR route = HwRead8(Hw, REG_ROUTE_CONTROL_1);
  ULONG select = SELECT_LINE;

  switch (Source) {
  case INPUT34_LINE:
    gpio |= GPIO_B_IN34_LINE;
    break;
  case INPUT34_GUITAR:
    gpio &= (UCHAR)~GPIO_B_IN34_LINE;
    select = SELECT_ALT;
    break;
  case INPUT34_SOURCE2:
    route |= ROUTE1_IN34_SOURCE2;
    select = SELECT_NONE;
    break;
  default:
    break;
  }
  if (Source != INPUT34_SOURCE2) {
    route &= (UCHAR)~ROUTE1_IN34_SOURCE2;
    HwWrite8Settled(Hw, REG_GPIO_B, gpio);
  }
  HwWrite8(Hw, REG_ROUTE_CONTROL_1, route);
  CodecSetInputSelect(Hw->Codec34, select);
}

/* Any IRQL. */
VOID SetOutputMute(HwController *Hw, LONG Mute)
{
  HwModify(Hw, HW_SETTLED_BYTE, REG_GPIO_B, GPIO_B_OUTPUT_MUTE, Mute ? GPIO_B_OUTPUT_MUTE : 0);
}
