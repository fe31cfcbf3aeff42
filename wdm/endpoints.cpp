/*
 * endpoints.cpp - the endpoint set: three pairs of a wave subdevice (a
 * WavePci port with CMiniportWave) and a topology subdevice (a topology
 * port with CMiniportTopology), named for the pair and the current rate
 * ("KWO_Wave%d_%d", "KWO_Mixer%d_%d" with the rate in kHz), joined by the
 * physical connections that each topology miniport asks for while it
 * describes itself. The set is registered pair by pair, wave before
 * topology, and removed again under the names of the rate it carries.
 *
 * Every routine runs at PASSIVE_LEVEL under EndpointLock.
 */
#include "wdm/adapter.h"

#include "vk_rates.h"
#include "wdm/miniports.h"

#include <wchar.h>

KMUTEX EndpointLock;

void LockEndpoints(void) { KeWaitForSingleObject(&EndpointLock, Executive, KernelMode, FALSE, NULL); }

void UnlockEndpoints(void) { KeReleaseMutex(&EndpointLock, FALSE); }

/* The names that the last installation registered, one after the other. */
const ULONG NAME_STORE_CHARS = 1024;
static WCHAR SubdeviceNameStore[NAME_STORE_CHARS];

/* A formatted name, terminator included. */
const ULONG ENDPOINT_NAME_CHARS = 64;
#define WAVE_NAME_FORMAT     L"KWO_Wave%d_%d"
#define TOPOLOGY_NAME_FORMAT L"KWO_Mixer%d_%d"

static const char INSTALL_FAILED_PREFIX[] = "ADA: ";
static const char INSTALL_FAILED_TEXT[] = "Could not create or query TopologyICH";
static const char INSTALL_FAILED_END[] = "\n";

ULONG IsSupportedRate(ULONG Rate) { return VkIsOfferedRate(Rate) ? Rate : 0; }

static void ReportInstallFailure(void)
{
  DbgPrintEx(WDM_LOG_COMPONENT, WDM_LOG_LEVEL, INSTALL_FAILED_PREFIX);
  DbgPrintEx(WDM_LOG_COMPONENT, WDM_LOG_LEVEL, INSTALL_FAILED_TEXT);
  DbgPrintEx(WDM_LOG_COMPONENT, WDM_LOG_LEVEL, INSTALL_FAILED_END);
}

/* Formats a pair's name into Name (ENDPOINT_NAME_CHARS). */
static void FormatName(WCHAR *Name, const wchar_t *Format, ULONG Pair, ULONG Rate)
{
  swprintf_s(Name, ENDPOINT_NAME_CHARS, Format, (int)Pair, (int)(Rate / 1000));
}

/* Copies Name to the name store at *Position, which then moves past it;
 * NULL when the store is full (which the fixed formats never reach). */
static PWSTR StoreName(const WCHAR *Name, ULONG *Position)
{
  ULONG chars = (ULONG)wcslen(Name) + 1;
  if (*Position + chars > NAME_STORE_CHARS)
    return NULL;
  PWSTR stored = SubdeviceNameStore + *Position;
  RtlCopyMemory(stored, Name, chars * sizeof(WCHAR));
  *Position += chars;
  return stored;
}

/* A port, a miniport from Creator (or PcNewMiniport), the port's Init and
 * the registration under Name; each step only after the ones before
 * succeeded. PortOut and MiniportOut, when given, get references of their
 * own. Returns the status of the last step. */
static NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PWSTR Name, REFCLSID PortClassId,
                                 REFCLSID MiniportClassId, MiniportCreator Creator, PUNKNOWN UnknownAdapter,
                                 PRESOURCELIST ResourceList, REFGUID PortInterfaceId, PUNKNOWN *MiniportOut,
                                 PUNKNOWN *PortOut)
{
  (void)PortInterfaceId;
  PPORT port = NULL;
  PUNKNOWN miniport = NULL;
  NTSTATUS status = PcNewPort(&port, PortClassId);
  if (NT_SUCCESS(status)) {
    if (Creator != NULL)
      status = Creator(&miniport, MiniportClassId, NULL, NonPagedPool);
    else
      status = PcNewMiniport(reinterpret_cast<PMINIPORT *>(&miniport), MiniportClassId);
  }
  if (NT_SUCCESS(status))
    status = port->Init(DeviceObject, Irp, miniport, UnknownAdapter, ResourceList);
  if (NT_SUCCESS(status))
    status = PcRegisterSubdevice(DeviceObject, Name, port);
  if (NT_SUCCESS(status) && PortOut != NULL)
    status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID *>(PortOut));
  if (NT_SUCCESS(status) && MiniportOut != NULL)
    status = miniport->QueryInterface(IID_IMiniport, reinterpret_cast<PVOID *>(MiniportOut));
  if (miniport != NULL)
    miniport->Release();
  if (port != NULL)
    port->Release();
  return status;
}

/* The wave subdevice of a pair: a WavePci port whose miniport reads the
 * pair's device index from the controller record, registered and cached.
 * *WavePort gets a reference for the caller. */
static NTSTATUS InstallWave(PDEVICE_OBJECT DeviceObject, PWSTR Name, PRESOURCELIST ResourceList, PUNKNOWN *WavePort)
{
  NTSTATUS status = InstallSubdevice(DeviceObject, NULL, Name, CLSID_PortWavePci, CLSID_PortWavePci, CreateMiniportWave,
                                     reinterpret_cast<PUNKNOWN>(ControllerInterfaceOf(DeviceObject)), ResourceList,
                                     IID_IPortWavePci, NULL, WavePort);
  if (NT_SUCCESS(status))
    status = CacheSubdevice(Name, *WavePort, NULL);
  return status;
}

static NTSTATUS InstallTopology(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN *TopologyPort)
{
  NTSTATUS status = InstallSubdevice(
      DeviceObject, NULL, Name, CLSID_PortTopology, CLSID_PortTopology, CreateMiniportTopology,
      reinterpret_cast<PUNKNOWN>(ControllerInterfaceOf(DeviceObject)), NULL, IID_IPortTopology, NULL, TopologyPort);
  if (NT_SUCCESS(status))
    status = CacheSubdevice(Name, *TopologyPort, NULL);
  return status;
}

/* From the wave filter's capture bridge pin to the topology filter's
 * capture output, and from the topology filter's render input to the wave
 * filter's render bridge pin, where the pins exist. */
static NTSTATUS ConnectPair(PDEVICE_OBJECT DeviceObject, PUNKNOWN WavePort, PUNKNOWN TopologyPort,
                            const ConnectionPinRecord *Pins, NTSTATUS Status)
{
  if (Pins->WaveFromPin >= 0 && Pins->TopologyToPin >= 0)
    Status = PcRegisterPhysicalConnection(DeviceObject, WavePort, (ULONG)Pins->WaveFromPin, TopologyPort,
                                          (ULONG)Pins->TopologyToPin);
  if (Pins->TopologyFromPin >= 0 && Pins->WaveToPin >= 0)
    Status = PcRegisterPhysicalConnection(DeviceObject, TopologyPort, (ULONG)Pins->TopologyFromPin, WavePort,
                                          (ULONG)Pins->WaveToPin);
  return Status;
}

/* One pair: its subdevices from the cache or newly installed, then their
 * connections. A failure skips the rest of the pair. */
static NTSTATUS InstallPair(PDEVICE_OBJECT DeviceObject, PRESOURCELIST ResourceList, ULONG Pair, ULONG Rate,
                            ULONG *Position)
{
  WCHAR name[ENDPOINT_NAME_CHARS];
  PUNKNOWN wave = NULL, topology = NULL;
  FormatName(name, WAVE_NAME_FORMAT, Pair, Rate);
  PWSTR waveName = StoreName(name, Position);
  NTSTATUS status = waveName != NULL ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
  if (NT_SUCCESS(status) && !NT_SUCCESS(LookupSubdevice(waveName, &wave, NULL)))
    status = InstallWave(DeviceObject, waveName, ResourceList, &wave);
  if (!NT_SUCCESS(status)) {
    ReportInstallFailure();
  } else {
    FormatName(name, TOPOLOGY_NAME_FORMAT, Pair, Rate);
    PWSTR topologyName = StoreName(name, Position);
    status = topologyName != NULL ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
    if (NT_SUCCESS(status) && !NT_SUCCESS(LookupSubdevice(topologyName, &topology, NULL)))
      status = InstallTopology(DeviceObject, topologyName, &topology);
    if (!NT_SUCCESS(status))
      ReportInstallFailure();
  }
  if (wave != NULL && topology != NULL)
    status = ConnectPair(DeviceObject, wave, topology, &ConnectionPins[Pair - 1], status);
  if (wave != NULL)
    wave->Release();
  if (topology != NULL)
    topology->Release();
  return status;
}

/* The miniports take their device index from ChildIndex while their port
 * initialises them, so it counts the pairs here. */
NTSTATUS InstallEndpoints(PDEVICE_OBJECT DeviceObject, PRESOURCELIST ResourceList)
{
  PAGED_CODE();
  WdmAdapterState *state = AdapterState();
  if (state == NULL || DeviceObject == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  ControllerInterface *controller = ControllerInterfaceOf(DeviceObject);
  NTSTATUS status = STATUS_SUCCESS;
  ULONG position = 0;
  controller->ChildIndex = 0;
  for (ULONG pair = 1; pair <= WDM_DEVICE_COUNT; pair++) {
    if (NT_SUCCESS(status))
      status = InstallPair(DeviceObject, ResourceList, pair, state->CurrentRate, &position);
    controller->ChildIndex++;
  }
  return status;
}

NTSTATUS InstallEndpointsAtRate(ULONG Rate)
{
  PAGED_CODE();
  WdmAdapterState *state = AdapterState();
  if (state == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  state->CurrentRate = Rate;
  InstallEndpoints(state->DeviceObject, state->ResourceList);
  return STATUS_SUCCESS;
}

static NTSTATUS UnregisterConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN From, PUNKNOWN To, LONG FromPin, LONG ToPin)
{
  PUNREGISTERPHYSICALCONNECTION connection = NULL;
  NTSTATUS status = From->QueryInterface(IID_IUnregisterPhysicalConnection, reinterpret_cast<PVOID *>(&connection));
  if (NT_SUCCESS(status)) {
    status = connection->UnregisterPhysicalConnection(DeviceObject, From, (ULONG)FromPin, To, (ULONG)ToPin);
    connection->Release();
  }
  return status;
}

static NTSTATUS UnregisterPortSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Port)
{
  if (Port == NULL)
    return STATUS_SUCCESS;
  PUNREGISTERSUBDEVICE subdevice = NULL;
  NTSTATUS status = Port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID *>(&subdevice));
  if (NT_SUCCESS(status)) {
    status = subdevice->UnregisterSubdevice(DeviceObject, Port);
    subdevice->Release();
  }
  return status;
}

/* Both subdevices of a pair go only together. The lookups' references are
 * given back once the ports are unregistered: a removed set's ports live on
 * only for the files still open on them. */
NTSTATUS RemoveEndpoints(ULONG Rate)
{
  PAGED_CODE();
  WdmAdapterState *state = AdapterState();
  if (state == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG pair = 1; pair <= WDM_DEVICE_COUNT; pair++) {
    const ConnectionPinRecord *pins = &ConnectionPins[pair - 1];
    WCHAR waveName[ENDPOINT_NAME_CHARS], topologyName[ENDPOINT_NAME_CHARS];
    FormatName(waveName, WAVE_NAME_FORMAT, pair, Rate);
    FormatName(topologyName, TOPOLOGY_NAME_FORMAT, pair, Rate);
    PUNKNOWN wave = NULL, topology = NULL;
    LookupSubdevice(waveName, &wave, NULL);
    LookupSubdevice(topologyName, &topology, NULL);
    if (wave != NULL && topology != NULL) {
      RemoveCachedSubdevice(waveName);
      RemoveCachedSubdevice(topologyName);
      UnregisterConnection(state->DeviceObject, wave, topology, pins->WaveFromPin, pins->TopologyToPin);
      UnregisterConnection(state->DeviceObject, topology, wave, pins->TopologyFromPin, pins->WaveToPin);
      UnregisterPortSubdevice(state->DeviceObject, topology);
      UnregisterPortSubdevice(state->DeviceObject, wave);
    }
    if (wave != NULL)
      wave->Release();
    if (topology != NULL)
      topology->Release();
  }
  return STATUS_SUCCESS;
}
