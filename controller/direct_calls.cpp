/*
 * direct_calls.cpp - the direct-call command routine (see direct_calls.h).
 *
 * One table holds a routine per code: what it does with the adapter and,
 * for the codes that answer, what the block says when there is no adapter.
 * A stream's channels are found on the card's four channels by one mapping
 * (StreamCardChannel); a stream channel that maps outside them is left out
 * of every code.
 */
#include "ddk.h"

#include "mixer_record.h"
#include "vk_clients.h"
#include "controller/card_adapter.h"
#include "controller/device_extensions.h"
#include "controller/direct_calls.h"
#include "controller/fdo_adapter.h"
#include "controller/hw/hw_controller.h"
#include "controller/midi_ports.h"
#include "controller/period/channels.h"
#include "controller/period/notify_table.h"
#include "controller/protocol/rate_changes.h"

#define MULTICHANNEL_DIGITAL_BASE 8u /* pin 4's first card channel */
#define PAIR_CHANNELS             2u /* card channels per stereo device */
#define SAMPLE_BYTES              4u
#define MASTER_VOLUME_KIND        1u /* GetVolumeRange kind of the master */
#define MASTER_VOLUME_STEPS       16
#define VOLUME_MODE_LEVELS        0u
#define VOLUME_MODE_MUTE          1u

/* ---- Streams on card channels ---- */

/* The 4-channel device's channel order for streams of more than four
 * channels; identity from 8 on. */
static const UCHAR WideStreamOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};

/* The client a device's streams play and record as; FALSE for a device
 * that has no card channels. */
static BOOLEAN StreamClient(ULONG Device, ULONG *Client)
{
  if (Device == WDM_DEVICE_PAIR12 || Device == WDM_DEVICE_PAIR34) {
    *Client = CLIENT_MME;
    return TRUE;
  }
  if (Device == WDM_DEVICE_MULTICHANNEL) {
    *Client = CLIENT_WDM;
    return TRUE;
  }
  return FALSE;
}

/* Stream channel J's card channel; FALSE when it has none. */
static BOOLEAN StreamCardChannel(ULONG Device, ULONG Pin, ULONG Channels, ULONG J, ULONG *CardChannel)
{
  ULONG channel;
  if (Device == WDM_DEVICE_PAIR12 || Device == WDM_DEVICE_PAIR34) {
    channel = Device * PAIR_CHANNELS + J;
  } else if (Device == WDM_DEVICE_MULTICHANNEL) {
    ULONG base = Pin == WAVE_PIN_DIGITAL_OUT ? MULTICHANNEL_DIGITAL_BASE : 0;
    ULONG order = (Channels > HW_CHANNELS && J < RTL_NUMBER_OF(WideStreamOrder)) ? WideStreamOrder[J] : J;
    channel = base + order;
  } else {
    return FALSE;
  }
  if (channel >= HW_CHANNELS)
    return FALSE;
  *CardChannel = channel;
  return TRUE;
}

/* Stream channels from the eighth on never reach card channels 0-3: the
 * loops over a stream's channels stop there, whatever count was sent. */
static ULONG MappedChannels(ULONG Channels)
{
  return Channels < RTL_NUMBER_OF(WideStreamOrder) ? Channels : RTL_NUMBER_OF(WideStreamOrder);
}

static BOOLEAN IsMultichannelDigital(ULONG Device, ULONG Pin)
{
  return Device == WDM_DEVICE_MULTICHANNEL && Pin == WAVE_PIN_DIGITAL_OUT;
}

static VOID SetMultichannelDigitalAttached(CardAdapter *Adapter, ULONG Value)
{
  if (Adapter->StatusBlockAddress != NULL)
    Adapter->StatusBlockAddress->MultichannelDigitalAttached = Value;
}

/* ---- The codes ---- */

static VOID RegisterNotify(CardAdapter *Adapter, PVOID Params)
{
  const CtlNotifyParams *p = (const CtlNotifyParams *)Params;
  RegisterStreamNotify(&Adapter->Engine, p->Capture, p->Device, p->Pin, p->Callback, p->Context);
}

static VOID RegisterCallback(CardAdapter *Adapter, PVOID Params)
{
  const CtlCallbackParams *p = (const CtlCallbackParams *)Params;
  RegisterCallbackSlot(&Adapter->Engine, p->Slot, p->Callback, p->Context);
}

/* Channel j's halves start at sample j of each half of the staging buffer;
 * a channel whose sample does not lie inside a half has no buffer. */
static VOID AttachBuffer(CardAdapter *Adapter, PVOID Params)
{
  const CtlBufferParams *p = (const CtlBufferParams *)Params;
  ULONG client;
  if (!StreamClient(p->Device, &client))
    return;
  for (ULONG j = 0; j < MappedChannels(p->Channels); j++) {
    ULONG channel;
    if (!StreamCardChannel(p->Device, p->Pin, p->Channels, j, &channel))
      continue;
    PUCHAR half0 = NULL, half1 = NULL;
    ULONG offset = SAMPLE_BYTES * j, span = 0;
    if (p->Buffer != NULL && p->HalfBytes >= offset + SAMPLE_BYTES) {
      half0 = (PUCHAR)p->Buffer + offset;
      half1 = (PUCHAR)p->Buffer + p->HalfBytes + offset;
      span = p->HalfBytes - offset;
    }
    SetClientBuffer(&Adapter->Engine, client, p->Capture, channel, 0, half0, (LONG)p->Stride, span);
    SetClientBuffer(&Adapter->Engine, client, p->Capture, channel, 1, half1, (LONG)p->Stride, span);
  }
  if (IsMultichannelDigital(p->Device, p->Pin))
    SetMultichannelDigitalAttached(Adapter, p->Buffer != NULL ? 1 : 0);
}

static VOID OpenStreamChannels(CardAdapter *Adapter, const CtlChannelParams *Params, ULONG Open)
{
  ULONG client;
  if (!StreamClient(Params->Device, &client))
    return;
  for (ULONG j = 0; j < MappedChannels(Params->Channels); j++) {
    ULONG channel;
    if (StreamCardChannel(Params->Device, Params->Pin, Params->Channels, j, &channel))
      OpenChannel(&Adapter->Engine, client, Params->Capture, channel, Open);
  }
}

static VOID StartStream(CardAdapter *Adapter, PVOID Params)
{
  const CtlChannelParams *p = (const CtlChannelParams *)Params;
  SetLastWdmDevice(&Adapter->Engine, p->Device + 1);
  OpenStreamChannels(Adapter, p, 1);
}

static VOID StopStream(CardAdapter *Adapter, PVOID Params)
{
  const CtlChannelParams *p = (const CtlChannelParams *)Params;
  if (p->Capture == CTLIF_STOP_ALL_ENGINES) {
    HwController *hw = Adapter->Hardware;
    LockReconfiguration(hw);
    SetEnginesRunning(hw, 0);
    UnlockReconfiguration(hw);
    return;
  }
  OpenStreamChannels(Adapter, p, 0);
  if (IsMultichannelDigital(p->Device, p->Pin))
    SetMultichannelDigitalAttached(Adapter, 0);
}

/* Only a request that names nothing but a rate changes the rate; the
 * clock may refuse it, and the call succeeds all the same. */
static VOID SetFormat(CardAdapter *Adapter, PVOID Params)
{
  CtlFormatParams *p = (CtlFormatParams *)Params;
  HwController *hw = Adapter->Hardware;
  LockReconfiguration(hw);
  SetNonPcmFlag(hw, p->NonPcm);
  if (p->Device == 0 && p->Channels == 0 && p->BitsPerSample == 0 && p->NonPcm == 0)
    SetAdapterSampleRate(Adapter, p->SampleRate);
  UnlockReconfiguration(hw);
  p->Status = STATUS_SUCCESS;
}

static VOID NoFormat(PVOID Params) { ((CtlFormatParams *)Params)->Status = STATUS_DEVICE_NOT_READY; }

static VOID GetSampleRate(CardAdapter *Adapter, PVOID Params)
{
  CtlRateParams *p = (CtlRateParams *)Params;
  p->Rate = AcceptSampleRate(Adapter->Hardware, p->Requested, ChannelsInUse(&Adapter->Engine));
}

static VOID NoRate(PVOID Params) { ((CtlRateParams *)Params)->Rate = 0; }

static VOID NoValue(PVOID Params) { ((CtlValueParams *)Params)->Value = 0; }

static VOID NoMidiValue(PVOID Params) { ((CtlMidiParams *)Params)->Value = 0; }

/* The MIDI codes, on the adapter's ports. */
static VOID MidiReset(CardAdapter *Adapter, PVOID Params)
{
  ((CtlValueParams *)Params)->Value = MidiResetPorts(Adapter);
}

static VOID MidiClear(CardAdapter *Adapter, PVOID Params)
{
  UNREFERENCED_PARAMETER(Params);
  MidiResetPorts(Adapter);
}

static VOID MidiWrite(CardAdapter *Adapter, PVOID Params) { MidiWriteCommand(Adapter, (CtlMidiParams *)Params); }

static VOID MidiRead(CardAdapter *Adapter, PVOID Params) { MidiReadCommand(Adapter, (CtlMidiParams *)Params); }

static VOID MidiOpenClose(CardAdapter *Adapter, PVOID Params)
{
  MidiOpenCloseCommand(Adapter, (CtlMidiParams *)Params);
}

static VOID GetFrames(CardAdapter *Adapter, PVOID Params)
{
  ((CtlValueParams *)Params)->Value = GetBufferFrames(Adapter->Hardware);
}

static LONG ScaleMasterLevel(LONG Minimum, LONG Maximum, ULONG Level)
{
  return Minimum + (LONG)(((LONGLONG)(Maximum - Minimum) * (LONGLONG)Level) / MASTER_VOLUME_STEPS);
}

/* The first level request after the adapter came up (or came back to D0)
 * is dropped. */
static VOID SetMasterVolume(CardAdapter *Adapter, PVOID Params)
{
  const CtlVolumeParams *p = (const CtlVolumeParams *)Params;
  HwController *hw = Adapter->Hardware;
  LockReconfiguration(hw);
  MixerRecord record;
  RtlCopyMemory(&record, GetStoredMixerRecord(hw), MIXER_RECORD_BYTES);
  BOOLEAN apply = p->Ignore == 0;
  if (apply && p->Mode == VOLUME_MODE_LEVELS) {
    if (Adapter->FirstVolumePending) {
      Adapter->FirstVolumePending = 0;
      apply = FALSE;
    } else {
      LONG minimum = 0, maximum = 0;
      GetVolumeRange(hw, MASTER_VOLUME_KIND, &minimum, &maximum);
      record.MasterLevelL = ScaleMasterLevel(minimum, maximum, p->Left);
      record.MasterLevelR = ScaleMasterLevel(minimum, maximum, p->Right);
    }
  } else if (apply && p->Mode == VOLUME_MODE_MUTE) {
    record.MasterMute = (int32_t)p->Left;
  }
  if (apply)
    ApplyAdapterMixerRecord(Adapter, &record);
  UnlockReconfiguration(hw);
  if (apply)
    SignalEventSlot(&Adapter->Engine, EVENT_SLOT_PANEL);
}

static VOID GetPosition(CardAdapter *Adapter, PVOID Params)
{
  CtlPositionParams *p = (CtlPositionParams *)Params;
  p->Position = GetStreamPosition(Adapter->Hardware, p->Capture, p->Channel);
}

static VOID NoPosition(PVOID Params) { ((CtlPositionParams *)Params)->Position = 0; }

static VOID OthersOpen(CardAdapter *Adapter, PVOID Params)
{
  CtlChannelQueryParams *p = (CtlChannelQueryParams *)Params;
  ULONG result = 0;
  for (ULONG channel = 0; channel < HW_CHANNELS && !result; channel++) {
    if (channel == p->Channel)
      continue;
    for (ULONG client = 0; client < CLIENT_COUNT && !result; client++)
      result = IsChannelOpen(&Adapter->Engine, client, HW_OUTPUT, channel) ||
               IsChannelOpen(&Adapter->Engine, client, HW_INPUT, channel);
  }
  p->Result = result;
}

static VOID NoResult(PVOID Params) { ((CtlChannelQueryParams *)Params)->Result = 0; }

static VOID Reserved(CardAdapter *Adapter, PVOID Params)
{
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Params);
}

typedef struct DirectCommand {
  VOID (*Run)(CardAdapter *Adapter, PVOID Params);
  VOID (*NoAdapter)(PVOID Params); /* NULL: the code answers nothing */
} DirectCommand;

static const DirectCommand DirectCommands[CTLIF_COMMAND_COUNT] = {
    /* CTLIF_REGISTER_NOTIFY */ {RegisterNotify, NULL},
    /* CTLIF_REGISTER_CALLBACK */ {RegisterCallback, NULL},
    /* CTLIF_ATTACH_BUFFER */ {AttachBuffer, NULL},
    /* CTLIF_START */ {StartStream, NULL},
    /* CTLIF_STOP */ {StopStream, NULL},
    /* CTLIF_SET_FORMAT */ {SetFormat, NoFormat},
    /* CTLIF_GET_SAMPLE_RATE */ {GetSampleRate, NoRate},
    /* CTLIF_MIDI_RESET */ {MidiReset, NoValue},
    /* CTLIF_MIDI_CLEAR */ {MidiClear, NULL},
    /* CTLIF_MIDI_WRITE */ {MidiWrite, NoMidiValue},
    /* CTLIF_MIDI_READ */ {MidiRead, NoMidiValue},
    /* CTLIF_MIDI_OPEN_CLOSE */ {MidiOpenClose, NULL},
    /* CTLIF_GET_BUFFER_FRAMES */ {GetFrames, NoValue},
    /* CTLIF_RESERVED_13 */ {Reserved, NULL},
    /* CTLIF_RESERVED_14 */ {Reserved, NULL},
    /* CTLIF_RESERVED_15 */ {Reserved, NULL},
    /* CTLIF_RESERVED_16 */ {Reserved, NULL},
    /* CTLIF_SET_VOLUME */ {SetMasterVolume, NULL},
    /* CTLIF_GET_POSITION */ {GetPosition, NoPosition},
    /* CTLIF_OTHERS_OPEN */ {OthersOpen, NoResult},
};

VOID NTAPI ControllerCommand(PVOID CommandContext, uint32_t Code, PVOID Params)
{
  if (Code >= CTLIF_COMMAND_COUNT)
    return;
  const DirectCommand *command = &DirectCommands[Code];
  FdoExtension *extension = (FdoExtension *)CommandContext;
  CardAdapter *adapter = ReferenceFdoAdapter(extension);
  if (adapter == NULL) {
    if (command->NoAdapter != NULL)
      command->NoAdapter(Params);
    return;
  }
  command->Run(adapter, Params);
  DereferenceFdoAdapter(extension);
}
