/*
 * subdevice.cpp - subdevices and physical connections: PcRegisterSubdevice
 * publishes a port's filter as device interfaces of its categories with
 * the subdevice's name as the reference string (so that opening the
 * interface is a create with that name), IUnregisterSubdevice takes them
 * away again, PcRegisterPhysicalConnection and
 * IUnregisterPhysicalConnection keep the connections between two
 * subdevices' pins that the filters report. All at PASSIVE_LEVEL, under
 * the adapter's lock.
 */
#include "rig/portcls/pc_private.h"

#include <wchar.h>

static void Lock(PcAdapter *Adapter) { KeWaitForSingleObject(&Adapter->Lock, Executive, KernelMode, FALSE, NULL); }
static void Unlock(PcAdapter *Adapter) { KeReleaseMutex(&Adapter->Lock, FALSE); }

static bool IsStreaming(const KSPIN_DESCRIPTOR &Pin)
{
  return Pin.Communication == KSPIN_COMMUNICATION_SINK || Pin.Communication == KSPIN_COMMUNICATION_BOTH;
}

ULONG PcFilterCategories(const PcPort *Port, GUID *Categories)
{
  const PCFILTER_DESCRIPTOR *d = Port->Descriptor;
  ULONG count = 0;
  if (d->CategoryCount > 0 && d->Categories != NULL) {
    for (ULONG i = 0; i < d->CategoryCount && count < PC_MAX_LINKS; i++)
      Categories[count++] = d->Categories[i];
    return count;
  }
  bool render = false, capture = false;
  for (ULONG i = 0; i < d->PinCount; i++) {
    const KSPIN_DESCRIPTOR &pin =
        reinterpret_cast<const PCPIN_DESCRIPTOR *>(reinterpret_cast<const UCHAR *>(d->Pins) + (SIZE_T)i * d->PinSize)
            ->KsPinDescriptor;
    if (IsStreaming(pin) && pin.DataFlow == KSPIN_DATAFLOW_IN)
      render = true;
    if (IsStreaming(pin) && pin.DataFlow == KSPIN_DATAFLOW_OUT)
      capture = true;
  }
  Categories[count++] = KSCATEGORY_AUDIO;
  if (render)
    Categories[count++] = KSCATEGORY_RENDER;
  if (capture)
    Categories[count++] = KSCATEGORY_CAPTURE;
  if (!render && !capture)
    Categories[count++] = KSCATEGORY_TOPOLOGY;
  return count;
}

static PcSubdevice *FindByName(PcAdapter *Adapter, const WCHAR *Name, SIZE_T Chars)
{
  for (PLIST_ENTRY e = Adapter->Subdevices.Flink; e != &Adapter->Subdevices; e = e->Flink) {
    PcSubdevice *s = CONTAINING_RECORD(e, PcSubdevice, Link);
    if (wcslen(s->Name) == Chars && _wcsnicmp(s->Name, Name, Chars) == 0)
      return s;
  }
  return NULL;
}

static ULONG CountSubdevices(PcAdapter *Adapter)
{
  ULONG count = 0;
  for (PLIST_ENTRY e = Adapter->Subdevices.Flink; e != &Adapter->Subdevices; e = e->Flink)
    count++;
  return count;
}

/* Takes the subdevice's interfaces away and frees it (the adapter's lock
 * held); its port's reference goes. */
static void Withdraw(PcSubdevice *Subdevice)
{
  for (ULONG i = 0; i < Subdevice->LinkCount; i++) {
    IoSetDeviceInterfaceState(&Subdevice->LinkName[i], FALSE);
    RtlFreeUnicodeString(&Subdevice->LinkName[i]);
  }
  RemoveEntryList(&Subdevice->Link);
  Subdevice->Port->Subdevice = NULL;
  PcPortReleaseChildren(Subdevice->Port);
  PcPortRelease(Subdevice->Port);
  ExFreePoolWithTag(Subdevice, PC_TAG_SUBDEVICE);
}

/* The adapter's releases after a failed registration delete the port and
 * its miniport: a port that no registration holds lets its miniport go, so
 * that the miniport's reference on the port keeps no cycle alive. */
static NTSTATUS RegistrationFailed(PcAdapter *Adapter, PcPort *Port, NTSTATUS Status)
{
  Lock(Adapter);
  bool unbound = Port->Subdevice == NULL;
  Unlock(Adapter);
  if (unbound)
    PcPortReleaseChildren(Port);
  return Status;
}

RIG_PC_EXPORT NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWCHAR Name, PUNKNOWN Unknown)
{
  PAGED_CODE();
  PcAdapter *adapter = PcAdapterOf(DeviceObject);
  PcPort *port = PcPortOf(Unknown);
  if (adapter == NULL || port == NULL)
    return STATUS_INVALID_PARAMETER;
  if (Name == NULL || port->Descriptor == NULL || port->Device != DeviceObject)
    return RegistrationFailed(adapter, port, STATUS_INVALID_PARAMETER);
  SIZE_T chars = wcslen(Name);
  if (chars == 0 || chars >= PC_NAME_CHARS || wcschr(Name, L'\\') != NULL)
    return RegistrationFailed(adapter, port, STATUS_INVALID_PARAMETER);
  PcSubdevice *subdevice =
      static_cast<PcSubdevice *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PcSubdevice), PC_TAG_SUBDEVICE));
  if (subdevice == NULL)
    return RegistrationFailed(adapter, port, STATUS_INSUFFICIENT_RESOURCES);
  RtlZeroMemory(subdevice, sizeof(*subdevice));
  subdevice->Adapter = adapter;
  RtlCopyMemory(subdevice->Name, Name, chars * sizeof(WCHAR));
  subdevice->Port = port;

  Lock(adapter);
  NTSTATUS status = STATUS_SUCCESS;
  if (port->Subdevice != NULL || FindByName(adapter, Name, chars) != NULL)
    status = STATUS_OBJECT_NAME_COLLISION;
  else if (adapter->MaxObjects != 0 && CountSubdevices(adapter) >= adapter->MaxObjects)
    status = STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) {
    Unlock(adapter);
    ExFreePoolWithTag(subdevice, PC_TAG_SUBDEVICE);
    return RegistrationFailed(adapter, port, status);
  }
  PcPortAddRef(port);
  port->Subdevice = subdevice;
  InsertTailList(&adapter->Subdevices, &subdevice->Link);
  GUID classes[PC_MAX_LINKS];
  ULONG count = PcFilterCategories(port, classes);
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, subdevice->Name);
  for (ULONG i = 0; i < count && NT_SUCCESS(status); i++) {
    status = IoRegisterDeviceInterface(adapter->Pdo, &classes[i], &reference, &subdevice->LinkName[i]);
    if (NT_SUCCESS(status)) {
      subdevice->LinkClass[i] = classes[i];
      subdevice->LinkCount = i + 1;
      status = IoSetDeviceInterfaceState(&subdevice->LinkName[i], TRUE);
    }
  }
  /* Withdrawing it lets the miniport go too. */
  if (!NT_SUCCESS(status))
    Withdraw(subdevice);
  Unlock(adapter);
  return status;
}

NTSTATUS PcUnregisterSubdevice(PDEVICE_OBJECT Device, IUnknown *Unknown)
{
  PAGED_CODE();
  PcAdapter *adapter = PcAdapterOf(Device);
  PcPort *port = PcPortOf(Unknown);
  if (adapter == NULL || port == NULL)
    return STATUS_INVALID_PARAMETER;
  Lock(adapter);
  NTSTATUS status = STATUS_NOT_FOUND;
  if (port->Subdevice != NULL && port->Subdevice->Adapter == adapter) {
    Withdraw(port->Subdevice);
    status = STATUS_SUCCESS;
  }
  Unlock(adapter);
  return status;
}

static bool ValidPin(PcPort *Port, ULONG Pin) { return Port->Descriptor != NULL && Pin < Port->Descriptor->PinCount; }

static PcConnection *FindConnection(PcAdapter *Adapter, PcPort *From, ULONG FromPin, PcPort *To, ULONG ToPin)
{
  for (PLIST_ENTRY e = Adapter->Connections.Flink; e != &Adapter->Connections; e = e->Flink) {
    PcConnection *c = CONTAINING_RECORD(e, PcConnection, Link);
    if (c->From == From && c->FromPin == FromPin && c->To == To && c->ToPin == ToPin)
      return c;
  }
  return NULL;
}

RIG_PC_EXPORT NTSTATUS NTAPI PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                          ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin)
{
  PAGED_CODE();
  PcAdapter *adapter = PcAdapterOf(DeviceObject);
  PcPort *from = PcPortOf(FromUnknown);
  PcPort *to = PcPortOf(ToUnknown);
  if (adapter == NULL || from == NULL || to == NULL || !ValidPin(from, FromPin) || !ValidPin(to, ToPin))
    return STATUS_INVALID_PARAMETER;
  Lock(adapter);
  NTSTATUS status = STATUS_SUCCESS;
  if (FindConnection(adapter, from, FromPin, to, ToPin) == NULL) {
    PcConnection *c =
        static_cast<PcConnection *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PcConnection), PC_TAG_SUBDEVICE));
    if (c == NULL) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      PcPortAddRef(from);
      PcPortAddRef(to);
      c->From = from;
      c->FromPin = FromPin;
      c->To = to;
      c->ToPin = ToPin;
      InsertTailList(&adapter->Connections, &c->Link);
    }
  }
  Unlock(adapter);
  return status;
}

static void DropConnection(PcConnection *Connection)
{
  RemoveEntryList(&Connection->Link);
  PcPortRelease(Connection->From);
  PcPortRelease(Connection->To);
  ExFreePoolWithTag(Connection, PC_TAG_SUBDEVICE);
}

NTSTATUS PcUnregisterPhysicalConnection(PDEVICE_OBJECT Device, IUnknown *From, ULONG FromPin, IUnknown *To, ULONG ToPin)
{
  PAGED_CODE();
  PcAdapter *adapter = PcAdapterOf(Device);
  PcPort *from = PcPortOf(From);
  PcPort *to = PcPortOf(To);
  if (adapter == NULL || from == NULL || to == NULL)
    return STATUS_INVALID_PARAMETER;
  Lock(adapter);
  PcConnection *c = FindConnection(adapter, from, FromPin, to, ToPin);
  if (c != NULL)
    DropConnection(c);
  Unlock(adapter);
  return c != NULL ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

PcPort *PcSubdeviceOpen(PcAdapter *Adapter, PCUNICODE_STRING Name)
{
  const WCHAR *text = Name->Buffer;
  SIZE_T chars = Name->Length / sizeof(WCHAR);
  if (chars > 0 && text[0] == L'\\') {
    text++;
    chars--;
  }
  Lock(Adapter);
  PcSubdevice *s = chars > 0 ? FindByName(Adapter, text, chars) : NULL;
  PcPort *port = s != NULL ? s->Port : NULL;
  if (port != NULL)
    PcPortAddRef(port);
  Unlock(Adapter);
  return port;
}

BOOLEAN PcSubdeviceLink(PcPort *Port, WCHAR *Text, ULONG Chars, ULONG *Length)
{
  PcAdapter *adapter = PcAdapterOf(Port->Device);
  if (adapter == NULL)
    return FALSE;
  BOOLEAN found = FALSE;
  Lock(adapter);
  PcSubdevice *s = Port->Subdevice;
  for (ULONG i = 0; s != NULL && i < s->LinkCount && !found; i++) {
    if (!IsEqualGUID(s->LinkClass[i], KSCATEGORY_AUDIO))
      continue;
    ULONG chars = s->LinkName[i].Length / sizeof(WCHAR);
    *Length = chars;
    if (chars < Chars) {
      RtlCopyMemory(Text, s->LinkName[i].Buffer, chars * sizeof(WCHAR));
      Text[chars] = 0;
    }
    found = TRUE;
  }
  Unlock(adapter);
  return found;
}

BOOLEAN PcPhysicalConnectionOf(PcPort *Port, ULONG Pin, PcPort **Other, ULONG *OtherPin)
{
  PcAdapter *adapter = PcAdapterOf(Port->Device);
  *Other = NULL;
  if (adapter == NULL)
    return FALSE;
  Lock(adapter);
  for (PLIST_ENTRY e = adapter->Connections.Flink; e != &adapter->Connections && *Other == NULL; e = e->Flink) {
    PcConnection *c = CONTAINING_RECORD(e, PcConnection, Link);
    if (c->From == Port && c->FromPin == Pin) {
      *Other = c->To;
      *OtherPin = c->ToPin;
    } else if (c->To == Port && c->ToPin == Pin) {
      *Other = c->From;
      *OtherPin = c->FromPin;
    }
  }
  if (*Other != NULL)
    PcPortAddRef(*Other);
  Unlock(adapter);
  return *Other != NULL;
}

void PcSubdevicesRemoveAll(PcAdapter *Adapter)
{
  Lock(Adapter);
  while (!IsListEmpty(&Adapter->Subdevices))
    Withdraw(CONTAINING_RECORD(Adapter->Subdevices.Flink, PcSubdevice, Link));
  while (!IsListEmpty(&Adapter->Connections))
    DropConnection(CONTAINING_RECORD(Adapter->Connections.Flink, PcConnection, Link));
  Unlock(Adapter);
}

void PcSubdevicesPowerNotify(PcAdapter *Adapter, DEVICE_POWER_STATE State)
{
  POWER_STATE state;
  state.DeviceState = State;
  Lock(Adapter);
  for (PLIST_ENTRY e = Adapter->Subdevices.Flink; e != &Adapter->Subdevices; e = e->Flink) {
    PcPort *port = CONTAINING_RECORD(e, PcSubdevice, Link)->Port;
    if (port->PowerNotify != NULL)
      port->PowerNotify->PowerChangeNotify(state);
  }
  Unlock(Adapter);
}
