/*
 * pci_config.cpp - the card's PCI configuration space (see pci_config.h).
 *
 * The chip reset of register 0x84 returns the whole header to its power-on
 * values, so the fix-up keeps a copy of the header across it and writes
 * the copy back; the subsystem dword takes a write only while bit 23 of
 * register 0x40 is set.
 */
#include "ddk.h"

#include <wdmguid.h>

#include "controller/hw/hw_controller.h"
#include "controller/pci_config.h"

#define CFG_ID             0x00u
#define CFG_COMMAND        0x04u
#define CFG_SUBSYSTEM      0x2Cu
#define CFG_VENDOR_CONTROL 0x40u
#define CFG_CHIP_RESET     0x84u

/* The chip on which the fix-up has nothing to do. */
#define CHIP_WITHOUT_FIXUP 0x17121412u

#define VENDOR_SUBSYSTEM_WRITE 0x00800000u
#define CHIP_RESET_ASSERT      3u
#define CHIP_RESET_HOLD        1000000 /* 100 ms */
#define CHIP_RESET_SETTLE      2000000 /* 200 ms */

/* The command register is fixed when I/O space and bus mastering are both
 * found off. Memory space goes on with them: the card's register window is
 * a memory range, and without it a card that the bus left undecoded (after
 * a stop) could not be reached at all. */
#define COMMAND_CHECKED (PCI_ENABLE_IO_SPACE | PCI_ENABLE_BUS_MASTER)
#define COMMAND_ENABLED (PCI_ENABLE_IO_SPACE | PCI_ENABLE_MEMORY_SPACE | PCI_ENABLE_BUS_MASTER)

/* Read as a short delay after a configuration write. */
#define DELAY_PORT ((PUCHAR)(ULONG_PTR)0x80)

typedef struct ConfigSpace {
  BUS_INTERFACE_STANDARD Bus;
} ConfigSpace;

static NTSTATUS NTAPI QueryDone(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
  UNREFERENCED_PARAMETER(Device);
  UNREFERENCED_PARAMETER(Irp);
  KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Asks the card's stack for the bus interface; the caller closes it. */
static NTSTATUS OpenConfigSpace(PDEVICE_OBJECT Pdo, ConfigSpace *Space)
{
  RtlZeroMemory(Space, sizeof(*Space));
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(Pdo);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == NULL) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
  next->Parameters.QueryInterface.Size = sizeof(BUS_INTERFACE_STANDARD);
  next->Parameters.QueryInterface.Version = 1;
  next->Parameters.QueryInterface.Interface = (PINTERFACE)&Space->Bus;
  next->Parameters.QueryInterface.InterfaceSpecificData = NULL;
  IoSetCompletionRoutine(irp, QueryDone, &done, TRUE, TRUE, TRUE);
  IoCallDriver(top, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  if (NT_SUCCESS(status) && (Space->Bus.GetBusData == NULL || Space->Bus.SetBusData == NULL))
    status = STATUS_NOT_SUPPORTED;
  return status;
}

static VOID CloseConfigSpace(ConfigSpace *Space)
{
  if (Space->Bus.InterfaceDereference != NULL)
    Space->Bus.InterfaceDereference(Space->Bus.Context);
}

/* All ones, as from an absent function, when the dword cannot be read. */
static ULONG ConfigRead(ConfigSpace *Space, ULONG Register)
{
  ULONG value = 0xFFFFFFFFu;
  if (Space->Bus.GetBusData(Space->Bus.Context, PCI_WHICHSPACE_CONFIG, &value, Register, sizeof(value)) !=
      sizeof(value))
    value = 0xFFFFFFFFu;
  return value;
}

static VOID ConfigWrite(ConfigSpace *Space, ULONG Register, ULONG Value)
{
  Space->Bus.SetBusData(Space->Bus.Context, PCI_WHICHSPACE_CONFIG, &Value, Register, sizeof(Value));
}

static VOID ConfigWriteDelayed(ConfigSpace *Space, ULONG Register, ULONG Value)
{
  ConfigWrite(Space, Register, Value);
  READ_PORT_UCHAR(DELAY_PORT);
}

static VOID EnableCommand(ConfigSpace *Space)
{
  ULONG command = ConfigRead(Space, CFG_COMMAND);
  if ((command & COMMAND_CHECKED) == 0)
    ConfigWrite(Space, CFG_COMMAND, command | COMMAND_ENABLED);
}

static VOID ReadHeader(ConfigSpace *Space, ULONG *Words)
{
  for (ULONG i = 0; i < PCI_SAVE_WORDS; i++)
    Words[i] = ConfigRead(Space, i * sizeof(ULONG));
}

VOID PciConfigSaveRestore(PciSaveArea *Area, ULONG Restore, PDEVICE_OBJECT Pdo)
{
  PAGED_CODE();
  ConfigSpace space;
  if (!NT_SUCCESS(OpenConfigSpace(Pdo, &space)))
    return;
  EnableCommand(&space);
  if (!Restore) {
    ReadHeader(&space, Area->Words);
    Area->Filled = 1;
  } else if (Area->Filled) {
    /* An area that no save filled would write zeros over the base
     * addresses and the command register. */
    for (ULONG i = 0; i < PCI_SAVE_WORDS; i++)
      ConfigWriteDelayed(&space, i * sizeof(ULONG), Area->Words[i]);
  }
  CloseConfigSpace(&space);
}

static ULONG FixupOpened(ConfigSpace *Space, ULONG Value)
{
  if (ConfigRead(Space, CFG_ID) == CHIP_WITHOUT_FIXUP)
    return 1;
  EnableCommand(Space);
  ULONG header[PCI_SAVE_WORDS];
  ReadHeader(Space, header);

  ConfigWrite(Space, CFG_CHIP_RESET, CHIP_RESET_ASSERT);
  StallWait(CHIP_RESET_HOLD);
  ConfigWrite(Space, CFG_CHIP_RESET, 0);
  StallWait(CHIP_RESET_SETTLE);

  EnableCommand(Space);
  for (ULONG i = 0; i < PCI_SAVE_WORDS; i++)
    ConfigWrite(Space, i * sizeof(ULONG), header[i]);
  if (ConfigRead(Space, CFG_SUBSYSTEM) == Value)
    return 1;

  ConfigWriteDelayed(Space, CFG_VENDOR_CONTROL, VENDOR_SUBSYSTEM_WRITE);
  ConfigWriteDelayed(Space, CFG_SUBSYSTEM, Value);
  ConfigWriteDelayed(Space, CFG_VENDOR_CONTROL, 0);
  return ConfigRead(Space, CFG_SUBSYSTEM) == Value ? 1 : 0;
}

ULONG PciFixup(PDEVICE_OBJECT Pdo, ULONG SubsystemId)
{
  PAGED_CODE();
  ConfigSpace space;
  if (!NT_SUCCESS(OpenConfigSpace(Pdo, &space)))
    return 0;
  ULONG answer = FixupOpened(&space, SubsystemId);
  CloseConfigSpace(&space);
  return answer;
}
