/*
 * rig_pnp.h - the plug-and-play manager as tests and host programs drive
 * it: the device tree, the table that tells which driver serves which
 * hardware identifier, the sequences of the manager (enumeration and start,
 * stop, removal, surprise removal) and the log of every request it sent.
 *
 * The root of the tree stands for the machine; the rig's own buses (the PCI
 * bus) report their devices below it. A device node exists for every
 * physical device object that a bus has reported. Nodes are kept (in the
 * state RigPnpDeleted) until the kernel shuts down, so a test may hold on to
 * them.
 *
 * Every call is made at PASSIVE_LEVEL from a thread of the test or host; the
 * requests run on the calling thread, one operation at a time.
 *
 * Include it after <windows.h> or after the DDK headers.
 */
#ifndef RIG_KERNEL_RIG_PNP_H
#define RIG_KERNEL_RIG_PNP_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

#include "rig/kernel/rig_api.h"

struct _DEVICE_OBJECT;
struct RigPnpDevice;

enum RigPnpState {
  RigPnpEnumerated = 1, /* identified; no driver has been added on it */
  RigPnpAdded,          /* the driver's AddDevice ran; not started */
  RigPnpStarted,
  RigPnpStartFailed, /* the start failed and the stack was removed */
  RigPnpStopPending, /* a stop query succeeded */
  RigPnpStopped,
  RigPnpRemovePending, /* a remove query succeeded */
  RigPnpSurpriseRemoved,
  RigPnpRemoved, /* removed; its bus still reports it */
  RigPnpDeleted  /* gone from the tree */
};

/* The driver table: devices whose hardware (or, failing that, compatible)
 * identifiers hold HardwareId get the driver image ImagePath (a rig-build
 * driver DLL, as for RigLoadDriver) under ServiceName. ImagePath NULL takes
 * the entry away. A device for which no entry matches stays enumerated and
 * is not started; RigPnpStart starts it once an entry exists. */
RIG_API LONG RigPnpSetDriver(const wchar_t *HardwareId, const wchar_t *ImagePath, const wchar_t *ServiceName);
RIG_API void RigPnpClearDrivers(void);

/* Enumerates what changed: devices that the rig's buses reported or took
 * away, and the relations that drivers invalidated; new devices with a
 * driver are added and started. */
RIG_API void RigPnpSettle(void);

/* The tree. */
RIG_API struct RigPnpDevice *RigPnpRoot(void);
RIG_API ULONG RigPnpChildCount(struct RigPnpDevice *Device);
RIG_API struct RigPnpDevice *RigPnpChild(struct RigPnpDevice *Device, ULONG Index);
RIG_API struct RigPnpDevice *RigPnpParent(struct RigPnpDevice *Device);
/* The Index-th node (in the order of their reporting) that is not deleted
 * and has Id among its hardware identifiers; NULL when there is none. */
RIG_API struct RigPnpDevice *RigPnpFind(const wchar_t *Id, ULONG Index);
RIG_API struct RigPnpDevice *RigPnpFromPdo(struct _DEVICE_OBJECT *Pdo);

RIG_API enum RigPnpState RigPnpGetState(struct RigPnpDevice *Device);
RIG_API struct _DEVICE_OBJECT *RigPnpPdo(struct RigPnpDevice *Device);
/* The status with which the last start of the device failed; 0 when its
 * last start succeeded or it was never started. */
RIG_API LONG RigPnpStartStatus(struct RigPnpDevice *Device);
/* The device's identifiers as its bus answered them: the device
 * identifier, the instance path (device identifier \ instance
 * identifier), the description. Gives the length; Text may be NULL. */
enum RigPnpText { RigPnpTextDeviceId, RigPnpTextInstancePath, RigPnpTextDescription, RigPnpTextLocation };
RIG_API ULONG RigPnpGetText(struct RigPnpDevice *Device, enum RigPnpText Which, wchar_t *Text, ULONG Chars);

/* The sequences. Each returns the status of the request that decided it
 * (for a refused query, the driver's status). */
/* Adds the driver (loading it when needed) and starts the device. */
RIG_API LONG RigPnpStart(struct RigPnpDevice *Device);
RIG_API LONG RigPnpQueryStop(struct RigPnpDevice *Device);
RIG_API LONG RigPnpCancelStop(struct RigPnpDevice *Device);
/* IRP_MN_STOP_DEVICE, whether or not a stop query came first. */
RIG_API LONG RigPnpStop(struct RigPnpDevice *Device);
/* Stop query, stop, and a start with freshly assigned resources. */
RIG_API LONG RigPnpRebalance(struct RigPnpDevice *Device);
/* The remove query goes to the device's children before the device
 * itself; when one refuses, those that agreed get IRP_MN_CANCEL_REMOVE_DEVICE
 * (in the reverse order). */
RIG_API LONG RigPnpQueryRemove(struct RigPnpDevice *Device);
RIG_API LONG RigPnpCancelRemove(struct RigPnpDevice *Device);
/* Removes the device and everything below it, children first: the remove
 * query (unless it already succeeded, the device was surprise-removed, or
 * Flags holds RIG_PNP_REMOVE_NO_QUERY), then IRP_MN_REMOVE_DEVICE. A driver
 * with no device left is unloaded. */
const ULONG RIG_PNP_REMOVE_NO_QUERY = 1;
RIG_API LONG RigPnpRemove(struct RigPnpDevice *Device, ULONG Flags);
/* IRP_MN_SURPRISE_REMOVAL to the device and everything below it (children
 * first); IRP_MN_REMOVE_DEVICE follows once no handle that user mode opened
 * through the bridge is left on them (at once when there is none). */
RIG_API LONG RigPnpSurpriseRemove(struct RigPnpDevice *Device);
/* Asks the device's stack for its bus relations now and adds, starts and
 * removes children accordingly. */
RIG_API LONG RigPnpEnumerate(struct RigPnpDevice *Device);

/* IRP_MN_QUERY_INTERFACE to the top of the device's stack, as a driver
 * above it would send it; Interface gets what the stack filled in. */
struct _INTERFACE;
RIG_API LONG RigPnpQueryInterface(struct RigPnpDevice *Device, const GUID *Type, USHORT Size, USHORT Version,
                                  struct _INTERFACE *Interface, void *Specific);

/* Faults in the resources of the device's next starts. */
const ULONG RIG_PNP_START_NO_RAW_LIST = 1;        /* AllocatedResources NULL */
const ULONG RIG_PNP_START_NO_TRANSLATED_LIST = 2; /* AllocatedResourcesTranslated NULL */
RIG_API void RigPnpSetStartFaults(struct RigPnpDevice *Device, ULONG Faults);

/* The log: one entry for every plug-and-play and power request that the
 * managers sent (in the order they were sent), with its result once it has
 * completed (STATUS_PENDING before). Detail is the identifier type of
 * IRP_MN_QUERY_ID, the relation type of IRP_MN_QUERY_DEVICE_RELATIONS, the
 * text type of IRP_MN_QUERY_DEVICE_TEXT, and for power requests
 * RIG_POWER_DETAIL(type, state); 0 otherwise. */
struct RigPnpLogEntry {
  struct RigPnpDevice *Device;
  UCHAR Major;
  UCHAR Minor;
  ULONG Detail;
  LONG Status;
};
#define RIG_POWER_DETAIL(Type, State) (((ULONG)(Type) << 8) | (ULONG)(State))
/* Entries kept; older ones are dropped beyond that. */
const ULONG RIG_PNP_LOG_KEPT = 8192;
/* Moves up to Max entries, oldest first, into Entries; returns how many. */
RIG_API ULONG RigPnpLogTake(struct RigPnpLogEntry *Entries, ULONG Max);
RIG_API ULONG RigPnpLogCount(void);
RIG_API void RigPnpLogClear(void);
/* One entry as a line of text, such as
 * "PCI\VEN_1F44&DEV_4404...: IRP_MN_QUERY_ID(1) -> 0x00000000". */
RIG_API ULONG RigPnpLogFormat(const struct RigPnpLogEntry *Entry, char *Text, ULONG Chars);

#endif
