/*
 * testdrv_fakectl - a fake controller for the device access tests on the
 * rig (fakectl_protocol.h): a function driver for PCI functions that
 * publishes each one under the controller's interface class, records
 * every command block it receives and answers it as its test set up.
 */
#include "rig/kernel/tests/testdrv_common.h"

#include "devaccess/tests/rig/fakectl_protocol.h"
#include "vk_ids.h"
#include "vk_ioctl.h"

// Stands in for a controller: it takes command blocks from callers, keeps a copy of them and
// answers as a test has programmed. A panel command runs from DispatchControl into AnswerBlock,
// which records the block, looks up the mode for its group and command, and rewrites the block in
// place as the answer. Tests replace the setup and collect the records through internal control
// requests to the same device object. Setup and records live in the device extension, and one fast
// mutex guards both. AddDevice has to finish the extension before it lets the device accept opens.
extern "C" DRIVER_INITIALIZE DriverEntry;

/* What a refused request leaves in its buffer; the caller must never see it. */
static const UCHAR SCRIBBLE = 0xEE;

// One per device object, allocated by IoCreateDevice along with it and gone when the device is
// deleted. The buffer of Link is a separate allocation that needs its own release.
struct FakeCtlExtension {
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Lower;
  UNICODE_STRING Link;
  FAST_MUTEX Lock; /* the setup and the records */
  FakeCtlSetup Setup;
  FakeCtlRecords Records;
};

static FakeCtlExtension *ExtensionOf(PDEVICE_OBJECT Device)
{
  return static_cast<FakeCtlExtension *>(Device->DeviceExtension);
}

// Information has to be set before TdComplete, because a completed IRP no longer belongs to the
// driver. For buffered requests it is also the number of bytes copied back to the caller.
static NTSTATUS Finish(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
  Irp->IoStatus.Information = Information;
  return TdComplete(Irp, Status);
}

// Builds the same contents as FakeCtlDefaultSetup in fakectl_rig.cpp. Change both together, or a
// test that sends the default setup no longer returns a card to its starting state.
static void DefaultSetup(FakeCtlSetup *Setup)
{
  RtlZeroMemory(Setup, sizeof(*Setup));
  RtlCopyMemory(Setup->ProductTag, VK_PRODUCT_TAG, VK_TAG_BYTES);
  RtlCopyMemory(Setup->EditionTag, VK_EDITION_TAG, VK_TAG_BYTES);
}

// A group or command outside the table falls back to the model, which also keeps the lookup below
// within Modes.
static int ModeOf(const FakeCtlSetup *Setup, const CommandBlock *Block)
{
  if (Block->Group >= FAKECTL_GROUPS || Block->Command >= FAKECTL_COMMANDS)
    return FAKECTL_MODEL;
  return Setup->Modes[Block->Group][Block->Command];
}

// Patches run in array order, so where two overlap the later one wins. They are matched against
// the block as it stands, so a patch that overwrites the group or command decides which later
// patches still match. Sizes other than 4 and 8 are skipped.
static void ApplyPatches(const FakeCtlSetup *Setup, CommandBlock *Block)
{
  PUCHAR bytes = reinterpret_cast<PUCHAR>(Block);
  for (ULONG i = 0; i < Setup->PatchCount && i < FAKECTL_PATCHES; i++) {
    const FakeCtlPatch *patch = &Setup->Patches[i];
    if (patch->Group == Block->Group && patch->Command == Block->Command && (patch->Bytes == 4 || patch->Bytes == 8) &&
        patch->Offset + patch->Bytes <= COMMAND_BLOCK_BYTES)
      RtlCopyMemory(bytes + patch->Offset, &patch->Value, patch->Bytes);
  }
}

/* The controller's answers that the device access library relies on. */
static NTSTATUS AnswerAsModel(const FakeCtlSetup *Setup, CommandBlock *Block)
{
  // The tags come from the setup rather than from the constants, so a test can make the card
  // identify itself as something else.
  if (Block->Group == CMD_GROUP_DEVICE && Block->Command == DEVICE_IDENTIFY) {
    RtlCopyMemory(Block->ProductTag, Setup->ProductTag, VK_TAG_BYTES);
    RtlCopyMemory(Block->EditionTag, Setup->EditionTag, VK_TAG_BYTES);
    return STATUS_SUCCESS;
  }
  // Unlike FAKECTL_REFUSE, this refusal leaves the block's bytes as they came.
  if (Block->Group == CMD_GROUP_ASIO && Block->Command == ASIO_RESERVED_6)
    return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

// Recording and answering happen under one hold of the lock, so a new setup or a take cannot fall
// between the two.
static NTSTATUS AnswerBlock(FakeCtlExtension *Fake, CommandBlock *Block)
{
  ExAcquireFastMutex(&Fake->Lock);
  FakeCtlRecords *records = &Fake->Records;
  // The copy is made before the switch rewrites the block, so the record shows what was sent and
  // not the answer. When the array is full the earliest blocks are the ones kept.
  if (records->Count < FAKECTL_RECORDS)
    records->Blocks[records->Count] = *Block;
  // Counts on past FAKECTL_RECORDS, so a reader can tell that blocks were dropped but must not use
  // Count alone as the bound for reading Blocks.
  records->Count++;
  NTSTATUS status = STATUS_SUCCESS;
  switch (ModeOf(&Fake->Setup, Block)) {
  case FAKECTL_REFUSE:
    RtlFillMemory(Block, sizeof(*Block), SCRIBBLE);
    status = STATUS_INVALID_PARAMETER;
    break;
  // Skips the model entirely, so even a command the model would refuse succeeds, and the answer is
  // the sent block plus its patches.
  case FAKECTL_ACCEPT:
    ApplyPatches(&Fake->Setup, Block);
    break;
  default:
    status = AnswerAsModel(&Fake->Setup, Block);
    // A command the model refuses gets no patches.
    if (NT_SUCCESS(status))
      ApplyPatches(&Fake->Setup, Block);
    break;
  }
  ExReleaseFastMutex(&Fake->Lock);
  return status;
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT Device, PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_PANEL_COMMAND)
    return Finish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  // One system buffer carries the block in and the answer out, so both lengths must cover a whole
  // block before it is touched.
  if (stack->Parameters.DeviceIoControl.InputBufferLength < COMMAND_BLOCK_BYTES ||
      stack->Parameters.DeviceIoControl.OutputBufferLength < COMMAND_BLOCK_BYTES)
    return Finish(Irp, STATUS_BUFFER_TOO_SMALL, 0);
  CommandBlock *block = static_cast<CommandBlock *>(Irp->AssociatedIrp.SystemBuffer);
  // The size is reported for a refused command too. On Windows the I/O manager copies no buffered
  // output back for an error status, which is what keeps the scribbled bytes from the caller.
  return Finish(Irp, AnswerBlock(ExtensionOf(Device), block), COMMAND_BLOCK_BYTES);
}

// Windows does not let user mode send internal control requests, so the test's own channel stays
// apart from the command path being tested.
static NTSTATUS NTAPI DispatchInternalControl(PDEVICE_OBJECT Device, PIRP Irp)
{
  FakeCtlExtension *fake = ExtensionOf(Device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
  case IOCTL_FAKECTL_SETUP:
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(FakeCtlSetup))
      return Finish(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    ExAcquireFastMutex(&fake->Lock);
    // Replaces the whole setup. A test that wants one mode changed sends all the other modes, tags
    // and patches with it.
    RtlCopyMemory(&fake->Setup, buffer, sizeof(FakeCtlSetup));
    ExReleaseFastMutex(&fake->Lock);
    return Finish(Irp, STATUS_SUCCESS, 0);
  case IOCTL_FAKECTL_TAKE:
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(FakeCtlRecords))
      return Finish(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    ExAcquireFastMutex(&fake->Lock);
    RtlCopyMemory(buffer, &fake->Records, sizeof(FakeCtlRecords));
    // Only the count starts over. Old blocks stay in the array, so a taker may trust no entry at
    // or beyond Count, while Opens and HandlesOpen run on across takes.
    fake->Records.Count = 0;
    ExReleaseFastMutex(&fake->Lock);
    return Finish(Irp, STATUS_SUCCESS, sizeof(FakeCtlRecords));
  default:
    return Finish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT Device, PIRP Irp)
{
  FakeCtlExtension *fake = ExtensionOf(Device);
  ExAcquireFastMutex(&fake->Lock);
  // Read into a local under the lock, so the status returned after the release matches what was
  // counted.
  BOOLEAN refused = fake->Setup.RefuseCreate != 0;
  if (!refused) {
    fake->Records.Opens++;
    fake->Records.HandlesOpen++;
  }
  ExReleaseFastMutex(&fake->Lock);
  return Finish(Irp, refused ? STATUS_ACCESS_DENIED : STATUS_SUCCESS, 0);
}

// Cleanup arrives when the last handle to a file object is closed, close when its last reference
// goes. Counting down here makes HandlesOpen follow handles even while a request still holds the
// file object. A refused open gets no cleanup, which is why DispatchCreate does not count it.
static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT Device, PIRP Irp)
{
  FakeCtlExtension *fake = ExtensionOf(Device);
  ExAcquireFastMutex(&fake->Lock);
  fake->Records.HandlesOpen--;
  ExReleaseFastMutex(&fake->Lock);
  return Finish(Irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT Device, PIRP Irp)
{
  UNREFERENCED_PARAMETER(Device);
  return Finish(Irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
  FakeCtlExtension *fake = ExtensionOf(Device);
  return TdFunctionPnp(fake->Self, fake->Lower, &fake->Link, Irp);
}

static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT Device, PIRP Irp)
{
  return TdFunctionPower(ExtensionOf(Device)->Lower, Irp);
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status = IoCreateDevice(Driver, sizeof(FakeCtlExtension), NULL, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                   FALSE, &device);
  if (!NT_SUCCESS(status))
    return status;
  FakeCtlExtension *fake = ExtensionOf(device);
  // Zeroing makes Link an empty string, so the failure path can free it even when the registration
  // did not fill it.
  RtlZeroMemory(fake, sizeof(*fake));
  fake->Self = device;
  ExInitializeFastMutex(&fake->Lock);
  DefaultSetup(&fake->Setup);
  status = IoRegisterDeviceInterface(Pdo, &GUID_DEVINTERFACE_CONTROLLER, NULL, &fake->Link);
  if (NT_SUCCESS(status)) {
    // Attached as the last step that can fail, so the failure path below never has to detach.
    fake->Lower = IoAttachDeviceToDeviceStack(device, Pdo);
    if (fake->Lower == NULL)
      status = STATUS_DEVICE_REMOVED;
  }
  if (!NT_SUCCESS(status)) {
    RtlFreeUnicodeString(&fake->Link);
    IoDeleteDevice(device);
    return status;
  }
  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  // A device made in AddDevice refuses opens until the driver clears this flag, so it comes after
  // everything a create request needs.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Has nothing to release but must be registered, since Windows does not unload a driver without an
// unload routine.
static VOID NTAPI Unload(PDRIVER_OBJECT Driver) { UNREFERENCED_PARAMETER(Driver); }

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  UNREFERENCED_PARAMETER(RegistryPath);
  Driver->DriverExtension->AddDevice = AddDevice;
  Driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  Driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  Driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
  Driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  Driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  Driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
