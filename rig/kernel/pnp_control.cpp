/*
 * pnp_control.cpp - the plug-and-play manager's control interface (see
 * rig_pnp.h): tests and host programs set the driver table, walk the tree,
 * and start, stop, remove and enumerate devices. Every call checks its
 * caller and its device, takes the manager's lock, and runs the manager's
 * sequences (pnp.cpp) through pnp_private.h.
 */
#include "rig/kernel/pnp_private.h"

#include <string.h>
#include <wchar.h>

#include "rig/kernel/rig_verifier.h"

// Turns outside calls into runs of the manager's sequences and keeps the states that a device
// passes through on a stop or remove query. Operations that send requests to a device first pass
// Usable, which turns away a wrong IRQL, NULL, the root and deleted nodes, then take PnpHold and
// check the state. A query goes through SendQuery, which saves the old state in BeforeQuery, and a
// cancel goes through SendCancel, which puts it back. Several small getters just read a field of
// the node, without the lock or these checks.
static bool PassiveCaller(const char *Routine)
{
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: %s called at IRQL %u", Routine, KeGetCurrentIrql());
    return false;
  }
  return true;
}

/* ---- The driver table ---- */

RIG_EXPORT LONG RigPnpSetDriver(const wchar_t *HardwareId, const wchar_t *ImagePath, const wchar_t *ServiceName)
{
  if (HardwareId == NULL || HardwareId[0] == 0)
    return STATUS_INVALID_PARAMETER;
  PnpHold hold;
  // Removing first makes a second call for the same identifier replace its entry; with a NULL
  // ImagePath the call ends here and serves as a plain removal.
  PnpDriverTableRemove(HardwareId);
  if (ImagePath == NULL)
    return STATUS_SUCCESS;
  if (ServiceName == NULL || ServiceName[0] == 0)
    return STATUS_INVALID_PARAMETER;
  PnpDriverTableAdd(HardwareId, ImagePath, ServiceName);
  return STATUS_SUCCESS;
}

RIG_EXPORT void RigPnpClearDrivers(void)
{
  PnpHold hold;
  PnpDriverTableClear();
}

/* ---- The tree ---- */

RIG_EXPORT void RigPnpSettle(void)
{
  if (!PassiveCaller("RigPnpSettle"))
    return;
  PnpHold hold;
  PnpSettle();
}

RIG_EXPORT RigPnpDevice *RigPnpRoot(void) { return PnpRoot(); }

RIG_EXPORT ULONG RigPnpChildCount(RigPnpDevice *Device)
{
  PnpHold hold;
  return (ULONG)Device->Children.size();
}

RIG_EXPORT RigPnpDevice *RigPnpChild(RigPnpDevice *Device, ULONG Index)
{
  PnpHold hold;
  // An index past the end gives NULL, so a caller can walk the children from 0 up until it gets
  // NULL.
  return Index < Device->Children.size() ? Device->Children[Index] : NULL;
}

RIG_EXPORT RigPnpDevice *RigPnpParent(RigPnpDevice *Device) { return Device->Parent; }

// Index picks among the nodes that match, in the order of PnpNodes and without regard to case.
// With two matching nodes and Index 1, the first lowers Index to 0 and the second is returned.
RIG_EXPORT RigPnpDevice *RigPnpFind(const wchar_t *Id, ULONG Index)
{
  PnpHold hold;
  for (RigPnpDevice *node : PnpNodes()) {
    // PnpNodes keeps deleted nodes too, so they are passed over here and don't use up an index.
    if (node->State == RigPnpDeleted)
      continue;
    for (const std::wstring &id : node->HardwareIds) {
      if (_wcsicmp(id.c_str(), Id) == 0) {
        if (Index == 0)
          return node;
        Index--;
        // Leaves the identifier list after one match, so a node that lists the same identifier
        // twice counts once.
        break;
      }
    }
  }
  return NULL;
}

RIG_EXPORT RigPnpDevice *RigPnpFromPdo(PDEVICE_OBJECT Pdo) { return PnpNodeOf(Pdo); }

RIG_EXPORT RigPnpState RigPnpGetState(RigPnpDevice *Device) { return Device->State; }

RIG_EXPORT PDEVICE_OBJECT RigPnpPdo(RigPnpDevice *Device) { return Device->Pdo; }

RIG_EXPORT LONG RigPnpStartStatus(RigPnpDevice *Device) { return Device->StartStatus; }

// Returns the full length without the terminator, even when the text was cut, so a caller can pass
// NULL to learn the size and then allocate one more character. A Which that matches no case below
// gives the device identifier.
RIG_EXPORT ULONG RigPnpGetText(RigPnpDevice *Device, RigPnpText Which, wchar_t *Text, ULONG Chars)
{
  const std::wstring *text = &Device->DeviceId;
  if (Which == RigPnpTextInstancePath)
    text = &Device->InstancePath;
  else if (Which == RigPnpTextDescription)
    text = &Device->Description;
  else if (Which == RigPnpTextLocation)
    text = &Device->Location;
  if (Text != NULL && Chars > 0) {
    // Chars is above 0 here, so Chars - 1 can't wrap. A text of 10 characters with Chars 5 copies
    // 4, puts the terminator at Text[4] and still returns 10.
    size_t n = text->size() < Chars - 1 ? text->size() : Chars - 1;
    wmemcpy(Text, text->c_str(), n);
    Text[n] = 0;
  }
  return (ULONG)text->size();
}

/* ---- Start, stop, removal and enumeration of a device ---- */

static bool Usable(RigPnpDevice *Device, const char *Routine)
{
  if (!PassiveCaller(Routine))
    return false;
  return Device != NULL && Device != PnpRoot() && Device->State != RigPnpDeleted;
}

/* A stop or remove query; when it succeeds the device waits in Pending,
 * from which a cancel takes it back to the state it was in. */
static NTSTATUS SendQuery(RigPnpDevice *Device, UCHAR Minor, RigPnpState Pending)
{
  NTSTATUS status = PnpCallSimple(Device, Minor);
  if (NT_SUCCESS(status)) {
    // Saved only on success: a refused query leaves both State and BeforeQuery as they were.
    Device->BeforeQuery = Device->State;
    Device->State = Pending;
  }
  return status;
}

static NTSTATUS SendCancel(RigPnpDevice *Device, UCHAR Minor, RigPnpState Pending)
{
  NTSTATUS status = PnpCallSimple(Device, Minor);
  // The state goes back only if the device still waits in Pending. A cancel sent to a device in
  // some other state reaches the driver but changes nothing here, since BeforeQuery may then hold
  // an old value.
  if (NT_SUCCESS(status) && Device->State == Pending)
    Device->State = Device->BeforeQuery;
  return status;
}

RIG_EXPORT LONG RigPnpStart(RigPnpDevice *Device)
{
  if (!Usable(Device, "RigPnpStart"))
    return STATUS_INVALID_PARAMETER;
  PnpHold hold;
  // A node that was not identified has no identifiers yet by which a driver could be chosen.
  if (!Device->Identified)
    return STATUS_NO_SUCH_DEVICE;
  return PnpAddAndStart(Device);
}

RIG_EXPORT LONG RigPnpQueryStop(RigPnpDevice *Device)
{
  if (!Usable(Device, "RigPnpQueryStop"))
    return STATUS_INVALID_PARAMETER;
  PnpHold hold;
  if (Device->State != RigPnpStarted)
    return STATUS_INVALID_DEVICE_STATE;
  return SendQuery(Device, IRP_MN_QUERY_STOP_DEVICE, RigPnpStopPending);
}

RIG_EXPORT LONG RigPnpCancelStop(RigPnpDevice *Device)
{
  if (!Usable(Device, "RigPnpCancelStop"))
    return STATUS_INVALID_PARAMETER;
  PnpHold hold;
  if (!PnpHasStack(Device))
    return STATUS_INVALID_DEVICE_STATE;
  return SendCancel(Device, IRP_MN_CANCEL_STOP_DEVICE, RigPnpStopPending);
}

RIG_EXPORT LONG RigPnpStop(RigPnpDevice *Device)
{
  if (!Usable(Device, "RigPnpStop"))
    return STATUS_INVALID_PARAMETER;
  PnpHold hold;
  if (!PnpIsRunning(Device))
    return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = PnpCallSimple(Device, IRP_MN_STOP_DEVICE);
  // The device counts as stopped whatever the driver answered; the status only goes back to the
  // caller.
  Device->State = RigPnpStopped;
  return status;
}

// Runs query, stop and start as one call. When the query is refused, its status is returned and
// the device stays started.
RIG_EXPORT LONG RigPnpRebalance(RigPnpDevice *Device)
{
  NTSTATUS status = RigPnpQueryStop(Device);
  if (!NT_SUCCESS(status))
    return status;
  PnpHold hold;
  // RigPnpStop takes the manager's lock again, which its holder may do. The stack stays in place,
  // so the start that follows needs no new driver.
  RigPnpStop(Device);
  return PnpAddAndStart(Device);
}

/* Takes back the remove queries that succeeded, in the reverse order. */
static void CancelRemoves(const std::vector<RigPnpDevice *> &Queried)
{
  for (size_t i = Queried.size(); i-- > 0;)
    SendCancel(Queried[i], IRP_MN_CANCEL_REMOVE_DEVICE, RigPnpRemovePending);
}

// Asks the whole subtree, children first, and stops at the first refusal. If a child and its
// parent agree but the grandparent refuses, the parent is cancelled first, then the child, and the
// refusal is returned.
static NTSTATUS QueryRemove(RigPnpDevice *Target)
{
  std::vector<RigPnpDevice *> nodes;
  PnpSubtreeChildrenFirst(Target, &nodes);
  std::vector<RigPnpDevice *> queried;
  for (RigPnpDevice *node : nodes) {
    // A node already in RigPnpRemovePending must not be asked again: SendQuery would save that
    // state as BeforeQuery, and a cancel could no longer lead out of it. Skipped nodes are not in
    // queried either, so a rollback leaves earlier queries standing.
    if (!PnpHasStack(node) || node->State == RigPnpRemovePending || node->State == RigPnpSurpriseRemoved)
      continue;
    NTSTATUS status = SendQuery(node, IRP_MN_QUERY_REMOVE_DEVICE, RigPnpRemovePending);
    if (!NT_SUCCESS(status)) {
      CancelRemoves(queried);
      return status;
    }
    queried.push_back(node);
  }
  return STATUS_SUCCESS;
}

RIG_EXPORT LONG RigPnpQueryRemove(RigPnpDevice *Device)
{
  if (!Usable(Device, "RigPnpQueryRemove"))
    return STATUS_INVALID_PARAMETER;
  PnpHold hold;
  return QueryRemove(Device);
}

RIG_EXPORT LONG RigPnpCancelRemove(RigPnpDevice *Device)
{
  if (!Usable(Device, "RigPnpCancelRemove"))
    return STATUS_INVALID_PARAMETER;
  PnpHold hold;
  std::vector<RigPnpDevice *> nodes;
  // Parents come first here, the reverse of the order in which QueryRemove asked them.
  PnpSubtreeParentsFirst(Device, &nodes);
  NTSTATUS result = STATUS_SUCCESS;
  for (RigPnpDevice *node : nodes) {
    if (node->State != RigPnpRemovePending)
      continue;
    NTSTATUS status = SendCancel(node, IRP_MN_CANCEL_REMOVE_DEVICE, RigPnpRemovePending);
    // Keeps the first failure but goes on, so that one failing node doesn't leave the rest of the
    // subtree pending.
    if (!NT_SUCCESS(status) && NT_SUCCESS(result))
      result = status;
  }
  return result;
}

RIG_EXPORT LONG RigPnpRemove(RigPnpDevice *Device, ULONG Flags)
{
  if (!Usable(Device, "RigPnpRemove"))
    return STATUS_INVALID_PARAMETER;
  PnpHold hold;
  // A surprise-removed device is already gone and can't refuse, so it is not queried; the flag
  // skips the query for other devices.
  if (Device->State != RigPnpSurpriseRemoved && !(Flags & RIG_PNP_REMOVE_NO_QUERY)) {
    NTSTATUS status = QueryRemove(Device);
    if (!NT_SUCCESS(status))
      return status;
  }
  PnpRemove(Device);
  return STATUS_SUCCESS;
}

RIG_EXPORT LONG RigPnpSurpriseRemove(RigPnpDevice *Device)
{
  if (!Usable(Device, "RigPnpSurpriseRemove"))
    return STATUS_INVALID_PARAMETER;
  PnpHold hold;
  PnpSurpriseRemove(Device);
  return STATUS_SUCCESS;
}

RIG_EXPORT LONG RigPnpEnumerate(RigPnpDevice *Device)
{
  if (!Usable(Device, "RigPnpEnumerate"))
    return STATUS_INVALID_PARAMETER;
  PnpHold hold;
  if (!PnpIsRunning(Device))
    return STATUS_INVALID_DEVICE_STATE;
  return PnpEnumerateRelations(Device);
}

RIG_EXPORT void RigPnpSetStartFaults(RigPnpDevice *Device, ULONG Faults) { Device->StartFaults = Faults; }

RIG_EXPORT LONG RigPnpQueryInterface(RigPnpDevice *Device, const GUID *Type, USHORT Size, USHORT Version,
                                     PINTERFACE Interface, PVOID Specific)
{
  if (!Usable(Device, "RigPnpQueryInterface"))
    return STATUS_INVALID_PARAMETER;
  PnpHold hold;
  // Zeroed so that the fields not set below are 0. It may live on this stack because PnpCall waits
  // for the request to complete.
  IO_STACK_LOCATION s = {};
  s.Parameters.QueryInterface.InterfaceType = Type;
  s.Parameters.QueryInterface.Size = Size;
  s.Parameters.QueryInterface.Version = Version;
  s.Parameters.QueryInterface.Interface = Interface;
  s.Parameters.QueryInterface.InterfaceSpecificData = Specific;
  return PnpCall(Device, IRP_MN_QUERY_INTERFACE, 0, &s, 0, NULL);
}
