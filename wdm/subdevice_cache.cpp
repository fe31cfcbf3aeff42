/*
 * subdevice_cache.cpp - the driver-wide adapter record and its cache of
 * registered subdevices: each entry keeps a subdevice's name and a
 * reference on its port, so that a later installation under the same name
 * (a restart of the device) reuses the port instead of creating another.
 * Every routine runs at PASSIVE_LEVEL; the endpoint set's lock serializes
 * the installations and removals that use them.
 */
#include "wdm/adapter.h"

#include <wchar.h>

static WdmAdapterState *State;

WdmAdapterState *AdapterState(void)
{
  if (State == NULL) {
    State = static_cast<WdmAdapterState *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WdmAdapterState), WDM_STATE_TAG));
    if (State == NULL)
      return NULL;
    RtlZeroMemory(State, sizeof(*State));
    InitializeListHead(&State->SubdeviceList);
  }
  return State;
}

/* The resource list is used again at every later installation, so the
 * record holds a reference on it for as long as it keeps it. */
WdmAdapterState *GetAdapterState(PDEVICE_OBJECT DeviceObject, PRESOURCELIST ResourceList)
{
  if (State != NULL)
    return State;
  WdmAdapterState *state = AdapterState();
  if (state == NULL)
    return NULL;
  if (DeviceObject != NULL)
    state->DeviceObject = DeviceObject;
  if (ResourceList != NULL) {
    ResourceList->AddRef();
    state->ResourceList = ResourceList;
  }
  return state;
}

static void ReleaseEntry(SubdeviceCacheEntry *Entry)
{
  PUNKNOWN held[] = {Entry->PortUnknown, Entry->MiniportUnknown, Entry->PowerManagement, Entry->MiniportInterface};
  for (PUNKNOWN unknown : held)
    if (unknown != NULL)
      unknown->Release();
  Entry->Name[0] = 0;
  ExFreePoolWithTag(Entry, WDM_CACHE_TAG);
}

NTSTATUS CacheSubdevice(PCWSTR Name, PUNKNOWN Port, PUNKNOWN Miniport)
{
  PAGED_CODE();
  WdmAdapterState *state = AdapterState();
  if (state == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  SubdeviceCacheEntry *entry = static_cast<SubdeviceCacheEntry *>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SubdeviceCacheEntry), WDM_CACHE_TAG));
  if (entry == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(entry, sizeof(*entry));
  size_t chars = wcslen(Name);
  if (chars >= SUBDEVICE_NAME_CHARS) {
    ExFreePoolWithTag(entry, WDM_CACHE_TAG);
    return STATUS_BUFFER_OVERFLOW;
  }
  RtlCopyMemory(entry->Name, Name, chars * sizeof(WCHAR));
  entry->PortUnknown = Port;
  Port->AddRef();
  if (Miniport != NULL) {
    entry->MiniportUnknown = Miniport;
    Miniport->AddRef();
    Miniport->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID *>(&entry->PowerManagement));
    Miniport->QueryInterface(IID_IMiniport, reinterpret_cast<PVOID *>(&entry->MiniportInterface));
  }
  InsertTailList(&state->SubdeviceList, &entry->Link);
  return STATUS_SUCCESS;
}

static SubdeviceCacheEntry *FindEntry(PCWSTR Name)
{
  if (State == NULL)
    return NULL;
  for (PLIST_ENTRY e = State->SubdeviceList.Flink; e != &State->SubdeviceList; e = e->Flink) {
    SubdeviceCacheEntry *entry = CONTAINING_RECORD(e, SubdeviceCacheEntry, Link);
    if (wcscmp(entry->Name, Name) == 0)
      return entry;
  }
  return NULL;
}

static void GiveReference(PUNKNOWN Held, PUNKNOWN *Out)
{
  if (Out == NULL)
    return;
  *Out = Held;
  if (Held != NULL)
    Held->AddRef();
}

NTSTATUS LookupSubdevice(PCWSTR Name, PUNKNOWN *Port, PUNKNOWN *Miniport)
{
  PAGED_CODE();
  SubdeviceCacheEntry *entry = FindEntry(Name);
  if (entry == NULL)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  GiveReference(entry->PortUnknown, Port);
  GiveReference(entry->MiniportUnknown, Miniport);
  return STATUS_SUCCESS;
}

NTSTATUS RemoveCachedSubdevice(PCWSTR Name)
{
  PAGED_CODE();
  SubdeviceCacheEntry *entry = FindEntry(Name);
  if (entry == NULL)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  RemoveEntryList(&entry->Link);
  ReleaseEntry(entry);
  return STATUS_SUCCESS;
}

void EmptySubdeviceCache(void)
{
  PAGED_CODE();
  if (State == NULL)
    return;
  State->DeviceObject = NULL;
  if (State->ResourceList != NULL)
    State->ResourceList->Release();
  State->ResourceList = NULL;
  while (!IsListEmpty(&State->SubdeviceList)) {
    PLIST_ENTRY e = RemoveHeadList(&State->SubdeviceList);
    ReleaseEntry(CONTAINING_RECORD(e, SubdeviceCacheEntry, Link));
  }
  ExFreePoolWithTag(State, WDM_STATE_TAG);
  State = NULL;
}
