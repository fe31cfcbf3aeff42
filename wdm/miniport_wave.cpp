/*
 * miniport_wave.cpp - the wave miniport (see miniport_wave.h): its filter
 * tables, the intersection and format checks, the controller commands,
 * the stream creation, power and the two property handlers.
 */
#include "wdm/miniport_wave.h"

#include "wdm/wave_stream.h"

/* ---- Limits ---- */

const ULONG PCM_MIN_RATE = 32000;
const ULONG PCM_MAX_RATE = 96000;
const ULONG DIGITAL_MIN_RATE = 44100;
const ULONG DIGITAL_RANGE_MAX_RATE = 96000;
const ULONG NONPCM_MAX_RATE = 192000;
const USHORT PCM_MIN_CHANNELS = 2;
const USHORT PCM_MAX_CHANNELS = 4;
const USHORT NONPCM_MIN_CHANNELS = 1;
const USHORT NONPCM_MAX_CHANNELS = 2;
const USHORT MIN_BITS = 16;
const USHORT PCM_RANGE_MAX_BITS = 24;
const USHORT MAX_BITS = 32;

/* Bytes of the formats: the header, and what the specifier puts after it. */
const ULONG FORMAT_HEADER_BYTES = sizeof(KSDATAFORMAT);
const ULONG DSOUND_PREFIX_BYTES = 2 * sizeof(ULONG); /* the buffer flags and control */
const ULONG WAVEFORMATEX_BYTES = 18;
const ULONG EXTENSIBLE_BYTES = 40;
const ULONG PCM_RESULT_BYTES = FORMAT_HEADER_BYTES + EXTENSIBLE_BYTES;                            /* 104 */
const ULONG WAVE_RESULT_BYTES = FORMAT_HEADER_BYTES + WAVEFORMATEX_BYTES;                         /* 82 */
const ULONG DSOUND_RESULT_BYTES = FORMAT_HEADER_BYTES + DSOUND_PREFIX_BYTES + WAVEFORMATEX_BYTES; /* 90 */
static_assert(sizeof(WAVEFORMATEX) == WAVEFORMATEX_BYTES, "the platform's packed WAVEFORMATEX");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == EXTENSIBLE_BYTES, "the platform's packed WAVEFORMATEXTENSIBLE");

const ULONG COMPONENTID_BYTES = sizeof(KSCOMPONENTID); /* 72 */
const ULONG COMPONENT_VERSION = 1;
const ULONG COMPONENT_REVISION = 2;
const ULONG DESCRIPTION_BYTES = sizeof(KSPROPERTY_DESCRIPTION); /* 40 */
const ULONG NO_PROPERTY_TYPE = 0xFFFF;

/* The wildcard of a range's GUIDs, and the component's empty identity
 * (the kernel's libraries define no GUID_NULL). */
static const GUID NullGuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

/* The subformats of the two non-PCM digital ranges. */
static const GUID SubtypeAc3Spdif = {DEFINE_WAVEFORMATEX_GUID(WAVE_TAG_AC3_SPDIF)};
static const GUID SubtypeWmaSpdif = {DEFINE_WAVEFORMATEX_GUID(WAVE_TAG_WMA_SPDIF)};

/* ---- Filter tables ---- */

#define AUDIO_RANGE(subformat, channels, minBits, maxBits, minRate, maxRate)                                           \
  {                                                                                                                    \
    {sizeof(KSDATARANGE_AUDIO),                                                                                        \
     0,                                                                                                                \
     0,                                                                                                                \
     0,                                                                                                                \
     {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},                                                                          \
     {subformat},                                                                                                      \
     {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}},                                                             \
        channels, minBits, maxBits, minRate, maxRate                                                                   \
  }

static const KSDATARANGE_AUDIO RangePcm2 = AUDIO_RANGE(STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM), PCM_MIN_CHANNELS,
                                                       MIN_BITS, PCM_RANGE_MAX_BITS, PCM_MIN_RATE, PCM_MAX_RATE);
static const KSDATARANGE_AUDIO RangePcm4 = AUDIO_RANGE(STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM), PCM_MAX_CHANNELS,
                                                       MIN_BITS, PCM_RANGE_MAX_BITS, PCM_MIN_RATE, PCM_MAX_RATE);
static const KSDATARANGE_AUDIO RangeAc3 = AUDIO_RANGE(DEFINE_WAVEFORMATEX_GUID(WAVE_TAG_AC3_SPDIF), NONPCM_MAX_CHANNELS,
                                                      MIN_BITS, MAX_BITS, DIGITAL_MIN_RATE, DIGITAL_RANGE_MAX_RATE);
static const KSDATARANGE_AUDIO RangeWma = AUDIO_RANGE(DEFINE_WAVEFORMATEX_GUID(WAVE_TAG_WMA_SPDIF), NONPCM_MAX_CHANNELS,
                                                      MIN_BITS, MAX_BITS, DIGITAL_MIN_RATE, DIGITAL_RANGE_MAX_RATE);
static const KSDATARANGE_AUDIO RangePcm32 = AUDIO_RANGE(STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM), PCM_MIN_CHANNELS,
                                                        MIN_BITS, MAX_BITS, DIGITAL_MIN_RATE, DIGITAL_RANGE_MAX_RATE);
static const KSDATARANGE RangeBridge = {{sizeof(KSDATARANGE),
                                         0,
                                         0,
                                         0,
                                         {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                                         {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                                         {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};

static const PCPROPERTY_ITEM FilterProperties[] = {{&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
                                                    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
                                                    PropertyHandlerComponentId}};
static const PCPROPERTY_ITEM DacProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_SET, PropertyHandlerChannelConfig}};
static const PCAUTOMATION_TABLE FilterAutomation = {
    sizeof(PCPROPERTY_ITEM), ARRAYSIZE(FilterProperties), FilterProperties, 0, 0, NULL, 0, 0, NULL, 0};
static const PCAUTOMATION_TABLE DacAutomation = {
    sizeof(PCPROPERTY_ITEM), ARRAYSIZE(DacProperties), DacProperties, 0, 0, NULL, 0, 0, NULL, 0};

/* Pin descriptors as stored; the range pointers and the names that a
 * filter patches are set in its own copy. */
#define WAVE_PIN(instances, flow, communication, category, name)                                                       \
  {                                                                                                                    \
    instances, instances, 0, NULL,                                                                                     \
    {                                                                                                                  \
      0, NULL, 0, NULL, 0, NULL, flow, communication, category, name, { 0 }                                            \
    }                                                                                                                  \
  }

static const PCPIN_DESCRIPTOR StoredPins[WAVE_FILTER_PINS] = {
    WAVE_PIN(1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, &KSAUDFNAME_PC_SPEAKER),
    WAVE_PIN(0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, NULL),
    WAVE_PIN(1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, &KSAUDFNAME_RECORDING_CONTROL),
    WAVE_PIN(0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, NULL),
    WAVE_PIN(1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSNODETYPE_SPDIF_INTERFACE, &PinNameDigital),
    WAVE_PIN(0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPDIF_INTERFACE, &PinNameDigital),
};

static const PCNODE_DESCRIPTOR Pair1Nodes[] = {{0, NULL, &KSNODETYPE_DAC, NULL},
                                               {0, NULL, &KSNODETYPE_ADC, NULL},
                                               {0, NULL, &KSNODETYPE_ADC, NULL},
                                               {0, NULL, &KSNODETYPE_SRC, NULL}};
/* Pair 2 and the 4-channel output (which uses node 0 only). */
static const PCNODE_DESCRIPTOR PairNodes[] = {{0, &DacAutomation, &KSNODETYPE_DAC, NULL},
                                              {0, NULL, &KSNODETYPE_ADC, NULL}};

/* Node pin 1 is a node's input, 0 its output. */
static const PCCONNECTION_DESCRIPTOR Pair1Connections[] = {
    {PCFILTER_NODE, WAVE_FILTER_PIN_RENDER, 0, 1},         {0, 0, PCFILTER_NODE, WAVE_FILTER_PIN_RENDER_BRIDGE},
    {PCFILTER_NODE, WAVE_FILTER_PIN_CAPTURE_BRIDGE, 1, 1}, {1, 0, PCFILTER_NODE, WAVE_FILTER_PIN_CAPTURE},
    {PCFILTER_NODE, WAVE_FILTER_PIN_DIGITAL, 2, 1},        {2, 0, 3, 1},
    {3, 0, PCFILTER_NODE, WAVE_FILTER_PIN_DIGITAL_BRIDGE}};
static const PCCONNECTION_DESCRIPTOR Pair2Connections[] = {{PCFILTER_NODE, WAVE_FILTER_PIN_RENDER, 0, 1},
                                                           {0, 0, PCFILTER_NODE, WAVE_FILTER_PIN_RENDER_BRIDGE},
                                                           {PCFILTER_NODE, WAVE_FILTER_PIN_CAPTURE_BRIDGE, 1, 1},
                                                           {1, 0, PCFILTER_NODE, WAVE_FILTER_PIN_CAPTURE}};
static const PCCONNECTION_DESCRIPTOR MultichannelConnections[] = {{PCFILTER_NODE, WAVE_FILTER_PIN_RENDER, 0, 1},
                                                                  {0, 0, PCFILTER_NODE, WAVE_FILTER_PIN_RENDER_BRIDGE}};

/*
 *  pair 1                                   pair 2           4-channel
 *  pin 0 -> DAC -> pin 1 (render bridge)    pins 0-3 and     pin 0 -> DAC -> pin 1
 *  pin 3 -> ADC -> pin 2 (capture)          nodes DAC, ADC
 *  pin 4 -> ADC -> SRC -> pin 5 (digital)   as pair 1
 */
struct FilterShape {
  ULONG Pins;
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR *Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR *Connections;
};
static const FilterShape Shapes[WDM_DEVICE_COUNT] = {
    {WAVE_FILTER_PINS, ARRAYSIZE(Pair1Nodes), Pair1Nodes, ARRAYSIZE(Pair1Connections), Pair1Connections},
    {4, ARRAYSIZE(PairNodes), PairNodes, ARRAYSIZE(Pair2Connections), Pair2Connections},
    {2, 1, PairNodes, ARRAYSIZE(MultichannelConnections), MultichannelConnections},
};

static void SetRate(KSDATARANGE_AUDIO *Range, ULONG Rate)
{
  Range->MinimumSampleFrequency = Rate;
  Range->MaximumSampleFrequency = Rate;
}

/* Fills the miniport's own tables for its device index, at Rate. */
static void BuildFilterTables(WaveFilterTables *T, ULONG Device, ULONG Rate)
{
  T->Pcm = Device == WDM_DEVICE_MULTICHANNEL ? RangePcm4 : RangePcm2;
  T->Ac3 = RangeAc3;
  T->Wma = RangeWma;
  T->Pcm32 = RangePcm32;
  T->Bridge = RangeBridge;
  SetRate(&T->Pcm, Rate);
  if (Device == WDM_DEVICE_PAIR12) {
    SetRate(&T->Ac3, Rate);
    SetRate(&T->Wma, Rate);
    SetRate(&T->Pcm32, Rate);
  }
  T->PcmRanges[0] = reinterpret_cast<PKSDATARANGE>(&T->Pcm);
  T->DigitalRanges[0] = reinterpret_cast<PKSDATARANGE>(&T->Pcm);
  T->DigitalRanges[1] = reinterpret_cast<PKSDATARANGE>(&T->Ac3);
  T->DigitalRanges[2] = reinterpret_cast<PKSDATARANGE>(&T->Wma);
  T->DigitalRanges[3] = reinterpret_cast<PKSDATARANGE>(&T->Pcm32);
  T->BridgeRanges[0] = &T->Bridge;

  for (ULONG p = 0; p < WAVE_FILTER_PINS; p++) {
    T->Pins[p] = StoredPins[p];
    KSPIN_DESCRIPTOR *ks = &T->Pins[p].KsPinDescriptor;
    bool bridge = p % 2 == 1;
    ks->DataRangesCount = bridge ? 1 : p == WAVE_FILTER_PIN_DIGITAL ? ARRAYSIZE(T->DigitalRanges) : 1;
    ks->DataRanges = bridge ? T->BridgeRanges : p == WAVE_FILTER_PIN_DIGITAL ? T->DigitalRanges : T->PcmRanges;
  }
  if (Device == WDM_DEVICE_PAIR12)
    T->Pins[WAVE_FILTER_PIN_DIGITAL_BRIDGE].KsPinDescriptor.Name = &PinNameDigitalOut;

  const FilterShape *shape = &Shapes[Device];
  PCFILTER_DESCRIPTOR *f = &T->Filter;
  f->Version = 0;
  f->AutomationTable = &FilterAutomation;
  f->PinSize = sizeof(PCPIN_DESCRIPTOR);
  f->PinCount = shape->Pins;
  f->Pins = T->Pins;
  f->NodeSize = sizeof(PCNODE_DESCRIPTOR);
  f->NodeCount = shape->NodeCount;
  f->Nodes = shape->Nodes;
  f->ConnectionCount = shape->ConnectionCount;
  f->Connections = shape->Connections;
  f->CategoryCount = 0;
  f->Categories = NULL;
}

/* ---- Formats ---- */

const WAVEFORMATEX *WaveFormatOf(const KSDATAFORMAT *Format)
{
  ULONG at;
  if (IsEqualGUID(Format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
    at = FORMAT_HEADER_BYTES;
  else if (IsEqualGUID(Format->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
    at = FORMAT_HEADER_BYTES + DSOUND_PREFIX_BYTES;
  else
    return NULL;
  if (Format->FormatSize < at + WAVEFORMATEX_BYTES)
    return NULL;
  return reinterpret_cast<const WAVEFORMATEX *>(reinterpret_cast<const UCHAR *>(Format) + at);
}

BOOLEAN WaveSubformatTag(const GUID &SubFormat, USHORT *Tag)
{
  GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
  if (SubFormat.Data1 > 0xFFFF || SubFormat.Data2 != pcm.Data2 || SubFormat.Data3 != pcm.Data3 ||
      RtlCompareMemory(SubFormat.Data4, pcm.Data4, sizeof(pcm.Data4)) != sizeof(pcm.Data4))
    return FALSE;
  *Tag = (USHORT)SubFormat.Data1;
  return TRUE;
}

static bool Within(ULONG Value, ULONG Low, ULONG High) { return Value >= Low && Value <= High; }

static bool PcmShapeValid(const WAVEFORMATEX *W)
{
  return Within(W->nChannels, PCM_MIN_CHANNELS, PCM_MAX_CHANNELS) &&
         Within(W->nSamplesPerSec, PCM_MIN_RATE, PCM_MAX_RATE) && Within(W->wBitsPerSample, MIN_BITS, MAX_BITS);
}

/* A WAVEFORMATEXTENSIBLE of PCM samples, wholly inside the format. */
static bool ExtensiblePcmValid(const KSDATAFORMAT *Format, const WAVEFORMATEX *W)
{
  ULONG at = (ULONG)(reinterpret_cast<const UCHAR *>(W) - reinterpret_cast<const UCHAR *>(Format));
  if (W->wFormatTag != WAVE_TAG_EXTENSIBLE || Format->FormatSize < at + EXTENSIBLE_BYTES)
    return false;
  const WAVEFORMATEXTENSIBLE *x = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(W);
  return IsEqualGUID(x->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) && PcmShapeValid(W);
}

NTSTATUS ValidateFormat(const KSDATAFORMAT *Format)
{
  if (Format == NULL || Format->FormatSize < FORMAT_HEADER_BYTES ||
      !IsEqualGUID(Format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
    return STATUS_INVALID_PARAMETER;
  const WAVEFORMATEX *w = WaveFormatOf(Format);
  USHORT tag = 0;
  if (w == NULL || !WaveSubformatTag(Format->SubFormat, &tag))
    return STATUS_INVALID_PARAMETER;
  bool valid = false;
  switch (tag) {
  case WAVE_TAG_PCM:
    valid = (w->wFormatTag == WAVE_TAG_PCM && PcmShapeValid(w)) || ExtensiblePcmValid(Format, w);
    break;
  case WAVE_TAG_EXTENSIBLE:
    valid = ExtensiblePcmValid(Format, w);
    break;
  case WAVE_TAG_AC3_SPDIF:
  case WAVE_TAG_WMA_SPDIF:
    /* At least one channel: the stream's sizes and its position
     * normalisation divide by the channel count. */
    valid = Within(w->nChannels, NONPCM_MIN_CHANNELS, NONPCM_MAX_CHANNELS) &&
            Within(w->wBitsPerSample, MIN_BITS, MAX_BITS) &&
            Within(w->nSamplesPerSec, DIGITAL_MIN_RATE, NONPCM_MAX_RATE);
    break;
  default:
    valid = false; /* WAVE_FORMAT_DTS (8) included */
    break;
  }
  return valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

/* ---- Object ---- */

NTSTATUS CreateMiniportWave(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType)
{
  (void)ClassId;
  *Unknown = NULL;
  CMiniportWave *miniport = new (PoolType) CMiniportWave(OuterUnknown);
  if (miniport == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  IMiniportWavePci *primary = miniport;
  primary->AddRef();
  *Unknown = primary;
  return STATUS_SUCCESS;
}

CMiniportWave::~CMiniportWave()
{
  if (DmaChannel != NULL)
    DmaChannel->Release();
  DmaChannel = NULL;
  CommandRoutine = NULL;
  CommandContext = NULL;
  if (Port != NULL)
    Port->Release();
  Port = NULL;
}

STDMETHODIMP_(NTSTATUS) CMiniportWave::NonDelegatingQueryInterface(REFIID Iid, PVOID *Object)
{
  PUNKNOWN answer = NULL;
  if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniport) || IsEqualGUID(Iid, IID_IMiniportWavePci))
    answer = static_cast<IMiniportWavePci *>(this);
  else if (IsEqualGUID(Iid, IID_IPowerNotify))
    answer = static_cast<IPowerNotify *>(this);
  *Object = answer;
  if (answer == NULL)
    return STATUS_INVALID_PARAMETER;
  answer->AddRef();
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CMiniportWave::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port, PSERVICEGROUP *ServiceGroup)
{
  (void)ResourceList;
  /* The adapter argument is the ControllerInterface record. */
  const ControllerInterface *controller = reinterpret_cast<const ControllerInterface *>(UnknownAdapter);
  CommandRoutine = controller->CommandRoutine;
  CommandContext = controller->CommandContext;
  DeviceIndex = controller->ChildIndex;
  this->Port = Port;
  Port->AddRef();
  *ServiceGroup = NULL;
  LastCapture = 0;
  RtlZeroMemory(ServiceGroups, sizeof(ServiceGroups));
  RtlZeroMemory(PinInUse, sizeof(PinInUse));
  RtlZeroMemory(PinStreams, sizeof(PinStreams));
  SpeakerChannels = 2;
  PowerState = PowerDeviceD0;
  SpeakerMask = KSAUDIO_SPEAKER_STEREO;
  /* No transfer is ever started on it: the port hands a DMA channel to
   * every WavePci stream. */
  NTSTATUS status = Port->NewMasterDmaChannel(&DmaChannel, NULL, NonPagedPool, NULL, TRUE, TRUE, FALSE, FALSE,
                                              (DMA_WIDTH)-1, (DMA_SPEED)-1, 0x10000, 0);
  return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

STDMETHODIMP_(NTSTATUS) CMiniportWave::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
  if (DeviceIndex >= WDM_DEVICE_COUNT) {
    *Description = NULL;
    return STATUS_SUCCESS;
  }
  BuildFilterTables(&Tables, DeviceIndex, CtlGetSampleRate(0));
  *Description = &Tables.Filter;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CMiniportWave::NewStream(PMINIPORTWAVEPCISTREAM *Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                         PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                         PDMACHANNEL *DmaChannelOut, PSERVICEGROUP *ServiceGroup)
{
  *Stream = NULL;
  *ServiceGroup = NULL;
  *DmaChannelOut = NULL;
  ULONG capture = Capture ? 1 : 0;
  LastCapture = (UCHAR)capture;
  if (Pin >= WAVE_FILTER_PINS)
    return STATUS_INVALID_PARAMETER;
  if (PinInUse[capture][Pin])
    return STATUS_INSUFFICIENT_RESOURCES; /* one stream per pin and direction */
  NTSTATUS status = ValidateFormat(DataFormat);
  if (!NT_SUCCESS(status))
    return status;
  CMiniportWaveStream *stream = NULL;
  status = CreateMiniportWaveStream(&stream, OuterUnknown, PoolType);
  if (!NT_SUCCESS(status))
    return status;
  PSERVICEGROUP group = NULL;
  status = stream->Init(this, PortStream, DeviceIndex, Pin, capture, DataFormat, &group);
  if (!NT_SUCCESS(status)) {
    static_cast<IMiniportWavePciStream *>(stream)->Release();
    return status;
  }
  *Stream = stream;
  *ServiceGroup = group;
  /* The port releases what it gets here when the pin closes; the
   * miniport keeps its own reference. */
  DmaChannel->AddRef();
  *DmaChannelOut = DmaChannel;
  CurrentStream = stream;
  PinInUse[capture][Pin] = 1;
  PinStreams[capture][Pin] = stream;
  ServiceGroups[capture][Pin] = NULL; /* published when the stream starts */
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CMiniportWave::Service() {}

STDMETHODIMP_(void) CMiniportWave::PowerChangeNotify(POWER_STATE State)
{
  ULONG next = (ULONG)State.DeviceState;
  if (next == PowerState || next < PowerDeviceD0 || next > PowerDeviceD3)
    return;
  PowerState = next;
  if (next == PowerDeviceD3 && CurrentStream != NULL) {
    CtlChannelParams all = {CTLIF_STOP_ALL_ENGINES, 0, 0, 0};
    Command(CTLIF_STOP, &all);
  }
}

/* ---- Controller commands ---- */

void CMiniportWave::Command(ULONG Code, void *Params)
{
  if (CommandRoutine != NULL)
    CommandRoutine(CommandContext, Code, Params);
}

void CMiniportWave::CtlRegisterNotify(ULONG Capture, ULONG Pin, BOOLEAN Register)
{
  CtlNotifyParams p = {Capture, DeviceIndex, Pin, Register ? NotifyCallback : NULL, Register ? this : NULL};
  Command(CTLIF_REGISTER_NOTIFY, &p);
}

void CMiniportWave::CtlAttachBuffer(ULONG Capture, ULONG Device, ULONG Pin, ULONG Channels, PVOID Buffer,
                                    ULONG HalfBytes, ULONG Stride)
{
  CtlBufferParams p = {Capture, Device, Pin, Channels, Buffer, HalfBytes, Stride};
  Command(CTLIF_ATTACH_BUFFER, &p);
}

void CMiniportWave::CtlStart(ULONG Capture, ULONG Device, ULONG Pin, ULONG Channels)
{
  CtlChannelParams p = {Capture, Device, Pin, Channels};
  Command(CTLIF_START, &p);
}

void CMiniportWave::CtlStop(ULONG Capture, ULONG Device, ULONG Pin, ULONG Channels)
{
  CtlChannelParams p = {Capture, Device, Pin, Channels};
  Command(CTLIF_STOP, &p);
}

NTSTATUS CMiniportWave::CtlSetFormat(ULONG Device, ULONG Rate, ULONG Channels, ULONG Bits, ULONG NonPcm)
{
  CtlFormatParams p = {Device, Rate, Channels, Bits, NonPcm, STATUS_SUCCESS};
  Command(CTLIF_SET_FORMAT, &p);
  return p.Status;
}

ULONG CMiniportWave::CtlGetSampleRate(ULONG Requested)
{
  CtlRateParams p = {Requested, 0};
  Command(CTLIF_GET_SAMPLE_RATE, &p);
  return p.Rate;
}

ULONG CMiniportWave::CtlGetBufferFrames()
{
  CtlValueParams p = {0};
  Command(CTLIF_GET_BUFFER_FRAMES, &p);
  return p.Value;
}

ULONG CMiniportWave::CtlGetPosition(ULONG Capture, ULONG Pin)
{
  CtlPositionParams p = {Capture, Pin == WAVE_FILTER_PIN_DIGITAL ? (ULONG)WAVE_PIN_DIGITAL_OUT : 0u, 0};
  Command(CTLIF_GET_POSITION, &p);
  return p.Position;
}

void NTAPI NotifyCallback(uint32_t Capture, uint32_t Pin, void *Context)
{
  CMiniportWave *miniport = static_cast<CMiniportWave *>(Context);
  if (miniport == NULL || Capture > 1 || Pin >= WAVE_GROUP_PINS)
    return;
  PSERVICEGROUP group = miniport->ServiceGroups[Capture][Pin];
  if (miniport->Port != NULL && group != NULL)
    miniport->Port->Notify(group);
}

/* ---- Intersection ---- */

/* The channel mask of a PCM channel count; 0 for a count the card does
 * not offer. */
static ULONG ChannelMaskOf(ULONG Channels)
{
  switch (Channels) {
  case 2:
    return KSAUDIO_SPEAKER_STEREO;
  case 4:
    return KSAUDIO_SPEAKER_QUAD;
  case 6:
    return KSAUDIO_SPEAKER_5POINT1;
  case 7:
    return 0x70F;
  case 8:
    return 0x63F;
  default:
    return 0;
  }
}

STDMETHODIMP_(NTSTATUS)
CMiniportWave::DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientRange, PKSDATARANGE OwnRange,
                                     ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength)
{
  ULONG rate = CtlGetSampleRate(0);
  if (PinId >= WAVE_FILTER_PIN_DIGITAL)
    return DigitalIntersection(PinId, ClientRange, OwnRange, rate, OutputBufferLength, ResultantFormat,
                               ResultantFormatLength);
  /* Both ranges are read as audio ranges: a shorter one matches nothing. */
  if (ClientRange->FormatSize < sizeof(KSDATARANGE_AUDIO) || OwnRange->FormatSize < sizeof(KSDATARANGE_AUDIO))
    return STATUS_NO_MATCH;
  return PcmIntersection(PinId, reinterpret_cast<const KSDATARANGE_AUDIO *>(ClientRange),
                         reinterpret_cast<const KSDATARANGE_AUDIO *>(OwnRange), rate, OutputBufferLength,
                         ResultantFormat, ResultantFormatLength);
}

struct PcmResult {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEXTENSIBLE Wave;
};
static_assert(sizeof(PcmResult) == PCM_RESULT_BYTES, "the PCM result's layout");

NTSTATUS CMiniportWave::PcmIntersection(ULONG PinId, const KSDATARANGE_AUDIO *Client, const KSDATARANGE_AUDIO *Own,
                                        ULONG Rate, ULONG BufferLength, PVOID Result, PULONG ResultLength)
{
  if (BufferLength == 0) {
    *ResultLength = PCM_RESULT_BYTES;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (BufferLength < PCM_RESULT_BYTES)
    return STATUS_BUFFER_TOO_SMALL;
  ULONG bits = Client->MaximumBitsPerSample < Own->MaximumBitsPerSample ? Client->MaximumBitsPerSample
                                                                        : Own->MaximumBitsPerSample;
  USHORT clientChannels = (USHORT)Client->MaximumChannels;
  USHORT ownChannels = (USHORT)Own->MaximumChannels;
  ULONG channels = clientChannels < ownChannels ? clientChannels : ownChannels;
  if (channels > PCM_MAX_CHANNELS || PinId == WAVE_FILTER_PIN_CAPTURE)
    channels = 2;
  ULONG mask = ChannelMaskOf(channels);
  if (mask == 0)
    return STATUS_NO_MATCH;

  PcmResult r;
  RtlCopyMemory(&r.DataFormat, Own, sizeof(KSDATAFORMAT));
  r.DataFormat.FormatSize = PCM_RESULT_BYTES;
  r.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  r.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  /* A sample of more than 16 bits travels in a 32-bit container. */
  USHORT container = bits > 16 ? 32 : (USHORT)bits;
  r.Wave.Format.wFormatTag = WAVE_TAG_EXTENSIBLE;
  r.Wave.Format.nChannels = (USHORT)channels;
  r.Wave.Format.nSamplesPerSec = Rate;
  r.Wave.Format.wBitsPerSample = container;
  r.Wave.Format.nBlockAlign = (USHORT)(container / 8 * channels);
  r.Wave.Format.nAvgBytesPerSec = r.Wave.Format.nBlockAlign * Rate;
  r.Wave.Format.cbSize = EXTENSIBLE_BYTES - WAVEFORMATEX_BYTES;
  r.Wave.Samples.wValidBitsPerSample = (USHORT)bits;
  r.Wave.dwChannelMask = mask;
  r.Wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  r.DataFormat.SampleSize = r.Wave.Format.nBlockAlign;
  RtlCopyMemory(Result, &r, sizeof(r));
  *ResultLength = PCM_RESULT_BYTES;
  return STATUS_SUCCESS;
}

NTSTATUS CMiniportWave::DigitalIntersection(ULONG PinId, const KSDATARANGE *Client, const KSDATARANGE *Own, ULONG Rate,
                                            ULONG BufferLength, PVOID Result, PULONG ResultLength)
{
  /* Both ranges are read as audio ranges: a shorter one matches nothing. */
  if (Client->FormatSize < sizeof(KSDATARANGE_AUDIO) || Own->FormatSize < sizeof(KSDATARANGE_AUDIO))
    return STATUS_NO_MATCH;
  const KSDATARANGE_AUDIO *client = reinterpret_cast<const KSDATARANGE_AUDIO *>(Client);
  const KSDATARANGE_AUDIO *own = reinterpret_cast<const KSDATARANGE_AUDIO *>(Own);
  if (IsEqualGUID(Client->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
    return PcmIntersection(PinId, client, own, Rate, BufferLength, Result, ResultLength);
  if (!IsEqualGUID(Client->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) && !IsEqualGUID(Client->MajorFormat, NullGuid))
    return STATUS_NO_MATCH;
  bool dsound = IsEqualGUID(Client->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
  if (!dsound && !IsEqualGUID(Client->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
      !IsEqualGUID(Client->Specifier, NullGuid))
    return STATUS_NO_MATCH;
  ULONG bytes = dsound ? DSOUND_RESULT_BYTES : WAVE_RESULT_BYTES;
  *ResultLength = bytes;
  if (BufferLength == 0)
    return STATUS_BUFFER_OVERFLOW;
  if (BufferLength < bytes)
    return STATUS_BUFFER_TOO_SMALL;
  if (client->MaximumChannels != 2)
    return STATUS_NO_MATCH;

  UCHAR answer[DSOUND_RESULT_BYTES];
  RtlZeroMemory(answer, sizeof(answer));
  KSDATAFORMAT *header = reinterpret_cast<KSDATAFORMAT *>(answer);
  header->FormatSize = bytes;
  header->Flags = 0;
  header->SampleSize = 4;
  header->Reserved = 0;
  header->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  header->SubFormat = Client->SubFormat;
  header->Specifier = dsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  /* The DirectSound buffer's flags and control stay 0. */
  WAVEFORMATEX *w = reinterpret_cast<WAVEFORMATEX *>(answer + bytes - WAVEFORMATEX_BYTES);
  USHORT tag = WAVE_TAG_PCM;
  if (IsEqualGUID(Client->SubFormat, SubtypeAc3Spdif))
    tag = WAVE_TAG_AC3_SPDIF;
  else if (IsEqualGUID(Client->SubFormat, SubtypeWmaSpdif))
    tag = WAVE_TAG_WMA_SPDIF;
  else if (WaveSubformatTag(Client->SubFormat, &tag) && tag == WAVE_TAG_DTS)
    tag = WAVE_TAG_DTS;
  else
    tag = WAVE_TAG_PCM;
  ULONG samples = client->MaximumSampleFrequency < own->MaximumSampleFrequency ? client->MaximumSampleFrequency
                                                                               : own->MaximumSampleFrequency;
  ULONG bits = client->MaximumBitsPerSample < own->MaximumBitsPerSample ? client->MaximumBitsPerSample
                                                                        : own->MaximumBitsPerSample;
  w->wFormatTag = tag;
  w->nChannels = 2;
  w->nSamplesPerSec = samples;
  w->wBitsPerSample = (USHORT)bits;
  w->nBlockAlign = (USHORT)(bits * 2 / 8);
  w->nAvgBytesPerSec = w->nBlockAlign * samples;
  w->cbSize = 0;
  RtlCopyMemory(Result, answer, bytes);
  return STATUS_SUCCESS;
}

/* ---- Properties ---- */

static CMiniportWave *MiniportOf(PPCPROPERTY_REQUEST Request)
{
  return static_cast<CMiniportWave *>(static_cast<IMiniportWavePci *>(Request->MajorTarget));
}

NTSTATUS AnswerBasicSupport(PPCPROPERTY_REQUEST Request, ULONG AccessFlags, ULONG Type)
{
  if (Request->ValueSize >= DESCRIPTION_BYTES && Type != NO_PROPERTY_TYPE) {
    KSPROPERTY_DESCRIPTION d;
    d.AccessFlags = AccessFlags;
    d.DescriptionSize = DESCRIPTION_BYTES;
    d.PropTypeSet.Set = KSPROPTYPESETID_General;
    d.PropTypeSet.Id = Type;
    d.PropTypeSet.Flags = 0;
    d.MembersListCount = 0;
    d.Reserved = 0;
    RtlCopyMemory(Request->Value, &d, sizeof(d));
    Request->ValueSize = DESCRIPTION_BYTES;
    return STATUS_SUCCESS;
  }
  if (Request->ValueSize == 0) {
    Request->ValueSize = DESCRIPTION_BYTES;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (Request->ValueSize < sizeof(ULONG)) {
    Request->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  *static_cast<ULONG *>(Request->Value) = AccessFlags;
  Request->ValueSize = sizeof(ULONG);
  return STATUS_SUCCESS;
}

NTSTATUS CheckValueSize(PPCPROPERTY_REQUEST Request, ULONG Size)
{
  if (Request->ValueSize == 0) {
    Request->ValueSize = Size;
    return STATUS_BUFFER_OVERFLOW;
  }
  NTSTATUS status;
  if (Request->ValueSize < Size)
    status = STATUS_BUFFER_TOO_SMALL;
  else if (Request->ValueSize == Size && Request->Value != NULL)
    return STATUS_SUCCESS;
  else
    status = STATUS_UNSUCCESSFUL;
  Request->ValueSize = 0;
  return status;
}

NTSTATUS NTAPI PropertyHandlerComponentId(PPCPROPERTY_REQUEST Request)
{
  if (Request->PropertyItem->Id != KSPROPERTY_GENERAL_COMPONENTID)
    return STATUS_INVALID_DEVICE_REQUEST;
  if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
    return AnswerBasicSupport(Request, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, NO_PROPERTY_TYPE);
  if (!NT_SUCCESS(CheckValueSize(Request, COMPONENTID_BYTES)))
    return STATUS_INVALID_PARAMETER;
  if (Request->Verb & KSPROPERTY_TYPE_GET) {
    KSCOMPONENTID id;
    RtlZeroMemory(&id, sizeof(id));
    INIT_MMREG_MID(&id.Manufacturer, MM_MICROSOFT);
    id.Product = ComponentProductId;
    id.Component = NullGuid;
    id.Name = ComponentNameId;
    id.Version = COMPONENT_VERSION;
    id.Revision = COMPONENT_REVISION;
    RtlCopyMemory(Request->Value, &id, sizeof(id));
  }
  Request->ValueSize = COMPONENTID_BYTES;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI PropertyHandlerChannelConfig(PPCPROPERTY_REQUEST Request)
{
  if (!(Request->Verb & KSPROPERTY_TYPE_SET) || Request->ValueSize < sizeof(ULONG) || Request->Value == NULL)
    return STATUS_INVALID_PARAMETER;
  ULONG mask = *static_cast<const ULONG *>(Request->Value);
  USHORT channels;
  switch (mask) {
  case 0xFF:
  case 0x63F:
    channels = 8;
    break;
  case 0x70F:
    channels = 7;
    break;
  case 0x3F:
  case 0x60F:
    channels = 6;
    break;
  case 0x33:
  case 0x107:
    channels = 4;
    break;
  case 0x3:
    channels = 2;
    break;
  default:
    return STATUS_INVALID_PARAMETER;
  }
  CMiniportWave *miniport = MiniportOf(Request);
  miniport->SpeakerMask = mask;
  miniport->SpeakerChannels = channels;
  return STATUS_SUCCESS;
}
