/*
 * pc_pci_test - the PCI bus: configuration space through mechanism #1, the
 * bus interface and the configuration requests; the identifiers and
 * device properties it gives; the resources that reach a driver's start
 * (with the bus's and the manager's faults); memory decoding, unplugging
 * and power states.
 */
#include "rig/kernel/tests/fake_function.h"
#include "rig/kernel/tests/pc_test.h"
#include "rig/kernel/tests/testdrv_pnp.h"

#include <initguid.h>
#include <wdmguid.h>

#include <stdio.h>
#include <wchar.h>

namespace {

const UCHAR SLOT = 3;
const USHORT VENDOR = 0x5249;
const USHORT DEVICE = 0x0001;
const ULONG SUBSYSTEM = 0x00015249;
const ULONG ADDRESS_PORT = 0xCF8;
const ULONG DATA_PORT = 0xCFC;
const ULONG ENABLE = 0x80000000;

/* Mechanism #1's address of a register of a function on bus 0. */
constexpr ULONG Address(UCHAR Slot, ULONG Register) { return ENABLE | ((ULONG)Slot << 11) | Register; }

class PciTest : public PcTest {
protected:
  FakeFunction Fake;
  RigPciFunction *Function = NULL;

  void Plug(ULONG Faults = 0, UCHAR Slot = SLOT)
  {
    FakeInit(&Fake, VENDOR, DEVICE, SUBSYSTEM);
    RigPciFunctionConfig config = FakeConfig(&Fake, Slot);
    config.Faults = Faults;
    config.Description = L"Fake device";
    Function = RigPciAddFunction(&config);
    ASSERT_NE(Function, nullptr);
  }

  RigPnpDevice *Node(void) { return RigPnpFromPdo(RigPciFunctionPdo(Function)); }

  /* A plug-and-play request to the top of the function's stack. */
  NTSTATUS Request(UCHAR Minor, void (*Fill)(PIO_STACK_LOCATION, void *), void *Context, ULONG_PTR *Information)
  {
    RigIoRequest *request = RigIoRequestCreate(RigPciFunctionPdo(Function), IRP_MJ_PNP, Minor, NULL);
    if (request == NULL)
      return STATUS_INSUFFICIENT_RESOURCES;
    Fill(IoGetNextIrpStackLocation(RigIoRequestIrp(request)), Context);
    RigIoRequestSend(request);
    RigIoRequestWait(request, 10000);
    NTSTATUS status = RigIoRequestStatus(request, Information);
    RigIoRequestFree(request);
    return status;
  }

  NTSTATUS QueryBusInterface(PBUS_INTERFACE_STANDARD Bus, USHORT Size, const GUID *Type)
  {
    struct Query {
      PBUS_INTERFACE_STANDARD Bus;
      USHORT Size;
      const GUID *Type;
    } query = {Bus, Size, Type};
    return Request(
        IRP_MN_QUERY_INTERFACE,
        [](PIO_STACK_LOCATION S, void *C) {
          Query *q = static_cast<Query *>(C);
          S->Parameters.QueryInterface.InterfaceType = q->Type;
          S->Parameters.QueryInterface.Size = q->Size;
          S->Parameters.QueryInterface.Version = 1;
          S->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(q->Bus);
        },
        &query, NULL);
  }
};

struct MechanismCase {
  const char *Name;
  ULONG Address;
  ULONG Port;
  ULONG Width;
  ULONG Expected;
};

class PciMechanismTest : public PciTest, public ::testing::WithParamInterface<MechanismCase> {};

TEST_P(PciMechanismTest, ConfigurationSpaceThroughThePorts)
{
  Plug();
  const MechanismCase &c = GetParam();
  WRITE_PORT_ULONG((PULONG)(ULONG_PTR)ADDRESS_PORT, c.Address);
  ULONG value = c.Width == 4   ? READ_PORT_ULONG((PULONG)(ULONG_PTR)c.Port)
                : c.Width == 2 ? READ_PORT_USHORT((PUSHORT)(ULONG_PTR)c.Port)
                               : READ_PORT_UCHAR((PUCHAR)(ULONG_PTR)c.Port);
  EXPECT_EQ(value, c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PciMechanismTest,
    ::testing::Values(
        MechanismCase{"identifiers", Address(SLOT, 0x00), DATA_PORT, 4, (ULONG)DEVICE << 16 | VENDOR},
        MechanismCase{"device_identifier_by_word", Address(SLOT, 0x00), DATA_PORT + 2, 2, DEVICE},
        MechanismCase{"class_byte", Address(SLOT, 0x08), DATA_PORT + 3, 1, 0x04},
        MechanismCase{"subsystem", Address(SLOT, 0x2C), DATA_PORT, 4, SUBSYSTEM},
        MechanismCase{"the_address_latch_reads_back", Address(SLOT, 0x2C), ADDRESS_PORT, 4, Address(SLOT, 0x2C)},
        MechanismCase{"an_empty_slot_reads_all_ones", Address(SLOT + 1, 0x00), DATA_PORT, 4, 0xFFFFFFFF},
        MechanismCase{"without_the_enable_bit_all_ones", Address(SLOT, 0x00) & ~ENABLE, DATA_PORT, 4, 0xFFFFFFFF},
        MechanismCase{"another_bus_reads_all_ones", Address(SLOT, 0x00) | (1 << 16), DATA_PORT, 2, 0xFFFF}),
    [](const ::testing::TestParamInfo<MechanismCase> &info) { return info.param.Name; });

TEST_F(PciTest, WritesThroughThePortsReachTheFunction)
{
  Plug();
  WRITE_PORT_ULONG((PULONG)(ULONG_PTR)ADDRESS_PORT, Address(SLOT, 0x40));
  WRITE_PORT_USHORT((PUSHORT)(ULONG_PTR)(DATA_PORT + 2), 0xBEEF);
  EXPECT_EQ(FakeBytes(Fake.Config + 0x40, 4), 0xBEEF0000u);
}

TEST_F(PciTest, TheFirmwareProgrammedTheWindowAndTheLine)
{
  Plug();
  EXPECT_EQ(FakeBytes(Fake.Config + 0x10, 4), (ULONG)RigPciFunctionMemoryBase(Function));
  EXPECT_EQ(Fake.Config[0x3C], RigPciFunctionLine(Function));
  EXPECT_GE(RigPciFunctionMemoryBase(Function), 0xC0000000LL); /* above the machine's memory */
}

TEST_F(PciTest, TheBusInterfaceReachesConfigurationSpace)
{
  Plug();
  RigPnpSettle();
  BUS_INTERFACE_STANDARD bus = {};
  ASSERT_EQ(QueryBusInterface(&bus, sizeof(bus), &GUID_BUS_INTERFACE_STANDARD), STATUS_SUCCESS);
  EXPECT_EQ(bus.Size, sizeof(bus));
  EXPECT_EQ(bus.Version, 1);
  ULONG ids = 0;
  EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &ids, 0, 4), 4u);
  EXPECT_EQ(ids, (ULONG)DEVICE << 16 | VENDOR);
  ULONG value = 0x12345678;
  EXPECT_EQ(bus.SetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &value, 0x41, 3), 3u);
  EXPECT_EQ(FakeBytes(Fake.Config + 0x40, 4), 0x34567800u);
  UCHAR tail[8] = {};
  EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, tail, 0xFC, 8), 4u); /* the space ends at 256 */
  bus.InterfaceDereference(bus.Context);

  EXPECT_EQ(QueryBusInterface(&bus, sizeof(bus) - 1, &GUID_BUS_INTERFACE_STANDARD), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(QueryBusInterface(&bus, sizeof(bus), &GUID_PNP_LOCATION_INTERFACE), STATUS_NOT_SUPPORTED);
}

TEST_F(PciTest, TheManagersInterfaceQueryIsPresetToNotSupported)
{
  Plug();
  RigPnpSettle();
  RigPnpLogClear();
  BUS_INTERFACE_STANDARD bus = {};
  EXPECT_EQ(RigPnpQueryInterface(Node(), &GUID_BUS_INTERFACE_STANDARD, sizeof(bus), 1, (PINTERFACE)&bus, NULL),
            STATUS_SUCCESS);
  EXPECT_NE(bus.GetBusData, nullptr);
  bus.InterfaceDereference(bus.Context);
  EXPECT_EQ(RigPnpQueryInterface(Node(), &GUID_PNP_LOCATION_INTERFACE, sizeof(bus), 1, (PINTERFACE)&bus, NULL),
            STATUS_NOT_SUPPORTED);
  const char *id = "PCI\\VEN_5249&DEV_0001&SUBSYS_00015249&REV_01";
  EXPECT_EQ(TakeRequestLines(),
            (std::vector<std::string>{RequestLine(id, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, 0, 0),
                                      RequestLine(id, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, 0, STATUS_NOT_SUPPORTED)}));
}

struct ConfigRequest {
  ULONG WhichSpace;
  PVOID Buffer;
  ULONG Offset;
  ULONG Length;
};

void FillConfig(PIO_STACK_LOCATION S, void *C)
{
  ConfigRequest *r = static_cast<ConfigRequest *>(C);
  S->Parameters.ReadWriteConfig.WhichSpace = r->WhichSpace;
  S->Parameters.ReadWriteConfig.Buffer = r->Buffer;
  S->Parameters.ReadWriteConfig.Offset = r->Offset;
  S->Parameters.ReadWriteConfig.Length = r->Length;
}

TEST_F(PciTest, ConfigurationRequestsReadAndWrite)
{
  Plug();
  RigPnpSettle();
  ULONG value = 0xCAFEF00D;
  ConfigRequest write = {PCI_WHICHSPACE_CONFIG, &value, 0x44, 4};
  ULONG_PTR done = 0;
  ASSERT_EQ(Request(IRP_MN_WRITE_CONFIG, FillConfig, &write, &done), STATUS_SUCCESS);
  EXPECT_EQ(done, 4u);
  UCHAR read[6] = {};
  ConfigRequest get = {PCI_WHICHSPACE_CONFIG, read, 0x2A, 6};
  ASSERT_EQ(Request(IRP_MN_READ_CONFIG, FillConfig, &get, &done), STATUS_SUCCESS);
  EXPECT_EQ(done, 6u);
  EXPECT_EQ(FakeBytes(read + 2, 4), SUBSYSTEM);
  EXPECT_EQ(FakeBytes(Fake.Config + 0x44, 4), 0xCAFEF00Du);
  ConfigRequest other = {1, read, 0, 4};
  EXPECT_EQ(Request(IRP_MN_READ_CONFIG, FillConfig, &other, &done), STATUS_INVALID_PARAMETER);
}

TEST_F(PciTest, TheIdentifiersComeFromConfigurationSpace)
{
  Plug();
  RigPnpSettle();
  wchar_t text[256];
  RigPnpGetText(Node(), RigPnpTextDeviceId, text, 256);
  EXPECT_STREQ(text, L"PCI\\VEN_5249&DEV_0001&SUBSYS_00015249&REV_01");
  RigPnpGetText(Node(), RigPnpTextInstancePath, text, 256);
  EXPECT_STREQ(text, L"PCI\\VEN_5249&DEV_0001&SUBSYS_00015249&REV_01\\1&00000000&0&18");
  WCHAR ids[512];
  ULONG bytes = 0;
  ASSERT_EQ(IoGetDeviceProperty(RigPciFunctionPdo(Function), DevicePropertyHardwareID, sizeof(ids), ids, &bytes),
            STATUS_SUCCESS);
  std::vector<std::wstring> list;
  for (const WCHAR *s = ids; *s != 0; s += wcslen(s) + 1)
    list.push_back(s);
  EXPECT_EQ(list, (std::vector<std::wstring>{L"PCI\\VEN_5249&DEV_0001&SUBSYS_00015249&REV_01",
                                             L"PCI\\VEN_5249&DEV_0001&SUBSYS_00015249",
                                             L"PCI\\VEN_5249&DEV_0001&CC_040100", L"PCI\\VEN_5249&DEV_0001&CC_0401"}));
  ULONG chars = 1;
  for (const std::wstring &id : list)
    chars += (ULONG)id.size() + 1;
  EXPECT_EQ(bytes, chars * sizeof(WCHAR));
}

struct PropertyCase {
  const char *Name;
  DEVICE_REGISTRY_PROPERTY Property;
  ULONG Bytes; /* buffer given */
  NTSTATUS Status;
  ULONG Result; /* bytes answered (for a text: its own) */
  ULONG Value;  /* the ULONG answered, when Result is 4 */
  const wchar_t *Text;
};

class PciPropertyTest : public PciTest, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(PciPropertyTest, AnswersAsTheBusReportedIt)
{
  Plug();
  RigPnpSettle();
  const PropertyCase &c = GetParam();
  UCHAR buffer[512] = {};
  ULONG result = 0xDDDD;
  EXPECT_EQ(IoGetDeviceProperty(RigPciFunctionPdo(Function), c.Property, c.Bytes, buffer, &result), c.Status);
  EXPECT_EQ(result, c.Text != NULL ? (ULONG)((wcslen(c.Text) + 1) * sizeof(WCHAR)) : c.Result);
  if (c.Status == STATUS_SUCCESS && c.Text != NULL) {
    EXPECT_STREQ(reinterpret_cast<wchar_t *>(buffer), c.Text);
  } else if (c.Status == STATUS_SUCCESS && c.Result == 4) {
    EXPECT_EQ(FakeBytes(buffer, 4), c.Value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PciPropertyTest,
    ::testing::Values(
        PropertyCase{"bus_number", DevicePropertyBusNumber, 4, STATUS_SUCCESS, 4, 0, NULL},
        PropertyCase{"address_is_device_and_function", DevicePropertyAddress, 4, STATUS_SUCCESS, 4, (ULONG)SLOT << 16,
                     NULL},
        PropertyCase{"legacy_bus_type", DevicePropertyLegacyBusType, 4, STATUS_SUCCESS, 4, PCIBus, NULL},
        PropertyCase{"ui_number_is_not_known", DevicePropertyUINumber, 4, STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, NULL},
        PropertyCase{"a_small_buffer_gets_the_size", DevicePropertyBusNumber, 2, STATUS_BUFFER_TOO_SMALL, 4, 0, NULL},
        PropertyCase{"description", DevicePropertyDeviceDescription, 512, STATUS_SUCCESS, 0, 0, L"Fake device"},
        PropertyCase{"location", DevicePropertyLocationInformation, 512, STATUS_SUCCESS, 0, 0,
                     L"PCI bus 0, device 3, function 0"},
        PropertyCase{"enumerator", DevicePropertyEnumeratorName, 512, STATUS_SUCCESS, 0, 0, L"PCI"},
        PropertyCase{"an_unknown_property", (DEVICE_REGISTRY_PROPERTY)0x7777, 512, STATUS_INVALID_PARAMETER_2, 0, 0,
                     NULL}),
    [](const ::testing::TestParamInfo<PropertyCase> &info) { return info.param.Name; });

TEST_F(PciTest, TheBusTypeIsPci)
{
  Plug();
  RigPnpSettle();
  GUID type = {};
  ULONG bytes = 0;
  ASSERT_EQ(IoGetDeviceProperty(RigPciFunctionPdo(Function), DevicePropertyBusTypeGuid, sizeof(type), &type, &bytes),
            STATUS_SUCCESS);
  EXPECT_TRUE(IsEqualGUID(type, GUID_BUS_TYPE_PCI));
}

struct ResourceCase {
  const char *Name;
  ULONG PciFaults;
  ULONG StartFaults;
  bool Memory;
  bool Interrupt;
  bool Bare; /* the driver got no translated list */
};

class PciResourceTest : public PciTest, public ::testing::WithParamInterface<ResourceCase> {};

TEST_P(PciResourceTest, TheStartGetsTheFunctionsResources)
{
  const ResourceCase &c = GetParam();
  ASSERT_EQ(RigPnpSetDriver(L"PCI\\VEN_5249&DEV_0001", L"testdrv_pnpbus.dll", L"testbus"), STATUS_SUCCESS);
  ULONG one = 1;
  RigRegistrySetValue(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testbus\\Parameters", TDPNP_NO_CHILD,
                      REG_DWORD, &one, sizeof(one));
  Plug(c.PciFaults);
  RigPnpSetStartFaults(Node(), c.StartFaults);
  RigPnpSettle();
  ASSERT_EQ(RigPnpGetState(Node()), RigPnpStarted);
  char expected[160];
  ULONG line = RigPciFunctionLine(Function);
  if (c.Bare)
    snprintf(expected, sizeof(expected), "%s", TDPNP_START_BARE);
  else
    snprintf(expected, sizeof(expected), "bus: start memory=%llx bytes=%lu vector=%lu level=%lu\n",
             c.Memory ? (unsigned long long)RigPciFunctionMemoryBase(Function) : 0ull,
             c.Memory ? (unsigned long)FAKE_WINDOW_BYTES : 0ul, c.Interrupt ? (unsigned long)line : 0ul,
             c.Interrupt ? (unsigned long)(5 + line % 8) : 0ul);
  EXPECT_EQ(TakeDebugLines(TDPNP_COMPONENT), std::vector<std::string>{expected});
}

INSTANTIATE_TEST_SUITE_P(Cases, PciResourceTest,
                         ::testing::Values(ResourceCase{"window_and_line", 0, 0, true, true, false},
                                           ResourceCase{"no_window", RIG_PCI_NO_MEMORY, 0, false, true, false},
                                           ResourceCase{"no_line", RIG_PCI_NO_INTERRUPT, 0, true, false, false},
                                           ResourceCase{"a_port_before_them", RIG_PCI_EXTRA_PORT, 0, true, true, false},
                                           ResourceCase{"no_raw_list", 0, RIG_PNP_START_NO_RAW_LIST, true, true, false},
                                           ResourceCase{"no_translated_list", 0, RIG_PNP_START_NO_TRANSLATED_LIST,
                                                        false, false, true}),
                         [](const ::testing::TestParamInfo<ResourceCase> &info) { return info.param.Name; });

TEST_F(PciTest, OnlyTheFunctionsDriverTurnsDecodingOnAndAStopTurnsItOff)
{
  ASSERT_EQ(RigPnpSetDriver(L"PCI\\VEN_5249&DEV_0001", L"testdrv_pnpbus.dll", L"testbus"), STATUS_SUCCESS);
  Plug();
  EXPECT_EQ(Fake.Config[0x04] & PCI_ENABLE_MEMORY_SPACE, 0);
  RigPnpSettle();
  EXPECT_EQ(Fake.Config[0x04] & PCI_ENABLE_MEMORY_SPACE, 0) << "the start leaves the command register alone";
  Fake.Config[0x04] |= PCI_ENABLE_MEMORY_SPACE | PCI_ENABLE_BUS_MASTER;
  ASSERT_EQ(RigPnpStop(Node()), STATUS_SUCCESS);
  EXPECT_EQ(Fake.Config[0x04] & (PCI_ENABLE_MEMORY_SPACE | PCI_ENABLE_BUS_MASTER), 0);
  ASSERT_EQ(RigPnpStart(Node()), STATUS_SUCCESS);
  EXPECT_EQ(Fake.Config[0x04] & (PCI_ENABLE_MEMORY_SPACE | PCI_ENABLE_BUS_MASTER), 0) << "nor at a restart";
}

TEST_F(PciTest, AnUnpluggedFunctionAnswersAllOnes)
{
  Plug();
  PHYSICAL_ADDRESS base;
  base.QuadPart = RigPciFunctionMemoryBase(Function);
  PUCHAR window = static_cast<PUCHAR>(MmMapIoSpace(base, FAKE_WINDOW_BYTES, MmNonCached));
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(READ_REGISTER_ULONG((PULONG)(window + FAKE_ID_REGISTER)), FAKE_ID_VALUE);
  RigPciUnplug(Function);
  EXPECT_EQ(READ_REGISTER_ULONG((PULONG)(window + FAKE_ID_REGISTER)), 0xFFFFFFFFu);
  WRITE_PORT_ULONG((PULONG)(ULONG_PTR)ADDRESS_PORT, Address(SLOT, 0));
  EXPECT_EQ(READ_PORT_ULONG((PULONG)(ULONG_PTR)DATA_PORT), 0xFFFFFFFFu);
  MmUnmapIoSpace(window, FAKE_WINDOW_BYTES);
  RigPnpDevice *node = Node();
  RigPnpSettle();
  EXPECT_EQ(RigPnpGetState(node), RigPnpDeleted);
  EXPECT_EQ(RigPciFunctionPdo(Function), nullptr);
  EXPECT_EQ(RigPnpChildCount(RigPnpRoot()), 0u);
}

TEST_F(PciTest, DevicePowerStatesReachTheFunction)
{
  Plug();
  RigPnpSettle();
  ASSERT_EQ(RigPowerRequestDevice(Node(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(Fake.PowerState, 3u);
  EXPECT_EQ(RigPciFunctionPowerState(Function), 3u);
  EXPECT_EQ(RigPowerDeviceState(RigPciFunctionPdo(Function)), PowerDeviceD3);
  ASSERT_EQ(RigPowerRequestDevice(Node(), IRP_MN_QUERY_POWER, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(Fake.PowerChanges, 1u); /* a query changes nothing */
  ASSERT_EQ(RigPowerRequestDevice(Node(), IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(Fake.PowerState, 0u);
  EXPECT_EQ(Fake.PowerChanges, 2u);
}

TEST_F(PciTest, ATakenSlotAndAnIncompleteFunctionAreRefused)
{
  Plug();
  FakeFunction other;
  FakeInit(&other, VENDOR, DEVICE, SUBSYSTEM);
  RigPciFunctionConfig config = FakeConfig(&other, SLOT);
  EXPECT_EQ(RigPciAddFunction(&config), nullptr);
  config.Device = SLOT + 1;
  config.MemoryBytes = 0x1800; /* not a power of two */
  EXPECT_EQ(RigPciAddFunction(&config), nullptr);
  RigPciFunctionOps partial = FAKE_FUNCTION_OPS;
  partial.SetPowerState = NULL;
  config = FakeConfig(&other, SLOT + 1);
  config.Ops = &partial;
  EXPECT_EQ(RigPciAddFunction(&config), nullptr);
}

TEST_F(PciTest, FunctionsMayShareALine)
{
  Plug();
  FakeFunction other;
  FakeInit(&other, VENDOR, DEVICE, SUBSYSTEM);
  RigPciFunctionConfig config = FakeConfig(&other, SLOT + 1);
  config.InterruptLine = RigPciFunctionLine(Function);
  RigPciFunction *second = RigPciAddFunction(&config);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(RigPciFunctionLine(second), RigPciFunctionLine(Function));
  EXPECT_NE(RigPciFunctionMemoryBase(second), RigPciFunctionMemoryBase(Function));
}

} // namespace
