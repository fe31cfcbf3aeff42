/*
 * fdo_pnp.cpp - plug and play of the card's FDO.
 *
 * The FDO's PnpState follows the PnP manager's orders: a start creates the
 * card adapter and the child device; a stop that was queried, a surprise
 * removal or the removal destroys the adapter, whichever comes first.
 * Stop and remove queries are refused while a driver holds the direct-call
 * interface, since the adapter is what it calls; the driver on the child
 * lets go of it once it has agreed to the child's own query, which the PnP
 * manager sends first (child_device.cpp).
 */
#include "ddk.h"

#include "vk_ids.h"
#include "controller/card_adapter.h"
#include "controller/card_resources.h"
#include "controller/child_device.h"
#include "controller/fdo_adapter.h"
#include "controller/fdo_pnp.h"
#include "controller/irp_helpers.h"
#include "controller/pci_config.h"
#include "controller/protocol/rate_changes.h"
#include "controller/vkdrv.h"

/* Minor functions from here on are newer than this driver: passed on. */
#define FIRST_UNKNOWN_PNP_MINOR 0x18

NTSTATUS EnableControllerInterface(FdoExtension *Extension)
{
  PAGED_CODE();
  UNICODE_STRING link = {};
  NTSTATUS status = IoRegisterDeviceInterface(Extension->Pdo, &GUID_DEVINTERFACE_CONTROLLER, NULL, &link);
  if (!NT_SUCCESS(status))
    return status;
  /* The same name comes back every time; keep one copy of it. */
  if (Extension->ControllerLinkName.Buffer != NULL)
    RtlFreeUnicodeString(&Extension->ControllerLinkName);
  Extension->ControllerLinkName = link;
  return IoSetDeviceInterfaceState(&Extension->ControllerLinkName, TRUE);
}

static BOOLEAN InterfaceIsReferenced(FdoExtension *Extension)
{
  return *(volatile LONG *)&Extension->InterfaceReferenceCount != 0;
}

/* The card keeps one child across stops and restarts: it is created by the
 * first start that gets that far and deleted only with the card. */
static NTSTATUS EnsureChild(FdoExtension *Extension)
{
  if (Extension->ChildCount != 0)
    return STATUS_SUCCESS;
  PDEVICE_OBJECT child;
  NTSTATUS status = CreateChildPdo(Extension->Fdo, &child);
  if (!NT_SUCCESS(status))
    return status;
  Extension->ChildPdos[0] = child;
  Extension->ChildCount = 1;
  return STATUS_SUCCESS;
}

static NTSTATUS StartDevice(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  FdoExtension *ext = FdoExtensionOf(Fdo);
  PciFixup(ext->Pdo, CardSubsystemId);

  NTSTATUS status = ForwardAndWait(Fdo, Irp);
  if (!NT_SUCCESS(status))
    return CompleteIrp(Irp, status);

  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  CardResources resources = {};
  status = ReadCardResources(stack->Parameters.StartDevice.AllocatedResources,
                             stack->Parameters.StartDevice.AllocatedResourcesTranslated, &resources);
  if (!NT_SUCCESS(status))
    return CompleteIrp(Irp, status);

  /* A start without a queried stop before it still finds the old adapter
   * running on the card: it goes before a new one takes the hardware. */
  DestroyFdoAdapter(ext);
  CardAdapter *adapter;
  status = CreateAdapter(&resources, ext->Pdo, &adapter);
  if (!NT_SUCCESS(status))
    return CompleteIrp(Irp, status);
  InstallFdoAdapter(ext, adapter);
  ext->StartSampleRate = QuerySampleRate(adapter, 0);
  /* The WDM driver asks the new adapter for the rate while it handles
   * the announcement: only now does the direct-call interface reach it. */
  AnnounceStartRate(adapter);

  /* The interface has been enabled since the device was added; enabling
   * it again is harmless, and a failure here changes nothing. */
  EnableControllerInterface(ext);

  status = EnsureChild(ext);
  if (NT_SUCCESS(status))
    ext->PnpState = PNP_STARTED;
  return CompleteIrpWithInfo(Irp, status, 0);
}

static NTSTATUS FdoQueryRemove(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  FdoExtension *ext = FdoExtensionOf(Fdo);
  if (InterfaceIsReferenced(ext))
    return CompleteIrp(Irp, STATUS_UNSUCCESSFUL);
  ext->PreviousPnpState = ext->PnpState;
  ext->PnpState = PNP_REMOVE_PENDING;
  return PassDown(Fdo, Irp);
}

static NTSTATUS FdoQueryStop(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  FdoExtension *ext = FdoExtensionOf(Fdo);
  if (InterfaceIsReferenced(ext))
    return CompleteIrp(Irp, STATUS_UNSUCCESSFUL);
  if (ext->PnpState == PNP_STARTED)
    ext->PnpState = PNP_STOP_PENDING;
  return PassDown(Fdo, Irp);
}

/* A cancel of a pending query: the state goes back only once the lower
 * drivers have taken the cancel. */
static NTSTATUS CancelPending(PDEVICE_OBJECT Fdo, PIRP Irp, LONG PendingState, LONG BackTo)
{
  FdoExtension *ext = FdoExtensionOf(Fdo);
  if (ext->PnpState != PendingState)
    return PassDown(Fdo, Irp);
  NTSTATUS status = ForwardAndWait(Fdo, Irp);
  if (NT_SUCCESS(status))
    ext->PnpState = BackTo;
  return CompleteIrp(Irp, status);
}

static NTSTATUS FdoCancelRemove(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  return CancelPending(Fdo, Irp, PNP_REMOVE_PENDING, FdoExtensionOf(Fdo)->PreviousPnpState);
}

static NTSTATUS FdoCancelStop(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  return CancelPending(Fdo, Irp, PNP_STOP_PENDING, PNP_STARTED);
}

static NTSTATUS FdoStop(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  FdoExtension *ext = FdoExtensionOf(Fdo);
  /* Only a stop that was queried gives the card up. */
  if (ext->PnpState == PNP_STOP_PENDING) {
    DestroyFdoAdapter(ext);
    ext->PnpState = PNP_STOPPED;
  }
  return PassDown(Fdo, Irp);
}

static NTSTATUS FdoSurpriseRemoval(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  FdoExtension *ext = FdoExtensionOf(Fdo);
  ext->PnpState = PNP_SURPRISE_REMOVED;
  DestroyFdoAdapter(ext);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(Fdo, Irp);
}

/* Deletes the children, the interface and the FDO itself. */
static VOID CleanupFdo(FdoExtension *Extension)
{
  for (ULONG i = 0; i < Extension->ChildCount; i++) {
    if (Extension->ChildPdos[i] != NULL) {
      IoDeleteDevice(Extension->ChildPdos[i]);
      Extension->ChildPdos[i] = NULL;
    }
  }
  Extension->ChildCount = 0;
  if (Extension->ControllerLinkName.Buffer != NULL) {
    IoSetDeviceInterfaceState(&Extension->ControllerLinkName, FALSE);
    RtlFreeUnicodeString(&Extension->ControllerLinkName);
  }
  if (Extension->LowerDevice != NULL)
    IoDetachDevice(Extension->LowerDevice);
  IoDeleteDevice(Extension->Fdo);
}

/* Called holding a remove lock reference, which it gives up itself. */
static NTSTATUS FdoRemove(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  FdoExtension *ext = FdoExtensionOf(Fdo);
  /* Unannounced: the card goes at once, before the wait. */
  if (ext->PnpState != PNP_REMOVE_PENDING && ext->PnpState != PNP_SURPRISE_REMOVED)
    DestroyFdoAdapter(ext);
  ext->PnpState = PNP_REMOVED;
  ReleaseRemoveLockAndWait(&ext->RemoveLock);
  /* After a remove query the adapter is still there. */
  DestroyFdoAdapter(ext);
  NTSTATUS status = PassDown(Fdo, Irp);
  CleanupFdo(ext);
  return status;
}

static NTSTATUS FdoQueryCapabilities(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
  if (caps->Version == 0)
    return PassDown(Fdo, Irp);
  NTSTATUS status = ForwardAndWait(Fdo, Irp);
  if (NT_SUCCESS(status))
    RtlCopyMemory(&FdoExtensionOf(Fdo)->Capabilities, caps, sizeof(DEVICE_CAPABILITIES));
  return CompleteIrp(Irp, status);
}

static SIZE_T RelationsBytes(ULONG Entries)
{
  SIZE_T bytes = FIELD_OFFSET(DEVICE_RELATIONS, Objects) + Entries * sizeof(PDEVICE_OBJECT);
  return bytes < sizeof(DEVICE_RELATIONS) ? sizeof(DEVICE_RELATIONS) : bytes;
}

/* The list from the drivers above with this driver's child added, or NULL
 * without memory (the list from above then stays). */
static PDEVICE_RELATIONS BuildBusRelations(FdoExtension *Extension, PDEVICE_RELATIONS Above)
{
  ULONG aboveCount = Above != NULL ? Above->Count : 0;
  PDEVICE_RELATIONS list = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(
      PagedPool, RelationsBytes(aboveCount + Extension->ChildCount), PNP_POWER_TAG);
  if (list == NULL)
    return NULL;
  list->Count = 0;
  if (Above != NULL) {
    RtlCopyMemory(list->Objects, Above->Objects, aboveCount * sizeof(PDEVICE_OBJECT));
    list->Count = aboveCount;
    ExFreePool(Above);
  }
  for (ULONG i = 0; i < Extension->ChildCount; i++) {
    PDEVICE_OBJECT child = Extension->ChildPdos[i];
    if (child != NULL) {
      ObReferenceObject(child);
      list->Objects[list->Count++] = child;
    }
  }
  return list;
}

static NTSTATUS QueryBusRelations(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->Parameters.QueryDeviceRelations.Type != BusRelations)
    return PassDown(Fdo, Irp);
  PDEVICE_RELATIONS list = BuildBusRelations(FdoExtensionOf(Fdo), (PDEVICE_RELATIONS)Irp->IoStatus.Information);
  if (list != NULL) {
    Irp->IoStatus.Information = (ULONG_PTR)list;
    Irp->IoStatus.Status = STATUS_SUCCESS;
  } else {
    Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
  }
  return PassDown(Fdo, Irp);
}

static NTSTATUS DispatchFdoMinor(PDEVICE_OBJECT Fdo, PIRP Irp, UCHAR Minor)
{
  switch (Minor) {
  case IRP_MN_START_DEVICE:
    return StartDevice(Fdo, Irp);
  case IRP_MN_QUERY_REMOVE_DEVICE:
    return FdoQueryRemove(Fdo, Irp);
  case IRP_MN_REMOVE_DEVICE:
    return FdoRemove(Fdo, Irp);
  case IRP_MN_CANCEL_REMOVE_DEVICE:
    return FdoCancelRemove(Fdo, Irp);
  case IRP_MN_STOP_DEVICE:
    return FdoStop(Fdo, Irp);
  case IRP_MN_QUERY_STOP_DEVICE:
    return FdoQueryStop(Fdo, Irp);
  case IRP_MN_CANCEL_STOP_DEVICE:
    return FdoCancelStop(Fdo, Irp);
  case IRP_MN_QUERY_DEVICE_RELATIONS:
    return QueryBusRelations(Fdo, Irp);
  case IRP_MN_QUERY_CAPABILITIES:
    return FdoQueryCapabilities(Fdo, Irp);
  case IRP_MN_SURPRISE_REMOVAL:
    return FdoSurpriseRemoval(Fdo, Irp);
  default:
    return PassDown(Fdo, Irp);
  }
}

NTSTATUS FdoPnp(PDEVICE_OBJECT Fdo, PIRP Irp)
{
  PAGED_CODE();
  FdoExtension *ext = FdoExtensionOf(Fdo);
  NTSTATUS status = AcquireRemoveLock(&ext->RemoveLock);
  if (!NT_SUCCESS(status))
    return CompleteIrpWithInfo(Irp, status, 0);

  UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
  if (minor >= FIRST_UNKNOWN_PNP_MINOR)
    status = PassDown(Fdo, Irp);
  else
    status = DispatchFdoMinor(Fdo, Irp, minor);
  /* The removal has given its reference up already. */
  if (minor != IRP_MN_REMOVE_DEVICE)
    ReleaseRemoveLock(&ext->RemoveLock);
  return status;
}
