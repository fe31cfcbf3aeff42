/*
 * testdrv_pcbus - the bus for the port class tests: loaded for a PCI
 * function, it reports one child device (TDPC_CHILD_ID) on which the audio
 * test driver loads, and the child answers the bus interface with a DMA
 * adapter of its own (common buffers from contiguous memory), as a bus
 * gives a bus master its adapter.
 */
#include "rig/kernel/tests/testdrv_common.h"
#include "rig/portcls/tests/testdrv_pc.h"

#include <initguid.h>
#include <wdmguid.h>

// Runs two kinds of device from one driver object: a function device attached to the stack that
// AddDevice is given, and a child created when that device starts. Both receive the same PnP and
// power dispatch routines, which branch on a flag in the device extension. The function device
// mostly forwards requests to the device below it, while the child completes its own. A driver
// above the child queries it for the bus interface, calls GetDmaAdapter and receives one static
// adapter, whose tables DriverEntry fills before a device exists.
extern "C" DRIVER_INITIALIZE DriverEntry;

// On a little-endian machine the characters lie in memory in reverse, so this tag shows as TPcb in
// pool dumps.
static const ULONG TAG_BUS = 'bcPT';

struct Extension {
  // The dispatch routines choose by this field, so it must be set before a device can receive
  // requests; 0 means function device.
  ULONG IsChild;
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Lower; /* FDO only */
  // NULL until the first successful start, then kept until removal, so a stop and restart reuses
  // the same child.
  PDEVICE_OBJECT Child; /* FDO only */
};

/* ---- The DMA adapter ---- */

static VOID NTAPI PutDmaAdapter(PDMA_ADAPTER Adapter)
{
  (void)Adapter;
  // The adapter is static, so there is nothing to free; the debug line just leaves a trace of the
  // call.
  DbgPrintEx(TDPC_COMPONENT, 0, TDPC_DMA_PUT);
}

static PVOID NTAPI AllocateCommonBuffer(PDMA_ADAPTER Adapter, ULONG Length, PPHYSICAL_ADDRESS Logical, BOOLEAN Cached)
{
  (void)Adapter;
  (void)Cached;
  PHYSICAL_ADDRESS highest;
  // Keeps the buffer below 4 GB, so a device with 32-bit addressing can reach it.
  highest.QuadPart = 0xFFFFFFFF;
  PVOID buffer = MmAllocateContiguousMemory(Length, highest);
  // The physical address serves unchanged as the logical one, since no map registers stand between
  // device and memory. On failure Logical is left untouched and the caller gets NULL.
  if (buffer != NULL)
    *Logical = MmGetPhysicalAddress(buffer);
  return buffer;
}

static VOID NTAPI FreeCommonBuffer(PDMA_ADAPTER Adapter, ULONG Length, PHYSICAL_ADDRESS Logical, PVOID Virtual,
                                   BOOLEAN Cached)
{
  (void)Adapter;
  (void)Length;
  (void)Logical;
  (void)Cached;
  MmFreeContiguousMemory(Virtual);
}

// Static storage starts zeroed, so operations that DriverEntry does not set stay NULL; users of
// this adapter can call only the three that it does set.
static DMA_OPERATIONS Operations;
static DMA_ADAPTER Adapter;

static PDMA_ADAPTER NTAPI GetDmaAdapter(PVOID Context, PDEVICE_DESCRIPTION Description, PULONG MapRegisters)
{
  (void)Context;
  *MapRegisters = Description->MaximumLength / PAGE_SIZE;
  // With 4 KB pages a MaximumLength of 65536 reports 16 map registers. This trace pairs with the
  // one in PutDmaAdapter.
  DbgPrintEx(TDPC_COMPONENT, 0, TDPC_DMA_GET);
  return &Adapter;
}

// Serves as both reference and dereference callback of the bus interface; no count is kept.
static VOID NTAPI InterfaceNothing(PVOID Context) { (void)Context; }

/* ---- The child ---- */

static NTSTATUS ChildPnp(PDEVICE_OBJECT Child, PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  // Starts from the status already in the IRP, because a bus driver must complete requests it does
  // not handle with their status unchanged.
  NTSTATUS status = Irp->IoStatus.Status;
  switch (stack->MinorFunction) {
  case IRP_MN_START_DEVICE:
  case IRP_MN_QUERY_STOP_DEVICE:
  case IRP_MN_CANCEL_STOP_DEVICE:
  case IRP_MN_STOP_DEVICE:
  case IRP_MN_QUERY_REMOVE_DEVICE:
  case IRP_MN_CANCEL_REMOVE_DEVICE:
  case IRP_MN_SURPRISE_REMOVAL:
  // Removal only reports success here; the child object is deleted when the function device is
  // removed.
  case IRP_MN_REMOVE_DEVICE:
    status = STATUS_SUCCESS;
    break;
  case IRP_MN_QUERY_ID:
    // Hardware IDs are requested as a list, unlike the two single strings, hence the differing
    // flag. A constant instance ID is enough because each function device has one child. Other ID
    // types keep their incoming status.
    if (stack->Parameters.QueryId.IdType == BusQueryDeviceID)
      status = TdGiveText(Irp, TDPC_CHILD_ID, false, TAG_BUS);
    else if (stack->Parameters.QueryId.IdType == BusQueryHardwareIDs)
      status = TdGiveText(Irp, TDPC_CHILD_ID, true, TAG_BUS);
    else if (stack->Parameters.QueryId.IdType == BusQueryInstanceID)
      status = TdGiveText(Irp, L"1", false, TAG_BUS);
    break;
  case IRP_MN_QUERY_CAPABILITIES: {
    PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
    caps->Address = 1;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Covers S1 to S3, hibernation and shutdown, which all map to D3; only the working state keeps
    // the child in D0.
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++)
      caps->DeviceState[s] = PowerDeviceD3;
    status = STATUS_SUCCESS;
    break;
  }
  case IRP_MN_QUERY_INTERFACE:
    // Other interface GUIDs fall through with the status unchanged. Members of the structure not
    // assigned below keep what the caller put there.
    if (IsEqualGUID(*stack->Parameters.QueryInterface.InterfaceType, GUID_BUS_INTERFACE_STANDARD)) {
      PBUS_INTERFACE_STANDARD bus =
          reinterpret_cast<PBUS_INTERFACE_STANDARD>(stack->Parameters.QueryInterface.Interface);
      bus->Size = sizeof(*bus);
      bus->Version = 1;
      bus->Context = Child;
      bus->InterfaceReference = InterfaceNothing;
      bus->InterfaceDereference = InterfaceNothing;
      bus->GetDmaAdapter = GetDmaAdapter;
      status = STATUS_SUCCESS;
    }
    break;
  case IRP_MN_QUERY_DEVICE_RELATIONS:
    if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
      PDEVICE_RELATIONS list =
          static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), TAG_BUS));
      if (list == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      // The PnP manager drops one reference for each object in the list and frees the list itself,
      // so the reference must be taken here. DEVICE_RELATIONS already has room for one pointer.
      ObReferenceObject(Child);
      list->Count = 1;
      list->Objects[0] = Child;
      Irp->IoStatus.Information = (ULONG_PTR)list;
      status = STATUS_SUCCESS;
    }
    break;
  default:
    break;
  }
  return TdComplete(Irp, status);
}

static NTSTATUS ChildPower(PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS status = Irp->IoStatus.Status;
  // Must come before the IRP is completed, so that the power manager can send the next one.
  PoStartNextPowerIrp(Irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
    // Only a device power change is reported to the power manager; system power requests just
    // succeed.
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
      PoSetPowerState(stack->DeviceObject, DevicePowerState, stack->Parameters.Power.State);
    status = STATUS_SUCCESS;
  }
  return TdComplete(Irp, status);
}

/* ---- The function device ---- */

static NTSTATUS FdoPnp(Extension *Fdo, PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  switch (stack->MinorFunction) {
  case IRP_MN_START_DEVICE: {
    // The lower devices must have started before this one does, so the request comes back here
    // before the child is created and the IRP completed.
    NTSTATUS status = TdForwardAndWait(Fdo->Lower, Irp);
    if (NT_SUCCESS(status) && Fdo->Child == NULL) {
      status = IoCreateDevice(Fdo->Self->DriverObject, sizeof(Extension), NULL, FILE_DEVICE_UNKNOWN,
                              FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &Fdo->Child);
      if (NT_SUCCESS(status)) {
        Extension *child = static_cast<Extension *>(Fdo->Child->DeviceExtension);
        RtlZeroMemory(child, sizeof(*child));
        child->IsChild = 1;
        child->Self = Fdo->Child;
        // The I/O manager clears this flag only for devices made in DriverEntry, so it is cleared
        // by hand once the extension is filled.
        Fdo->Child->Flags &= ~DO_DEVICE_INITIALIZING;
      }
    }
    return TdComplete(Irp, status);
  }
  case IRP_MN_QUERY_DEVICE_RELATIONS:
    if (stack->Parameters.QueryDeviceRelations.Type == BusRelations && Fdo->Child != NULL) {
      PDEVICE_RELATIONS list =
          static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), TAG_BUS));
      if (list == NULL)
        return TdComplete(Irp, STATUS_INSUFFICIENT_RESOURCES);
      ObReferenceObject(Fdo->Child);
      list->Count = 1;
      list->Objects[0] = Fdo->Child;
      Irp->IoStatus.Information = (ULONG_PTR)list;
      // Success is set before passing down so that the lower drivers see the request as handled;
      // other relation types go down untouched.
      Irp->IoStatus.Status = STATUS_SUCCESS;
    }
    return TdPassDown(Fdo->Lower, Irp);
  case IRP_MN_REMOVE_DEVICE: {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    // The IRP belongs to the lower driver after this call, so its status is kept in a local for
    // the return.
    NTSTATUS status = TdPassDown(Fdo->Lower, Irp);
    if (Fdo->Child != NULL)
      IoDeleteDevice(Fdo->Child);
    IoDetachDevice(Fdo->Lower);
    // Comes last because Fdo lives in the extension of this device and is gone with it.
    IoDeleteDevice(Fdo->Self);
    return status;
  }
  case IRP_MN_QUERY_STOP_DEVICE:
  case IRP_MN_QUERY_REMOVE_DEVICE:
  case IRP_MN_CANCEL_STOP_DEVICE:
  case IRP_MN_STOP_DEVICE:
  case IRP_MN_CANCEL_REMOVE_DEVICE:
  case IRP_MN_SURPRISE_REMOVAL:
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return TdPassDown(Fdo->Lower, Irp);
  default:
    return TdPassDown(Fdo->Lower, Irp);
  }
}

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
  Extension *ext = static_cast<Extension *>(Device->DeviceExtension);
  return ext->IsChild ? ChildPnp(Device, Irp) : FdoPnp(ext, Irp);
}

static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT Device, PIRP Irp)
{
  Extension *ext = static_cast<Extension *>(Device->DeviceExtension);
  return ext->IsChild ? ChildPower(Irp) : TdFunctionPower(ext->Lower, Irp);
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
  PDEVICE_OBJECT fdo = NULL;
  NTSTATUS status = IoCreateDevice(Driver, sizeof(Extension), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status))
    return status;
  Extension *ext = static_cast<Extension *>(fdo->DeviceExtension);
  RtlZeroMemory(ext, sizeof(*ext));
  ext->Self = fdo;
  // Returns the device that was on top of the stack, which becomes the target for forwarded
  // requests. NULL means nothing was attached, so deletion alone undoes the work.
  ext->Lower = IoAttachDeviceToDeviceStack(fdo, Pdo);
  if (ext->Lower == NULL) {
    IoDeleteDevice(fdo);
    return STATUS_DEVICE_REMOVED;
  }
  // Asks for power requests at PASSIVE_LEVEL.
  fdo->Flags |= DO_POWER_PAGABLE;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static VOID NTAPI Unload(PDRIVER_OBJECT Driver) { UNREFERENCED_PARAMETER(Driver); }

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  UNREFERENCED_PARAMETER(RegistryPath);
  Operations.Size = sizeof(Operations);
  Operations.PutDmaAdapter = PutDmaAdapter;
  Operations.AllocateCommonBuffer = AllocateCommonBuffer;
  Operations.FreeCommonBuffer = FreeCommonBuffer;
  Adapter.Version = 1;
  Adapter.Size = sizeof(Adapter);
  Adapter.DmaOperations = &Operations;
  Driver->DriverExtension->AddDevice = AddDevice;
  // The table belongs to the driver object, so the child created later is served by these entries
  // too.
  Driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  Driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  Driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
