/*
 * pc_private.h - what the parts of the rig's port class driver share: the
 * adapter's record (in the reserved part of its device extension), the
 * subdevices and physical connections, the port objects' common state, and
 * the kernel-streaming files (filters and pins).
 *
 * The port objects are C++ classes with the vtables of the platform's
 * interfaces; inside the driver every port is reached through its common
 * state (PcPort), which a private interface identifier answers.
 */
#ifndef RIG_PORTCLS_PC_PRIVATE_H
#define RIG_PORTCLS_PC_PRIVATE_H

#include "rig/portcls/rigpc.h"

/* Pool tags of the port class driver's allocations. */
const ULONG PC_TAG_PORT = 'tPcP';
const ULONG PC_TAG_SUBDEVICE = 'sPcP';
const ULONG PC_TAG_FILE = 'fPcP';
const ULONG PC_TAG_STREAM = 'rPcP';
const ULONG PC_TAG_OBJECT = 'oPcP';

/* The longest subdevice name, terminator included. */
const ULONG PC_NAME_CHARS = 128;
/* Interface classes a subdevice's filter is published under at most
 * (audio, and render, capture or topology). */
const ULONG PC_MAX_LINKS = 4;

struct PcPort;
struct PcSubdevice;

/* The IUnknown of the driver's objects of one interface: the references,
 * and a query that answers IUnknown and what Derived::Answers accepts
 * (with the object itself); the last release destroys the object and
 * frees its pool block (of Tag). */
template <class Derived, class Interface, ULONG Tag> class PcUnknown : public Interface {
public:
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object)
  {
    if (IsEqualGUID(Iid, IID_IUnknown) || Derived::Answers(Iid)) {
      *Object = static_cast<Interface *>(this);
      AddRef();
      return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() { return (ULONG)InterlockedIncrement(&References); }
  STDMETHODIMP_(ULONG) Release()
  {
    LONG left = InterlockedDecrement(&References);
    if (left == 0) {
      Derived *self = static_cast<Derived *>(this);
      self->~Derived();
      ExFreePoolWithTag(self, Tag);
    }
    return (ULONG)left;
  }

protected:
  PcUnknown() : References(1) {}

private:
  volatile LONG References;
};

/* The adapter: kept in the reserved part of the FDO's extension. */
struct PcAdapter {
  ULONG Magic;
  PDEVICE_OBJECT Fdo;
  PDEVICE_OBJECT Pdo;
  PDEVICE_OBJECT Lower;
  PCPFNSTARTDEVICE StartDevice;
  ULONG MaxObjects;
  KMUTEX Lock;            /* the subdevice and connection lists */
  LIST_ENTRY Subdevices;  /* PcSubdevice */
  LIST_ENTRY Connections; /* PcConnection */
  DEVICE_POWER_STATE DevicePower;
};

const ULONG PC_ADAPTER_MAGIC = 'AdPc';

/* The adapter of a port class FDO, or NULL for any other device. */
PcAdapter *PcAdapterOf(PDEVICE_OBJECT Device);

/* A registered subdevice: its name, its port (one reference) and the
 * interfaces its filter is published as. */
struct PcSubdevice {
  LIST_ENTRY Link;
  PcAdapter *Adapter;
  WCHAR Name[PC_NAME_CHARS];
  PcPort *Port;
  ULONG LinkCount;
  GUID LinkClass[PC_MAX_LINKS];
  UNICODE_STRING LinkName[PC_MAX_LINKS];
};

/* A physical connection between two pins of two subdevices' filters. */
struct PcConnection {
  LIST_ENTRY Link;
  PcPort *From; /* one reference each */
  ULONG FromPin;
  PcPort *To;
  ULONG ToPin;
};

enum PcPortKind { PcPortKindWavePci, PcPortKindTopology, PcPortKindWaveCyclic };

/* What every port object holds. Miniport, Descriptor and the pin counts
 * are set by the port's Init; the miniport and what came from it are let
 * go when the subdevice is unregistered (which ends the reference cycle
 * of a miniport that holds its port), so a filter still open then answers
 * that its device is gone. Lock serializes that with the filters' and
 * pins' requests that reach the miniport at PASSIVE_LEVEL. */
struct PcPort {
  PcPortKind Kind;
  KMUTEX Lock;
  IUnknown *Object; /* the port object's own IUnknown */
  PDEVICE_OBJECT Device;
  IMiniport *Miniport;       /* referenced */
  IPowerNotify *PowerNotify; /* referenced; NULL when the miniport has none */
  PPCFILTER_DESCRIPTOR Descriptor;
  ULONG *PinInstances;          /* current instances by pin */
  IServiceGroup *MiniportGroup; /* from the miniport's Init; referenced */
  IServiceSink *MiniportSink;   /* serves the miniport through that group */
  PcSubdevice *Subdevice;       /* while registered */
};

/* The port state behind a port object's IUnknown (no reference taken), or
 * NULL for anything that is no port of this driver. */
PcPort *PcPortOf(IUnknown *Unknown);
/* Lets the miniport go (the subdevice is unregistered or its device
 * removed). PASSIVE_LEVEL. */
void PcPortReleaseChildren(PcPort *Port);
void PcPortLock(PcPort *Port);
void PcPortUnlock(PcPort *Port);
/* References on the port object. */
void PcPortAddRef(PcPort *Port);
void PcPortRelease(PcPort *Port);

/* Objects and factories (ports.cpp). */
NTSTATUS PcNewResourceListObject(PRESOURCELIST *List, PCM_RESOURCE_LIST Translated, PCM_RESOURCE_LIST Raw);
/* Whether a resource list given to the driver still lives (a released
 * one is a driver's use after its last release). */
BOOLEAN PcResourceListLive(IResourceList *List);
/* A service sink that calls Routine (Context) at the group's service. */
IServiceSink *PcNewSink(void (*Routine)(void *), void *Context);

/* Subdevices (subdevice.cpp). Every call at PASSIVE_LEVEL. */
/* The registered subdevice whose name (the reference string of a create)
 * equals Name, with a reference on its port; NULL when there is none. */
PcPort *PcSubdeviceOpen(PcAdapter *Adapter, PCUNICODE_STRING Name);
/* The filter's categories: the descriptor's own, else audio and, from its
 * streaming pins, render and capture (topology when it has none). Writes
 * at most PC_MAX_LINKS. */
ULONG PcFilterCategories(const PcPort *Port, GUID *Categories);
/* The symbolic link (kernel form) of the port's filter as an audio device
 * interface, copied into Text; FALSE when it is not registered. */
BOOLEAN PcSubdeviceLink(PcPort *Port, WCHAR *Text, ULONG Chars, ULONG *Length);
/* The other end of a physical connection of the port's pin, if any. */
BOOLEAN PcPhysicalConnectionOf(PcPort *Port, ULONG Pin, PcPort **Other, ULONG *OtherPin);
/* What the ports' IUnregisterSubdevice and IUnregisterPhysicalConnection do. */
NTSTATUS PcUnregisterSubdevice(PDEVICE_OBJECT Device, IUnknown *Unknown);
NTSTATUS PcUnregisterPhysicalConnection(PDEVICE_OBJECT Device, IUnknown *From, ULONG FromPin, IUnknown *To,
                                        ULONG ToPin);
/* Unregisters everything at the device's removal. */
void PcSubdevicesRemoveAll(PcAdapter *Adapter);
/* Device power changes for every registered miniport. */
void PcSubdevicesPowerNotify(PcAdapter *Adapter, DEVICE_POWER_STATE State);

/* Kernel-streaming files (ks_filter.cpp, ks_pin.cpp). The file's
 * FsContext points at a record that starts with PcFileHeader. */
enum PcFileKind { PcFileFilter = 0x46634B50, PcFilePin = 0x50634B50 };
struct PcFileHeader {
  PcFileKind Kind;
};

struct PcFilter {
  PcFileHeader Header;
  PcPort *Port; /* one reference */
};

NTSTATUS PcFilterCreate(PcAdapter *Adapter, PIRP Irp);
NTSTATUS PcFilterClose(PcFilter *Filter);
NTSTATUS PcFilterProperty(PcFilter *Filter, PIRP Irp);
NTSTATUS PcPinCreate(PcFilter *Filter, PIRP Irp);
NTSTATUS PcPinDispatch(PcFileHeader *Pin, PIRP Irp);
NTSTATUS PcPinClose(PcFileHeader *Pin);

/* Caller buffers of METHOD_NEITHER requests (ks_buffers.cpp): locked
 * through a descriptor for the requestor's mode, in a guarded call. */
struct PcBuffer {
  PMDL Mdl;
  PVOID System; /* NULL for an empty buffer */
  ULONG Bytes;
};
NTSTATUS PcBufferLock(PcBuffer *Buffer, KPROCESSOR_MODE Mode, PVOID Address, ULONG Bytes, LOCK_OPERATION Operation);
/* Unlocks (writing back what was locked for writing) and forgets. */
void PcBufferUnlock(PcBuffer *Buffer);

/* Property answers, with the platform's size rules. */
struct PcPropertyCall {
  ULONG Flags; /* KSPROPERTY_TYPE_* of the request */
  const KSPROPERTY *Property;
  const UCHAR *Input; /* the whole input (the KSPROPERTY first) */
  ULONG InputBytes;
  UCHAR *Value; /* the output */
  ULONG ValueBytes;
  ULONG_PTR Information;
};
/* A fixed-size value: 0 bytes asks for the size (STATUS_BUFFER_OVERFLOW
 * with the size), fewer is STATUS_BUFFER_TOO_SMALL. */
NTSTATUS PcAnswerValue(PcPropertyCall *Call, const void *Value, ULONG Bytes);
/* A KSMULTIPLE_ITEM of Count items of ItemBytes (each padded to AlignBytes
 * when AlignBytes is not 0): 0 bytes asks for the size, a buffer of the
 * header alone gets the header, fewer than the whole is too small. Item
 * gives item I's bytes. */
NTSTATUS PcAnswerMultiple(PcPropertyCall *Call, ULONG Count, ULONG (*ItemBytes)(void *, ULONG),
                          const void *(*Item)(void *, ULONG), void *Context, ULONG AlignBytes);
/* Routes a request to an automation table's item of the set and id. */
NTSTATUS PcAutomationProperty(PcPropertyCall *Call, const PCAUTOMATION_TABLE *Table, IUnknown *Major, IUnknown *Minor,
                              ULONG Node, ULONG InstanceOffset, PIRP Irp);
/* Runs a KS property request of a file: locks the caller's buffers, calls
 * Handler and writes the answer back. */
NTSTATUS PcPropertyRequest(PIRP Irp, NTSTATUS (*Handler)(void *, PcPropertyCall *, PIRP), void *Context);

/* The descriptors of a filter's pins and nodes (their sizes are the
 * descriptor's strides). */
const PCPIN_DESCRIPTOR *PcPinDescriptor(const PCFILTER_DESCRIPTOR *Filter, ULONG Pin);
const PCNODE_DESCRIPTOR *PcNodeDescriptor(const PCFILTER_DESCRIPTOR *Filter, ULONG Node);

/* Format matching (ks_filter.cpp): whether the guid matches or either is
 * the wildcard. */
BOOLEAN PcGuidMatches(const GUID &A, const GUID &B);
/* Whether a format falls under one of the pin's ranges (major format,
 * subformat and specifier). */
BOOLEAN PcFormatMatchesPin(const PCPIN_DESCRIPTOR *Pin, const KSDATAFORMAT *Format);

#endif
