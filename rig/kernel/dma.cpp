/*
 * dma.cpp - IoGetDmaAdapter for plug-and-play devices: the kernel asks the
 * top of the device's stack for the bus interface (the request's status
 * preset to STATUS_NOT_SUPPORTED, as for every PnP request), takes the
 * adapter from the interface's GetDmaAdapter and gives the interface back.
 *
 * The rig has no system DMA controller: a call without a physical device
 * object, or on a stack that has no bus interface with an adapter, gets
 * none, and the log says so.
 */
#include "rig/kernel/iomgr.h"

#include <wdmguid.h>

#include "rig/kernel/host.h"
#include "rig/kernel/rig_dbg.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_verifier.h"

#define DMA_LOG_COMPONENT DPFLTR_IHVDRIVER_ID

/* The bus interface of the device's stack, as its drivers answer it. */
static NTSTATUS QueryBusInterface(PDEVICE_OBJECT Pdo, BUS_INTERFACE_STANDARD *Bus)
{
  RigIoRequest *request = RigIoRequestCreate(Pdo, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, NULL);
  if (request == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(RigIoRequestIrp(request));
  next->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
  next->Parameters.QueryInterface.Size = sizeof(BUS_INTERFACE_STANDARD);
  next->Parameters.QueryInterface.Version = 1;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(Bus);
  next->Parameters.QueryInterface.InterfaceSpecificData = NULL;
  RigIoRequestSend(request);
  RigIoRequestWait(request, HOST_INFINITE);
  NTSTATUS status = RigIoRequestStatus(request, NULL);
  RigIoRequestFree(request);
  return status;
}

RIG_EXPORT PDMA_ADAPTER NTAPI IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                                              PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters)
{
  KIRQL irql = KeGetCurrentIrql();
  if (irql != PASSIVE_LEVEL) {
    RigBugCheck("IoGetDmaAdapter at IRQL %u (must be PASSIVE_LEVEL)", irql);
    return NULL;
  }
  if (PhysicalDeviceObject == NULL) {
    DbgPrintEx(DMA_LOG_COMPONENT, DPFLTR_ERROR_LEVEL,
               "rig: IoGetDmaAdapter without a device: the rig has no system DMA controller\n");
    return NULL;
  }
  BUS_INTERFACE_STANDARD bus = {};
  NTSTATUS status = QueryBusInterface(PhysicalDeviceObject, &bus);
  if (!NT_SUCCESS(status) || bus.GetDmaAdapter == NULL) {
    DbgPrintEx(DMA_LOG_COMPONENT, DPFLTR_ERROR_LEVEL,
               "rig: IoGetDmaAdapter: the device's stack has no bus interface with an adapter (0x%08x)\n",
               (ULONG)status);
    return NULL;
  }
  PDMA_ADAPTER adapter = bus.GetDmaAdapter(bus.Context, DeviceDescription, NumberOfMapRegisters);
  if (bus.InterfaceDereference != NULL)
    bus.InterfaceDereference(bus.Context);
  return adapter;
}
