/*
 * child_test.cpp - the child device's fixture (see child_test.h).
 */
#include "controller/tests/child_test.h"

#include "vk_ids.h"

#include <wdmguid.h>

LONG ChildTest::SendChild(UCHAR Minor, void (*Prepare)(PIO_STACK_LOCATION, void *), void *Context,
                          ULONG_PTR *Information, NTSTATUS Preset, ULONG_PTR InitialInformation)
{
  RigIoRequest *request = RigIoRequestCreate(Child(), IRP_MJ_PNP, Minor, nullptr);
  if (request == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  PIRP irp = RigIoRequestIrp(request);
  irp->IoStatus.Status = Preset;
  irp->IoStatus.Information = InitialInformation;
  if (Prepare != nullptr)
    Prepare(IoGetNextIrpStackLocation(irp), Context);
  RigIoRequestSend(request);
  LONG status = RigIoRequestWait(request, 10000);
  EXPECT_NE(status, STATUS_TIMEOUT) << "the child's answer to minor " << +Minor;
  if (status == STATUS_TIMEOUT)
    return status;
  ULONG_PTR information = 0;
  status = RigIoRequestStatus(request, &information);
  if (Information != nullptr)
    *Information = information;
  RigIoRequestFree(request);
  return status;
}

struct InterfaceQuery {
  const GUID *Type;
  USHORT Size;
  USHORT Version;
  PINTERFACE Interface;
};

static void AskInterface(PIO_STACK_LOCATION Stack, void *Context)
{
  const InterfaceQuery *q = static_cast<const InterfaceQuery *>(Context);
  Stack->Parameters.QueryInterface.InterfaceType = q->Type;
  Stack->Parameters.QueryInterface.Size = q->Size;
  Stack->Parameters.QueryInterface.Version = q->Version;
  Stack->Parameters.QueryInterface.Interface = q->Interface;
  Stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
}

LONG ChildTest::QueryController(USHORT Size, USHORT Version, ControllerInterface *Interface, NTSTATUS Preset)
{
  InterfaceQuery q = {&GUID_DEVINTERFACE_CONTROLLER, Size, Version, reinterpret_cast<PINTERFACE>(Interface)};
  return SendChild(IRP_MN_QUERY_INTERFACE, AskInterface, &q, nullptr, Preset);
}

LONG ChildTest::QueryBus(USHORT Size, USHORT Version, BUS_INTERFACE_STANDARD *Interface)
{
  InterfaceQuery q = {&GUID_BUS_INTERFACE_STANDARD, Size, Version, reinterpret_cast<PINTERFACE>(Interface)};
  return SendChild(IRP_MN_QUERY_INTERFACE, AskInterface, &q, nullptr);
}

PDMA_ADAPTER ChildTest::DmaAdapter()
{
  BUS_INTERFACE_STANDARD bus = {};
  if (QueryBus(sizeof(bus), 1, &bus) != STATUS_SUCCESS || bus.GetDmaAdapter == nullptr)
    return nullptr;
  ULONG registers = 0;
  return bus.GetDmaAdapter(bus.Context, nullptr, &registers);
}

void ChildTest::RemoveAll()
{
  if (Fdo() != nullptr)
    Ext()->InterfaceReferenceCount = 0;
  EXPECT_EQ(RemoveCard(), STATUS_SUCCESS);
  EXPECT_EQ(UnloadDriver(), STATUS_SUCCESS);
  ExpectNothingLeft();
}
