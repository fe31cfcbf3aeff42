/*
 * pnp_private.h - the plug-and-play manager's device nodes and services,
 * shared by the areas built on it: device properties, the power manager,
 * device interfaces, the PCI bus and the requests of user-mode callers.
 */
#ifndef RIG_KERNEL_PNP_PRIVATE_H
#define RIG_KERNEL_PNP_PRIVATE_H

#include "rig/kernel/rigk.h"

#include <string>
#include <vector>

#include "rig/kernel/rig_pnp.h"

/* Pool tag of what the manager allocates for the requests it sends. */
const ULONG TAG_PNP = ' PnP';

/* A device node (the public RigPnpDevice). Its identifiers, capabilities
 * and bus information are set once, when the node is identified, before a
 * driver sees the device; they are read without a lock afterwards. */
struct RigPnpDevice {
  RigPnpState State;
  RigPnpDevice *Parent;
  std::vector<RigPnpDevice *> Children;
  PDEVICE_OBJECT Pdo; /* the manager's reference; NULL for the root */
  ULONG Sequence;     /* order of reporting */

  bool Identified;
  std::wstring DeviceId;
  std::wstring InstanceId;
  std::wstring InstancePath;
  std::wstring Description;
  std::wstring Location;
  std::vector<std::wstring> HardwareIds;
  std::vector<std::wstring> CompatibleIds;
  bool HasCapabilities;
  DEVICE_CAPABILITIES Capabilities;
  bool HasBusInformation;
  PNP_BUS_INFORMATION BusInformation;
  PNP_DEVICE_STATE DeviceState;
  std::vector<UCHAR> Requirements; /* the last IO_RESOURCE_REQUIREMENTS_LIST */

  PDRIVER_OBJECT Driver; /* the function driver added on the device */
  NTSTATUS StartStatus;
  ULONG StartFaults;
  bool Reported;         /* in its bus's latest relations */
  bool RelationsInvalid; /* IoInvalidateDeviceRelations since the last look */
  /* Guarded by the handle lock, not the sequence lock, so that an open or a
   * close never waits behind a request the manager has under way. */
  ULONG UserHandles;       /* user-mode handles open on this stack or below it */
  bool RemoveWhenClosed;   /* surprise-removed: remove at the last handle */
  bool Departing;          /* its removal is under way: opens are refused */
  RigPnpState BeforeQuery; /* the state a stop or remove query left */
};

/* The node of a physical device object; NULL for any other device. */
RigPnpDevice *PnpNodeOf(PDEVICE_OBJECT Device);
/* The node whose stack holds Device (a PDO or a device attached above it). */
RigPnpDevice *PnpNodeOfStack(PDEVICE_OBJECT Device);

/* The manager's operations run one at a time; areas that change the tree
 * or walk it take this lock (it may be taken again by its holder). */
void PnpLock(void);
void PnpUnlock(void);

/* Holds the manager's lock for the scope of an operation. */
struct PnpHold {
  PnpHold() { PnpLock(); }
  ~PnpHold() { PnpUnlock(); }
};

/* The rig's own buses report their devices under the root: a new device
 * (the manager takes a reference of its own) or one that has gone. The
 * change is enumerated at the next RigPnpSettle. */
void PnpReportDevice(PDEVICE_OBJECT Pdo);
void PnpReportDeviceGone(PDEVICE_OBJECT Pdo);

/* Handles that user mode opens on a device's stack through the bridge. An
 * open is counted before it is sent, so that a removal that finds no handle
 * cannot meet one that reaches the driver later; it is refused (false) while
 * the device or a parent is being removed. Neither call waits for the
 * manager's sequence lock, except the close of the last handle of a
 * surprise-removed device, which runs the removal. */
bool PnpUserHandleOpening(RigPnpDevice *Node);
void PnpUserHandleClosed(RigPnpDevice *Node);

/* The nodes that have a started stack, parents before children (Down
 * false) or children before parents (Down true). */
void PnpStartedNodes(bool ChildrenFirst, std::vector<RigPnpDevice *> *Nodes);

/* ---- The manager's sequences, as its control interface (pnp_control.cpp)
 * runs them; every call is made with the manager's lock held. ---- */

RigPnpDevice *PnpRoot(void);
/* Every node of this boot, deleted ones too. */
const std::vector<RigPnpDevice *> &PnpNodes(void);
/* The node and all below it, children before their parent or after it. */
void PnpSubtreeChildrenFirst(RigPnpDevice *Node, std::vector<RigPnpDevice *> *Nodes);
void PnpSubtreeParentsFirst(RigPnpDevice *Node, std::vector<RigPnpDevice *> *Nodes);
/* Whether a driver's stack runs on the device (it takes stop, removal and
 * power requests), and whether it is started (stop or removal queried). */
bool PnpHasStack(const RigPnpDevice *Node);
bool PnpIsRunning(const RigPnpDevice *Node);

/* The table that tells which driver serves a hardware identifier. */
void PnpDriverTableRemove(const wchar_t *HardwareId);
void PnpDriverTableAdd(const wchar_t *HardwareId, const wchar_t *ImagePath, const wchar_t *ServiceName);
void PnpDriverTableClear(void);

/* Sends a plug-and-play request to the top of the node's stack and waits
 * for it (pnp.cpp tells the parameters). */
NTSTATUS PnpCall(RigPnpDevice *Node, UCHAR Minor, ULONG Detail, const IO_STACK_LOCATION *Parameters,
                 ULONG_PTR Information, ULONG_PTR *Result);
NTSTATUS PnpCallSimple(RigPnpDevice *Node, UCHAR Minor);

/* Adds the node's driver if it has none and starts its stack. */
NTSTATUS PnpAddAndStart(RigPnpDevice *Node);
/* Asks a started node for its bus relations and deals with the children. */
NTSTATUS PnpEnumerateRelations(RigPnpDevice *Node);
/* Enumerates every node whose relations were invalidated, until none is. */
void PnpSettle(void);
/* Removes the stacks of Target and below it now, without a query. */
void PnpRemove(RigPnpDevice *Target);
/* Surprise removal of Target and below it; the removal follows at once, or
 * at the close of the last user-mode handle. */
void PnpSurpriseRemove(RigPnpDevice *Target);

/* The log (pnp_log.cpp): an entry when a request is sent, its status when
 * it has completed. */
ULONG64 PnpLogSent(RigPnpDevice *Node, UCHAR Major, UCHAR Minor, ULONG Detail);
void PnpLogCompleted(ULONG64 Entry, NTSTATUS Status);
void PnpLogReset(void);

/* Device interfaces of a node go with it (interface.cpp). */
void InterfacesDeviceRemoved(PDEVICE_OBJECT Pdo);

/* Boot and shutdown of the areas built on the manager, in their order
 * (pnp.cpp runs them). */
void PowerBoot(void);
void PowerShutdown(void);
void InterfacesBoot(void);
void PciBoot(void);
void UserIoBoot(void);
void PciShutdown(void);

#endif
