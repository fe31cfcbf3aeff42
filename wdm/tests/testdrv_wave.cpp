/*
 * testdrv_wave - the least adapter that puts the wave miniports on the
 * controller's child device, for the streaming tests of the miniport
 * alone: at start it takes the ControllerInterface from its own stack and
 * registers the three wave subdevices (no topology) under the names of
 * the controller's rate. It follows no rate change.
 */
#include "ddk_ks.h"

#include "controller_interface.h"
#include "vk_ids.h"
#include "wdm/miniports.h"

#include <stdio.h>

extern "C" DRIVER_INITIALIZE DriverEntry;

static const ULONG MAX_SUBDEVICES = 6;

static ControllerInterface *ControllerOf(PDEVICE_OBJECT Fdo)
{
  return reinterpret_cast<ControllerInterface *>(static_cast<UCHAR *>(Fdo->DeviceExtension) +
                                                 PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

static NTSTATUS QueryController(PDEVICE_OBJECT Fdo)
{
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb = {};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, Fdo, NULL, 0, NULL, &done, &iosb);
  if (irp == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &GUID_DEVINTERFACE_CONTROLLER;
  next->Parameters.QueryInterface.Size = sizeof(ControllerInterface);
  next->Parameters.QueryInterface.Version = CONTROLLER_INTERFACE_VERSION;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(ControllerOf(Fdo));
  next->Parameters.QueryInterface.InterfaceSpecificData = NULL;
  NTSTATUS status = IoCallDriver(Fdo, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    status = iosb.Status;
  }
  return status;
}

static NTSTATUS InstallWave(PDEVICE_OBJECT Fdo, PRESOURCELIST Resources, ULONG Device, ULONG Rate)
{
  ControllerInterface *controller = ControllerOf(Fdo);
  controller->ChildIndex = Device;
  WCHAR name[64];
  swprintf_s(name, 64, L"KWO_Wave%u_%u", (unsigned)(Device + 1), (unsigned)(Rate / 1000));
  PPORT port = NULL;
  NTSTATUS status = PcNewPort(&port, CLSID_PortWavePci);
  if (!NT_SUCCESS(status))
    return status;
  PUNKNOWN miniport = NULL;
  status = CreateMiniportWave(&miniport, CLSID_PortWavePci, NULL, NonPagedPool);
  if (NT_SUCCESS(status))
    status = port->Init(Fdo, NULL, miniport, reinterpret_cast<PUNKNOWN>(controller), Resources);
  if (NT_SUCCESS(status))
    status = PcRegisterSubdevice(Fdo, name, port);
  if (miniport != NULL)
    miniport->Release();
  port->Release();
  return status;
}

static NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT Fdo, PIRP Irp, PRESOURCELIST Resources)
{
  (void)Irp;
  NTSTATUS status = QueryController(Fdo);
  ControllerInterface *controller = ControllerOf(Fdo);
  if (!NT_SUCCESS(status) || controller->CommandRoutine == NULL)
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  CtlRateParams rate = {0, 0};
  controller->CommandRoutine(controller->CommandContext, CTLIF_GET_SAMPLE_RATE, &rate);
  for (ULONG device = 0; device < WDM_DEVICE_COUNT && NT_SUCCESS(status); device++)
    status = InstallWave(Fdo, Resources, device, rate.Rate);
  return status;
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
  return PcAddAdapterDevice(Driver, Pdo, StartDevice, MAX_SUBDEVICES,
                            PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(ControllerInterface));
}

static VOID NTAPI Unload(PDRIVER_OBJECT Driver) { (void)Driver; }

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  NTSTATUS status = PcInitializeAdapterDriver(Driver, RegistryPath, AddDevice);
  if (NT_SUCCESS(status))
    Driver->DriverUnload = Unload;
  return status;
}
