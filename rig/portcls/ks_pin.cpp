/*
 * ks_pin.cpp - the pins of a WavePci filter: create (the filter's file, the
 * pin object type and the KSPIN_CONNECT with its data format in the
 * name; the miniport's NewStream), the connection state stepped through
 * STOP, ACQUIRE, PAUSE and RUN in order, the data format, the audio
 * position, the stream requests (IOCTL_KS_WRITE_STREAM and
 * IOCTL_KS_READ_STREAM) whose data the miniport gets as mappings through
 * IPortWavePciStream, in order, each request completed when its last
 * mapping is released, and the revocation of the mappings at STOP, which
 * completes every request still queued once (cancelled). A queued request
 * can be cancelled (its caller's end): the mappings of it that the
 * miniport holds are revoked, and it goes back cancelled.
 *
 * The miniport's NewStream hands out its DMA channel and service group
 * with a reference each for the port, as COM out-parameters do; the port
 * releases them when the pin closes.
 */
#include "rig/portcls/pc_private.h"

#include <new>

#include "rig/kernel/rig_verifier.h"
#include "rig/portcls/rig_ks_create.h"

/* Mappings handed out and not released, at most. */
const ULONG PC_MAPPINGS = 256;

struct PcPacket {
  LIST_ENTRY Link;
  PIRP Irp;
  PcBuffer Headers;
  ULONG HeaderCount;
  PcBuffer *Data; /* one per header */
  ULONG *Done;    /* bytes of each header whose mappings were released */
  ULONG NextHeader;
  ULONG NextOffset;
  ULONG Outstanding;
  bool HandedOut;
  bool Cancelled;
};

struct PcMapping {
  PVOID Tag;
  PcPacket *Packet;
  ULONG Header;
  ULONG Bytes;
  bool Released;
};

static KSSTREAM_HEADER *HeaderAt(PcPacket *Packet, ULONG Index)
{
  UCHAR *at = static_cast<UCHAR *>(Packet->Headers.System);
  for (ULONG i = 0; i < Index; i++)
    at += reinterpret_cast<KSSTREAM_HEADER *>(at)->Size;
  return reinterpret_cast<KSSTREAM_HEADER *>(at);
}

static void FreePacket(PcPacket *Packet)
{
  for (ULONG i = 0; i < Packet->HeaderCount; i++)
    PcBufferUnlock(&Packet->Data[i]);
  PcBufferUnlock(&Packet->Headers);
  if (Packet->Data != NULL)
    ExFreePoolWithTag(Packet->Data, PC_TAG_STREAM);
  if (Packet->Done != NULL)
    ExFreePoolWithTag(Packet->Done, PC_TAG_STREAM);
  ExFreePoolWithTag(Packet, PC_TAG_STREAM);
}

/* Completes a request whose data is done with: a capture request's headers
 * tell how much each got. */
static void CompletePacket(PcPacket *Packet, bool Capture, NTSTATUS Status)
{
  PIRP irp = Packet->Irp;
  IoSetCancelRoutine(irp, NULL); /* whoever took it off the queue completes it */
  if (Capture)
    for (ULONG i = 0; i < Packet->HeaderCount; i++)
      HeaderAt(Packet, i)->DataUsed = Packet->Done[i];
  irp->IoStatus.Information = Packet->Headers.Bytes;
  FreePacket(Packet);
  irp->IoStatus.Status = Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* The port's side of a stream: the queue of requests and the mappings
 * handed out of them. It lives as long as the miniport's stream holds it. */
class PcPinStream : public PcUnknown<PcPinStream, IPortWavePciStream, PC_TAG_STREAM> {
public:
  static BOOLEAN Answers(REFIID Iid) { return IsEqualGUID(Iid, IID_IPortWavePciStream); }
  PcPinStream(bool Capture) : Capture(Capture), Miniport(NULL), First(0), Count(0), Refused(false)
  {
    KeInitializeSpinLock(&Lock);
    InitializeListHead(&Packets);
  }

  /* Any IRQL up to DISPATCH_LEVEL. */
  STDMETHODIMP_(NTSTATUS)
  GetMapping(PVOID Tag, PPHYSICAL_ADDRESS PhysicalAddress, PVOID *VirtualAddress, PULONG ByteCount, PULONG Flags)
  {
    KIRQL irql;
    KeAcquireSpinLock(&Lock, &irql);
    PcPacket *packet = NULL;
    for (PLIST_ENTRY e = Packets.Flink; e != &Packets && packet == NULL; e = e->Flink)
      if (!CONTAINING_RECORD(e, PcPacket, Link)->HandedOut)
        packet = CONTAINING_RECORD(e, PcPacket, Link);
    if (packet == NULL || Count == PC_MAPPINGS) {
      Refused = true;
      KeReleaseSpinLock(&Lock, irql);
      return STATUS_NOT_FOUND;
    }
    ULONG header = packet->NextHeader;
    PcBuffer *data = &packet->Data[header];
    UCHAR *at = static_cast<UCHAR *>(data->System) + packet->NextOffset;
    /* A mapping ends at a page boundary, as a scatter/gather element does. */
    ULONG toPage = PAGE_SIZE - (ULONG)((ULONG_PTR)at & (PAGE_SIZE - 1));
    ULONG left = data->Bytes - packet->NextOffset;
    ULONG bytes = left < toPage ? left : toPage;
    packet->NextOffset += bytes;
    if (packet->NextOffset == data->Bytes)
      Advance(packet);
    PcMapping *m = &Ring[(First + Count) % PC_MAPPINGS];
    Count++;
    m->Tag = Tag;
    m->Packet = packet;
    m->Header = header;
    m->Bytes = bytes;
    m->Released = false;
    packet->Outstanding++;
    *VirtualAddress = at;
    *PhysicalAddress = MmGetPhysicalAddress(at);
    *ByteCount = bytes;
    *Flags = packet->HandedOut ? 1 : 0;
    KeReleaseSpinLock(&Lock, irql);
    return STATUS_SUCCESS;
  }

  /* Any IRQL up to DISPATCH_LEVEL. The oldest mapping with the tag. */
  STDMETHODIMP_(NTSTATUS) ReleaseMapping(PVOID Tag)
  {
    KIRQL irql;
    KeAcquireSpinLock(&Lock, &irql);
    PcMapping *m = NULL;
    for (ULONG i = 0; i < Count && m == NULL; i++) {
      PcMapping *candidate = &Ring[(First + i) % PC_MAPPINGS];
      if (!candidate->Released && candidate->Tag == Tag)
        m = candidate;
    }
    if (m == NULL) {
      KeReleaseSpinLock(&Lock, irql);
      return STATUS_UNSUCCESSFUL;
    }
    m->Released = true;
    PcPacket *packet = m->Packet;
    packet->Done[m->Header] += m->Bytes;
    packet->Outstanding--;
    while (Count > 0 && Ring[First].Released) {
      First = (First + 1) % PC_MAPPINGS;
      Count--;
    }
    bool finished = packet->HandedOut && packet->Outstanding == 0;
    if (finished)
      RemoveEntryList(&packet->Link);
    KeReleaseSpinLock(&Lock, irql);
    if (finished) {
      CompletePacket(packet, Capture, packet->Cancelled ? STATUS_CANCELLED : STATUS_SUCCESS);
      Release(); /* the queued request's reference */
    }
    return STATUS_SUCCESS;
  }

  STDMETHODIMP_(NTSTATUS) TerminatePacket()
  {
    RigBugCheck("NOT_IMPLEMENTED: the rig's port class has no IPortWavePciStream::TerminatePacket");
    return STATUS_NOT_IMPLEMENTED;
  }

  /* PASSIVE_LEVEL. Queues a request (which holds a reference on the
   * stream while it is queued); FALSE when it was cancelled already, and
   * then it is the caller's to complete. *Tell: the miniport was refused a
   * mapping since it last heard of one. */
  bool Queue(PcPacket *Packet, bool *Tell)
  {
    *Tell = false;
    PIRP irp = Packet->Irp;
    irp->Tail.Overlay.DriverContext[0] = this;
    KIRQL irql;
    KeAcquireSpinLock(&Lock, &irql);
    IoSetCancelRoutine(irp, CancelPacket);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
      KeReleaseSpinLock(&Lock, irql);
      return false;
    }
    AddRef();
    Skip(Packet);
    InsertTailList(&Packets, &Packet->Link);
    *Tell = Refused;
    Refused = false;
    KeReleaseSpinLock(&Lock, irql);
    return true;
  }

  /* The mappings in hand: the tags of the oldest and the newest; FALSE for
   * none. */
  bool OutstandingTags(PVOID *FirstTag, PVOID *LastTag)
  {
    KIRQL irql;
    KeAcquireSpinLock(&Lock, &irql);
    bool any = false;
    for (ULONG i = 0; i < Count; i++) {
      PcMapping *m = &Ring[(First + i) % PC_MAPPINGS];
      if (m->Released)
        continue;
      if (!any)
        *FirstTag = m->Tag;
      *LastTag = m->Tag;
      any = true;
    }
    KeReleaseSpinLock(&Lock, irql);
    return any;
  }

  /* After the revocation: no mapping is in hand, and every request still
   * queued completes, cancelled. */
  void CancelAll()
  {
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&Lock, &irql);
    First = Count = 0;
    Refused = false;
    while (!IsListEmpty(&Packets))
      InsertTailList(&done, RemoveHeadList(&Packets));
    KeReleaseSpinLock(&Lock, irql);
    while (!IsListEmpty(&done)) {
      CompletePacket(CONTAINING_RECORD(RemoveHeadList(&done), PcPacket, Link), Capture, STATUS_CANCELLED);
      Release();
    }
  }

  /* The miniport's stream that the group's service reaches. */
  void SetMiniport(IMiniportWavePciStream *Stream)
  {
    KIRQL irql;
    KeAcquireSpinLock(&Lock, &irql);
    Miniport = Stream;
    KeReleaseSpinLock(&Lock, irql);
  }
  static void Serve(void *Context)
  {
    PcPinStream *self = static_cast<PcPinStream *>(Context);
    KIRQL irql;
    KeAcquireSpinLock(&self->Lock, &irql);
    IMiniportWavePciStream *stream = self->Miniport;
    if (stream != NULL)
      stream->AddRef();
    KeReleaseSpinLock(&self->Lock, irql);
    if (stream != NULL) {
      stream->Service();
      stream->Release();
    }
  }

private:
  /* DISPATCH_LEVEL, with the cancel spin lock held. */
  static VOID NTAPI CancelPacket(PDEVICE_OBJECT Device, PIRP Irp)
  {
    (void)Device;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    static_cast<PcPinStream *>(Irp->Tail.Overlay.DriverContext[0])->Cancel(Irp);
  }
  /* The queued request of Irp (the lock held), or NULL. */
  PcPacket *Find(PIRP Irp)
  {
    for (PLIST_ENTRY e = Packets.Flink; e != &Packets; e = e->Flink)
      if (CONTAINING_RECORD(e, PcPacket, Link)->Irp == Irp)
        return CONTAINING_RECORD(e, PcPacket, Link);
    return NULL;
  }
  /* The tags of the oldest and the newest mapping in hand of the request
   * (the lock held); FALSE for none. */
  bool TagsOf(PcPacket *Packet, PVOID *FirstTag, PVOID *LastTag)
  {
    bool any = false;
    for (ULONG i = 0; i < Count; i++) {
      PcMapping *m = &Ring[(First + i) % PC_MAPPINGS];
      if (m->Released || m->Packet != Packet)
        continue;
      if (!any)
        *FirstTag = m->Tag;
      *LastTag = m->Tag;
      any = true;
    }
    return any;
  }
  /* No more of a cancelled request is handed out; what the miniport holds
   * of it is revoked (outside the lock: the miniport may call back), and
   * the request goes back cancelled, unless the miniport's own release of
   * its last mapping completed it meanwhile. */
  void Cancel(PIRP Irp)
  {
    KIRQL irql;
    KeAcquireSpinLock(&Lock, &irql);
    PcPacket *packet = Find(Irp);
    if (packet == NULL) {
      KeReleaseSpinLock(&Lock, irql);
      return;
    }
    packet->Cancelled = packet->HandedOut = true;
    PVOID first = NULL, last = NULL;
    IMiniportWavePciStream *stream = TagsOf(packet, &first, &last) ? Miniport : NULL;
    if (stream != NULL)
      stream->AddRef();
    KeReleaseSpinLock(&Lock, irql);
    if (stream != NULL) {
      ULONG revoked = 0;
      stream->RevokeMappings(first, last, &revoked);
      stream->Release();
    }
    KeAcquireSpinLock(&Lock, &irql);
    packet = Find(Irp);
    if (packet != NULL) {
      for (ULONG i = 0; i < Count; i++) {
        PcMapping *m = &Ring[(First + i) % PC_MAPPINGS];
        if (m->Packet == packet)
          m->Released = true;
      }
      while (Count > 0 && Ring[First].Released) {
        First = (First + 1) % PC_MAPPINGS;
        Count--;
      }
      packet->Outstanding = 0;
      RemoveEntryList(&packet->Link);
    }
    KeReleaseSpinLock(&Lock, irql);
    if (packet != NULL) {
      CompletePacket(packet, Capture, STATUS_CANCELLED);
      Release();
    }
  }
  /* Moves past the header just handed out and any empty ones. */
  void Advance(PcPacket *Packet)
  {
    Packet->NextHeader++;
    Packet->NextOffset = 0;
    Skip(Packet);
  }
  void Skip(PcPacket *Packet)
  {
    while (Packet->NextHeader < Packet->HeaderCount && Packet->Data[Packet->NextHeader].Bytes == 0)
      Packet->NextHeader++;
    Packet->HandedOut = Packet->NextHeader == Packet->HeaderCount;
  }

  bool Capture;
  KSPIN_LOCK Lock;
  IMiniportWavePciStream *Miniport;
  LIST_ENTRY Packets;
  PcMapping Ring[PC_MAPPINGS];
  ULONG First;
  ULONG Count;
  bool Refused;
};

struct PcPin {
  PcFileHeader Header;
  PcPort *Port; /* one reference */
  KMUTEX Lock;  /* state changes and the queuing of requests */
  ULONG PinId;
  bool Capture;
  KSSTATE State;
  PKSDATAFORMAT Format;
  IMiniportWavePciStream *Stream;
  PcPinStream *PortStream;
  IServiceGroup *Group;
  IServiceSink *Sink;
  IDmaChannel *Dma;
  ULONGLONG BytesQueued;
};

/* ---- Create and close ---- */

static const WCHAR PIN_PREFIX[] = RIG_KS_PIN_CREATE_PREFIX;

static NTSTATUS CopyFormat(const KSDATAFORMAT *Format, PKSDATAFORMAT *Copy)
{
  *Copy = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPool, Format->FormatSize, PC_TAG_STREAM));
  if (*Copy == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(*Copy, Format, Format->FormatSize);
  return STATUS_SUCCESS;
}

/* The connection request in a pin create's name. */
static NTSTATUS ParseConnect(PFILE_OBJECT File, const KSPIN_CONNECT **Connect, const KSDATAFORMAT **Format)
{
  const ULONG prefixBytes = sizeof(PIN_PREFIX) - sizeof(WCHAR);
  ULONG bytes = File->FileName.Length;
  const UCHAR *name = reinterpret_cast<const UCHAR *>(File->FileName.Buffer);
  if (bytes < prefixBytes || _wcsnicmp(File->FileName.Buffer, PIN_PREFIX, prefixBytes / sizeof(WCHAR)) != 0)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  if (bytes < prefixBytes + sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))
    return STATUS_INVALID_PARAMETER;
  *Connect = reinterpret_cast<const KSPIN_CONNECT *>(name + prefixBytes);
  *Format = reinterpret_cast<const KSDATAFORMAT *>(name + prefixBytes + sizeof(KSPIN_CONNECT));
  ULONG formatRoom = bytes - prefixBytes - sizeof(KSPIN_CONNECT);
  if ((*Format)->FormatSize < sizeof(KSDATAFORMAT) || (*Format)->FormatSize > formatRoom)
    return STATUS_INVALID_PARAMETER;
  const KSPIN_CONNECT *c = *Connect;
  if (!IsEqualGUID(c->Interface.Set, KSINTERFACESETID_Standard) || c->Interface.Id != KSINTERFACE_STANDARD_STREAMING ||
      !IsEqualGUID(c->Medium.Set, KSMEDIUMSETID_Standard) || c->Medium.Id != KSMEDIUM_TYPE_ANYINSTANCE)
    return STATUS_NO_MATCH;
  if (c->PinToHandle != NULL)
    return STATUS_NOT_SUPPORTED; /* no pin-to-pin connections inside the kernel here */
  return STATUS_SUCCESS;
}

static void ReleaseStream(PcPin *Pin)
{
  if (Pin->Group != NULL) {
    if (Pin->Sink != NULL)
      Pin->Group->RemoveMember(Pin->Sink);
    Pin->Group->Release();
  }
  if (Pin->Sink != NULL)
    Pin->Sink->Release();
  if (Pin->PortStream != NULL)
    Pin->PortStream->SetMiniport(NULL);
  if (Pin->Stream != NULL)
    Pin->Stream->Release();
  if (Pin->Dma != NULL)
    Pin->Dma->Release();
  if (Pin->PortStream != NULL)
    Pin->PortStream->Release();
  if (Pin->Format != NULL)
    ExFreePoolWithTag(Pin->Format, PC_TAG_STREAM);
}

NTSTATUS PcPinCreate(PcFilter *Filter, PIRP Irp)
{
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  const KSPIN_CONNECT *connect = NULL;
  const KSDATAFORMAT *format = NULL;
  NTSTATUS status = ParseConnect(file, &connect, &format);
  if (!NT_SUCCESS(status))
    return status;
  PcPort *port = Filter->Port;
  PcPin *pin = static_cast<PcPin *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PcPin), PC_TAG_FILE));
  if (pin == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(pin, sizeof(*pin));
  pin->Header.Kind = PcFilePin;
  KeInitializeMutex(&pin->Lock, 0);
  pin->PinId = connect->PinId;
  pin->State = KSSTATE_STOP;

  PcPortLock(port);
  const PCFILTER_DESCRIPTOR *d = port->Descriptor;
  const PCPIN_DESCRIPTOR *descriptor = NULL;
  if (port->Miniport == NULL || d == NULL)
    status = STATUS_DEVICE_REMOVED;
  else if (connect->PinId >= d->PinCount)
    status = STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status)) {
    descriptor = PcPinDescriptor(d, connect->PinId);
    ULONG limit = descriptor->MaxFilterInstanceCount < descriptor->MaxGlobalInstanceCount
                      ? descriptor->MaxFilterInstanceCount
                      : descriptor->MaxGlobalInstanceCount;
    KSPIN_COMMUNICATION communication = descriptor->KsPinDescriptor.Communication;
    if (port->Kind != PcPortKindWavePci ||
        (communication != KSPIN_COMMUNICATION_SINK && communication != KSPIN_COMMUNICATION_BOTH))
      status = STATUS_INVALID_DEVICE_REQUEST;
    else if (port->PinInstances[connect->PinId] >= limit)
      status = STATUS_UNSUCCESSFUL; /* every instance of the pin is in use */
    else if (!PcFormatMatchesPin(descriptor, format))
      status = STATUS_NO_MATCH;
  }
  if (NT_SUCCESS(status)) {
    pin->Capture = descriptor->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    status = CopyFormat(format, &pin->Format);
  }
  if (NT_SUCCESS(status)) {
    void *memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(PcPinStream), PC_TAG_STREAM);
    pin->PortStream = memory != NULL ? new (memory) PcPinStream(pin->Capture) : NULL;
    status = pin->PortStream != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status))
    status = static_cast<IMiniportWavePci *>(port->Miniport)
                 ->NewStream(&pin->Stream, NULL, NonPagedPool, pin->PortStream, pin->PinId, pin->Capture ? TRUE : FALSE,
                             pin->Format, &pin->Dma, &pin->Group);
  if (NT_SUCCESS(status)) {
    pin->PortStream->SetMiniport(pin->Stream);
    if (pin->Group != NULL) {
      pin->Sink = PcNewSink(PcPinStream::Serve, pin->PortStream);
      status = pin->Sink != NULL ? pin->Group->AddMember(pin->Sink) : STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (NT_SUCCESS(status)) {
    port->PinInstances[pin->PinId]++;
    PcPortAddRef(port);
    pin->Port = port;
    file->FsContext = pin;
  }
  PcPortUnlock(port);
  if (!NT_SUCCESS(status)) {
    ReleaseStream(pin);
    ExFreePoolWithTag(pin, PC_TAG_FILE);
  }
  return status;
}

/* ---- State ---- */

static void Revoke(PcPin *Pin)
{
  PVOID first = NULL, last = NULL;
  if (Pin->PortStream->OutstandingTags(&first, &last)) {
    ULONG revoked = 0;
    Pin->Stream->RevokeMappings(first, last, &revoked);
  }
  Pin->PortStream->CancelAll();
}

/* PASSIVE_LEVEL. One state at a time, as the platform steps. */
static NTSTATUS SetState(PcPin *Pin, KSSTATE Target)
{
  while (Pin->State != Target) {
    KSSTATE next = (KSSTATE)(Pin->State < Target ? Pin->State + 1 : Pin->State - 1);
    NTSTATUS status = Pin->Stream->SetState(next);
    if (!NT_SUCCESS(status))
      return status;
    Pin->State = next;
    if (next == KSSTATE_STOP) {
      Revoke(Pin);
      Pin->BytesQueued = 0;
    }
  }
  return STATUS_SUCCESS;
}

static void LockPin(PcPin *Pin) { KeWaitForSingleObject(&Pin->Lock, Executive, KernelMode, FALSE, NULL); }
static void UnlockPin(PcPin *Pin) { KeReleaseMutex(&Pin->Lock, FALSE); }

NTSTATUS PcPinClose(PcFileHeader *Header)
{
  PcPin *pin = reinterpret_cast<PcPin *>(Header);
  LockPin(pin);
  SetState(pin, KSSTATE_STOP);
  /* Whatever is still queued goes back now (also when the miniport
   * refused to stop). */
  Revoke(pin);
  UnlockPin(pin);
  PcPort *port = pin->Port;
  ReleaseStream(pin);
  PcPortLock(port);
  port->PinInstances[pin->PinId]--;
  PcPortUnlock(port);
  PcPortRelease(port);
  ExFreePoolWithTag(pin, PC_TAG_FILE);
  return STATUS_SUCCESS;
}

/* ---- Properties ---- */

static NTSTATUS ConnectionProperty(PcPin *Pin, PcPropertyCall *Call)
{
  bool get = (Call->Flags & KSPROPERTY_TYPE_GET) != 0;
  bool set = (Call->Flags & KSPROPERTY_TYPE_SET) != 0;
  switch (Call->Property->Id) {
  case KSPROPERTY_CONNECTION_STATE:
    if (get) {
      KSSTATE state = Pin->State;
      return PcAnswerValue(Call, &state, sizeof(state));
    }
    if (set) {
      if (Call->ValueBytes < sizeof(KSSTATE))
        return STATUS_BUFFER_TOO_SMALL;
      KSSTATE target = *reinterpret_cast<const KSSTATE *>(Call->Value);
      if ((ULONG)target > (ULONG)KSSTATE_RUN)
        return STATUS_INVALID_PARAMETER;
      LockPin(Pin);
      NTSTATUS status = SetState(Pin, target);
      UnlockPin(Pin);
      return status;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
  case KSPROPERTY_CONNECTION_DATAFORMAT:
    if (get)
      return PcAnswerValue(Call, Pin->Format, Pin->Format->FormatSize);
    if (set) {
      const KSDATAFORMAT *format = reinterpret_cast<const KSDATAFORMAT *>(Call->Value);
      if (Call->ValueBytes < sizeof(KSDATAFORMAT) || format->FormatSize < sizeof(KSDATAFORMAT) ||
          format->FormatSize > Call->ValueBytes)
        return STATUS_INVALID_BUFFER_SIZE;
      PKSDATAFORMAT copy = NULL;
      NTSTATUS status = CopyFormat(format, &copy);
      if (NT_SUCCESS(status))
        status = Pin->Stream->SetFormat(copy);
      if (!NT_SUCCESS(status)) {
        if (copy != NULL)
          ExFreePoolWithTag(copy, PC_TAG_STREAM);
        return status;
      }
      ExFreePoolWithTag(Pin->Format, PC_TAG_STREAM);
      Pin->Format = copy;
      return STATUS_SUCCESS;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
  default:
    return STATUS_NOT_FOUND;
  }
}

static NTSTATUS PinPropertyCall(void *Context, PcPropertyCall *Call, PIRP Irp)
{
  PcPin *pin = static_cast<PcPin *>(Context);
  PcPort *port = pin->Port;
  if (IsEqualGUID(Call->Property->Set, KSPROPSETID_Connection))
    return ConnectionProperty(pin, Call);
  if (IsEqualGUID(Call->Property->Set, KSPROPSETID_Audio) && Call->Property->Id == KSPROPERTY_AUDIO_POSITION &&
      !(Call->Flags & KSPROPERTY_TYPE_TOPOLOGY)) {
    if ((Call->Flags & KSPROPERTY_TYPE_GET) == 0)
      return STATUS_INVALID_DEVICE_REQUEST;
    ULONGLONG played = 0;
    NTSTATUS status = pin->Stream->GetPosition(&played);
    if (!NT_SUCCESS(status))
      return status;
    KSAUDIO_POSITION position = {played, pin->BytesQueued};
    return PcAnswerValue(Call, &position, sizeof(position));
  }
  PcPortLock(port);
  NTSTATUS status;
  const PCFILTER_DESCRIPTOR *d = port->Descriptor;
  if (port->Miniport == NULL || d == NULL) {
    status = STATUS_DEVICE_REMOVED;
  } else if (Call->Flags & KSPROPERTY_TYPE_TOPOLOGY) {
    ULONG node = Call->InputBytes >= sizeof(KSNODEPROPERTY)
                     ? reinterpret_cast<const KSNODEPROPERTY *>(Call->Input)->NodeId
                     : ULONG(-1);
    status = node < d->NodeCount ? PcAutomationProperty(Call, PcNodeDescriptor(d, node)->AutomationTable,
                                                        port->Miniport, pin->Stream, node, sizeof(KSNODEPROPERTY), Irp)
                                 : STATUS_INVALID_PARAMETER;
  } else {
    status = PcAutomationProperty(Call, PcPinDescriptor(d, pin->PinId)->AutomationTable, port->Miniport, pin->Stream,
                                  ULONG(-1), sizeof(KSPROPERTY), Irp);
  }
  PcPortUnlock(port);
  return status;
}

/* ---- Stream requests ---- */

static NTSTATUS Complete(PIRP Irp, NTSTATUS Status)
{
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

static NTSTATUS BuildPacket(PcPin *Pin, PIRP Irp, PcPacket **Packet)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ULONG bytes = stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (bytes < sizeof(KSSTREAM_HEADER))
    return STATUS_INVALID_BUFFER_SIZE;
  PcPacket *packet = static_cast<PcPacket *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PcPacket), PC_TAG_STREAM));
  if (packet == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(packet, sizeof(*packet));
  packet->Irp = Irp;
  NTSTATUS status = PcBufferLock(&packet->Headers, Irp->RequestorMode, Irp->UserBuffer, bytes, IoModifyAccess);
  /* The headers, each at least a KSSTREAM_HEADER, fill the buffer. */
  ULONG count = 0;
  for (ULONG at = 0; NT_SUCCESS(status) && at < bytes; count++) {
    const KSSTREAM_HEADER *h =
        reinterpret_cast<const KSSTREAM_HEADER *>(static_cast<UCHAR *>(packet->Headers.System) + at);
    if (bytes - at < sizeof(KSSTREAM_HEADER) || h->Size < sizeof(KSSTREAM_HEADER) || h->Size > bytes - at ||
        h->DataUsed > h->FrameExtent)
      status = STATUS_INVALID_PARAMETER;
    else
      at += h->Size;
  }
  if (NT_SUCCESS(status)) {
    packet->Data =
        static_cast<PcBuffer *>(ExAllocatePoolWithTag(NonPagedPool, count * sizeof(PcBuffer), PC_TAG_STREAM));
    packet->Done = static_cast<ULONG *>(ExAllocatePoolWithTag(NonPagedPool, count * sizeof(ULONG), PC_TAG_STREAM));
    status = packet->Data != NULL && packet->Done != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (packet->Data != NULL)
      RtlZeroMemory(packet->Data, count * sizeof(PcBuffer));
    if (packet->Done != NULL)
      RtlZeroMemory(packet->Done, count * sizeof(ULONG));
  }
  for (ULONG i = 0; NT_SUCCESS(status) && i < count; i++) {
    KSSTREAM_HEADER *h = HeaderAt(packet, i);
    packet->HeaderCount = i + 1;
    status = Pin->Capture ? PcBufferLock(&packet->Data[i], Irp->RequestorMode, h->Data, h->FrameExtent, IoWriteAccess)
                          : PcBufferLock(&packet->Data[i], Irp->RequestorMode, h->Data, h->DataUsed, IoReadAccess);
  }
  if (!NT_SUCCESS(status)) {
    FreePacket(packet);
    return status;
  }
  *Packet = packet;
  return STATUS_SUCCESS;
}

static NTSTATUS StreamRequest(PcPin *Pin, PIRP Irp, bool Write)
{
  if (Write == Pin->Capture)
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
  PcPacket *packet = NULL;
  NTSTATUS status = BuildPacket(Pin, Irp, &packet);
  if (!NT_SUCCESS(status))
    return Complete(Irp, status);
  /* Checked and queued under the pin's lock, so that a stop cannot come
   * between and leave the request queued on a stopped pin. */
  LockPin(Pin);
  if (Pin->State == KSSTATE_STOP) {
    UnlockPin(Pin);
    FreePacket(packet);
    return Complete(Irp, STATUS_INVALID_DEVICE_STATE);
  }
  ULONGLONG bytes = 0;
  for (ULONG i = 0; i < packet->HeaderCount; i++)
    bytes += packet->Data[i].Bytes;
  if (bytes == 0) {
    /* No data: nothing for the miniport to take. */
    UnlockPin(Pin);
    CompletePacket(packet, Pin->Capture, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  Pin->BytesQueued += bytes;
  IoMarkIrpPending(Irp);
  bool tell = false;
  if (!Pin->PortStream->Queue(packet, &tell)) {
    UnlockPin(Pin);
    CompletePacket(packet, Pin->Capture, STATUS_CANCELLED);
    return STATUS_PENDING;
  }
  UnlockPin(Pin);
  if (tell)
    Pin->Stream->MappingAvailable();
  return STATUS_PENDING;
}

NTSTATUS PcPinDispatch(PcFileHeader *Header, PIRP Irp)
{
  PcPin *pin = reinterpret_cast<PcPin *>(Header);
  switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode) {
  case IOCTL_KS_PROPERTY:
    return Complete(Irp, PcPropertyRequest(Irp, PinPropertyCall, pin));
  case IOCTL_KS_WRITE_STREAM:
    return StreamRequest(pin, Irp, true);
  case IOCTL_KS_READ_STREAM:
    return StreamRequest(pin, Irp, false);
  default:
    Irp->IoStatus.Information = 0;
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}
