/*
 * adapter.cpp - the driver's entry points under the port class driver:
 * DriverEntry, AddDevice with the control interface, WdmStartDevice (the
 * controller's direct-call interface from the child device below, the
 * port class driver's events, the endpoint set at the controller's rate),
 * the control file that the controller opens to announce rate changes,
 * IOCTL_WDM_COMMAND as a device control and as that announcement, and
 * DriverUnload.
 *
 * The control file is the driver's own: the port class driver never sees
 * its create, so its cleanup, close and requests are completed here too.
 * Every entry point runs at PASSIVE_LEVEL.
 */
#include "wdm/adapter.h"

#include "command_block.h"
#include "vk_ids.h"
#include "vk_ioctl.h"
#include "vk_rates.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

static const char BANNER_BUILD[] = "[ Built version - %s -- %s]\n";
static const char BANNER_DRIVER[] = "[ %ws WDM]\n";
static const wchar_t BANNER_TAG[] = L"VELK44ZR";
static const char UNLOAD_FREED[] = "\nWDM: Freee >>>>>>";
static const char UNLOAD_NOTHING[] = "\nWDM: None Freee >>>>>>";
static const char UNLOAD_DONE[] = "\nWDM: DriverUnload >>>>>>";

/* At most three wave and three topology subdevices. */
const ULONG MAX_SUBDEVICES = 6;
/* The "ABCD" buffer that the control link name starts with. */
const USHORT LINK_NAME_BYTES = 520;
#define CONTROL_FILE_NAME L"\\" VK_WDM_CONTROL_REFERENCE

static UNICODE_STRING ControlLinkName;
/* Whether ControlLinkName is the registration's string (freed with
 * RtlFreeUnicodeString) or still the "ABCD" buffer. */
static BOOLEAN ControlLinkRegistered;
/* What a control file's FsContext points to. */
static ULONG ControlFileMark;

ControllerInterface *ControllerInterfaceOf(PDEVICE_OBJECT DeviceObject)
{
  return reinterpret_cast<ControllerInterface *>(static_cast<UCHAR *>(DeviceObject->DeviceExtension) +
                                                 PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

static NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status)
{
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

static BOOLEAN IsControlFile(PFILE_OBJECT File) { return File != NULL && File->FsContext == &ControlFileMark; }

/* ---- Start ---- */

/* IRP_MN_QUERY_INTERFACE for the controller's interface, sent to this
 * device object, which the port class driver passes down to the child. The
 * reference that comes with it is kept for the driver's life. */
static NTSTATUS QueryControllerInterface(PDEVICE_OBJECT DeviceObject)
{
  ControllerInterface *controller = ControllerInterfaceOf(DeviceObject);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  iosb.Status = STATUS_NOT_SUPPORTED;
  iosb.Information = 0;
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, DeviceObject, NULL, 0, NULL, &done, &iosb);
  if (irp == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
  stack->Parameters.QueryInterface.InterfaceType = &GUID_DEVINTERFACE_CONTROLLER;
  stack->Parameters.QueryInterface.Size = sizeof(ControllerInterface);
  stack->Parameters.QueryInterface.Version = CONTROLLER_INTERFACE_VERSION;
  stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(controller);
  stack->Parameters.QueryInterface.InterfaceSpecificData = NULL;
  NTSTATUS status = IofCallDriver(DeviceObject, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    status = iosb.Status;
  }
  if (NT_SUCCESS(status) && controller->CommandRoutine == NULL)
    status = STATUS_UNSUCCESSFUL;
  return status;
}

/* A WaveCyclic port, made only to ask the port class driver for
 * IPortEvents. */
static NTSTATUS CheckPortEvents(void)
{
  PPORT port = NULL;
  NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
  if (!NT_SUCCESS(status))
    return status;
  PPORTEVENTS events = NULL;
  status = port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID *>(&events));
  if (NT_SUCCESS(status) && events != NULL)
    events->Release();
  else
    status = STATUS_UNSUCCESSFUL;
  port->Release();
  return status;
}

/* Installation problems do not stop the start: its status is that of
 * enabling the control interface. */
static NTSTATUS NTAPI WdmStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList)
{
  PAGED_CODE();
  (void)Irp;
  NTSTATUS status = QueryControllerInterface(DeviceObject);
  if (!NT_SUCCESS(status))
    return status;
  status = CheckPortEvents();
  if (!NT_SUCCESS(status))
    return status;
  ULONG rate = ControllerInterfaceOf(DeviceObject)->SampleRate;
  if (!IsSupportedRate(rate))
    rate = VK_WDM_FALLBACK_RATE;
  LockEndpoints();
  WdmAdapterState *state = GetAdapterState(DeviceObject, ResourceList);
  if (state != NULL) {
    InstallEndpointsAtRate(rate);
    state->EndpointsInstalled = 1;
  }
  UnlockEndpoints();
  if (state == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  return IoSetDeviceInterfaceState(&ControlLinkName, TRUE);
}

/* ---- Add ---- */

/* The control interface is registered on the child device; a registration
 * that fails leaves the "ABCD" buffer in place, and the start then fails
 * when it enables the interface. */
static void RegisterControlInterface(PDEVICE_OBJECT PhysicalDeviceObject)
{
  PWSTR buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, LINK_NAME_BYTES, WDM_LINK_TAG));
  ControlLinkName.Buffer = buffer;
  ControlLinkName.Length = 0;
  ControlLinkName.MaximumLength = buffer != NULL ? LINK_NAME_BYTES : 0;
  ControlLinkRegistered = FALSE;
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, VK_WDM_CONTROL_REFERENCE);
  if (NT_SUCCESS(IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_WDM_CONTROL, &reference,
                                           &ControlLinkName))) {
    ControlLinkRegistered = TRUE;
    if (buffer != NULL)
      ExFreePoolWithTag(buffer, WDM_LINK_TAG);
  } else {
    ControlLinkName.Buffer = buffer;
    ControlLinkName.Length = 0;
    ControlLinkName.MaximumLength = buffer != NULL ? LINK_NAME_BYTES : 0;
  }
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
  PAGED_CODE();
  RegisterControlInterface(PhysicalDeviceObject);
  return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, WdmStartDevice, MAX_SUBDEVICES,
                            WDM_DEVICE_EXTENSION_SIZE);
}

/* ---- Requests ---- */

static NTSTATUS NTAPI WdmDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  PAGED_CODE();
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  UNICODE_STRING control;
  RtlInitUnicodeString(&control, CONTROL_FILE_NAME);
  if (file == NULL || file->RelatedFileObject != NULL || !RtlEqualUnicodeString(&file->FileName, &control, TRUE))
    return PcDispatchIrp(DeviceObject, Irp);
  file->FsContext = &ControlFileMark;
  return CompleteRequest(Irp, STATUS_SUCCESS);
}

static NTSTATUS NTAPI WdmDispatchCleanupClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  PAGED_CODE();
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (!IsControlFile(stack->FileObject))
    return PcDispatchIrp(DeviceObject, Irp);
  if (stack->MajorFunction == IRP_MJ_CLOSE)
    stack->FileObject->FsContext = NULL;
  return CompleteRequest(Irp, STATUS_SUCCESS);
}

/* DEVICE_REMOVE_ENDPOINTS and DEVICE_INSTALL_ENDPOINTS take the whole set
 * away or back: only a kernel-mode requestor may ask for that. */
static NTSTATUS RunEndpointCommand(const CommandBlock *Block, KPROCESSOR_MODE Requestor)
{
  if (Block->Group != CMD_GROUP_DEVICE ||
      (Block->Command != DEVICE_REMOVE_ENDPOINTS && Block->Command != DEVICE_INSTALL_ENDPOINTS))
    return STATUS_SUCCESS;
  if (Requestor != KernelMode)
    return STATUS_ACCESS_DENIED;
  LockEndpoints();
  WdmAdapterState *state = AdapterState();
  if (state != NULL && Block->Command == DEVICE_REMOVE_ENDPOINTS) {
    if (IsSupportedRate(state->CurrentRate) && IsSupportedRate(Block->EndpointRate) && state->EndpointsInstalled == 1) {
      RemoveEndpoints(state->CurrentRate);
      state->EndpointsInstalled = 0;
    }
  } else if (state != NULL) {
    ULONG rate = IsSupportedRate(Block->EndpointRate) ? Block->EndpointRate : state->CurrentRate;
    /* A rate change after a removal registered the set again under the
     * card's rate: installing then completes that set; a second set under
     * another rate's names would not fit beside it. */
    if (!IsListEmpty(&state->SubdeviceList))
      rate = state->CurrentRate;
    if (IsSupportedRate(rate) && state->EndpointsInstalled == 0) {
      InstallEndpointsAtRate(rate);
      state->EndpointsInstalled = 1;
    }
  }
  UnlockEndpoints();
  return STATUS_SUCCESS;
}

/* A control request that is not the driver's command goes to the port
 * class driver, unless it names the driver's control file, which the port
 * class driver never saw. */
static NTSTATUS PassOtherControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  if (IsControlFile(IoGetCurrentIrpStackLocation(Irp)->FileObject))
    return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
  return PcDispatchIrp(DeviceObject, Irp);
}

static NTSTATUS NTAPI WdmDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  PAGED_CODE();
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_WDM_COMMAND)
    return PassOtherControl(DeviceObject, Irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(CommandBlock))
    return CompleteRequest(Irp, STATUS_BUFFER_TOO_SMALL);
  const CommandBlock *block = static_cast<const CommandBlock *>(Irp->AssociatedIrp.SystemBuffer);
  return CompleteRequest(Irp, RunEndpointCommand(block, Irp->RequestorMode));
}

/* The controller's announcement of a new rate: the set goes and comes back
 * under the new rate's names, whether or not that rate is offered. The
 * request is the driver's own, so it is completed here. */
static NTSTATUS AnnounceRate(ULONG Rate)
{
  LockEndpoints();
  WdmAdapterState *state = AdapterState();
  if (state != NULL && Rate != state->CurrentRate) {
    RemoveEndpoints(state->CurrentRate);
    InstallEndpointsAtRate(Rate);
  }
  UnlockEndpoints();
  return state != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

static NTSTATUS NTAPI DispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  PAGED_CODE();
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_WDM_COMMAND)
    return PassOtherControl(DeviceObject, Irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(WdmRateCommand))
    return CompleteRequest(Irp, STATUS_BUFFER_TOO_SMALL);
  const WdmRateCommand *command = static_cast<const WdmRateCommand *>(Irp->AssociatedIrp.SystemBuffer);
  return CompleteRequest(Irp, AnnounceRate(command->SampleRate));
}

/* ---- Load and unload ---- */

/* The subdevices stay registered: their device is gone by now. */
static VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject)
{
  PAGED_CODE();
  (void)DriverObject;
  IoSetDeviceInterfaceState(&ControlLinkName, FALSE);
  if (ControlLinkName.Buffer != NULL) {
    DbgPrintEx(WDM_LOG_COMPONENT, WDM_LOG_LEVEL, UNLOAD_FREED);
    if (ControlLinkRegistered)
      RtlFreeUnicodeString(&ControlLinkName);
    else
      ExFreePoolWithTag(ControlLinkName.Buffer, WDM_LINK_TAG);
    ControlLinkName.Buffer = NULL;
  } else {
    DbgPrintEx(WDM_LOG_COMPONENT, WDM_LOG_LEVEL, UNLOAD_NOTHING);
  }
  EmptySubdeviceCache();
  DbgPrintEx(WDM_LOG_COMPONENT, WDM_LOG_LEVEL, UNLOAD_DONE);
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  DbgPrintEx(WDM_LOG_COMPONENT, WDM_LOG_LEVEL, BANNER_BUILD, __DATE__, __TIME__);
  DbgPrintEx(WDM_LOG_COMPONENT, WDM_LOG_LEVEL, BANNER_DRIVER, BANNER_TAG);
  KeInitializeMutex(&EndpointLock, 0);
  NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
  if (!NT_SUCCESS(status))
    return status;
  DriverObject->MajorFunction[IRP_MJ_CREATE] = WdmDispatchCreate;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = WdmDispatchDeviceControl;
  DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = WdmDispatchCleanupClose;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = WdmDispatchCleanupClose;
  DriverObject->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}
