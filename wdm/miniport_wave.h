/*
 * miniport_wave.h - CMiniportWave, the WavePci miniport of each wave
 * subdevice (device index 0: pair 1, inputs and outputs 1/2 and the
 * digital output; 1: pair 2, inputs and outputs 3/4; 2: the 4-channel
 * output). It describes its filter from tables of its own, carrying the
 * card's current rate; proposes (DataRangeIntersection) and checks
 * (ValidateFormat) stream formats; answers the component identity and the
 * speaker configuration; creates the streams (wave_stream.h); stops the
 * card's engines when the device goes to D3; and is the one object of the
 * driver that calls the controller, through the ControllerInterface's
 * command routine (the Ctl* operations below, used by its streams too).
 */
#ifndef VK_WDM_MINIPORT_WAVE_H
#define VK_WDM_MINIPORT_WAVE_H

#include "wdm/unknown.h"

#include "controller_interface.h"
#include "vk_install.h"
#include "wdm/miniports.h"

class CMiniportWaveStream;

/* Pins of the wave filters. */
enum WaveFilterPin {
  WAVE_FILTER_PIN_RENDER = 0,
  WAVE_FILTER_PIN_RENDER_BRIDGE = 1,
  WAVE_FILTER_PIN_CAPTURE = 2,
  WAVE_FILTER_PIN_CAPTURE_BRIDGE = 3,
  WAVE_FILTER_PIN_DIGITAL = 4,
  WAVE_FILTER_PIN_DIGITAL_BRIDGE = 5,
  WAVE_FILTER_PINS = 6
};

/* Wave format tags the filters know (a subformat of the WAVEFORMATEX form
 * carries one). */
const USHORT WAVE_TAG_PCM = 1;
const USHORT WAVE_TAG_DTS = 8;
const USHORT WAVE_TAG_AC3_SPDIF = 0x0092;
const USHORT WAVE_TAG_WMA_SPDIF = 0x0164;
const USHORT WAVE_TAG_EXTENSIBLE = 0xFFFE;

/* Service groups by capture flag and pin id. */
const ULONG WAVE_GROUP_PINS = 8;

/* The descriptors of one filter: its own copies of the ranges and pins that
 * carry the rate and names of that filter, so that what one filter
 * answers never changes when another describes itself. */
struct WaveFilterTables {
  KSDATARANGE_AUDIO Pcm; /* PCM-2, or PCM-4 for the 4-channel output */
  KSDATARANGE_AUDIO Ac3;
  KSDATARANGE_AUDIO Wma;
  KSDATARANGE_AUDIO Pcm32;
  KSDATARANGE Bridge;
  PKSDATARANGE PcmRanges[1];
  PKSDATARANGE DigitalRanges[4];
  PKSDATARANGE BridgeRanges[1];
  PCPIN_DESCRIPTOR Pins[WAVE_FILTER_PINS];
  PCFILTER_DESCRIPTOR Filter;
};

/* The WAVEFORMATEX of a format whose specifier is WAVEFORMATEX or DSOUND
 * and whose size covers it; NULL for any other. */
const WAVEFORMATEX *WaveFormatOf(const KSDATAFORMAT *Format);
/* The wave format tag that a subformat of the WAVEFORMATEX form carries;
 * FALSE for a subformat of another form. */
BOOLEAN WaveSubformatTag(const GUID &SubFormat, USHORT *Tag);
/* Whether the stream format is one the card takes (STATUS_SUCCESS) or not
 * (STATUS_INVALID_PARAMETER). The rate need not be the current one. */
NTSTATUS ValidateFormat(const KSDATAFORMAT *Format);

class CMiniportWave : public CUnknown, public IMiniportWavePci, public IPowerNotify {
public:
  explicit CMiniportWave(PUNKNOWN Outer) : CUnknown(Outer) {}
  ~CMiniportWave();

  WDM_FORWARD_UNKNOWN

  STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Iid, PVOID *Object);

  /* IMiniport */
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *Description);
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientRange, PKSDATARANGE OwnRange, ULONG OutputBufferLength,
                        PVOID ResultantFormat, PULONG ResultantFormatLength);

  /* IMiniportWavePci */
  STDMETHODIMP_(NTSTATUS)
  Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port, PSERVICEGROUP *ServiceGroup);
  STDMETHODIMP_(NTSTATUS)
  NewStream(PMINIPORTWAVEPCISTREAM *Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, PPORTWAVEPCISTREAM PortStream,
            ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL *DmaChannel, PSERVICEGROUP *ServiceGroup);
  STDMETHODIMP_(void) Service();

  /* IPowerNotify */
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState);

  /* Controller commands (any IRQL that the command allows: PASSIVE_LEVEL
   * for start and stop, up to DISPATCH_LEVEL for the reads). */
  void CtlRegisterNotify(ULONG Capture, ULONG Pin, BOOLEAN Register);
  void CtlAttachBuffer(ULONG Capture, ULONG Device, ULONG Pin, ULONG Channels, PVOID Buffer, ULONG HalfBytes,
                       ULONG Stride);
  void CtlStart(ULONG Capture, ULONG Device, ULONG Pin, ULONG Channels);
  void CtlStop(ULONG Capture, ULONG Device, ULONG Pin, ULONG Channels);
  NTSTATUS CtlSetFormat(ULONG Device, ULONG Rate, ULONG Channels, ULONG Bits, ULONG NonPcm);
  ULONG CtlGetSampleRate(ULONG Requested);
  ULONG CtlGetBufferFrames();
  ULONG CtlGetPosition(ULONG Capture, ULONG Pin);

  PPORTWAVEPCI Port;
  PSERVICEGROUP ServiceGroups[2][WAVE_GROUP_PINS];
  CMiniportWaveStream *CurrentStream;
  CtlCommandRoutine CommandRoutine;
  void *CommandContext;
  ULONG PowerState;
  ULONG DeviceIndex;
  ULONG SpeakerMask;
  USHORT SpeakerChannels;
  PDMACHANNEL DmaChannel;
  UCHAR LastCapture;
  UCHAR PinInUse[2][WAVE_FILTER_PINS];
  /* The stream of each pin and direction while it exists, so that the
   * digital stream can take pair 1's channels over from a render stream
   * (wave_stream.h). */
  CMiniportWaveStream *PinStreams[2][WAVE_FILTER_PINS];
  WaveFilterTables Tables;

private:
  void Command(ULONG Code, void *Params);
  NTSTATUS PcmIntersection(ULONG PinId, const KSDATARANGE_AUDIO *Client, const KSDATARANGE_AUDIO *Own, ULONG Rate,
                           ULONG BufferLength, PVOID Result, PULONG ResultLength);
  NTSTATUS DigitalIntersection(ULONG PinId, const KSDATARANGE *Client, const KSDATARANGE *Own, ULONG Rate,
                               ULONG BufferLength, PVOID Result, PULONG ResultLength);
};

/* The controller's half-buffer notification of a stream (a
 * CtlNotifyRoutine; Context is the miniport): the port is told to serve
 * the service group that the running stream of (Capture, Pin) published.
 * DISPATCH_LEVEL. */
void NTAPI NotifyCallback(uint32_t Capture, uint32_t Pin, void *Context);

/* Property handlers of the filter and of the DAC nodes. PASSIVE_LEVEL. */
NTSTATUS NTAPI PropertyHandlerComponentId(PPCPROPERTY_REQUEST Request);
NTSTATUS NTAPI PropertyHandlerChannelConfig(PPCPROPERTY_REQUEST Request);
/* Answers a BASICSUPPORT request with AccessFlags and, room allowing, a
 * description of Type (0xFFFF: none, the access flags only). */
NTSTATUS AnswerBasicSupport(PPCPROPERTY_REQUEST Request, ULONG AccessFlags, ULONG Type);
/* Checks a value of exactly Size bytes. */
NTSTATUS CheckValueSize(PPCPROPERTY_REQUEST Request, ULONG Size);

#endif
