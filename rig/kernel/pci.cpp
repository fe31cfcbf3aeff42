/*
 * pci.cpp - the PCI bus (see rig_pci.h): a built-in bus driver whose
 * physical device objects stand for the functions on bus 0, their
 * identifiers, capabilities, resources and power states, the bus interface
 * and the configuration requests, and configuration mechanism #1 at ports
 * 0xCF8 and 0xCFC.
 *
 * A function's resources are what its firmware assigned when it was
 * plugged in: the window at a fixed address and one level-sensitive,
 * shareable interrupt line, offered as requirements that admit nothing
 * else. The bus turns decoding and bus mastering off at a stop or removal
 * (never on: that is the function driver's to do), and tells the device
 * model of every device power state.
 */
#include "rig/kernel/pnp_private.h"

#include <initguid.h>
#include <wdmguid.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "rig/kernel/host.h"
#include "rig/kernel/iomgr.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_ke.h"
#include "rig/kernel/rig_pci.h"
#include "rig/kernel/rig_verifier.h"

static const ULONG TAG_PCI = ' icP';

/* Configuration space. */
static const ULONG CONFIG_BYTES = 256;
static const ULONG CONFIG_VENDOR = 0x00;
static const ULONG CONFIG_DEVICE = 0x02;
static const ULONG CONFIG_COMMAND = 0x04;
static const ULONG CONFIG_REVISION = 0x08;
static const ULONG CONFIG_CLASS = 0x09; /* programming interface, subclass, class */
static const ULONG CONFIG_BAR0 = 0x10;
static const ULONG CONFIG_SUBSYSTEM = 0x2C;
static const ULONG CONFIG_INTERRUPT_LINE = 0x3C;
static const USHORT COMMAND_DECODING = PCI_ENABLE_MEMORY_SPACE | PCI_ENABLE_BUS_MASTER;

/* Configuration mechanism #1. */
static const USHORT CONFIG_ADDRESS_PORT = 0xCF8;
static const USHORT CONFIG_PORTS = 8; /* address 0xCF8-0xCFB, data 0xCFC-0xCFF */
static const USHORT CONFIG_DATA_OFFSET = 4;
static const ULONG CONFIG_ENABLE = 0x80000000;

/* What the firmware hands out: windows above the machine's RAM below 4 GB,
 * and the lines that PCI interrupts are routed to. */
static const ULONG64 WINDOW_AREA_BASE = 0xE0000000ULL;
static const ULONG64 WINDOW_AREA_END = 0xFEC00000ULL;
static const ULONG MIN_WINDOW_ALIGNMENT = 0x1000;
static const ULONG FIRST_LINE = 16;
static const ULONG LINES = 8;
/* The port range of the RIG_PCI_EXTRA_PORT fault. */
static const ULONG EXTRA_PORT_BASE = 0xE000;
static const ULONG EXTRA_PORT_BYTES = 0x20;

static const ULONG SLOTS = 32;
static const ULONG FUNCTIONS_PER_SLOT = 8;

struct RigPciFunction {
  RigPciFunctionConfig Config;
  std::wstring Description;
  PDEVICE_OBJECT Pdo; /* the bus's own reference; NULL once deleted */
  ULONG64 MemoryBase;
  ULONG Line;
  ULONG PowerState;
  bool Plugged;
  bool Mapped; /* its window is registered at MemoryBase */
  volatile LONG InterfaceReferences;
};

struct PciPdoExtension {
  RigPciFunction *Function;
};

static HostLock BusLock;
static std::vector<RigPciFunction *> Functions;
static PDRIVER_OBJECT PciDriver;
static ULONG64 NextWindow;
static ULONG NextLine;
static ULONG ConfigAddress; /* the latch of port 0xCF8 */
static bool PortsRegistered;

static RigPciFunction *FunctionOf(PDEVICE_OBJECT Pdo)
{
  return static_cast<PciPdoExtension *>(Pdo->DeviceExtension)->Function;
}

static UCHAR DevFn(const RigPciFunction *F) { return (UCHAR)((F->Config.Device << 3) | F->Config.Function); }

/* ---- Configuration space ---- */

static ULONG ConfigRead(RigPciFunction *F, ULONG Offset, ULONG Width)
{
  return F->Config.Ops->ConfigRead(F->Config.Context, Offset, Width);
}

static void ConfigWrite(RigPciFunction *F, ULONG Offset, ULONG Width, ULONG Value)
{
  F->Config.Ops->ConfigWrite(F->Config.Context, Offset, Width, Value);
}

/* The widest access at Offset that stays in one dword and in Bytes. */
static ULONG AccessWidth(ULONG Offset, ULONG Bytes)
{
  if (Offset % 4 == 0 && Bytes >= 4)
    return 4;
  if (Offset % 2 == 0 && Bytes >= 2)
    return 2;
  return 1;
}

/* Copies between a buffer and configuration space; gives the bytes done
 * (none for a function that is off the bus). The caller holds the bus lock. */
static ULONG ConfigTransferLocked(RigPciFunction *F, bool Write, UCHAR *Buffer, ULONG Offset, ULONG Length)
{
  if (!F->Plugged || Offset >= CONFIG_BYTES)
    return 0;
  ULONG bytes = Length < CONFIG_BYTES - Offset ? Length : CONFIG_BYTES - Offset;
  for (ULONG done = 0; done < bytes;) {
    ULONG at = Offset + done;
    ULONG width = AccessWidth(at, bytes - done);
    ULONG value = 0;
    if (Write) {
      memcpy(&value, Buffer + done, width);
      ConfigWrite(F, at, width, value);
    } else {
      value = ConfigRead(F, at, width);
      memcpy(Buffer + done, &value, width);
    }
    done += width;
  }
  return bytes;
}

static ULONG ConfigTransfer(RigPciFunction *F, bool Write, PVOID Buffer, ULONG Offset, ULONG Length)
{
  HostLockEnter(&BusLock);
  ULONG done = ConfigTransferLocked(F, Write, static_cast<UCHAR *>(Buffer), Offset, Length);
  HostLockLeave(&BusLock);
  return done;
}

static void StopDecoding(RigPciFunction *F)
{
  if (!F->Plugged)
    return;
  ULONG command = ConfigRead(F, CONFIG_COMMAND, 2);
  ULONG wanted = command & ~(ULONG)COMMAND_DECODING;
  if (wanted != command)
    ConfigWrite(F, CONFIG_COMMAND, 2, wanted);
}

/* ---- The window ---- */

static ULONG WindowRead(void *Context, ULONG Offset, ULONG Width)
{
  RigPciFunction *f = static_cast<RigPciFunction *>(Context);
  return f->Config.Ops->MemoryRead(f->Config.Context, Offset, Width);
}

static void WindowWrite(void *Context, ULONG Offset, ULONG Width, ULONG Value)
{
  RigPciFunction *f = static_cast<RigPciFunction *>(Context);
  f->Config.Ops->MemoryWrite(f->Config.Context, Offset, Width, Value);
}

static const RigMmioOps WINDOW_OPS = {WindowRead, WindowWrite};

static void Unmap(RigPciFunction *F)
{
  if (!F->Mapped)
    return;
  PHYSICAL_ADDRESS base;
  base.QuadPart = (LONGLONG)F->MemoryBase;
  RigMmioUnregister(base);
  F->Mapped = false;
}

/* ---- Mechanism #1 ---- */

static RigPciFunction *AddressedFunction(void)
{
  if (!(ConfigAddress & CONFIG_ENABLE) || ((ConfigAddress >> 16) & 0xFF) != 0)
    return NULL;
  UCHAR devfn = (UCHAR)((ConfigAddress >> 8) & 0xFF);
  for (RigPciFunction *f : Functions)
    if (f->Plugged && DevFn(f) == devfn)
      return f;
  return NULL;
}

static ULONG AllOnes(ULONG Width) { return Width >= 4 ? 0xFFFFFFFF : (1UL << (8 * Width)) - 1; }

static ULONG MechanismRead(void *Context, USHORT Offset, ULONG Width)
{
  (void)Context;
  HostLockEnter(&BusLock);
  ULONG value = AllOnes(Width);
  if (Offset < CONFIG_DATA_OFFSET) {
    if (Offset == 0 && Width == 4)
      value = ConfigAddress;
  } else {
    RigPciFunction *f = AddressedFunction();
    ULONG reg = (ConfigAddress & 0xFC) + (Offset - CONFIG_DATA_OFFSET);
    if (f != NULL)
      value = ConfigRead(f, reg, Width);
  }
  HostLockLeave(&BusLock);
  return value;
}

static void MechanismWrite(void *Context, USHORT Offset, ULONG Width, ULONG Value)
{
  (void)Context;
  HostLockEnter(&BusLock);
  if (Offset < CONFIG_DATA_OFFSET) {
    if (Offset == 0 && Width == 4)
      ConfigAddress = Value;
  } else {
    RigPciFunction *f = AddressedFunction();
    ULONG reg = (ConfigAddress & 0xFC) + (Offset - CONFIG_DATA_OFFSET);
    if (f != NULL)
      ConfigWrite(f, reg, Width, Value);
  }
  HostLockLeave(&BusLock);
}

static const RigPortOps MECHANISM_OPS = {MechanismRead, MechanismWrite};

/* ---- Identifiers ---- */

struct PciIdentity {
  ULONG Vendor, Device, Subsystem, Revision;
  ULONG Class, SubClass, Interface;
};

static PciIdentity IdentityOf(RigPciFunction *F)
{
  PciIdentity id;
  id.Vendor = ConfigRead(F, CONFIG_VENDOR, 2);
  id.Device = ConfigRead(F, CONFIG_DEVICE, 2);
  id.Revision = ConfigRead(F, CONFIG_REVISION, 1);
  id.Interface = ConfigRead(F, CONFIG_CLASS, 1);
  id.SubClass = ConfigRead(F, CONFIG_CLASS + 1, 1);
  id.Class = ConfigRead(F, CONFIG_CLASS + 2, 1);
  id.Subsystem = ConfigRead(F, CONFIG_SUBSYSTEM, 4);
  return id;
}

static void AddId(std::wstring *Multi, const wchar_t *Format, ...)
{
  wchar_t text[128];
  va_list args;
  va_start(args, Format);
  vswprintf(text, sizeof(text) / sizeof(text[0]), Format, args);
  va_end(args);
  *Multi += text;
  Multi->push_back(0);
}

static std::wstring IdsOf(RigPciFunction *F, BUS_QUERY_ID_TYPE Type)
{
  PciIdentity id = IdentityOf(F);
  std::wstring ids;
  switch (Type) {
  case BusQueryDeviceID:
    AddId(&ids, L"PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X", id.Vendor, id.Device, id.Subsystem, id.Revision);
    break;
  case BusQueryHardwareIDs:
    AddId(&ids, L"PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X", id.Vendor, id.Device, id.Subsystem, id.Revision);
    AddId(&ids, L"PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X", id.Vendor, id.Device, id.Subsystem);
    AddId(&ids, L"PCI\\VEN_%04X&DEV_%04X&CC_%02X%02X%02X", id.Vendor, id.Device, id.Class, id.SubClass, id.Interface);
    AddId(&ids, L"PCI\\VEN_%04X&DEV_%04X&CC_%02X%02X", id.Vendor, id.Device, id.Class, id.SubClass);
    break;
  case BusQueryCompatibleIDs:
    AddId(&ids, L"PCI\\VEN_%04X&DEV_%04X&REV_%02X", id.Vendor, id.Device, id.Revision);
    AddId(&ids, L"PCI\\VEN_%04X&DEV_%04X", id.Vendor, id.Device);
    AddId(&ids, L"PCI\\VEN_%04X&CC_%02X%02X%02X", id.Vendor, id.Class, id.SubClass, id.Interface);
    AddId(&ids, L"PCI\\VEN_%04X&CC_%02X%02X", id.Vendor, id.Class, id.SubClass);
    AddId(&ids, L"PCI\\VEN_%04X", id.Vendor);
    AddId(&ids, L"PCI\\CC_%02X%02X%02X", id.Class, id.SubClass, id.Interface);
    AddId(&ids, L"PCI\\CC_%02X%02X", id.Class, id.SubClass);
    break;
  case BusQueryInstanceID:
    AddId(&ids, L"1&00000000&0&%02X", DevFn(F));
    break;
  default:
    break;
  }
  return ids;
}

/* A pool copy of a string (or multi-string, with its final terminator
 * added) for the manager, which frees it. */
static PWSTR PoolStrings(const std::wstring &Text)
{
  SIZE_T bytes = (Text.size() + 1) * sizeof(WCHAR);
  PWSTR copy = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, TAG_PCI));
  if (copy != NULL) {
    memcpy(copy, Text.c_str(), Text.size() * sizeof(WCHAR));
    copy[Text.size()] = 0;
  }
  return copy;
}

/* ---- Resources ---- */

static ULONG ResourceCount(const RigPciFunction *F, bool *Port, bool *Memory, bool *Interrupt)
{
  *Port = (F->Config.Faults & RIG_PCI_EXTRA_PORT) != 0;
  *Memory = F->Config.MemoryBytes != 0 && !(F->Config.Faults & RIG_PCI_NO_MEMORY);
  *Interrupt = !(F->Config.Faults & RIG_PCI_NO_INTERRUPT);
  return (*Port ? 1 : 0) + (*Memory ? 1 : 0) + (*Interrupt ? 1 : 0);
}

static PIO_RESOURCE_REQUIREMENTS_LIST Requirements(RigPciFunction *F)
{
  bool port, memory, interrupt;
  ULONG count = ResourceCount(F, &port, &memory, &interrupt);
  ULONG bytes =
      FIELD_OFFSET(IO_RESOURCE_REQUIREMENTS_LIST, List[0].Descriptors) + count * sizeof(IO_RESOURCE_DESCRIPTOR);
  PIO_RESOURCE_REQUIREMENTS_LIST list =
      static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(ExAllocatePoolWithTag(PagedPool, bytes, TAG_PCI));
  if (list == NULL)
    return NULL;
  memset(list, 0, bytes);
  list->ListSize = bytes;
  list->InterfaceType = PCIBus;
  list->BusNumber = 0;
  list->SlotNumber = F->Config.Device;
  list->AlternativeLists = 1;
  list->List[0].Version = 1;
  list->List[0].Revision = 1;
  list->List[0].Count = count;
  IO_RESOURCE_DESCRIPTOR *d = list->List[0].Descriptors;
  if (port) {
    d->Type = CmResourceTypePort;
    d->ShareDisposition = CmResourceShareDeviceExclusive;
    d->Flags = CM_RESOURCE_PORT_IO;
    d->u.Port.Length = EXTRA_PORT_BYTES;
    d->u.Port.Alignment = EXTRA_PORT_BYTES;
    d->u.Port.MinimumAddress.QuadPart = EXTRA_PORT_BASE;
    d->u.Port.MaximumAddress.QuadPart = EXTRA_PORT_BASE + EXTRA_PORT_BYTES - 1;
    d++;
  }
  if (memory) {
    d->Type = CmResourceTypeMemory;
    d->ShareDisposition = CmResourceShareDeviceExclusive;
    d->Flags = CM_RESOURCE_MEMORY_READ_WRITE;
    d->u.Memory.Length = F->Config.MemoryBytes;
    d->u.Memory.Alignment = F->Config.MemoryBytes;
    d->u.Memory.MinimumAddress.QuadPart = (LONGLONG)F->MemoryBase;
    d->u.Memory.MaximumAddress.QuadPart = (LONGLONG)(F->MemoryBase + F->Config.MemoryBytes - 1);
    d++;
  }
  if (interrupt) {
    d->Type = CmResourceTypeInterrupt;
    d->ShareDisposition = CmResourceShareShared;
    d->Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    d->u.Interrupt.MinimumVector = F->Line;
    d->u.Interrupt.MaximumVector = F->Line;
  }
  return list;
}

/* What the firmware set up: the same resources as a list. */
static PCM_RESOURCE_LIST BootResources(RigPciFunction *F)
{
  bool port, memory, interrupt;
  ULONG count = ResourceCount(F, &port, &memory, &interrupt);
  ULONG bytes = FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors) +
                count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  PCM_RESOURCE_LIST list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PagedPool, bytes, TAG_PCI));
  if (list == NULL)
    return NULL;
  memset(list, 0, bytes);
  list->Count = 1;
  list->List[0].InterfaceType = PCIBus;
  list->List[0].PartialResourceList.Version = 1;
  list->List[0].PartialResourceList.Revision = 1;
  list->List[0].PartialResourceList.Count = count;
  CM_PARTIAL_RESOURCE_DESCRIPTOR *d = list->List[0].PartialResourceList.PartialDescriptors;
  if (port) {
    d->Type = CmResourceTypePort;
    d->ShareDisposition = CmResourceShareDeviceExclusive;
    d->Flags = CM_RESOURCE_PORT_IO;
    d->u.Port.Start.QuadPart = EXTRA_PORT_BASE;
    d->u.Port.Length = EXTRA_PORT_BYTES;
    d++;
  }
  if (memory) {
    d->Type = CmResourceTypeMemory;
    d->ShareDisposition = CmResourceShareDeviceExclusive;
    d->Flags = CM_RESOURCE_MEMORY_READ_WRITE;
    d->u.Memory.Start.QuadPart = (LONGLONG)F->MemoryBase;
    d->u.Memory.Length = F->Config.MemoryBytes;
    d++;
  }
  if (interrupt) {
    d->Type = CmResourceTypeInterrupt;
    d->ShareDisposition = CmResourceShareShared;
    d->Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    d->u.Interrupt.Level = F->Line;
    d->u.Interrupt.Vector = F->Line;
    d->u.Interrupt.Affinity = 1;
  }
  return list;
}

/* ---- The bus interface ---- */

static VOID NTAPI BusReference(PVOID Context)
{
  InterlockedIncrement(&static_cast<RigPciFunction *>(Context)->InterfaceReferences);
}

static VOID NTAPI BusDereference(PVOID Context)
{
  InterlockedDecrement(&static_cast<RigPciFunction *>(Context)->InterfaceReferences);
}

/* Bus addresses are the processor's on this machine. */
static BOOLEAN NTAPI BusTranslate(PVOID Context, PHYSICAL_ADDRESS BusAddress, ULONG Length, PULONG AddressSpace,
                                  PPHYSICAL_ADDRESS TranslatedAddress)
{
  (void)Context;
  (void)Length;
  *TranslatedAddress = BusAddress;
  (void)AddressSpace; /* memory stays memory, ports stay ports */
  return TRUE;
}

static struct _DMA_ADAPTER *NTAPI BusDmaAdapter(PVOID Context, struct _DEVICE_DESCRIPTION *Description,
                                                PULONG MapRegisters)
{
  (void)Context;
  (void)Description;
  (void)MapRegisters;
  RigBugCheck("NOT_IMPLEMENTED: the PCI bus offers no DMA adapter (the rig's drivers program their own engines)");
  return NULL;
}

static ULONG NTAPI BusGetData(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length)
{
  if (DataType != PCI_WHICHSPACE_CONFIG)
    return 0;
  return ConfigTransfer(static_cast<RigPciFunction *>(Context), false, Buffer, Offset, Length);
}

static ULONG NTAPI BusSetData(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length)
{
  if (DataType != PCI_WHICHSPACE_CONFIG)
    return 0;
  return ConfigTransfer(static_cast<RigPciFunction *>(Context), true, Buffer, Offset, Length);
}

static NTSTATUS QueryInterface(RigPciFunction *F, PIO_STACK_LOCATION Stack, NTSTATUS Status)
{
  if (!IsEqualGUID(*Stack->Parameters.QueryInterface.InterfaceType, GUID_BUS_INTERFACE_STANDARD))
    return Status;
  if (Stack->Parameters.QueryInterface.Size < sizeof(BUS_INTERFACE_STANDARD) ||
      Stack->Parameters.QueryInterface.Version < 1 || Stack->Parameters.QueryInterface.Interface == NULL)
    return STATUS_INVALID_PARAMETER;
  PBUS_INTERFACE_STANDARD bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(Stack->Parameters.QueryInterface.Interface);
  bus->Size = sizeof(BUS_INTERFACE_STANDARD);
  bus->Version = 1;
  bus->Context = F;
  bus->InterfaceReference = BusReference;
  bus->InterfaceDereference = BusDereference;
  bus->TranslateBusAddress = BusTranslate;
  bus->GetDmaAdapter = BusDmaAdapter;
  bus->SetBusData = BusSetData;
  bus->GetBusData = BusGetData;
  BusReference(F);
  return STATUS_SUCCESS;
}

/* ---- Plug and play of the functions ---- */

static void FillCapabilities(RigPciFunction *F, PDEVICE_CAPABILITIES Caps)
{
  Caps->DeviceD1 = FALSE;
  Caps->DeviceD2 = FALSE;
  Caps->LockSupported = FALSE;
  Caps->EjectSupported = FALSE;
  Caps->Removable = FALSE;
  Caps->DockDevice = FALSE;
  Caps->UniqueID = FALSE;
  Caps->SilentInstall = FALSE;
  Caps->RawDeviceOK = FALSE;
  Caps->SurpriseRemovalOK = FALSE;
  Caps->Address = ((ULONG)F->Config.Device << 16) | F->Config.Function;
  Caps->SystemWake = PowerSystemUnspecified;
  Caps->DeviceWake = PowerDeviceUnspecified;
  Caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
  Caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++)
    Caps->DeviceState[s] = PowerDeviceD3;
}

static std::wstring TextOf(RigPciFunction *F, DEVICE_TEXT_TYPE Type)
{
  if (Type == DeviceTextDescription)
    return F->Description;
  wchar_t text[80];
  swprintf(text, sizeof(text) / sizeof(text[0]), L"PCI bus 0, device %u, function %u", F->Config.Device,
           F->Config.Function);
  return text;
}

static void DeletePdo(RigPciFunction *F)
{
  PDEVICE_OBJECT pdo = F->Pdo;
  F->Pdo = NULL;
  if (pdo != NULL)
    IoDeleteDevice(pdo);
}

/* The handlers of the PDOs' plug-and-play requests: each returns the status
 * that the request completes with; Status is the one it came with, which a
 * request the bus does not answer keeps. */

/* The start leaves the command register alone: what the firmware set up
 * holds for the first start, and after a stop only the function's driver
 * turns decoding and bus mastering on again. */
static NTSTATUS PdoStart(RigPciFunction *F)
{
  (void)F;
  return STATUS_SUCCESS;
}

static NTSTATUS PdoStopDecoding(RigPciFunction *F)
{
  HostLockEnter(&BusLock);
  StopDecoding(F);
  HostLockLeave(&BusLock);
  return STATUS_SUCCESS;
}

static NTSTATUS PdoRemove(RigPciFunction *F)
{
  HostLockEnter(&BusLock);
  StopDecoding(F);
  bool gone = !F->Plugged;
  HostLockLeave(&BusLock);
  if (gone)
    DeletePdo(F); /* a function still on the bus keeps its PDO */
  return STATUS_SUCCESS;
}

static NTSTATUS PdoQueryRelations(PDEVICE_OBJECT Pdo, PIRP Irp, PIO_STACK_LOCATION Stack, NTSTATUS Status)
{
  if (Stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
    return Status;
  PDEVICE_RELATIONS list =
      static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), TAG_PCI));
  if (list == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  ObfReferenceObject(Pdo);
  list->Count = 1;
  list->Objects[0] = Pdo;
  Irp->IoStatus.Information = (ULONG_PTR)list;
  return STATUS_SUCCESS;
}

static NTSTATUS PdoQueryCapabilities(RigPciFunction *F, PIO_STACK_LOCATION Stack)
{
  FillCapabilities(F, Stack->Parameters.DeviceCapabilities.Capabilities);
  return STATUS_SUCCESS;
}

/* The boot configuration or the requirements, which admit only it. */
static NTSTATUS PdoQueryResources(RigPciFunction *F, PIRP Irp, UCHAR Minor)
{
  void *list = Minor == IRP_MN_QUERY_RESOURCES ? (void *)BootResources(F) : (void *)Requirements(F);
  Irp->IoStatus.Information = (ULONG_PTR)list;
  return list != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

static NTSTATUS PdoQueryText(RigPciFunction *F, PIRP Irp, PIO_STACK_LOCATION Stack, NTSTATUS Status)
{
  DEVICE_TEXT_TYPE type = Stack->Parameters.QueryDeviceText.DeviceTextType;
  if (type != DeviceTextDescription && type != DeviceTextLocationInformation)
    return Status;
  PWSTR text = PoolStrings(TextOf(F, type));
  Irp->IoStatus.Information = (ULONG_PTR)text;
  return text != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

static NTSTATUS PdoQueryId(RigPciFunction *F, PIRP Irp, PIO_STACK_LOCATION Stack, NTSTATUS Status)
{
  HostLockEnter(&BusLock);
  std::wstring ids = IdsOf(F, Stack->Parameters.QueryId.IdType);
  HostLockLeave(&BusLock);
  if (ids.empty())
    return Status;
  PWSTR copy = PoolStrings(ids);
  Irp->IoStatus.Information = (ULONG_PTR)copy;
  return copy != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

static NTSTATUS PdoQueryBusInformation(PIRP Irp)
{
  PPNP_BUS_INFORMATION info =
      static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), TAG_PCI));
  if (info == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  info->BusTypeGuid = GUID_BUS_TYPE_PCI;
  info->LegacyBusType = PCIBus;
  info->BusNumber = 0;
  Irp->IoStatus.Information = (ULONG_PTR)info;
  return STATUS_SUCCESS;
}

static NTSTATUS PdoReadWriteConfig(RigPciFunction *F, PIRP Irp, PIO_STACK_LOCATION Stack)
{
  if (Stack->Parameters.ReadWriteConfig.WhichSpace != PCI_WHICHSPACE_CONFIG)
    return STATUS_INVALID_PARAMETER;
  Irp->IoStatus.Information =
      ConfigTransfer(F, Stack->MinorFunction == IRP_MN_WRITE_CONFIG, Stack->Parameters.ReadWriteConfig.Buffer,
                     Stack->Parameters.ReadWriteConfig.Offset, Stack->Parameters.ReadWriteConfig.Length);
  return STATUS_SUCCESS;
}

static NTSTATUS DispatchPdoMinor(RigPciFunction *F, PDEVICE_OBJECT Pdo, PIRP Irp, PIO_STACK_LOCATION Stack)
{
  NTSTATUS status = Irp->IoStatus.Status;
  switch (Stack->MinorFunction) {
  case IRP_MN_START_DEVICE:
    return PdoStart(F);
  /* The bus has nothing to keep or undo for the queries and the cancels. */
  case IRP_MN_QUERY_STOP_DEVICE:
    return STATUS_SUCCESS;
  case IRP_MN_CANCEL_STOP_DEVICE:
    return STATUS_SUCCESS;
  case IRP_MN_QUERY_REMOVE_DEVICE:
    return STATUS_SUCCESS;
  case IRP_MN_CANCEL_REMOVE_DEVICE:
    return STATUS_SUCCESS;
  case IRP_MN_QUERY_PNP_DEVICE_STATE:
    return STATUS_SUCCESS;
  case IRP_MN_STOP_DEVICE:
    return PdoStopDecoding(F);
  case IRP_MN_SURPRISE_REMOVAL:
    return PdoStopDecoding(F);
  case IRP_MN_REMOVE_DEVICE:
    return PdoRemove(F);
  case IRP_MN_QUERY_DEVICE_RELATIONS:
    return PdoQueryRelations(Pdo, Irp, Stack, status);
  case IRP_MN_QUERY_INTERFACE:
    return QueryInterface(F, Stack, status);
  case IRP_MN_QUERY_CAPABILITIES:
    return PdoQueryCapabilities(F, Stack);
  case IRP_MN_QUERY_RESOURCES:
    return PdoQueryResources(F, Irp, Stack->MinorFunction);
  case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    return PdoQueryResources(F, Irp, Stack->MinorFunction);
  case IRP_MN_QUERY_DEVICE_TEXT:
    return PdoQueryText(F, Irp, Stack, status);
  case IRP_MN_QUERY_ID:
    return PdoQueryId(F, Irp, Stack, status);
  case IRP_MN_QUERY_BUS_INFORMATION:
    return PdoQueryBusInformation(Irp);
  case IRP_MN_READ_CONFIG:
    return PdoReadWriteConfig(F, Irp, Stack);
  case IRP_MN_WRITE_CONFIG:
    return PdoReadWriteConfig(F, Irp, Stack);
  default:
    return status;
  }
}

static NTSTATUS PdoPnp(RigPciFunction *F, PDEVICE_OBJECT Pdo, PIRP Irp)
{
  NTSTATUS status = DispatchPdoMinor(F, Pdo, Irp, IoGetCurrentIrpStackLocation(Irp));
  Irp->IoStatus.Status = status;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

static NTSTATUS NTAPI PciDispatchPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
  return PdoPnp(FunctionOf(Device), Device, Irp);
}

static NTSTATUS NTAPI PciDispatchPower(PDEVICE_OBJECT Device, PIRP Irp)
{
  RigPciFunction *f = FunctionOf(Device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS status = Irp->IoStatus.Status;
  PoStartNextPowerIrp(Irp);
  switch (stack->MinorFunction) {
  case IRP_MN_SET_POWER:
    if (stack->Parameters.Power.Type == DevicePowerState) {
      DEVICE_POWER_STATE d = stack->Parameters.Power.State.DeviceState;
      if (d >= PowerDeviceD0 && d <= PowerDeviceD3) {
        f->PowerState = (ULONG)(d - PowerDeviceD0);
        if (f->Plugged)
          f->Config.Ops->SetPowerState(f->Config.Context, f->PowerState);
        PoSetPowerState(Device, DevicePowerState, stack->Parameters.Power.State);
      }
    }
    status = STATUS_SUCCESS;
    break;
  case IRP_MN_QUERY_POWER:
    status = STATUS_SUCCESS;
    break;
  case IRP_MN_WAIT_WAKE:
    status = STATUS_NOT_SUPPORTED;
    break;
  default:
    break;
  }
  Irp->IoStatus.Status = status;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

/* Requests that the bus does not handle complete with what they carry. */
static NTSTATUS NTAPI PciDispatchOther(PDEVICE_OBJECT Device, PIRP Irp)
{
  (void)Device;
  NTSTATUS status = Irp->IoStatus.Status;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

static VOID NTAPI PciUnload(PDRIVER_OBJECT Driver) { (void)Driver; }

static LONG __stdcall PciDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  (void)RegistryPath;
  Driver->MajorFunction[IRP_MJ_PNP] = PciDispatchPnp;
  Driver->MajorFunction[IRP_MJ_POWER] = PciDispatchPower;
  Driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = PciDispatchOther;
  Driver->DriverUnload = PciUnload;
  return STATUS_SUCCESS;
}

/* ---- Boot, shutdown and the test interface ---- */

void PciBoot(void)
{
  Functions.clear();
  NextWindow = WINDOW_AREA_BASE;
  NextLine = 0;
  ConfigAddress = 0;
  if (!NT_SUCCESS(RigLoadDriverEntry(PciDriverEntry, L"pci", &PciDriver)))
    RigBugCheck("PCI_BUS_DRIVER_INTERNAL: the PCI bus driver did not load");
  PortsRegistered = NT_SUCCESS(RigPortRegister(CONFIG_ADDRESS_PORT, CONFIG_PORTS, &MECHANISM_OPS, NULL));
  if (!PortsRegistered)
    RigBugCheck("PCI_BUS_DRIVER_INTERNAL: the configuration ports are taken");
}

void PciShutdown(void)
{
  for (RigPciFunction *f : Functions) {
    Unmap(f);
    DeletePdo(f);
  }
  if (PortsRegistered)
    RigPortUnregister(CONFIG_ADDRESS_PORT);
  PortsRegistered = false;
  if (PciDriver != NULL)
    RigUnloadDriver(PciDriver);
  PciDriver = NULL;
  for (RigPciFunction *f : Functions)
    delete f;
  Functions.clear();
}

static bool SlotTaken(UCHAR Device, UCHAR Function)
{
  for (RigPciFunction *f : Functions)
    if (f->Plugged && f->Config.Device == Device && f->Config.Function == Function)
      return true;
  return false;
}

static bool ConfigComplete(const RigPciFunctionConfig *Config)
{
  const RigPciFunctionOps *ops = Config->Ops;
  return ops != NULL && ops->ConfigRead != NULL && ops->ConfigWrite != NULL && ops->MemoryRead != NULL &&
         ops->MemoryWrite != NULL && ops->SetPowerState != NULL && Config->Device < SLOTS &&
         Config->Function < FUNCTIONS_PER_SLOT && (Config->MemoryBytes & (Config->MemoryBytes - 1)) == 0 &&
         Config->InterruptLine < RIG_INTERRUPT_LINES;
}

/* The firmware's part: a window and a line, programmed into the function. */
static bool AssignResources(RigPciFunction *F)
{
  ULONG bytes = F->Config.MemoryBytes;
  if (bytes != 0) {
    ULONG64 alignment = bytes > MIN_WINDOW_ALIGNMENT ? bytes : MIN_WINDOW_ALIGNMENT;
    ULONG64 base = (NextWindow + alignment - 1) / alignment * alignment;
    if (base + bytes > WINDOW_AREA_END)
      return false;
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = (LONGLONG)base;
    if (!NT_SUCCESS(RigMmioRegister(physical, bytes, &WINDOW_OPS, F)))
      return false;
    F->MemoryBase = base;
    F->Mapped = true;
    NextWindow = base + bytes;
    ConfigWrite(F, CONFIG_BAR0, 4, (ULONG)base);
  }
  F->Line = F->Config.InterruptLine != 0 ? F->Config.InterruptLine : FIRST_LINE + NextLine++ % LINES;
  ConfigWrite(F, CONFIG_INTERRUPT_LINE, 1, F->Line);
  return true;
}

RIG_EXPORT RigPciFunction *RigPciAddFunction(const RigPciFunctionConfig *Config)
{
  if (Config == NULL || !ConfigComplete(Config) || PciDriver == NULL)
    return NULL;
  RigPciFunction *f = new RigPciFunction();
  f->Config = *Config;
  f->Description = Config->Description != NULL ? Config->Description : L"PCI device";
  f->Config.Description = NULL;
  f->Plugged = true;
  HostLockEnter(&BusLock);
  bool placed = !SlotTaken(Config->Device, Config->Function) && AssignResources(f);
  if (placed)
    Functions.push_back(f);
  HostLockLeave(&BusLock);
  if (!placed) {
    delete f;
    return NULL;
  }
  PDEVICE_OBJECT pdo = NULL;
  NTSTATUS status = IoCreateDevice(PciDriver, sizeof(PciPdoExtension), NULL, FILE_DEVICE_BUS_EXTENDER,
                                   FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
  if (!NT_SUCCESS(status)) {
    HostLockEnter(&BusLock);
    f->Plugged = false;
    Unmap(f);
    HostLockLeave(&BusLock);
    return NULL; /* kept in the list, off the bus, until shutdown */
  }
  static_cast<PciPdoExtension *>(pdo->DeviceExtension)->Function = f;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  f->Pdo = pdo;
  PnpReportDevice(pdo);
  return f;
}

RIG_EXPORT void RigPciUnplug(RigPciFunction *Function)
{
  HostLockEnter(&BusLock);
  bool was = Function->Plugged;
  Function->Plugged = false;
  Unmap(Function);
  HostLockLeave(&BusLock);
  if (was && Function->Pdo != NULL)
    PnpReportDeviceGone(Function->Pdo);
}

RIG_EXPORT PDEVICE_OBJECT RigPciFunctionPdo(RigPciFunction *Function) { return Function->Pdo; }
RIG_EXPORT LONGLONG RigPciFunctionMemoryBase(RigPciFunction *Function) { return (LONGLONG)Function->MemoryBase; }
RIG_EXPORT ULONG RigPciFunctionLine(RigPciFunction *Function) { return Function->Line; }
RIG_EXPORT ULONG RigPciFunctionPowerState(RigPciFunction *Function) { return Function->PowerState; }

RIG_EXPORT void RigPciSetInterrupt(RigPciFunction *Function, BOOLEAN Asserted)
{
  RigInterruptLineSet(Function->Line, Function->Plugged ? Asserted : FALSE);
}
