/*
 * wave_stream.cpp - the wave stream (see wave_stream.h).
 *
 * Offsets: HwOffset (the next slot byte of Staging), ClientOffset (the
 * client position within its double half) and HalfProgress (the client
 * bytes of the half in work) move together; they start together at 0
 * whenever a buffer is allocated, so that a stop or a capture pause in the
 * middle of a half cannot leave the next copies beyond the new buffer.
 *
 * Teardown order at STOP: the controller's channels are stopped and the
 * buffer detached before it is freed, since the controller reads and
 * writes it until then.
 */
#include "wdm/wave_stream.h"

#include "wdm/miniport_wave.h"
#include "wdm/staging_buffer.h"

const LONGLONG HNS_PER_SECOND = 10000000;
/* Recording: the first notifications after creation (or a revocation) are
 * skipped, so that the stream drains the half the controller has just
 * written. */
const ULONGLONG CAPTURE_SKIPPED_SERVICES = 2;

NTSTATUS CreateMiniportWaveStream(CMiniportWaveStream **Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType)
{
  *Stream = NULL;
  CMiniportWaveStream *stream = new (PoolType) CMiniportWaveStream(OuterUnknown);
  if (stream == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  static_cast<IMiniportWavePciStream *>(stream)->AddRef();
  *Stream = stream;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveStream::NonDelegatingQueryInterface(REFIID Iid, PVOID *Object)
{
  if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniportWavePciStream)) {
    IMiniportWavePciStream *primary = this;
    primary->AddRef();
    *Object = primary;
    return STATUS_SUCCESS;
  }
  *Object = NULL;
  return STATUS_INVALID_PARAMETER;
}

void CMiniportWaveStream::ComputeSizes()
{
  const WAVEFORMATEX *w = WaveFormatOf(DataFormat);
  Channels = w->nChannels;
  SampleBytes = w->wBitsPerSample / 8;
  HwHalfBytes = Frames * Channels * STAGING_SLOT_BYTES;
  HwBufferBytes = 2 * HwHalfBytes;
  ClientHalfBytes = Frames * Channels * SampleBytes;
  ClientBufferBytes = 2 * ClientHalfBytes;
}

NTSTATUS CMiniportWaveStream::Init(CMiniportWave *Miniport, PPORTWAVEPCISTREAM PortStream, ULONG Device, ULONG Pin,
                                   ULONG Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP *ServiceGroupOut)
{
  *ServiceGroupOut = NULL;
  this->Miniport = Miniport;
  static_cast<IMiniportWavePci *>(Miniport)->AddRef();
  this->DataFormat = DataFormat;
  Frames = Miniport->CtlGetBufferFrames();
  ComputeSizes();
  this->PortStream = PortStream;
  PortStream->AddRef();
  this->Device = Device;
  this->Pin = Pin;
  this->Capture = Capture ? 1 : 0;
  StreamRate = WaveFormatOf(DataFormat)->nSamplesPerSec;
  KeInitializeSpinLock(&StagingLock);

  NTSTATUS status = SetFormat(DataFormat);
  if (!NT_SUCCESS(status))
    return status;
  status = PcNewServiceGroup(&ServiceGroup, NULL);
  if (!NT_SUCCESS(status))
    return status;
  ServiceGroup->AddRef();
  *ServiceGroupOut = ServiceGroup;

  HwOffset = ClientOffset = MappingCount = MappingRemaining = Attached = 0;
  ResetStream();
  HalfProgress = TotalBytes = 0;
  return STATUS_SUCCESS;
}

CMiniportWaveStream::~CMiniportWaveStream()
{
  if (Miniport == NULL)
    return; /* never initialised */
  StopHardware();
  ReleaseStaging();
  PSERVICEGROUP group = ServiceGroup;
  Miniport->ServiceGroups[Capture][Pin] = NULL;
  ServiceGroup = NULL;
  if (group != NULL)
    group->Release();
  Miniport->PinInUse[Capture][Pin] = 0;
  if (Miniport->PinStreams[Capture][Pin] == this)
    Miniport->PinStreams[Capture][Pin] = NULL;
  Miniport->CurrentStream = NULL;
  static_cast<IMiniportWavePci *>(Miniport)->Release();
  Miniport = NULL;
  if (PortStream != NULL)
    PortStream->Release();
  PortStream = NULL;
}

/* ---- The controller's side ---- */

BOOLEAN CMiniportWaveStream::PinRuleAllows()
{
  return Pin != WAVE_FILTER_PIN_RENDER || !Miniport->PinInUse[Capture][WAVE_FILTER_PIN_DIGITAL];
}

/* Gives the controller's channels up to the digital stream: what RUN did
 * there is undone now, and the stream runs on without them. */
void CMiniportWaveStream::YieldController()
{
  if (!DrivesController)
    return;
  if (Running) {
    Miniport->CtlRegisterNotify(Capture, Pin, FALSE);
    Miniport->CtlStop(Capture, Device, Pin, Channels);
  }
  if (Attached) {
    Miniport->CtlAttachBuffer(Capture, Device, Pin, Channels, NULL, 0, 0);
    Attached = 0;
  }
  DrivesController = FALSE;
}

void CMiniportWaveStream::StopHardware()
{
  if (!Running)
    return;
  Running = 0;
  if (DrivesController) {
    Miniport->CtlRegisterNotify(Capture, Pin, FALSE);
    Miniport->CtlStop(Capture, Device, Pin, Channels);
  }
}

void CMiniportWaveStream::StartHardware()
{
  if (Capture)
    MappingRemaining = 0; /* what is left of it was meant for earlier halves */
  if (DrivesController)
    Miniport->CtlStart(Capture, Device, Pin, Channels);
  Running = 1;
  Miniport->ServiceGroups[Capture][Pin] = ServiceGroup;
}

void CMiniportWaveStream::ResetStream()
{
  if (Running && DrivesController)
    Miniport->CtlStop(Capture, Device, Pin, Channels);
  MappingRemaining = 0;
  Running = 0;
  CompletedBytes = 0;
  ServiceCount = 0;
}

/* Detaches (if attached) and frees the buffer; the hardware is stopped
 * already. Taken out from under the lock, so that a service still in
 * flight finds no buffer rather than a freed one. */
void CMiniportWaveStream::ReleaseStaging()
{
  if (Attached) {
    Miniport->CtlRegisterNotify(Capture, Pin, FALSE);
    Miniport->CtlAttachBuffer(Capture, Device, Pin, Channels, NULL, 0, 0);
    Attached = 0;
  }
  KIRQL irql;
  KeAcquireSpinLock(&StagingLock, &irql);
  UCHAR *staging = Staging;
  Staging = NULL;
  KeReleaseSpinLock(&StagingLock, irql);
  StagingFree(staging);
}

/* ---- Format and state ---- */

STDMETHODIMP_(NTSTATUS) CMiniportWaveStream::SetFormat(PKSDATAFORMAT Format)
{
  if (Running)
    return STATUS_INVALID_DEVICE_REQUEST;
  if (!NT_SUCCESS(ValidateFormat(Format)))
    return STATUS_INVALID_DEVICE_REQUEST;
  const WAVEFORMATEX *w = WaveFormatOf(Format);
  /* Only user mode changes the card's rate: a render stream plays at it. */
  if (!Capture && w->nSamplesPerSec != Miniport->CtlGetSampleRate(0))
    return STATUS_INVALID_DEVICE_REQUEST;
  USHORT tag = 0;
  WaveSubformatTag(Format->SubFormat, &tag);
  ULONG nonPcm = tag == WAVE_TAG_AC3_SPDIF || tag == WAVE_TAG_WMA_SPDIF || tag == WAVE_TAG_DTS ? 1 : 0;
  DataFormat = Format;
  StreamRate = w->nSamplesPerSec;
  Frames = Miniport->CtlGetBufferFrames();
  ComputeSizes();
  return Miniport->CtlSetFormat(Device, w->nSamplesPerSec, w->nChannels, w->wBitsPerSample, nonPcm);
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveStream::SetState(KSSTATE State)
{
  switch (State) {
  case KSSTATE_STOP:
    StopHardware();
    ReleaseStaging();
    TotalBytes = HalfProgress = 0;
    return STATUS_SUCCESS;
  case KSSTATE_ACQUIRE:
  case KSSTATE_PAUSE:
    StopHardware();
    if (Capture) {
      MappingCount = 0;
      TotalBytes = HalfProgress = CompletedBytes = 0;
    }
    return STATUS_SUCCESS;
  case KSSTATE_RUN: {
    if (Running)
      return STATUS_SUCCESS;
    ReleaseStaging(); /* the buffer of a RUN before a PAUSE */
    UCHAR *staging = StagingAllocate(HwBufferBytes);
    if (staging == NULL)
      return STATUS_INSUFFICIENT_RESOURCES;
    KIRQL irql;
    KeAcquireSpinLock(&StagingLock, &irql);
    Staging = staging;
    HwOffset = ClientOffset = 0;
    HalfProgress = 0;
    /* The controller starts its channels again: a recording skips the
     * halves it writes first, as after the stream's creation. */
    ServiceCount = 0;
    KeReleaseSpinLock(&StagingLock, irql);
    DrivesController = PinRuleAllows();
    CMiniportWaveStream *render = Miniport->PinStreams[Capture][WAVE_FILTER_PIN_RENDER];
    if (Pin == WAVE_FILTER_PIN_DIGITAL && render != NULL)
      render->YieldController();
    if (DrivesController) {
      Miniport->CtlRegisterNotify(Capture, Pin, TRUE);
      Miniport->CtlAttachBuffer(Capture, Device, Pin, Channels, Staging, HwHalfBytes, Channels);
      Attached = 1;
    }
    if (!Capture)
      ProcessHalfBuffer(); /* one half ahead of the controller */
    StartHardware();
    return STATUS_SUCCESS;
  }
  default:
    return STATUS_SUCCESS;
  }
}

/* ---- Positions and framing ---- */

STDMETHODIMP_(NTSTATUS) CMiniportWaveStream::GetPosition(PULONGLONG Position)
{
  ULONG frames = Miniport->CtlGetPosition(Capture, Pin);
  if (!Running) {
    *Position = 0;
    return STATUS_SUCCESS;
  }
  ULONGLONG base = CompletedBytes >= ClientHalfBytes ? CompletedBytes - ClientHalfBytes : CompletedBytes;
  ULONGLONG engine = (ULONGLONG)Channels * SampleBytes * frames;
  *Position = base + (ClientHalfBytes != 0 ? engine % ClientHalfBytes : 0);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition)
{
  LONGLONG perByte = HNS_PER_SECOND / ((LONGLONG)Channels * SampleBytes);
  *PhysicalPosition = perByte * *PhysicalPosition / (LONGLONG)StreamRate;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveStream::GetAllocatorFraming(PKSALLOCATOR_FRAMING Framing)
{
  Framing->RequirementsFlags = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY;
  Framing->PoolType = NonPagedPool;
  Framing->Frames = 1;
  Framing->FrameSize = ClientHalfBytes;
  Framing->FileAlignment = FILE_LONG_ALIGNMENT;
  return STATUS_SUCCESS;
}

/* ---- Mappings ---- */

STDMETHODIMP_(NTSTATUS) CMiniportWaveStream::RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked)
{
  (void)FirstTag;
  (void)LastTag;
  ULONG was = Running;
  StopHardware();
  ResetStream();
  if (was) {
    if (DrivesController)
      Miniport->CtlRegisterNotify(Capture, Pin, TRUE);
    StartHardware();
  }
  *MappingsRevoked = 1;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CMiniportWaveStream::MappingAvailable()
{
  if (Running)
    ProcessHalfBuffer();
}

ULONG CMiniportWaveStream::CopyMappingData(UCHAR *Mapping, LONG Length)
{
  if (Length < 0 || ClientHalfBytes == 0)
    return 0;
  ULONG toHalfEnd = ClientHalfBytes - ClientOffset % ClientHalfBytes;
  ULONG n = (ULONG)Length < toHalfEnd ? (ULONG)Length : toHalfEnd;
  if (Capture)
    StagingCapture(Staging, HwBufferBytes, &HwOffset, Mapping, n, SampleBytes);
  else
    StagingRender(Staging, HwBufferBytes, &HwOffset, Mapping, n, SampleBytes);
  ClientOffset = (ClientOffset + n) % ClientBufferBytes;
  TotalBytes += n;
  return n;
}

NTSTATUS CMiniportWaveStream::ProcessHalfBuffer()
{
  KIRQL irql;
  KeAcquireSpinLock(&StagingLock, &irql);
  if (Staging == NULL) {
    KeReleaseSpinLock(&StagingLock, irql);
    return STATUS_SUCCESS;
  }
  /* A mapping in hand is used up before the half is looked at again; a
   * new one is taken only when none is in hand. */
  bool continuing = MappingRemaining > 0;
  for (;;) {
    if (!continuing) {
      if (HalfProgress >= ClientHalfBytes) {
        HalfProgress -= ClientHalfBytes;
        HwOffset %= HwBufferBytes;
        CompletedBytes += ClientHalfBytes;
        KeReleaseSpinLock(&StagingLock, irql);
        return STATUS_SUCCESS;
      }
    }
    if (MappingRemaining == 0) {
      PHYSICAL_ADDRESS physical;
      PVOID virt = NULL;
      ULONG bytes = 0, flags = 0;
      NTSTATUS status = PortStream->GetMapping(&MappingCount, &physical, &virt, &bytes, &flags);
      if (!NT_SUCCESS(status)) {
        KeReleaseSpinLock(&StagingLock, irql);
        return status;
      }
      MappingPhysical = (ULONGLONG)physical.QuadPart;
      MappingVirtual = static_cast<UCHAR *>(virt);
      MappingRemaining = bytes;
    }
    continuing = false;
    ULONG n = CopyMappingData(MappingVirtual, (LONG)MappingRemaining);
    HalfProgress += n;
    MappingRemaining -= n;
    if (MappingRemaining == 0) {
      PortStream->ReleaseMapping(&MappingCount);
      MappingCount++;
    } else {
      MappingPhysical += n;
      MappingVirtual += n;
    }
  }
}

STDMETHODIMP_(void) CMiniportWaveStream::Service()
{
  if (!Running)
    return;
  ServiceCount++;
  if (Capture && ServiceCount <= CAPTURE_SKIPPED_SERVICES)
    return;
  ULONGLONG before = TotalBytes;
  ProcessHalfBuffer();
  if (TotalBytes == before) {
    /* Nothing moved: the controller plays silence, and recorded samples
     * that nobody took are dropped. */
    KIRQL irql;
    KeAcquireSpinLock(&StagingLock, &irql);
    if (Staging != NULL)
      RtlZeroMemory(Staging, HwBufferBytes);
    KeReleaseSpinLock(&StagingLock, irql);
  }
}
