/*
 * ports.cpp - the port objects (WavePci, Topology, and of WaveCyclic only
 * the object that answers IPortEvents), PcNewPort, service groups
 * (PcNewServiceGroup), the master DMA channel of a WavePci port over the
 * DMA adapter of the adapter's physical device, and the resource list that
 * the adapter's start routine gets.
 *
 * Every port also answers IUnregisterSubdevice, IUnregisterPhysicalConnection
 * and IPortEvents, as the platform's ports do. PcNewMiniport knows the
 * platform's built-in miniports only to say that they are not here. Interfaces and methods that
 * the drivers served here do not use fail loudly as not implemented.
 */
#include "rig/portcls/pc_private.h"

#include <new>

#include "rig/kernel/rig_verifier.h"

/* The port's own state behind its IUnknown; no interface of the platform. */
static const GUID IID_RigPcPort = {0x5a1d3c70, 0x6b2e, 0x4c1f, {0x9e, 0x31, 0x2d, 0x77, 0x80, 0x4a, 0x11, 0xc5}};

static void NotImplemented(const char *What) { RigBugCheck("NOT_IMPLEMENTED: the rig's port class has no %s", What); }

/* Objects of this driver live in non-paged pool and are built in place. */
template <class T, class... A> static T *PcCreate(A... Args)
{
  void *memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), PC_TAG_OBJECT);
  return memory != NULL ? new (memory) T(Args...) : NULL;
}

/* ---- Service groups ---- */

/* A sink that calls a routine: how the port serves a miniport or a pin
 * through a service group. */
class PcSink : public PcUnknown<PcSink, IServiceSink, PC_TAG_OBJECT> {
public:
  static BOOLEAN Answers(REFIID Iid) { return IsEqualGUID(Iid, IID_IServiceSink); }
  PcSink(void (*Routine)(void *), void *Context) : Routine(Routine), Context(Context) {}
  STDMETHODIMP_(void) RequestService() { Routine(Context); }

private:
  void (*Routine)(void *);
  void *Context;
};

IServiceSink *PcNewSink(void (*Routine)(void *), void *Context) { return PcCreate<PcSink>(Routine, Context); }

const ULONG PC_GROUP_MEMBERS = 8;

/* A group serves its members in a DPC of its own: RequestService queues
 * it, and the DPC calls each member's RequestService at DISPATCH_LEVEL. */
class PcServiceGroup : public PcUnknown<PcServiceGroup, IServiceGroup, PC_TAG_OBJECT> {
public:
  static BOOLEAN Answers(REFIID Iid)
  {
    return IsEqualGUID(Iid, IID_IServiceSink) || IsEqualGUID(Iid, IID_IServiceGroup);
  }
  PcServiceGroup() : Count(0)
  {
    KeInitializeSpinLock(&Lock);
    KeInitializeDpc(&Dpc, ServiceDpc, this);
  }
  ~PcServiceGroup()
  {
    for (ULONG i = 0; i < Count; i++)
      Members[i]->Release();
  }
  /* Any IRQL up to DISPATCH_LEVEL. A queued DPC holds a reference. */
  STDMETHODIMP_(void) RequestService()
  {
    AddRef();
    if (!KeInsertQueueDpc(&Dpc, NULL, NULL))
      Release();
  }
  STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK Sink)
  {
    KIRQL irql;
    KeAcquireSpinLock(&Lock, &irql);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (Count < PC_GROUP_MEMBERS) {
      Sink->AddRef();
      Members[Count++] = Sink;
      status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&Lock, irql);
    return status;
  }
  STDMETHODIMP_(void) RemoveMember(PSERVICESINK Sink)
  {
    KIRQL irql;
    KeAcquireSpinLock(&Lock, &irql);
    IServiceSink *removed = NULL;
    for (ULONG i = 0; i < Count && removed == NULL; i++) {
      if (Members[i] == Sink) {
        removed = Members[i];
        for (ULONG j = i + 1; j < Count; j++)
          Members[j - 1] = Members[j];
        Count--;
      }
    }
    KeReleaseSpinLock(&Lock, irql);
    if (removed != NULL)
      removed->Release();
  }
  STDMETHODIMP_(void) SupportDelayedService() { NotImplemented("delayed service of a service group"); }
  STDMETHODIMP_(void) RequestDelayedService(ULONGLONG Delay)
  {
    (void)Delay;
    NotImplemented("delayed service of a service group");
  }
  STDMETHODIMP_(void) CancelDelayedService() { NotImplemented("delayed service of a service group"); }

private:
  static VOID NTAPI ServiceDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2)
  {
    (void)Dpc;
    (void)Arg1;
    (void)Arg2;
    PcServiceGroup *group = static_cast<PcServiceGroup *>(Context);
    IServiceSink *members[PC_GROUP_MEMBERS];
    KeAcquireSpinLockAtDpcLevel(&group->Lock);
    ULONG count = group->Count;
    for (ULONG i = 0; i < count; i++) {
      members[i] = group->Members[i];
      members[i]->AddRef();
    }
    KeReleaseSpinLockFromDpcLevel(&group->Lock);
    for (ULONG i = 0; i < count; i++) {
      members[i]->RequestService();
      members[i]->Release();
    }
    group->Release();
  }

  KSPIN_LOCK Lock;
  KDPC Dpc;
  IServiceSink *Members[PC_GROUP_MEMBERS];
  ULONG Count;
};

RIG_PC_EXPORT NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP *OutServiceGroup, PUNKNOWN OuterUnknown)
{
  *OutServiceGroup = NULL;
  if (OuterUnknown != NULL) {
    NotImplemented("aggregation of a service group");
    return STATUS_NOT_IMPLEMENTED;
  }
  PcServiceGroup *group = PcCreate<PcServiceGroup>();
  if (group == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  *OutServiceGroup = group;
  return STATUS_SUCCESS;
}

/* ---- The master DMA channel ---- */

class PcDmaChannel : public PcUnknown<PcDmaChannel, IDmaChannel, PC_TAG_OBJECT> {
public:
  static BOOLEAN Answers(REFIID Iid) { return IsEqualGUID(Iid, IID_IDmaChannel); }
  PcDmaChannel(PDMA_ADAPTER Adapter, ULONG MaximumLength)
      : Adapter(Adapter), MaximumLength(MaximumLength), Buffer(NULL), Allocated(0), Size(0)
  {
    Physical.QuadPart = 0;
  }
  ~PcDmaChannel()
  {
    FreeBuffer();
    Adapter->DmaOperations->PutDmaAdapter(Adapter);
  }
  STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS Constraint)
  {
    (void)Constraint;
    if (Buffer != NULL || BufferSize == 0 || BufferSize > MaximumLength)
      return STATUS_INVALID_PARAMETER;
    Buffer = Adapter->DmaOperations->AllocateCommonBuffer(Adapter, BufferSize, &Physical, FALSE);
    if (Buffer == NULL)
      return STATUS_INSUFFICIENT_RESOURCES;
    Allocated = Size = BufferSize;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(void) FreeBuffer()
  {
    if (Buffer != NULL)
      Adapter->DmaOperations->FreeCommonBuffer(Adapter, Allocated, Physical, Buffer, FALSE);
    Buffer = NULL;
    Allocated = Size = 0;
    Physical.QuadPart = 0;
  }
  STDMETHODIMP_(ULONG) TransferCount() { return MaximumLength; }
  STDMETHODIMP_(ULONG) MaximumBufferSize() { return MaximumLength; }
  STDMETHODIMP_(ULONG) AllocatedBufferSize() { return Allocated; }
  STDMETHODIMP_(ULONG) BufferSize() { return Size; }
  STDMETHODIMP_(void) SetBufferSize(ULONG BufferSize)
  {
    if (BufferSize <= Allocated)
      Size = BufferSize;
  }
  STDMETHODIMP_(PVOID) SystemAddress() { return Buffer; }
  STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() { return Physical; }
  STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() { return reinterpret_cast<PADAPTER_OBJECT>(Adapter); }
  STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount)
  {
    RtlCopyMemory(Destination, Source, ByteCount);
  }
  STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount)
  {
    RtlCopyMemory(Destination, Source, ByteCount);
  }

private:
  PDMA_ADAPTER Adapter;
  ULONG MaximumLength;
  PVOID Buffer;
  PHYSICAL_ADDRESS Physical;
  ULONG Allocated;
  ULONG Size;
};

/* ---- The resource list of a start ---- */

static SIZE_T ResourceListBytes(PCM_RESOURCE_LIST List)
{
  if (List == NULL)
    return 0;
  const UCHAR *at = reinterpret_cast<const UCHAR *>(List->List);
  for (ULONG i = 0; i < List->Count; i++) {
    const CM_FULL_RESOURCE_DESCRIPTOR *full = reinterpret_cast<const CM_FULL_RESOURCE_DESCRIPTOR *>(at);
    at += FIELD_OFFSET(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors) +
          full->PartialResourceList.Count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  }
  return (SIZE_T)(at - reinterpret_cast<const UCHAR *>(List));
}

static PCM_RESOURCE_LIST CopyResourceList(PCM_RESOURCE_LIST List)
{
  SIZE_T bytes = ResourceListBytes(List);
  if (bytes == 0)
    return NULL;
  PCM_RESOURCE_LIST copy = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(NonPagedPool, bytes, PC_TAG_OBJECT));
  if (copy != NULL)
    RtlCopyMemory(copy, List, bytes);
  return copy;
}

const ULONG PC_RESOURCE_LIST_MAGIC = 'LrPc';

class PcResourceList : public PcUnknown<PcResourceList, IResourceList, PC_TAG_OBJECT> {
public:
  static BOOLEAN Answers(REFIID Iid) { return IsEqualGUID(Iid, IID_IResourceList); }
  PcResourceList(PCM_RESOURCE_LIST Translated, PCM_RESOURCE_LIST Raw)
      : Magic(PC_RESOURCE_LIST_MAGIC), Translated(Translated), Raw(Raw)
  {
  }
  ~PcResourceList()
  {
    Magic = 0;
    if (Translated != NULL)
      ExFreePoolWithTag(Translated, PC_TAG_OBJECT);
    if (Raw != NULL)
      ExFreePoolWithTag(Raw, PC_TAG_OBJECT);
  }
  STDMETHODIMP_(ULONG) NumberOfEntries()
  {
    return Translated != NULL && Translated->Count > 0 ? Translated->List[0].PartialResourceList.Count : 0;
  }
  STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE Type)
  {
    ULONG count = 0;
    while (Find(Translated, Type, count) != NULL)
      count++;
    return count;
  }
  STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindTranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index)
  {
    return Find(Translated, Type, Index);
  }
  STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindUntranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index)
  {
    return Find(Raw, Type, Index);
  }
  STDMETHODIMP_(NTSTATUS) AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR T, PCM_PARTIAL_RESOURCE_DESCRIPTOR U)
  {
    (void)T;
    (void)U;
    NotImplemented("resource sublists (IResourceList::AddEntry)");
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS) AddEntryFromParent(IResourceList *Parent, CM_RESOURCE_TYPE Type, ULONG Index)
  {
    (void)Parent;
    (void)Type;
    (void)Index;
    NotImplemented("resource sublists (IResourceList::AddEntryFromParent)");
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() { return Translated; }
  STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() { return Raw; }

  /* PC_RESOURCE_LIST_MAGIC while the list lives; its freed block reads
   * otherwise. */
  ULONG Magic;

private:
  static PCM_PARTIAL_RESOURCE_DESCRIPTOR Find(PCM_RESOURCE_LIST List, CM_RESOURCE_TYPE Type, ULONG Index)
  {
    if (List == NULL || List->Count == 0)
      return NULL;
    PCM_PARTIAL_RESOURCE_LIST partial = &List->List[0].PartialResourceList;
    for (ULONG i = 0; i < partial->Count; i++)
      if (partial->PartialDescriptors[i].Type == Type && Index-- == 0)
        return &partial->PartialDescriptors[i];
    return NULL;
  }

  PCM_RESOURCE_LIST Translated;
  PCM_RESOURCE_LIST Raw;
};

/* Every resource list in the rig is one of these, so a list whose block
 * no longer reads as one has been released. */
BOOLEAN PcResourceListLive(IResourceList *List)
{
  return static_cast<PcResourceList *>(List)->Magic == PC_RESOURCE_LIST_MAGIC;
}

NTSTATUS PcNewResourceListObject(PRESOURCELIST *List, PCM_RESOURCE_LIST Translated, PCM_RESOURCE_LIST Raw)
{
  *List = NULL;
  PCM_RESOURCE_LIST translated = CopyResourceList(Translated);
  PCM_RESOURCE_LIST raw = CopyResourceList(Raw);
  PcResourceList *list = NULL;
  if ((Translated == NULL || translated != NULL) && (Raw == NULL || raw != NULL))
    list = PcCreate<PcResourceList>(translated, raw);
  if (list == NULL) {
    if (translated != NULL)
      ExFreePoolWithTag(translated, PC_TAG_OBJECT);
    if (raw != NULL)
      ExFreePoolWithTag(raw, PC_TAG_OBJECT);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *List = list;
  return STATUS_SUCCESS;
}

/* ---- Ports ---- */

static void ServeMiniport(void *Context)
{
  PcPort *port = static_cast<PcPort *>(Context);
  if (port->Kind == PcPortKindWavePci)
    static_cast<IMiniportWavePci *>(port->Miniport)->Service();
}

/* What every port does, whatever its primary interface. */
template <class Primary>
class PcPortObject : public Primary,
                     public IUnregisterSubdevice,
                     public IUnregisterPhysicalConnection,
                     public IPortEvents {
public:
  explicit PcPortObject(PcPortKind Kind) : References(1)
  {
    RtlZeroMemory(&State, sizeof(State));
    State.Kind = Kind;
    State.Object = static_cast<Primary *>(this);
    KeInitializeMutex(&State.Lock, 0);
  }
  /* Not virtual: the last release destroys the object through Destroy,
   * so that no deleting destructor (and no C++ runtime) is needed. */
  ~PcPortObject()
  {
    PcPortReleaseChildren(&State);
    if (State.PinInstances != NULL)
      ExFreePoolWithTag(State.PinInstances, PC_TAG_PORT);
  }

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object)
  {
    if (IsEqualGUID(Iid, IID_RigPcPort)) {
      *Object = &State;
    } else if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IPort) || IsPrimary(Iid)) {
      *Object = static_cast<Primary *>(this);
    } else if (IsEqualGUID(Iid, IID_IUnregisterSubdevice)) {
      *Object = static_cast<IUnregisterSubdevice *>(this);
    } else if (IsEqualGUID(Iid, IID_IUnregisterPhysicalConnection)) {
      *Object = static_cast<IUnregisterPhysicalConnection *>(this);
    } else if (IsEqualGUID(Iid, IID_IPortEvents)) {
      *Object = static_cast<IPortEvents *>(this);
    } else {
      *Object = NULL;
      return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(ULONG) AddRef() { return (ULONG)InterlockedIncrement(&References); }
  STDMETHODIMP_(ULONG) Release()
  {
    LONG left = InterlockedDecrement(&References);
    if (left == 0)
      Destroy();
    return (ULONG)left;
  }

  /* IPort */
  STDMETHODIMP_(NTSTATUS)
  Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
       PRESOURCELIST ResourceList)
  {
    (void)Irp;
    if (State.Miniport != NULL || PcAdapterOf(DeviceObject) == NULL || UnknownMiniport == NULL)
      return STATUS_INVALID_PARAMETER;
    if (ResourceList != NULL && !PcResourceListLive(ResourceList)) {
      RigBugCheck("PORTCLS: a port's Init was given resource list %p, which has been released", ResourceList);
      return STATUS_INVALID_PARAMETER;
    }
    State.Device = DeviceObject;
    NTSTATUS status = InitMiniport(UnknownMiniport, UnknownAdapter, ResourceList);
    if (NT_SUCCESS(status))
      status = State.Miniport->GetDescription(&State.Descriptor);
    if (NT_SUCCESS(status) && State.Descriptor == NULL)
      status = STATUS_INVALID_DEVICE_REQUEST;
    if (NT_SUCCESS(status) && State.Descriptor->PinCount > 0) {
      SIZE_T bytes = State.Descriptor->PinCount * sizeof(ULONG);
      State.PinInstances = static_cast<ULONG *>(ExAllocatePoolWithTag(NonPagedPool, bytes, PC_TAG_PORT));
      if (State.PinInstances == NULL)
        status = STATUS_INSUFFICIENT_RESOURCES;
      else
        RtlZeroMemory(State.PinInstances, bytes);
    }
    if (NT_SUCCESS(status)) {
      PVOID notify = NULL;
      if (NT_SUCCESS(State.Miniport->QueryInterface(IID_IPowerNotify, &notify)))
        State.PowerNotify = static_cast<IPowerNotify *>(notify);
    }
    if (NT_SUCCESS(status) && State.MiniportGroup != NULL) {
      State.MiniportSink = PcNewSink(ServeMiniport, &State);
      status = State.MiniportSink != NULL ? State.MiniportGroup->AddMember(State.MiniportSink)
                                          : STATUS_INSUFFICIENT_RESOURCES;
    }
    return status;
  }
  STDMETHODIMP_(NTSTATUS)
  GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
                    PULONG ResultLength)
  {
    PcAdapter *adapter = State.Device != NULL ? PcAdapterOf(State.Device) : NULL;
    if (adapter == NULL)
      return STATUS_INVALID_DEVICE_REQUEST;
    return IoGetDeviceProperty(adapter->Pdo, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
  }
  STDMETHODIMP_(NTSTATUS)
  NewRegistryKey(PREGISTRYKEY *OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                 POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition)
  {
    (void)OuterUnknown;
    (void)RegistryKeyType;
    (void)DesiredAccess;
    (void)ObjectAttributes;
    (void)CreateOptions;
    (void)Disposition;
    *OutRegistryKey = NULL;
    NotImplemented("registry keys of ports (IPort::NewRegistryKey)");
    return STATUS_NOT_IMPLEMENTED;
  }

  /* IUnregisterSubdevice */
  STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
  {
    return PcUnregisterSubdevice(DeviceObject, Unknown);
  }

  /* IUnregisterPhysicalConnection */
  STDMETHODIMP_(NTSTATUS)
  UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin, PUNKNOWN ToUnknown,
                               ULONG ToPin)
  {
    return PcUnregisterPhysicalConnection(DeviceObject, FromUnknown, FromPin, ToUnknown, ToPin);
  }
  STDMETHODIMP_(NTSTATUS)
  UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                         PUNICODE_STRING ToString, ULONG ToPin)
  {
    (void)DeviceObject;
    (void)FromUnknown;
    (void)FromPin;
    (void)ToString;
    (void)ToPin;
    NotImplemented("physical connections to external filters");
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS)
  UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT DeviceObject, PUNICODE_STRING FromString, ULONG FromPin,
                                           PUNKNOWN ToUnknown, ULONG ToPin)
  {
    (void)DeviceObject;
    (void)FromString;
    (void)FromPin;
    (void)ToUnknown;
    (void)ToPin;
    NotImplemented("physical connections from external filters");
    return STATUS_NOT_IMPLEMENTED;
  }

  /* IPortEvents: no automation table served here has events, so no client
   * can have enabled one: there is nothing to add to or to signal. */
  STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY EventEntry)
  {
    (void)EventEntry;
    NotImplemented("kernel-streaming events (IPortEvents::AddEventToEventList)");
  }
  STDMETHODIMP_(void)
  GenerateEventList(GUID *Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent, ULONG NodeId)
  {
    (void)Set;
    (void)EventId;
    (void)PinEvent;
    (void)PinId;
    (void)NodeEvent;
    (void)NodeId;
  }

  PcPort State;

protected:
  virtual void Destroy() = 0;
  virtual BOOLEAN IsPrimary(REFIID Iid) = 0;
  virtual NTSTATUS InitMiniport(IUnknown *Miniport, IUnknown *Adapter, PRESOURCELIST Resources) = 0;

private:
  volatile LONG References;
};

class PcPortWavePci : public PcPortObject<IPortWavePci> {
public:
  PcPortWavePci() : PcPortObject<IPortWavePci>(PcPortKindWavePci) {}

  STDMETHODIMP_(VOID) Notify(PSERVICEGROUP ServiceGroup)
  {
    if (ServiceGroup != NULL)
      ServiceGroup->RequestService();
  }
  /* PASSIVE_LEVEL: the adapter comes from the adapter's physical device. */
  STDMETHODIMP_(NTSTATUS)
  NewMasterDmaChannel(PDMACHANNEL *DmaChannel, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, PRESOURCELIST ResourceList,
                      BOOLEAN ScatterGather, BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses, BOOLEAN IgnoreCount,
                      DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed, ULONG MaximumLength, ULONG DmaPort)
  {
    (void)PoolType;
    (void)ResourceList;
    *DmaChannel = NULL;
    if (OuterUnknown != NULL) {
      NotImplemented("aggregation of a DMA channel");
      return STATUS_NOT_IMPLEMENTED;
    }
    PcAdapter *adapter = State.Device != NULL ? PcAdapterOf(State.Device) : NULL;
    if (adapter == NULL)
      return STATUS_INVALID_DEVICE_REQUEST;
    DEVICE_DESCRIPTION description = {};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.ScatterGather = ScatterGather;
    description.Dma32BitAddresses = Dma32BitAddresses;
    description.Dma64BitAddresses = Dma64BitAddresses;
    description.IgnoreCount = IgnoreCount;
    description.DmaWidth = DmaWidth;
    description.DmaSpeed = DmaSpeed;
    description.MaximumLength = MaximumLength;
    description.DmaPort = DmaPort;
    description.InterfaceType = PCIBus;
    ULONG mapRegisters = 0;
    PDMA_ADAPTER dma = IoGetDmaAdapter(adapter->Pdo, &description, &mapRegisters);
    if (dma == NULL)
      return STATUS_DEVICE_CONFIGURATION_ERROR;
    PcDmaChannel *channel = PcCreate<PcDmaChannel>(dma, MaximumLength);
    if (channel == NULL) {
      dma->DmaOperations->PutDmaAdapter(dma);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    *DmaChannel = channel;
    return STATUS_SUCCESS;
  }

protected:
  void Destroy()
  {
    this->~PcPortWavePci();
    ExFreePoolWithTag(this, PC_TAG_PORT);
  }
  BOOLEAN IsPrimary(REFIID Iid) { return IsEqualGUID(Iid, IID_IPortWavePci); }
  NTSTATUS InitMiniport(IUnknown *Miniport, IUnknown *Adapter, PRESOURCELIST Resources)
  {
    PVOID object = NULL;
    NTSTATUS status = Miniport->QueryInterface(IID_IMiniportWavePci, &object);
    if (!NT_SUCCESS(status))
      return status;
    IMiniportWavePci *miniport = static_cast<IMiniportWavePci *>(object);
    State.Miniport = miniport;
    return miniport->Init(Adapter, Resources, this, &State.MiniportGroup);
  }
};

class PcPortTopology : public PcPortObject<IPortTopology> {
public:
  PcPortTopology() : PcPortObject<IPortTopology>(PcPortKindTopology) {}

protected:
  void Destroy()
  {
    this->~PcPortTopology();
    ExFreePoolWithTag(this, PC_TAG_PORT);
  }
  BOOLEAN IsPrimary(REFIID Iid) { return IsEqualGUID(Iid, IID_IPortTopology); }
  NTSTATUS InitMiniport(IUnknown *Miniport, IUnknown *Adapter, PRESOURCELIST Resources)
  {
    PVOID object = NULL;
    NTSTATUS status = Miniport->QueryInterface(IID_IMiniportTopology, &object);
    if (!NT_SUCCESS(status))
      return status;
    IMiniportTopology *miniport = static_cast<IMiniportTopology *>(object);
    State.Miniport = miniport;
    return miniport->Init(Adapter, Resources, this);
  }
};

/* A WaveCyclic port exists here only to be asked for its interfaces. */
class PcPortWaveCyclic : public PcPortObject<IPortWaveCyclic> {
public:
  PcPortWaveCyclic() : PcPortObject<IPortWaveCyclic>(PcPortKindWaveCyclic) {}

  STDMETHODIMP_(VOID) Notify(PSERVICEGROUP ServiceGroup)
  {
    if (ServiceGroup != NULL)
      ServiceGroup->RequestService();
  }
  STDMETHODIMP_(NTSTATUS)
  NewSlaveDmaChannel(PDMACHANNELSLAVE *DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList, ULONG DmaIndex,
                     ULONG MaximumLength, BOOLEAN DemandMode, DMA_SPEED DmaSpeed)
  {
    (void)OuterUnknown;
    (void)ResourceList;
    (void)DmaIndex;
    (void)MaximumLength;
    (void)DemandMode;
    (void)DmaSpeed;
    *DmaChannel = NULL;
    NotImplemented("WaveCyclic DMA channels");
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS)
  NewMasterDmaChannel(PDMACHANNEL *DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList, ULONG MaximumLength,
                      BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses, DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed)
  {
    (void)OuterUnknown;
    (void)ResourceList;
    (void)MaximumLength;
    (void)Dma32BitAddresses;
    (void)Dma64BitAddresses;
    (void)DmaWidth;
    (void)DmaSpeed;
    *DmaChannel = NULL;
    NotImplemented("WaveCyclic DMA channels");
    return STATUS_NOT_IMPLEMENTED;
  }

protected:
  void Destroy()
  {
    this->~PcPortWaveCyclic();
    ExFreePoolWithTag(this, PC_TAG_PORT);
  }
  BOOLEAN IsPrimary(REFIID Iid) { return IsEqualGUID(Iid, IID_IPortWaveCyclic); }
  NTSTATUS InitMiniport(IUnknown *Miniport, IUnknown *Adapter, PRESOURCELIST Resources)
  {
    (void)Miniport;
    (void)Adapter;
    (void)Resources;
    NotImplemented("WaveCyclic miniports");
    return STATUS_NOT_IMPLEMENTED;
  }
};

template <class T> static NTSTATUS NewPortOf(PPORT *OutPort)
{
  void *memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), PC_TAG_PORT);
  if (memory == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  T *port = new (memory) T();
  *OutPort = port;
  return STATUS_SUCCESS;
}

RIG_PC_EXPORT NTSTATUS NTAPI PcNewPort(PPORT *OutPort, REFCLSID ClassId)
{
  *OutPort = NULL;
  if (IsEqualGUID(ClassId, CLSID_PortWavePci))
    return NewPortOf<PcPortWavePci>(OutPort);
  if (IsEqualGUID(ClassId, CLSID_PortTopology))
    return NewPortOf<PcPortTopology>(OutPort);
  if (IsEqualGUID(ClassId, CLSID_PortWaveCyclic))
    return NewPortOf<PcPortWaveCyclic>(OutPort);
  return STATUS_NOT_SUPPORTED;
}

void PcPortLock(PcPort *Port) { KeWaitForSingleObject(&Port->Lock, Executive, KernelMode, FALSE, NULL); }
void PcPortUnlock(PcPort *Port) { KeReleaseMutex(&Port->Lock, FALSE); }

void PcPortReleaseChildren(PcPort *Port)
{
  PcPortLock(Port);
  IServiceGroup *group = Port->MiniportGroup;
  IServiceSink *sink = Port->MiniportSink;
  IPowerNotify *notify = Port->PowerNotify;
  IMiniport *miniport = Port->Miniport;
  Port->MiniportGroup = NULL;
  Port->MiniportSink = NULL;
  Port->PowerNotify = NULL;
  Port->Miniport = NULL;
  Port->Descriptor = NULL;
  PcPortUnlock(Port);
  /* Released outside the lock: the miniport's last release may release
   * the port. */
  if (group != NULL) {
    if (sink != NULL)
      group->RemoveMember(sink);
    group->Release();
  }
  if (sink != NULL)
    sink->Release();
  if (notify != NULL)
    notify->Release();
  if (miniport != NULL)
    miniport->Release();
}

/* The platform's own miniports (the synthesizer and the UART) are not
 * here; any other class is none the platform knows. */
RIG_PC_EXPORT NTSTATUS NTAPI PcNewMiniport(PMINIPORT *OutMiniport, REFCLSID ClassId)
{
  *OutMiniport = NULL;
  if (IsEqualGUID(ClassId, CLSID_MiniportDriverFmSynth) || IsEqualGUID(ClassId, CLSID_MiniportDriverFmSynthWithVol) ||
      IsEqualGUID(ClassId, CLSID_MiniportDriverUart)) {
    NotImplemented("built-in miniports (PcNewMiniport)");
    return STATUS_NOT_IMPLEMENTED;
  }
  return STATUS_INVALID_PARAMETER;
}

PcPort *PcPortOf(IUnknown *Unknown)
{
  if (Unknown == NULL)
    return NULL;
  PVOID state = NULL;
  if (!NT_SUCCESS(Unknown->QueryInterface(IID_RigPcPort, &state)))
    return NULL;
  PcPort *port = static_cast<PcPort *>(state);
  port->Object->Release();
  return port;
}

void PcPortAddRef(PcPort *Port) { Port->Object->AddRef(); }
void PcPortRelease(PcPort *Port) { Port->Object->Release(); }
