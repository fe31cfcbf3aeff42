/*
 * device_extensions.h - the extensions of the driver's two kinds of device
 * object: the card's functional device object (FdoExtension) and the one
 * child device on which the WDM driver is loaded (ChildExtension).
 *
 * Both begin with IsChild, by which the shared dispatch routines pick the
 * card's handlers or the child's: only bit 0 of it is tested.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_DEVICE_EXTENSIONS_H
#define VK_CONTROLLER_DEVICE_EXTENSIONS_H

#include "controller/remove_lock.h"

struct CardAdapter;

/* Plug-and-play state of the card's FDO. */
enum PnpStateValue {
  PNP_STOPPED = 0, /* added but not started, or stopped */
  PNP_STARTED = 1,
  PNP_STOP_PENDING = 2,   /* a stop query was passed on */
  PNP_REMOVE_PENDING = 3, /* a remove query was passed on */
  PNP_SURPRISE_REMOVED = 4,
  PNP_REMOVED = 5 /* removal in progress */
};

#define MAX_CHILD_PDOS 16 /* only entry 0 is ever used */

#define CHILD_INDEX 1 /* the number in the child's identifiers */

typedef struct FdoExtension {
  ULONG IsChild; /* 0 */
  PDEVICE_OBJECT Fdo;
  PDEVICE_OBJECT LowerDevice; /* where the FDO passes requests on */
  PDEVICE_OBJECT Pdo;         /* the card's PCI device object */
  PDRIVER_OBJECT DriverObject;
  RemoveLockRecord RemoveLock;
  LONG PnpState;                    /* PnpStateValue */
  LONG PreviousPnpState;            /* PnpState when a remove query came */
  LONG CurrentDeviceState;          /* DEVICE_POWER_STATE */
  LONG CurrentSystemState;          /* SYSTEM_POWER_STATE */
  DEVICE_CAPABILITIES Capabilities; /* the bus driver's last answer */
  PDEVICE_OBJECT ChildPdos[MAX_CHILD_PDOS];
  ULONG ChildCount;                      /* entries of ChildPdos in use, 0 or 1 */
  volatile LONG InterfaceReferenceCount; /* direct-call interface references */
  UNICODE_STRING ControllerLinkName;     /* empty until registered */
  CardAdapter *Adapter;                  /* NULL unless started; see fdo_adapter.h */
  ULONG StartSampleRate;                 /* the card's rate at the last start */

  /* Keeps the adapter alive for the requests that use it (fdo_adapter.h). */
  KSPIN_LOCK AdapterLock;
  LONG AdapterUsers;  /* under AdapterLock */
  KEVENT AdapterIdle; /* notification: set while AdapterUsers is 0 */
} FdoExtension;

/* Where the direct-call interface reference of the driver on the child
 * stands (child_device.cpp). */
enum ChildReferenceState {
  CHILD_REFERENCE_COUNTED = 0,   /* on the card's count, if the driver took one */
  CHILD_REFERENCE_SET_ASIDE = 1, /* off the count: the driver agreed to a stop or removal */
  CHILD_REFERENCE_GIVEN_BACK = 2 /* off the count: the driver's stack was stopped */
};

typedef struct ChildExtension {
  ULONG IsChild;    /* 1 */
  ULONG ChildIndex; /* CHILD_INDEX */
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT ParentFdo; /* the card's FDO */
  LONG ReferenceState;      /* ChildReferenceState; PnP requests only */
} ChildExtension;

/* Any IRQL. Whether a device object of this driver is the child. */
static inline BOOLEAN IsChildDevice(PDEVICE_OBJECT Device)
{
  return (*(const ULONG *)Device->DeviceExtension & 1) != 0;
}

static inline FdoExtension *FdoExtensionOf(PDEVICE_OBJECT Fdo) { return (FdoExtension *)Fdo->DeviceExtension; }

static inline ChildExtension *ChildExtensionOf(PDEVICE_OBJECT Child)
{
  return (ChildExtension *)Child->DeviceExtension;
}

#endif
