/*
 * dma.cpp - DMA adapters (IoGetDmaAdapter). The machine has no system DMA
 * controller of its own: a device's adapter comes from its bus, through
 * the bus interface (GUID_BUS_INTERFACE_STANDARD) that the top of the
 * physical device's stack answers, as the platform asks it for a bus
 * master. A device whose stack offers no bus interface has no adapter.
 */
#include "rig/kernel/iomgr.h"

#include <wdmguid.h>

#include "rig/kernel/host.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_verifier.h"

/* The bus interface of the stack of Pdo, referenced by its answer. */
static NTSTATUS QueryBusInterface(PDEVICE_OBJECT Pdo, BUS_INTERFACE_STANDARD *Bus)
{
  RigIoRequest *request = RigIoRequestCreate(Pdo, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, NULL);
  if (request == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(RigIoRequestIrp(request));
  stack->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
  stack->Parameters.QueryInterface.Size = sizeof(*Bus);
  stack->Parameters.QueryInterface.Version = 1;
  stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(Bus);
  stack->Parameters.QueryInterface.InterfaceSpecificData = NULL;
  RigIoRequestSend(request);
  RigIoRequestWait(request, HOST_INFINITE);
  NTSTATUS status = RigIoRequestStatus(request, NULL);
  RigIoRequestFree(request);
  return status;
}

/* PASSIVE_LEVEL. The adapter that the device's bus gives for the
 * description, or NULL. */
RIG_EXPORT PDMA_ADAPTER NTAPI IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                                              PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters)
{
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: IoGetDmaAdapter at IRQL %u", KeGetCurrentIrql());
    return NULL;
  }
  if (PhysicalDeviceObject == NULL || DeviceDescription == NULL || NumberOfMapRegisters == NULL)
    return NULL;
  BUS_INTERFACE_STANDARD bus = {};
  if (!NT_SUCCESS(QueryBusInterface(PhysicalDeviceObject, &bus)) || bus.GetDmaAdapter == NULL)
    return NULL;
  PDMA_ADAPTER adapter = bus.GetDmaAdapter(bus.Context, DeviceDescription, NumberOfMapRegisters);
  if (bus.InterfaceDereference != NULL)
    bus.InterfaceDereference(bus.Context);
  return adapter;
}
