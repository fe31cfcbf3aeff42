/*
 * testdrv_pcaudio - a small WavePci and topology miniport pair under the
 * port class driver, for its tests. The render stream copies what it gets
 * through mappings into a buffer that a test reads back, keeping its last
 * mapping in hand until the next service (so a stop always finds one to
 * revoke); the capture stream fills its mappings with a ramp of 16-bit
 * samples (0, 1, 2, ...). Private device controls (testdrv_pc.h) rename
 * the subdevices, run the streams' services and report what happened.
 */
#include "ddk_ks.h"

#include <initializer_list>
#include <new>
#include <stdio.h>

#include "rig/portcls/tests/testdrv_pc.h"

// Registers a wave and a topology subdevice with the port class driver and moves stream data in
// software. DriverEntry puts two dispatch entries over those of the port class; starting the
// device builds both pairs of port and miniport, connects them and leaves the wave miniport in
// Wave. A tick request goes from DispatchDeviceControl through Tick and the port's Notify to the
// stream's Service, which takes mappings from its port stream and copies or fills them. Counts
// gather in the static Stats, which outlives streams and renames. A rename removes the physical
// connection first, then the subdevices, and then installs a new set.
extern "C" DRIVER_INITIALIZE DriverEntry;

// Create allocates and Release frees with this same tag; the two must stay in step, as must the
// uses for the Received buffer.
static const ULONG TAG_AUDIO = 'acPT';
// 1048576 bytes, about 5.4 s of the test format at 192000 bytes per second. Bytes beyond that are
// dropped, see Move.
static const ULONG RECEIVED_BYTES = 1 << 20;

// Zeroed in DriverEntry alone, so the counts run on across streams and renames.
static TdpcStats Stats;
// Nonpaged, because Move writes it from Service at DISPATCH_LEVEL. Stats.Received is its fill
// level.
static UCHAR *Received;
static PDEVICE_OBJECT Fdo;
// WavePort and TopoPort each own the reference that PcNewPort gave; Uninstall or the device's
// removal gives it back and clears the pointer.
static PUNKNOWN WavePort;
static PUNKNOWN TopoPort;

/* ---- Descriptors ---- */

static KSDATARANGE_AUDIO PcmRange = {{sizeof(KSDATARANGE_AUDIO),
                                      0,
                                      0,
                                      0,
                                      {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                                      {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)},
                                      {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}},
                                     TDPC_CHANNELS,
                                     TDPC_BITS,
                                     TDPC_BITS,
                                     TDPC_RATE,
                                     TDPC_RATE};
// Bridge pins stand for a fixed analog line and stream nothing, so a plain range without an audio
// part is enough.
static KSDATARANGE BridgeRange = {{sizeof(KSDATARANGE),
                                   0,
                                   0,
                                   0,
                                   {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                                   {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                                   {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};
// The cast holds because KSDATARANGE_AUDIO begins with a KSDATARANGE; FormatSize tells a reader
// that the longer structure follows.
static PKSDATARANGE PcmRanges[] = {reinterpret_cast<PKSDATARANGE>(&PcmRange)};
static PKSDATARANGE BridgeRanges[] = {&BridgeRange};

static NTSTATUS NTAPI ComponentIdHandler(PPCPROPERTY_REQUEST Request);
static NTSTATUS NTAPI LevelHandler(PPCPROPERTY_REQUEST Request);

// The handler answers for the whole filter, since the table hangs on the filter descriptor and not
// on a node.
static const PCPROPERTY_ITEM FilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, ComponentIdHandler}};
// The verbs listed here are those that LevelHandler tells apart: set, and otherwise get.
static const PCPROPERTY_ITEM LevelProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, LevelHandler}};
static const PCAUTOMATION_TABLE FilterAutomation = {
    sizeof(PCPROPERTY_ITEM), 1, FilterProperties, 0, 0, NULL, 0, 0, NULL, 0};
static const PCAUTOMATION_TABLE LevelAutomation = {
    sizeof(PCPROPERTY_ITEM), 1, LevelProperties, 0, 0, NULL, 0, 0, NULL, 0};

// The instance count serves both as the global and as the per-filter maximum, with a minimum of 0.
// A count of 0 marks a bridge pin that nobody can open; 1 allows a single stream, in keeping with
// the one slot per direction in WaveMiniport. The data range count is fixed at 1, so the array
// passed in must hold one range.
#define PIN(instances, ranges, flow, communication, category)                                                          \
  {                                                                                                                    \
    instances, instances, 0, NULL,                                                                                     \
    {                                                                                                                  \
      0, NULL, 0, NULL, 1, ranges, flow, communication, category, NULL, { 0 }                                          \
    }                                                                                                                  \
  }

// A pin's identifier is its index here. The connections below, DataRangeIntersection (pins 0 and
// 2) and the physical connection (pin 1) rely on this order.
static const PCPIN_DESCRIPTOR WavePins[] = {
    PIN(1, PcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
    PIN(0, BridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER),
    PIN(1, PcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
    PIN(0, BridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_MICROPHONE),
};
// Index 1, the ADC, carries the level table; LevelHandler checks for that same number.
static const PCNODE_DESCRIPTOR WaveNodes[] = {{0, NULL, &KSNODETYPE_DAC, NULL},
                                              {0, &LevelAutomation, &KSNODETYPE_ADC, NULL}};
// Each entry reads from node, from pin, to node, to pin; PCFILTER_NODE means a pin of the filter
// itself. Node pin 1 is the input and 0 the output, so the first two entries run from filter pin 0
// through the DAC to pin 1, and the last two from pin 3 through the ADC to pin 2.
static const PCCONNECTION_DESCRIPTOR WaveConnections[] = {
    {PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}, {PCFILTER_NODE, 3, 1, 1}, {1, 0, PCFILTER_NODE, 2}};
// The counts 4, 2 and 4 are written by hand and must match the pin, node and connection arrays
// above.
static PCFILTER_DESCRIPTOR WaveFilter = {0,
                                         &FilterAutomation,
                                         sizeof(PCPIN_DESCRIPTOR),
                                         4,
                                         WavePins,
                                         sizeof(PCNODE_DESCRIPTOR),
                                         2,
                                         WaveNodes,
                                         4,
                                         WaveConnections,
                                         0,
                                         NULL};

static const PCPIN_DESCRIPTOR TopoPins[] = {
    PIN(0, BridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER),
    PIN(0, BridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_LINE_CONNECTOR),
};
// With no nodes, the one connection runs straight from filter pin 0 to filter pin 1.
static const PCCONNECTION_DESCRIPTOR TopoConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
static PCFILTER_DESCRIPTOR TopoFilter = {
    0, NULL, sizeof(PCPIN_DESCRIPTOR), 2, TopoPins, sizeof(PCNODE_DESCRIPTOR), 0, NULL, 1, TopoConnections, 0, NULL};

// Static, so a level that was set outlives the miniport and can still be read after a rename.
static LONG Level;

static NTSTATUS NTAPI ComponentIdHandler(PPCPROPERTY_REQUEST Request)
{
  // A value buffer that is too small, an empty one included, gets the needed size back, so a
  // caller can ask for the size first and then for the value.
  if (Request->ValueSize < sizeof(KSCOMPONENTID)) {
    Request->ValueSize = sizeof(KSCOMPONENTID);
    return STATUS_BUFFER_OVERFLOW;
  }
  KSCOMPONENTID *id = static_cast<KSCOMPONENTID *>(Request->Value);
  RtlZeroMemory(id, sizeof(*id));
  id->Version = 7;
  id->Revision = 3;
  Request->ValueSize = sizeof(KSCOMPONENTID);
  return STATUS_SUCCESS;
}

static NTSTATUS NTAPI LevelHandler(PPCPROPERTY_REQUEST Request)
{
  // Both directions need room for a whole LONG, so the size is checked once before the verb is
  // looked at. Node 1 is the ADC.
  if (Request->Node != 1 || Request->ValueSize < sizeof(LONG))
    return STATUS_INVALID_PARAMETER;
  if (Request->Verb & KSPROPERTY_TYPE_SET)
    Level = *static_cast<LONG *>(Request->Value);
  else
    *static_cast<LONG *>(Request->Value) = Level;
  Request->ValueSize = sizeof(LONG);
  return STATUS_SUCCESS;
}

/* ---- Objects ---- */

#define UNKNOWN_METHODS(Primary)                                                                                       \
  STDMETHODIMP_(ULONG) AddRef() { return (ULONG)InterlockedIncrement(&References); }                                   \
  STDMETHODIMP_(ULONG) Release()                                                                                       \
  {                                                                                                                    \
    LONG left = InterlockedDecrement(&References);                                                                     \
    if (left == 0) {                                                                                                   \
      this->~Primary();                                                                                                \
      ExFreePoolWithTag(this, TAG_AUDIO);                                                                              \
    }                                                                                                                  \
    return (ULONG)left;                                                                                                \
  }

// Builds an object in nonpaged pool, since streams are used at DISPATCH_LEVEL. The constructor
// sets the count to 1 and that reference belongs to the caller; the last Release runs the
// destructor and frees the pool. Returns NULL if there is no memory.
template <class T> static T *Create()
{
  void *memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), TAG_AUDIO);
  return memory != NULL ? new (memory) T() : NULL;
}

// Takes two interface identifiers because a miniport answers to its base interface as well as its
// own; a class with just one passes it twice.
static bool Answers(REFIID Iid, const GUID &A, const GUID &B)
{
  return IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, A) || IsEqualGUID(Iid, B);
}

class WaveMiniport;

// One open stream. NewStream fills in the public fields after construction, and the references to
// Miniport, Group and Port are held until the destructor. Held says whether one mapping has been
// taken from the port and not yet given back; Moved counts the bytes handled since creation.
class WaveStream : public IMiniportWavePciStream {
public:
  WaveStream() : References(1) {}
  ~WaveStream();
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object)
  {
    if (!Answers(Iid, IID_IMiniportWavePciStream, IID_IMiniportWavePciStream)) {
      *Object = NULL;
      return STATUS_INVALID_PARAMETER;
    }
    *Object = static_cast<IMiniportWavePciStream *>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  UNKNOWN_METHODS(WaveStream)
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT Format)
  {
    // Checks the size alone. NewStream calls this too, before it hands out the stream.
    return Format->FormatSize >= sizeof(KSDATAFORMAT_WAVEFORMATEX) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State)
  {
    // Capture serves as the index: 0 for render, 1 for capture.
    Stats.LastState[Capture] = State;
    Stats.StateCalls[Capture]++;
    // States other than run make Service return at once and Tick pass the stream by. Moved stays
    // as it is, so position and ramp go on after a pause.
    Running = State == KSSTATE_RUN;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) GetPosition(PULONGLONG Position)
  {
    *Position = Moved;
    return STATUS_SUCCESS;
  }
  // Turns a byte position into 100-ns units, at 48000 * 2 * 2 = 192000 bytes per second: 1920
  // bytes become 100000 units, or 10 ms. Multiplying before dividing keeps the fraction that the
  // division would otherwise lose.
  STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG Position)
  {
    *Position = *Position * 10000000 / (TDPC_RATE * TDPC_CHANNELS * 2);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) GetAllocatorFraming(PKSALLOCATOR_FRAMING Framing)
  {
    RtlZeroMemory(Framing, sizeof(*Framing));
    return STATUS_SUCCESS;
  }
  // At most one mapping is in hand, and GetMapping is given the same tag each time, so the tags
  // say nothing more and the count is 0 or 1. Held must be cleared, or the next Service would
  // release a mapping that the port has already taken back.
  STDMETHODIMP_(NTSTATUS) RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG Revoked)
  {
    (void)FirstTag;
    (void)LastTag;
    *Revoked = Held ? 1 : 0;
    Stats.Revoked += Held ? 1 : 0;
    Held = false;
    return STATUS_SUCCESS;
  }
  // Nothing to do: mappings are fetched in Service, so a new one waits for the next tick.
  STDMETHODIMP_(void) MappingAvailable() {}
  /* DISPATCH_LEVEL. */
  STDMETHODIMP_(void) Service()
  {
    if (!Running)
      return;
    // Gives back the mapping kept from the last service before asking for new ones.
    if (Held) {
      Port->ReleaseMapping(this);
      Held = false;
    }
    // Takes mappings until the port has no more. Given A, B and C: A is moved and kept, B is moved
    // and A released, C is moved and B released, and C stays in hand. Releases thus follow the
    // order in which the mappings came. If the first GetMapping fails, none is held.
    for (;;) {
      PHYSICAL_ADDRESS physical;
      PVOID virt;
      ULONG bytes, flags;
      if (!NT_SUCCESS(Port->GetMapping(this, &physical, &virt, &bytes, &flags)))
        break;
      Move(static_cast<UCHAR *>(virt), bytes);
      if (Held)
        Port->ReleaseMapping(this);
      Held = true;
    }
  }

  /* Every member starts at zero: the pool gives no zeroed memory. */
  volatile LONG References;
  // NULL until NewStream has accepted the stream; the destructor takes this as the sign that a
  // slot and a count must be undone.
  WaveMiniport *Miniport = NULL;
  IPortWavePciStream *Port = NULL;
  IServiceGroup *Group = NULL;
  ULONG Pin = 0;
  ULONG Capture = 0;
  bool Running = false;
  bool Held = false;
  ULONGLONG Moved = 0;

private:
  void Move(UCHAR *Data, ULONG Bytes)
  {
    if (Capture) {
      for (ULONG i = 0; i < Bytes; i++) {
        // The value comes from the offset in the stream, not in the mapping, so the ramp runs on
        // unbroken even where a mapping ends in the middle of a sample. Offset 600 is sample 300
        // (0x012C): byte 600 is 0x2C and byte 601 is 0x01, low byte first. The sample wraps to 0
        // after 65536 samples, or 131072 bytes.
        ULONGLONG at = Moved + i;
        USHORT sample = (USHORT)(at / 2);
        Data[i] = (UCHAR)(at % 2 == 0 ? sample & 0xFF : sample >> 8);
      }
      Stats.Produced += Bytes;
    } else {
      // Stops at the end of the buffer, and Stats.Received stops with it, while Moved below still
      // counts the whole mapping.
      for (ULONG i = 0; i < Bytes && Stats.Received < RECEIVED_BYTES; i++)
        Received[Stats.Received++] = Data[i];
    }
    Moved += Bytes;
  }
};

// The wave filter's miniport, and the receiver of power notices. It owns its port and the DMA
// channel that both streams share. Each stream holds a reference on the miniport, so the
// destructor cannot run while a stream exists.
class WaveMiniport : public IMiniportWavePci, public IPowerNotify {
public:
  WaveMiniport() : References(1) {}
  ~WaveMiniport()
  {
    if (Dma != NULL)
      Dma->Release();
    if (Port != NULL)
      Port->Release();
  }
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object)
  {
    // With two base interfaces the object has two different interface pointers, so each cast must
    // name the one asked for. IUnknown goes with the first, which gives the object a single
    // identity.
    if (Answers(Iid, IID_IMiniport, IID_IMiniportWavePci))
      *Object = static_cast<IMiniportWavePci *>(this);
    else if (IsEqualGUID(Iid, IID_IPowerNotify))
      *Object = static_cast<IPowerNotify *>(this);
    else {
      *Object = NULL;
      return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
  }
  UNKNOWN_METHODS(WaveMiniport)
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *Description)
  {
    *Description = &WaveFilter;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientRange, PKSDATARANGE OwnRange, ULONG OutputBufferLength,
                        PVOID ResultantFormat, PULONG ResultantFormatLength)
  {
    (void)OwnRange;
    // Bridge pins 1 and 3 have no format to agree on; this status leaves them to the port's
    // default handling.
    if (PinId != 0 && PinId != 2)
      return STATUS_NOT_IMPLEMENTED;
    // The size check comes first, since MaximumChannels lies beyond the end of a plain
    // KSDATARANGE.
    if (ClientRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        reinterpret_cast<PKSDATARANGE_AUDIO>(ClientRange)->MaximumChannels < TDPC_CHANNELS)
      return STATUS_NO_MATCH;
    *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEX);
    // A zero length asks for the size, which has already been stored; a length that is too short
    // but not zero is an error.
    if (OutputBufferLength == 0)
      return STATUS_BUFFER_OVERFLOW;
    if (OutputBufferLength < sizeof(KSDATAFORMAT_WAVEFORMATEX))
      return STATUS_BUFFER_TOO_SMALL;
    KSDATAFORMAT_WAVEFORMATEX *f = static_cast<KSDATAFORMAT_WAVEFORMATEX *>(ResultantFormat);
    RtlZeroMemory(f, sizeof(*f));
    // Copies the type, subtype and specifier identifiers along with the range's own size, so
    // FormatSize has to be set again afterwards.
    f->DataFormat = PcmRange.DataRange;
    f->DataFormat.FormatSize = sizeof(*f);
    f->WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    f->WaveFormatEx.nChannels = TDPC_CHANNELS;
    f->WaveFormatEx.nSamplesPerSec = TDPC_RATE;
    f->WaveFormatEx.wBitsPerSample = TDPC_BITS;
    // 2 channels * 16 bits / 8 = 4 bytes per frame, which makes 48000 * 4 = 192000 bytes per
    // second below.
    f->WaveFormatEx.nBlockAlign = TDPC_CHANNELS * TDPC_BITS / 8;
    f->WaveFormatEx.nAvgBytesPerSec = TDPC_RATE * f->WaveFormatEx.nBlockAlign;
    f->DataFormat.SampleSize = f->WaveFormatEx.nBlockAlign;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS)
  Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI PortIn, PSERVICEGROUP *ServiceGroup)
  {
    (void)UnknownAdapter;
    (void)ResourceList;
    Port = PortIn;
    Port->AddRef();
    *ServiceGroup = NULL;
    PowerState = PowerDeviceD0;
    // A scatter/gather bus master channel with 32-bit addresses and transfers of up to 64 KiB. If
    // this fails, Init fails, and the destructor still releases the port.
    return Port->NewMasterDmaChannel(&Dma, NULL, NonPagedPool, NULL, TRUE, TRUE, FALSE, FALSE, Width32Bits,
                                     MaximumDmaSpeed, 0x10000, 0);
  }
  STDMETHODIMP_(NTSTATUS)
  NewStream(PMINIPORTWAVEPCISTREAM *Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, PPORTWAVEPCISTREAM PortStream,
            ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL *DmaChannel, PSERVICEGROUP *ServiceGroup)
  {
    (void)OuterUnknown;
    (void)PoolType;
    *Stream = NULL;
    // One stream per direction: slot 0 is render, slot 1 capture. The slot is free again once the
    // stream's destructor has run.
    if (Streams[Capture ? 1 : 0] != NULL)
      return STATUS_INSUFFICIENT_RESOURCES;
    WaveStream *stream = Create<WaveStream>();
    if (stream == NULL)
      return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = stream->SetFormat(DataFormat);
    if (NT_SUCCESS(status))
      status = PcNewServiceGroup(&stream->Group, NULL);
    // Miniport is still NULL here, so the destructor leaves the slot and the stream count alone
    // and releases just what was set.
    if (!NT_SUCCESS(status)) {
      stream->Release();
      return status;
    }
    // From here on nothing can fail, so the stream can be tied to the miniport, entered in its
    // slot and counted.
    stream->Miniport = this;
    AddRef();
    stream->Port = PortStream;
    PortStream->AddRef();
    stream->Pin = Pin;
    stream->Capture = Capture ? 1 : 0;
    // Holds no reference; otherwise the stream's count could never reach zero. The destructor
    // clears the slot instead.
    Streams[stream->Capture] = stream;
    Stats.Streams++;
    *Stream = stream;
    // The caller gets references of its own on the channel and the group, besides those that the
    // miniport and the stream keep. The stream's first reference passes to the caller through
    // Stream.
    Dma->AddRef();
    *DmaChannel = Dma;
    stream->Group->AddRef();
    *ServiceGroup = stream->Group;
    return STATUS_SUCCESS;
  }
  // Init returns no service group for the miniport, so the work is done in the streams' own
  // Service.
  STDMETHODIMP_(void) Service() {}
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE State)
  {
    // The D0 that Init sets is not a notice and so does not count in Stats.
    PowerState = State.DeviceState;
    Stats.PowerState = State.DeviceState;
    Stats.PowerChanges++;
  }

  /* PASSIVE_LEVEL: runs the service of every running stream. */
  void Tick()
  {
    // Service checks Running again, so a notice that is served after a stop moves no data.
    for (WaveStream *s : Streams)
      if (s != NULL && s->Running)
        Port->Notify(s->Group);
  }

  volatile LONG References;
  IPortWavePci *Port = NULL;
  IDmaChannel *Dma = NULL;
  WaveStream *Streams[2] = {NULL, NULL};
  DEVICE_POWER_STATE PowerState = PowerDeviceD0;
};

// Defined here because it needs the complete WaveMiniport.
WaveStream::~WaveStream()
{
  if (Miniport != NULL) {
    // The slot must be cleared before the Release below, which may drop the last reference and
    // free the miniport.
    Miniport->Streams[Capture] = NULL;
    Stats.Streams--;
    Miniport->Release();
  }
  if (Group != NULL)
    Group->Release();
  if (Port != NULL)
    Port->Release();
}

// The topology filter's miniport: it supplies the descriptor and keeps its port, and has no
// streams.
class TopoMiniport : public IMiniportTopology {
public:
  TopoMiniport() : References(1) {}
  ~TopoMiniport()
  {
    if (Port != NULL)
      Port->Release();
  }
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object)
  {
    if (!Answers(Iid, IID_IMiniport, IID_IMiniportTopology)) {
      *Object = NULL;
      return STATUS_INVALID_PARAMETER;
    }
    *Object = static_cast<IMiniportTopology *>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  UNKNOWN_METHODS(TopoMiniport)
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *Description)
  {
    *Description = &TopoFilter;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG)
  {
    // Both pins are bridges, so there is no format to work out.
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY PortIn)
  {
    (void)UnknownAdapter;
    (void)ResourceList;
    Port = PortIn;
    Port->AddRef();
    return STATUS_SUCCESS;
  }

  volatile LONG References;
  IPortTopology *Port = NULL;
};

// Valid as long as the wave port keeps its miniport, so it is cleared whenever WavePort is
// released.
static WaveMiniport *Wave; /* the registered wave miniport (no reference) */

/* ---- Installation ---- */

static NTSTATUS Install(PDEVICE_OBJECT Device, PRESOURCELIST Resources, ULONG Generation, REFCLSID PortClass,
                        IMiniport *Miniport, const wchar_t *Format, PUNKNOWN *PortOut)
{
  // Creates the port, binds the miniport to it and only then registers it under its name, for
  // example TestWave1 for generation 1. On success the port's reference passes to PortOut; on
  // failure it is released and PortOut is left untouched.
  PPORT port = NULL;
  NTSTATUS status = PcNewPort(&port, PortClass);
  if (NT_SUCCESS(status))
    status = port->Init(Device, NULL, Miniport, NULL, Resources);
  WCHAR name[64];
  _snwprintf(name, 64, Format, Generation);
  if (NT_SUCCESS(status))
    status = PcRegisterSubdevice(Device, name, port);
  if (NT_SUCCESS(status))
    *PortOut = port;
  else if (port != NULL)
    port->Release();
  return status;
}

static NTSTATUS InstallAll(PDEVICE_OBJECT Device, PRESOURCELIST Resources, ULONG Generation)
{
  WaveMiniport *wave = Create<WaveMiniport>();
  TopoMiniport *topo = Create<TopoMiniport>();
  NTSTATUS status = wave != NULL && topo != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status))
    status = Install(Device, Resources, Generation, CLSID_PortWavePci, wave, TDPC_WAVE_NAME, &WavePort);
  if (NT_SUCCESS(status))
    status = Install(Device, Resources, Generation, CLSID_PortTopology, topo, TDPC_TOPO_NAME, &TopoPort);
  // Needs both subdevices registered. Wave pin 1, the render bridge, feeds topology pin 0.
  if (NT_SUCCESS(status))
    status = PcRegisterPhysicalConnection(Device, WavePort, 1, TopoPort, 0);
  if (NT_SUCCESS(status))
    Wave = wave;
  // Drops the creation references on success and failure alike; after a success the ports keep the
  // miniports alive. If a later step fails, a port that was already stored stays in WavePort or
  // TopoPort until Uninstall or the device's removal.
  if (wave != NULL)
    wave->Release();
  if (topo != NULL)
    topo->Release();
  return status;
}

static void Uninstall(PDEVICE_OBJECT Device)
{
  // The connection goes first, while both ports are still registered and referenced.
  if (WavePort != NULL && TopoPort != NULL) {
    PUNREGISTERPHYSICALCONNECTION connection = NULL;
    if (NT_SUCCESS(WavePort->QueryInterface(IID_IUnregisterPhysicalConnection, (PVOID *)&connection))) {
      connection->UnregisterPhysicalConnection(Device, WavePort, 1, TopoPort, 0);
      connection->Release();
    }
  }
  // Skips a port that was never installed, so this also works after an installation that stopped
  // halfway.
  for (PUNKNOWN *port : {&TopoPort, &WavePort}) {
    if (*port == NULL)
      continue;
    PUNREGISTERSUBDEVICE unregister = NULL;
    if (NT_SUCCESS((*port)->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&unregister))) {
      unregister->UnregisterSubdevice(Device, *port);
      unregister->Release();
    }
    (*port)->Release();
    *port = NULL;
  }
  // Ticks do nothing from here until InstallAll has succeeded again.
  Wave = NULL;
}

static NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT Device, PIRP Irp, PRESOURCELIST Resources)
{
  (void)Irp;
  Fdo = Device;
  return InstallAll(Device, Resources, 1);
}

static NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  // Returns the argument and not the IRP's field, because the IRP may be gone once it has been
  // completed.
  return Status;
}

static NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT Device, PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // METHOD_BUFFERED uses this one buffer for input and output, so input must be read before output
  // is written.
  PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
  case TDPC_IOCTL_RENAME:
    if (in < sizeof(ULONG))
      return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
    Uninstall(Device);
    // The resource list is gone by now; both miniports ignore theirs, so NULL does.
    return Complete(Irp, InstallAll(Device, NULL, *static_cast<ULONG *>(buffer)), 0);
  case TDPC_IOCTL_TICK:
    // Without an installed wave miniport a tick still succeeds and moves nothing.
    if (Wave != NULL)
      Wave->Tick();
    return Complete(Irp, STATUS_SUCCESS, 0);
  case TDPC_IOCTL_STATS:
    if (out < sizeof(Stats))
      return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    RtlCopyMemory(buffer, &Stats, sizeof(Stats));
    return Complete(Irp, STATUS_SUCCESS, sizeof(Stats));
  case TDPC_IOCTL_RECEIVED: {
    // Copies the smaller of the two sizes, from the start of the buffer: with 100 bytes of room
    // and 4096 received, the caller gets the first 100.
    ULONG bytes = out < Stats.Received ? out : Stats.Received;
    RtlCopyMemory(buffer, Received, bytes);
    return Complete(Irp, STATUS_SUCCESS, bytes);
  }
  default:
    return PcDispatchIrp(Device, Irp);
  }
}

/* The port class driver removes the device and lets every miniport go;
 * the driver's own references on its ports go with it. */
static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
  // Must be read before the call below, which may complete the IRP and leave its stack location
  // invalid.
  bool remove = IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_REMOVE_DEVICE;
  NTSTATUS status = PcDispatchIrp(Device, Irp);
  // Runs whatever the status was, and clears the pointers so that nothing later uses a released
  // port.
  if (remove) {
    for (PUNKNOWN *port : {&TopoPort, &WavePort}) {
      if (*port != NULL)
        (*port)->Release();
      *port = NULL;
    }
    Wave = NULL;
  }
  return status;
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
  // Allows up to 4 subdevices, of which two are registered at a time. The driver keeps its state
  // in statics, so the extension has just the size that the port class needs.
  return PcAddAdapterDevice(Driver, Pdo, StartDevice, 4, PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

static VOID NTAPI Unload(PDRIVER_OBJECT Driver)
{
  (void)Driver;
  if (Received != NULL)
    ExFreePoolWithTag(Received, TAG_AUDIO);
  Received = NULL;
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  RtlZeroMemory(&Stats, sizeof(Stats));
  // Allocated before the port class is set up, so a stream never finds the buffer missing.
  Received = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, RECEIVED_BYTES, TAG_AUDIO));
  if (Received == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = PcInitializeAdapterDriver(Driver, RegistryPath, AddDevice);
  // The overrides must follow PcInitializeAdapterDriver, which fills in the dispatch table itself.
  // Both handlers pass on to PcDispatchIrp what they do not handle themselves.
  if (NT_SUCCESS(status)) {
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    Driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    Driver->DriverUnload = Unload;
  }
  return status;
}
