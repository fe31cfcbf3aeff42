/*
 * child_device_test.cpp - the card's child device: its identifiers and
 * relations, its own start, stop and removal, the requests it sends on to
 * the card's stack (through the tests' lower filter), the two interfaces
 * it hands out with their size and version rules, the interface reference
 * that keeps the card from stopping, and the emulated DMA adapter.
 */
#include "controller/tests/child_test.h"

#include "controller/child_dma.h"
#include "controller/vkdrv.h"

#include <initguid.h>
#include <wdmguid.h>

#include <string.h>

#include <string>

namespace {

const wchar_t CHILD_ID[] = L"KWO\\VELK44ZR_01";

/* A status no request of these tests comes back with by chance. */
const NTSTATUS PRESET = STATUS_DEVICE_BUSY;

void AskId(PIO_STACK_LOCATION Stack, void *Type)
{
  Stack->Parameters.QueryId.IdType = *static_cast<BUS_QUERY_ID_TYPE *>(Type);
}

void AskRelations(PIO_STACK_LOCATION Stack, void *Type)
{
  Stack->Parameters.QueryDeviceRelations.Type = *static_cast<DEVICE_RELATION_TYPE *>(Type);
}

/* The text of an identifier answer, with the check that it ends in two
 * NULs, and the answer freed. */
std::wstring TakeId(ULONG_PTR Answer, bool *TwoNuls)
{
  const wchar_t *text = reinterpret_cast<const wchar_t *>(Answer);
  std::wstring s(text);
  *TwoNuls = text[s.size()] == 0 && text[s.size() + 1] == 0;
  ExFreePool(reinterpret_cast<PVOID>(Answer));
  return s;
}

TEST_F(ChildTest, ThePnpManagerFindsTheChildByItsIdentifiers)
{
  RigPnpDevice *child = RigPnpFind(CHILD_ID, 0);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(RigPnpPdo(child), Child());
  wchar_t text[128];
  RigPnpGetText(child, RigPnpTextDeviceId, text, 128);
  EXPECT_STREQ(text, CHILD_ID);
  RigPnpGetText(child, RigPnpTextInstancePath, text, 128);
  EXPECT_STREQ(text, L"KWO\\VELK44ZR_01\\0001");
  RemoveAll();
}

TEST_F(ChildTest, IdentifiersEndInTwoNulsAndOtherTypesAreNotSupported)
{
  struct Case {
    BUS_QUERY_ID_TYPE Type;
    NTSTATUS Status;
    const wchar_t *Text;
  } cases[] = {
      {BusQueryDeviceID, STATUS_SUCCESS, L"KWO\\VELK44ZR_01"},
      {BusQueryHardwareIDs, STATUS_SUCCESS, L"KWO\\VELK44ZR_01"},
      {BusQueryInstanceID, STATUS_SUCCESS, L"0001"},
      {BusQueryCompatibleIDs, STATUS_NOT_SUPPORTED, nullptr},
      {BusQueryDeviceSerialNumber, STATUS_NOT_SUPPORTED, nullptr},
      {BusQueryContainerID, STATUS_NOT_SUPPORTED, nullptr},
  };
  for (const Case &c : cases) {
    BUS_QUERY_ID_TYPE type = c.Type;
    ULONG_PTR info = 0;
    ULONG before = RigPoolBlocksInUse(PNP_POWER_TAG, nullptr);
    EXPECT_EQ(SendChild(IRP_MN_QUERY_ID, AskId, &type, &info), c.Status) << "type " << c.Type;
    if (c.Text == nullptr) {
      EXPECT_EQ(info, 0u) << "type " << c.Type;
      continue;
    }
    ASSERT_NE(info, 0u);
    EXPECT_EQ(RigPoolBlocksInUse(PNP_POWER_TAG, nullptr), before + 1) << "a paged RWOP buffer";
    bool twoNuls = false;
    EXPECT_EQ(TakeId(info, &twoNuls), c.Text) << "type " << c.Type;
    EXPECT_TRUE(twoNuls) << "type " << c.Type;
  }
  RemoveAll();
}

TEST_F(ChildTest, TheTargetRelationIsTheChildWithAReferenceAndReplacesAnEarlierList)
{
  DEVICE_RELATION_TYPE type = TargetDeviceRelation;
  PDEVICE_RELATIONS earlier =
      static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 'tseT'));
  earlier->Count = 0;
  LONG references = RigObjectReferences(Child());
  ULONG_PTR info = 0;
  EXPECT_EQ(SendChild(IRP_MN_QUERY_DEVICE_RELATIONS, AskRelations, &type, &info, PRESET, (ULONG_PTR)earlier),
            STATUS_SUCCESS);
  EXPECT_EQ(RigPoolBlocksInUse('tseT', nullptr), 0u) << "the earlier list is freed";
  PDEVICE_RELATIONS list = reinterpret_cast<PDEVICE_RELATIONS>(info);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count, 1u);
  EXPECT_EQ(list->Objects[0], Child());
  EXPECT_EQ(RigObjectReferences(Child()), references + 1);
  ObDereferenceObject(Child());
  ExFreePool(list);

  for (DEVICE_RELATION_TYPE other : {BusRelations, EjectionRelations, RemovalRelations, PowerRelations}) {
    type = other;
    EXPECT_EQ(SendChild(IRP_MN_QUERY_DEVICE_RELATIONS, AskRelations, &type, &info, PRESET, 0), PRESET)
        << "relation " << other;
  }
  RemoveAll();
}

TEST_F(ChildTest, OwnRequestsSucceedOrKeepTheirStatusAndChangeNothing)
{
  const UCHAR succeed[] = {
      IRP_MN_START_DEVICE,
      IRP_MN_QUERY_REMOVE_DEVICE,
      IRP_MN_CANCEL_REMOVE_DEVICE,
      IRP_MN_STOP_DEVICE,
      IRP_MN_QUERY_STOP_DEVICE,
      IRP_MN_CANCEL_STOP_DEVICE,
      IRP_MN_QUERY_RESOURCES,
      IRP_MN_QUERY_RESOURCE_REQUIREMENTS,
      IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
      0x0E,
      IRP_MN_SURPRISE_REMOVAL,
  };
  CardAdapter *adapter = Adapter();
  for (UCHAR minor : succeed) {
    ULONG_PTR info = 0;
    EXPECT_EQ(SendChild(minor, nullptr, nullptr, &info, PRESET, 0x55), STATUS_SUCCESS) << "minor " << +minor;
    EXPECT_EQ(info, 0x55u) << "minor " << +minor << " keeps Information";
  }
  for (UCHAR minor : {(UCHAR)IRP_MN_QUERY_DEVICE_TEXT, (UCHAR)0x19, (UCHAR)0x20, (UCHAR)0xFF}) {
    EXPECT_EQ(SendChild(minor, nullptr, nullptr, nullptr, PRESET, 0), PRESET) << "minor " << +minor;
  }
  EXPECT_EQ(Adapter(), adapter);
  EXPECT_EQ(RigPnpGetState(Node()), RigPnpStarted);
  EXPECT_TRUE(FilterSeen().empty()) << "none of these reaches the card's stack";
  RemoveAll();
}

void GiveCapabilities(PIO_STACK_LOCATION Stack, void *Caps)
{
  Stack->Parameters.DeviceCapabilities.Capabilities = static_cast<PDEVICE_CAPABILITIES>(Caps);
}

void GiveOtherInterface(PIO_STACK_LOCATION Stack, void *Interface)
{
  static const GUID other = {0x1d2e3f40, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  Stack->Parameters.QueryInterface.InterfaceType = &other;
  Stack->Parameters.QueryInterface.Size = sizeof(INTERFACE);
  Stack->Parameters.QueryInterface.Version = 1;
  Stack->Parameters.QueryInterface.Interface = static_cast<PINTERFACE>(Interface);
}

struct ForwardCase {
  UCHAR Minor;
  bool FailsUnhandled; /* nobody handling it makes it STATUS_UNSUCCESSFUL */
};

const ForwardCase Forwarded[] = {
    {IRP_MN_QUERY_INTERFACE, false},
    {IRP_MN_QUERY_CAPABILITIES, false},
    {IRP_MN_READ_CONFIG, true},
    {IRP_MN_WRITE_CONFIG, true},
    {IRP_MN_EJECT, true},
    {IRP_MN_SET_LOCK, true},
    {IRP_MN_QUERY_PNP_DEVICE_STATE, false},
    {IRP_MN_QUERY_BUS_INFORMATION, true},
    {IRP_MN_DEVICE_USAGE_NOTIFICATION, false},
    {IRP_MN_QUERY_LEGACY_BUS_INFORMATION, true},
};

class ForwardTest : public ChildTest {
protected:
  LONG Forward(UCHAR Minor, ULONG_PTR *Info)
  {
    DEVICE_CAPABILITIES caps = {};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    INTERFACE other = {};
    void (*prepare)(PIO_STACK_LOCATION, void *) = nullptr;
    void *context = nullptr;
    if (Minor == IRP_MN_QUERY_CAPABILITIES) {
      prepare = GiveCapabilities;
      context = &caps;
    } else if (Minor == IRP_MN_QUERY_INTERFACE) {
      prepare = GiveOtherInterface;
      context = &other;
    }
    FilterClearSeen();
    LONG status = SendChild(Minor, prepare, context, Info, PRESET, 0x77);
    std::vector<UCHAR> seen = FilterSeen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), Minor), seen.end())
        << "minor " << +Minor << " reaches the card's stack";
    return status;
  }
};

TEST_F(ForwardTest, RequestsNobodyInTheCardsStackHandlesKeepTheirStatusOrFail)
{
  for (const ForwardCase &c : Forwarded)
    FilterAnswer(c.Minor, STATUS_NOT_SUPPORTED);
  for (const ForwardCase &c : Forwarded) {
    ULONG_PTR info = 0;
    EXPECT_EQ(Forward(c.Minor, &info), c.FailsUnhandled ? STATUS_UNSUCCESSFUL : PRESET) << "minor " << +c.Minor;
    EXPECT_EQ(info, 0x77u) << "minor " << +c.Minor << ": the card stack's Information comes back";
  }
  FilterPassAll();
  RemoveAll();
}

TEST_F(ForwardTest, RequestsTheCardsStackHandlesComeBackWithItsStatus)
{
  for (const ForwardCase &c : Forwarded)
    FilterAnswer(c.Minor, STATUS_INVALID_DEVICE_STATE);
  for (const ForwardCase &c : Forwarded) {
    ULONG_PTR info = 0;
    EXPECT_EQ(Forward(c.Minor, &info), STATUS_INVALID_DEVICE_STATE) << "minor " << +c.Minor;
  }
  FilterPassAll();

  /* Handled by the bus driver below: its success and its answer. */
  ULONG_PTR info = 0;
  EXPECT_EQ(Forward(IRP_MN_QUERY_BUS_INFORMATION, &info), STATUS_SUCCESS);
  ASSERT_NE(info, 0u);
  EXPECT_EQ(reinterpret_cast<PPNP_BUS_INFORMATION>(info)->LegacyBusType, PCIBus);
  ExFreePool(reinterpret_cast<PVOID>(info));
  RemoveAll();
}

TEST_F(ForwardTest, TheChildAnswersWithTheCardsCapabilitiesAndTheCardKeepsACopy)
{
  DEVICE_CAPABILITIES caps = {};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  RtlZeroMemory(&Ext()->Capabilities, sizeof(DEVICE_CAPABILITIES));
  EXPECT_EQ(SendChild(IRP_MN_QUERY_CAPABILITIES, GiveCapabilities, &caps, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->Capabilities.Size, sizeof(DEVICE_CAPABILITIES));
  EXPECT_EQ(memcmp(&Ext()->Capabilities, &caps, sizeof(caps)), 0);
  RemoveAll();
}

TEST_F(ChildTest, WithoutMemoryIdentifiersAndRelationsFail)
{
  BUS_QUERY_ID_TYPE id = BusQueryHardwareIDs;
  DEVICE_RELATION_TYPE relation = TargetDeviceRelation;
  ULONG_PTR info = 0x44;
  LONG references = RigObjectReferences(Child());
  RigPoolFailAllocations(PNP_POWER_TAG, 0, 2);
  EXPECT_EQ(SendChild(IRP_MN_QUERY_ID, AskId, &id, &info, PRESET, 0x44), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(info, 0u);
  EXPECT_EQ(SendChild(IRP_MN_QUERY_DEVICE_RELATIONS, AskRelations, &relation, &info, PRESET, 0),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(info, 0u) << "Information unchanged";
  RigPoolFailAllocations(0, 0, 0);
  EXPECT_EQ(RigObjectReferences(Child()), references);
  RemoveAll();
}

/* ---- The direct-call interface ---- */

struct InterfaceCase {
  USHORT Size;
  USHORT Version;
  bool Memory;
  NTSTATUS Status; /* PRESET: not answered */
};

TEST_F(ChildTest, TheControllerInterfaceFollowsItsSizeAndVersionRules)
{
  const InterfaceCase cases[] = {
      {56, 1, true, STATUS_SUCCESS},
      {200, 5, true, STATUS_SUCCESS},
      {56, 0, true, PRESET},
      {55, 1, true, STATUS_INVALID_PARAMETER},
      {32, 1, true, STATUS_INVALID_PARAMETER},
      {56, 1, false, STATUS_INVALID_PARAMETER},
  };
  LONG references = 0;
  for (const InterfaceCase &c : cases) {
    UCHAR memory[256];
    memset(memory, 0xCC, sizeof(memory));
    ControllerInterface *record = reinterpret_cast<ControllerInterface *>(memory);
    EXPECT_EQ(QueryController(c.Size, c.Version, c.Memory ? record : nullptr, PRESET), c.Status)
        << "size " << c.Size << " version " << c.Version;
    if (c.Status != STATUS_SUCCESS) {
      EXPECT_EQ(memory[0], 0xCC) << "nothing written";
      EXPECT_EQ(Ext()->InterfaceReferenceCount, references) << "no reference taken";
      continue;
    }
    references++;
    EXPECT_EQ(Ext()->InterfaceReferenceCount, references);
    EXPECT_EQ(record->Size, 56);
    EXPECT_EQ(record->Version, 1) << "asked for " << c.Version;
    EXPECT_EQ(record->Context, Ext());
    EXPECT_EQ(record->CommandContext, Ext()) << "the card's device, which outlives its adapters";
    EXPECT_NE(record->CommandRoutine, nullptr);
    EXPECT_EQ(record->ChildIndex, 1u);
    EXPECT_EQ(record->SampleRate, Ext()->StartSampleRate);
    EXPECT_EQ(record->SampleRate, 44100u);
    EXPECT_EQ(memory[56], 0xCC) << "nothing written beyond the record";
    record->InterfaceReference(record->Context);
    EXPECT_EQ(Ext()->InterfaceReferenceCount, references + 1);
    record->InterfaceDereference(record->Context);
    EXPECT_EQ(Ext()->InterfaceReferenceCount, references);
  }
  RemoveAll();
}

TEST_F(ChildTest, TheReferenceKeepsTheCardFromStoppingUntilTheChildIsRemoved)
{
  ControllerInterface record;
  ASSERT_EQ(QueryController(sizeof(record), 1, &record), STATUS_SUCCESS);
  ASSERT_EQ(QueryController(sizeof(record), 1, &record), STATUS_SUCCESS);
  EXPECT_NE(RigPnpQueryStop(Node()), STATUS_SUCCESS);
  EXPECT_NE(RigPnpQueryRemove(Node()), STATUS_SUCCESS);

  EXPECT_EQ(SendChild(IRP_MN_REMOVE_DEVICE, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->InterfaceReferenceCount, 1);
  EXPECT_NE(Child(), nullptr) << "the child stays until the card goes";
  EXPECT_NE(RigPnpQueryStop(Node()), STATUS_SUCCESS);
  EXPECT_NE(RigPnpQueryRemove(Node()), STATUS_SUCCESS);

  record.InterfaceDereference(record.Context);
  EXPECT_EQ(Ext()->InterfaceReferenceCount, 0);
  EXPECT_EQ(SendChild(IRP_MN_REMOVE_DEVICE, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->InterfaceReferenceCount, 0) << "no reference below 0";
  ASSERT_EQ(RigPnpQueryStop(Node()), STATUS_SUCCESS);
  EXPECT_EQ(RigPnpCancelStop(Node()), STATUS_SUCCESS);
  RemoveAll();
}

/* ---- The bus interface and the DMA adapter ---- */

TEST_F(ChildTest, TheBusInterfaceNeedsThePublishedSizeAndAVersionAndFillsEveryRoutine)
{
  const InterfaceCase cases[] = {
      {sizeof(BUS_INTERFACE_STANDARD), 1, true, STATUS_SUCCESS},
      {sizeof(BUS_INTERFACE_STANDARD) + 8, 3, true, STATUS_SUCCESS},
      {sizeof(BUS_INTERFACE_STANDARD) - 1, 1, true, STATUS_INVALID_PARAMETER},
      {sizeof(INTERFACE), 1, true, STATUS_INVALID_PARAMETER},
      {sizeof(BUS_INTERFACE_STANDARD), 0, true, STATUS_INVALID_PARAMETER},
      {sizeof(BUS_INTERFACE_STANDARD), 1, false, STATUS_INVALID_PARAMETER},
  };
  ASSERT_EQ(sizeof(BUS_INTERFACE_STANDARD), 0x40u);
  PDMA_ADAPTER first = nullptr;
  for (const InterfaceCase &c : cases) {
    UCHAR memory[0x60];
    memset(memory, 0xCC, sizeof(memory));
    BUS_INTERFACE_STANDARD *bus = reinterpret_cast<BUS_INTERFACE_STANDARD *>(memory);
    EXPECT_EQ(QueryBus(c.Size, c.Version, c.Memory ? bus : nullptr), c.Status)
        << "size " << c.Size << " version " << c.Version;
    if (c.Status != STATUS_SUCCESS) {
      for (size_t i = 0; i < sizeof(memory); i++)
        ASSERT_EQ(memory[i], 0xCC) << "nothing written, byte " << i;
      continue;
    }
    EXPECT_EQ(bus->Size, 0x40);
    EXPECT_EQ(bus->Version, 1);
    EXPECT_EQ(bus->Context, Child());
    EXPECT_EQ(memory[0x40], 0xCC) << "nothing written beyond the published structure";
    ASSERT_NE(bus->InterfaceReference, nullptr);
    ASSERT_NE(bus->InterfaceDereference, nullptr);
    bus->InterfaceReference(bus->Context);
    bus->InterfaceDereference(bus->Context);
    ASSERT_NE(bus->TranslateBusAddress, nullptr);
    ASSERT_NE(bus->SetBusData, nullptr);
    ASSERT_NE(bus->GetBusData, nullptr);
    PHYSICAL_ADDRESS address = {}, translated = {};
    ULONG space = 0;
    EXPECT_FALSE(bus->TranslateBusAddress(bus->Context, address, 16, &space, &translated));
    UCHAR data[4] = {};
    EXPECT_EQ(bus->GetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, data, 0, 4), 0u);
    EXPECT_EQ(bus->SetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, data, 0, 4), 0u);
    ASSERT_NE(bus->GetDmaAdapter, nullptr);
    ULONG mapRegisters = 0x1234;
    PDMA_ADAPTER adapter = bus->GetDmaAdapter(bus->Context, nullptr, &mapRegisters);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(mapRegisters, 0x1234u) << "the number of map registers is not written";
    if (first == nullptr)
      first = adapter;
    EXPECT_EQ(adapter, first) << "one adapter for every caller";
  }
  RemoveAll();
}

TEST_F(ChildTest, TheDmaOperationsTableHasThePublishedSizeWithTheLaterSlotsEmpty)
{
  PDMA_ADAPTER adapter = DmaAdapter();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->Version, 1);
  EXPECT_EQ(adapter->Size, 16);
  PDMA_OPERATIONS ops = adapter->DmaOperations;
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->Size, 0x118u);
  EXPECT_EQ(ops->Size, CHILD_DMA_OPERATIONS_BYTES);
  void *const *slots = reinterpret_cast<void *const *>(reinterpret_cast<const UCHAR *>(ops) + 8);
  for (unsigned i = 0; i < 15; i++)
    EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
  for (unsigned i = 15; i < 34; i++)
    EXPECT_EQ(slots[i], nullptr) << "slot " << i + 1;
  RemoveAll();
}

struct ChannelCall {
  int Calls = 0;
  PVOID Base = nullptr;
  PDEVICE_OBJECT Device = nullptr;
  PVOID Context = nullptr;
};

IO_ALLOCATION_ACTION NTAPI ChannelGranted(PDEVICE_OBJECT Device, PIRP Irp, PVOID MapRegisterBase, PVOID Context)
{
  UNREFERENCED_PARAMETER(Irp);
  ChannelCall *call = static_cast<ChannelCall *>(Context);
  call->Calls++;
  call->Base = MapRegisterBase;
  call->Device = Device;
  call->Context = Context;
  return KeepObject;
}

VOID NTAPI ListNeverCalled(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST, PVOID Context)
{
  ++*static_cast<int *>(Context);
}

ULONG DmaBlocks(SIZE_T *Bytes = nullptr) { return RigPoolBlocksInUse(CHILD_DMA_TAG, Bytes); }

TEST_F(ChildTest, TheDmaOperationsAnswerWithoutTransferring)
{
  PDMA_OPERATIONS ops = DmaAdapter()->DmaOperations;
  PDMA_ADAPTER a = DmaAdapter();
  PHYSICAL_ADDRESS logical;
  logical.QuadPart = 0x1234;
  EXPECT_EQ(ops->AllocateCommonBuffer(a, 0, &logical, TRUE), nullptr);
  EXPECT_EQ(DmaBlocks(), 0u);
  PVOID common = ops->AllocateCommonBuffer(a, 3000, &logical, TRUE);
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(logical.QuadPart, 0);
  SIZE_T bytes = 0;
  EXPECT_EQ(DmaBlocks(&bytes), 1u);
  EXPECT_EQ(bytes, 3000u);
  ops->FreeCommonBuffer(a, 3000, logical, common, TRUE);
  EXPECT_EQ(DmaBlocks(), 0u);

  ChannelCall call;
  EXPECT_EQ(ops->AllocateAdapterChannel(a, Child(), 2, ChannelGranted, &call), STATUS_SUCCESS);
  EXPECT_EQ(call.Calls, 1) << "called once, before the allocation returns";
  EXPECT_EQ(call.Device, Child());
  ASSERT_NE(call.Base, nullptr);
  EXPECT_EQ(DmaBlocks(&bytes), 1u);
  EXPECT_EQ(bytes, 8192u);
  ChannelCall none;
  EXPECT_EQ(ops->AllocateAdapterChannel(a, Child(), 0, ChannelGranted, &none), STATUS_SUCCESS);
  EXPECT_EQ(none.Calls, 0);

  EXPECT_TRUE(ops->FlushAdapterBuffers(a, nullptr, call.Base, nullptr, 16, TRUE));
  ULONG length = 16;
  EXPECT_EQ(ops->MapTransfer(a, nullptr, call.Base, nullptr, &length, TRUE).QuadPart, 0);
  EXPECT_EQ(ops->GetDmaAlignment(a), 0u);
  EXPECT_EQ(ops->ReadDmaCounter(a), 0u);
  int listCalls = 0;
  EXPECT_EQ(ops->GetScatterGatherList(a, Child(), nullptr, nullptr, 16, ListNeverCalled, &listCalls, TRUE),
            STATUS_SUCCESS);
  ULONG listSize = 0x99, registers = 0x98;
  EXPECT_EQ(ops->CalculateScatterGatherList(a, nullptr, nullptr, 16, &listSize, &registers), STATUS_SUCCESS);
  EXPECT_EQ(listSize, 0x99u);
  EXPECT_EQ(registers, 0x98u);
  UCHAR list[64];
  EXPECT_EQ(ops->BuildScatterGatherList(a, Child(), nullptr, nullptr, 16, ListNeverCalled, &listCalls, TRUE, list,
                                        sizeof(list)),
            STATUS_SUCCESS);
  EXPECT_EQ(listCalls, 0);
  PMDL target = nullptr;
  EXPECT_EQ(ops->BuildMdlFromScatterGatherList(a, nullptr, nullptr, &target), STATUS_SUCCESS);
  EXPECT_EQ(target, nullptr);
  ops->PutScatterGatherList(a, nullptr, TRUE);
  ops->PutDmaAdapter(a);

  ops->FreeMapRegisters(a, call.Base, 2);
  EXPECT_EQ(DmaBlocks(), 0u);
  RemoveAll();
}

/* The channel's buffer goes once, by whichever free comes first; a common
 * buffer allocated meanwhile is not taken for it. */
TEST_F(ChildTest, EveryDmaBufferIsFreedExactlyOnce)
{
  PDMA_OPERATIONS ops = DmaAdapter()->DmaOperations;
  PDMA_ADAPTER a = DmaAdapter();
  PHYSICAL_ADDRESS logical;
  for (int order = 0; order < 2; order++) {
    ChannelCall call;
    ASSERT_EQ(ops->AllocateAdapterChannel(a, Child(), 1, ChannelGranted, &call), STATUS_SUCCESS);
    ASSERT_EQ(call.Calls, 1);
    PVOID common = ops->AllocateCommonBuffer(a, 512, &logical, TRUE);
    ASSERT_NE(common, nullptr);
    ChannelCall second;
    EXPECT_EQ(ops->AllocateAdapterChannel(a, Child(), 1, ChannelGranted, &second), STATUS_SUCCESS);
    EXPECT_EQ(second.Calls, 0) << "the channel is held";
    EXPECT_EQ(DmaBlocks(), 2u);

    if (order == 0) {
      ops->FreeAdapterChannel(a);
      ops->FreeMapRegisters(a, call.Base, 1);
    } else {
      ops->FreeMapRegisters(a, call.Base, 1);
      ops->FreeAdapterChannel(a);
    }
    SIZE_T bytes = 0;
    EXPECT_EQ(DmaBlocks(&bytes), 1u) << "order " << order;
    EXPECT_EQ(bytes, 512u) << "the common buffer stays with its user";
    memset(common, 0x5A, 512);
    ops->FreeCommonBuffer(a, 512, logical, common, TRUE);
    EXPECT_EQ(DmaBlocks(), 0u);
  }
  std::vector<std::string> checks = BugChecks();
  EXPECT_TRUE(checks.empty()) << (checks.empty() ? "" : checks[0]);
  RemoveAll();
}

TEST_F(ChildTest, AChannelStillHeldAtUnloadIsFreed)
{
  ChannelCall call;
  ASSERT_EQ(DmaAdapter()->DmaOperations->AllocateAdapterChannel(DmaAdapter(), Child(), 3, ChannelGranted, &call),
            STATUS_SUCCESS);
  EXPECT_EQ(DmaBlocks(), 1u);
  RemoveAll();
}

} // namespace
