/*
 * adapter.h - what the adapter's modules share: the driver-wide adapter
 * record and its subdevice cache (subdevice_cache.cpp), the endpoint set
 * (endpoints.cpp) with its physical-connection pins, which the topology
 * miniport fills, and the device extension, whose ControllerInterface
 * record the miniports read (adapter.cpp).
 *
 * One adapter: the record, the cache, the pin table and the name store
 * exist once per driver. Every routine here runs at PASSIVE_LEVEL;
 * installation and removal of the endpoint set run under EndpointLock.
 */
#ifndef VK_WDM_ADAPTER_H
#define VK_WDM_ADAPTER_H

#include "ddk_ks.h"

#include "controller_interface.h"

/* Pool tags ("EFGH" the cache, "ABCD" the control link name, "WdmS" the
 * adapter record). */
const ULONG WDM_CACHE_TAG = 'HGFE';
const ULONG WDM_LINK_TAG = 'DCBA';
const ULONG WDM_STATE_TAG = 'SmdW';

/* Debug output (DPFLTR_IHVAUDIO_ID, level 0). */
const ULONG WDM_LOG_COMPONENT = 79;
const ULONG WDM_LOG_LEVEL = 0;

/* The longest subdevice name that the cache keeps, terminator included. */
const ULONG SUBDEVICE_NAME_CHARS = 260;

/* The device extension: the port class driver's part, then the record
 * that the controller's child device fills at start. */
const ULONG WDM_DEVICE_EXTENSION_SIZE = PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(ControllerInterface);
ControllerInterface *ControllerInterfaceOf(PDEVICE_OBJECT DeviceObject);

/* ---- Adapter record and subdevice cache ---- */

struct SubdeviceCacheEntry {
  LIST_ENTRY Link;
  WCHAR Name[SUBDEVICE_NAME_CHARS];
  PUNKNOWN PortUnknown; /* one reference */
  PUNKNOWN MiniportUnknown;
  PADAPTERPOWERMANAGEMENT PowerManagement;
  PUNKNOWN MiniportInterface;
};

struct WdmAdapterState {
  PDEVICE_OBJECT DeviceObject;
  LIST_ENTRY SubdeviceList;   /* SubdeviceCacheEntry, in order of caching */
  PRESOURCELIST ResourceList; /* one reference while recorded */
  ULONG CurrentRate;
  ULONG EndpointsInstalled;
};

/* The record, created empty if there is none yet; NULL without memory. */
WdmAdapterState *AdapterState(void);
/* The record; a record that this call creates records the two arguments
 * (each only if not NULL); an existing one keeps what it recorded. */
WdmAdapterState *GetAdapterState(PDEVICE_OBJECT DeviceObject, PRESOURCELIST ResourceList);

NTSTATUS CacheSubdevice(PCWSTR Name, PUNKNOWN Port, PUNKNOWN Miniport);
/* The first entry of that name (exact); each out-pointer given gets the
 * entry's pointer with a reference of its own. STATUS_OBJECT_NAME_NOT_FOUND. */
NTSTATUS LookupSubdevice(PCWSTR Name, PUNKNOWN *Port, PUNKNOWN *Miniport);
NTSTATUS RemoveCachedSubdevice(PCWSTR Name);
/* Releases everything cached and frees the record (unload). */
void EmptySubdeviceCache(void);

/* ---- Endpoint set ---- */

/* The pins that a pair's physical connections join; negative: none. The
 * topology miniport of the pair fills its record (miniport_topology.cpp). */
struct ConnectionPinRecord {
  LONG TopologyToPin;
  LONG TopologyFromPin;
  LONG WaveToPin;
  LONG WaveFromPin;
};
extern ConnectionPinRecord ConnectionPins[WDM_DEVICE_COUNT];

/* Serializes installation and removal of the endpoint set (the start, the
 * two device-control commands and the controller's rate change). */
extern KMUTEX EndpointLock;
void LockEndpoints(void);
void UnlockEndpoints(void);

/* Whether Rate is one of the offered rates: the rate, else 0. */
ULONG IsSupportedRate(ULONG Rate);

/* CurrentRate := Rate, then InstallEndpoints with the recorded device
 * object and resource list. STATUS_SUCCESS whatever the installation
 * returned (STATUS_INSUFFICIENT_RESOURCES without a record). */
NTSTATUS InstallEndpointsAtRate(ULONG Rate);
NTSTATUS InstallEndpoints(PDEVICE_OBJECT DeviceObject, PRESOURCELIST ResourceList);
NTSTATUS RemoveEndpoints(ULONG Rate);

#endif
