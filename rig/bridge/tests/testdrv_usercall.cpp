/*
 * testdrv_usercall - a driver that does for a user-mode caller what the
 * controller does: it publishes a device interface, maps a page of its
 * pool into the caller, reaches caller memory only through a locked memory
 * descriptor inside a guarded call, and sets the caller's event through a
 * reference to its handle. The mappings of a handle are undone at its
 * cleanup. Loaded for a PCI function in the bridge tests.
 */
#include "rig/kernel/tests/testdrv_common.h"

#include "guarded_call.h"
#include "rig/bridge/tests/testdrv_usercall.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

static const ULONG TAG_PAGE = 'egaP';
// The limit is shared by all devices and handles of the driver, because there is one table for
// them all.
static const ULONG MAX_MAPPINGS = 16;
static const GUID INTERFACE_CLASS = TDUC_CLASS_INIT;

// IoCreateDevice hands out the extension zeroed, so Link is a valid empty string until the
// registration fills it.
struct FdoExtension {
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Lower;
  UNICODE_STRING Link;
};

// A slot of the table. It is free while Mdl is NULL, and ReleaseMapping frees it by zeroing the
// whole entry. Page is the driver's address of the memory and User the caller's; the latter is
// meaningful only in the process that it was mapped into.
struct Mapping {
  PFILE_OBJECT File;
  PVOID Page;
  PMDL Mdl;
  PVOID User;
  ULONG64 Id;
};

/* A held surprise removal waits for Released; set when nothing is held. */
static KEVENT Released;
// Set by the hold request and taken back by the first surprise removal that sees it, so one
// request holds at most one removal.
static volatile LONG HoldRemoval;

// Guards the table and NextId. FindMapping and ReleaseMapping expect it to be held.
static FAST_MUTEX MappingsLock;
static Mapping Mappings[MAX_MAPPINGS];
// Identifiers count up and are not handed out again, so an old one cannot match a later mapping in
// the same slot. Zero is never given out.
static ULONG64 NextId = 1;

static NTSTATUS Finish(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
  Irp->IoStatus.Information = Information;
  return TdComplete(Irp, Status);
}

/* ---- Mappings of a pool page into the caller ---- */

struct MapCall {
  PMDL Mdl;
  PVOID User;
};

// Mapping for user mode raises an exception on failure instead of returning NULL, so Map runs this
// through GuardedCall. It maps into the current process and therefore has to run in the caller's
// context.
static NTSTATUS MapIntoCaller(PVOID Context)
{
  MapCall *call = static_cast<MapCall *>(Context);
  call->User = MmMapLockedPagesSpecifyCache(call->Mdl, UserMode, MmCached, NULL, FALSE, NormalPagePriority);
  return call->User != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The steps run in the reverse order of Map: the caller loses its view first, then the descriptor
// goes, and the page last. Freeing the page earlier would leave the program with access to memory
// that the pool may hand out again.
static void ReleaseMapping(Mapping *M)
{
  MmUnmapLockedPages(M->User, M->Mdl);
  IoFreeMdl(M->Mdl);
  ExFreePoolWithTag(M->Page, TAG_PAGE);
  RtlZeroMemory(M, sizeof(*M));
}

// The page is filled, described and mapped first, and gets its slot in the table last. A failure
// at any point undoes what was done up to there, so the table never holds a half-made mapping.
static NTSTATUS Map(PFILE_OBJECT File, TducMapping *Out)
{
  PUCHAR page = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, PAGE_SIZE, TAG_PAGE));
  if (page == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG i = 0; i < PAGE_SIZE; i++)
    page[i] = TducPagePattern(i);
  PMDL mdl = IoAllocateMdl(page, PAGE_SIZE, FALSE, FALSE, NULL);
  if (mdl == NULL) {
    ExFreePoolWithTag(page, TAG_PAGE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Nonpaged pool is always resident, so the descriptor is filled in without locking. That is why
  // releasing a mapping does not call MmUnlockPages.
  MmBuildMdlForNonPagedPool(mdl);
  MapCall call = {mdl, NULL};
  NTSTATUS status = GuardedCall(MapIntoCaller, &call);
  Mapping *slot = NULL;
  if (NT_SUCCESS(status)) {
    ExAcquireFastMutex(&MappingsLock);
    // The first free slot is taken. With 16 mappings in place a seventeenth finds none, and slot
    // stays NULL.
    for (ULONG i = 0; i < MAX_MAPPINGS && slot == NULL; i++)
      if (Mappings[i].Mdl == NULL)
        slot = &Mappings[i];
    if (slot != NULL)
      *slot = Mapping{File, page, mdl, call.User, NextId++};
    ExReleaseFastMutex(&MappingsLock);
    if (slot == NULL) {
      // Only this failure comes after a successful mapping, so only here must the view be removed
      // before the common path frees the descriptor and the page.
      MmUnmapLockedPages(call.User, mdl);
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (!NT_SUCCESS(status)) {
    IoFreeMdl(mdl);
    ExFreePoolWithTag(page, TAG_PAGE);
    return status;
  }
  Out->UserAddress = (ULONG64)(ULONG_PTR)slot->User;
  Out->Id = slot->Id;
  return STATUS_SUCCESS;
}

/* The handle's mapping with this identifier (under the lock). */
static Mapping *FindMapping(PFILE_OBJECT File, ULONG64 Id)
{
  for (ULONG i = 0; i < MAX_MAPPINGS; i++)
    if (Mappings[i].Mdl != NULL && Mappings[i].File == File && Mappings[i].Id == Id)
      return &Mappings[i];
  return NULL;
}

// The search includes the file object, so a handle cannot undo the mapping of another one even if
// it knows the identifier. Undoing the same mapping twice gives STATUS_INVALID_PARAMETER the
// second time.
static NTSTATUS Unmap(PFILE_OBJECT File, const TducMapping *In)
{
  ExAcquireFastMutex(&MappingsLock);
  Mapping *m = FindMapping(File, In->Id);
  if (m != NULL)
    ReleaseMapping(m);
  ExReleaseFastMutex(&MappingsLock);
  return m != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

static NTSTATUS Peek(PFILE_OBJECT File, const TducMapping *In, TducValue *Out)
{
  // The lock is held across the read, so that an unmap or cleanup on another thread cannot free
  // the page meanwhile.
  ExAcquireFastMutex(&MappingsLock);
  Mapping *m = FindMapping(File, In->Id);
  if (m != NULL)
    Out->Value = *static_cast<ULONG *>(m->Page);
  ExReleaseFastMutex(&MappingsLock);
  return m != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Called at the cleanup of a handle. It goes through the whole table, since the mappings of one
// handle need not lie next to each other, and returns how many it released.
static ULONG UndoMappings(PFILE_OBJECT File)
{
  ULONG undone = 0;
  ExAcquireFastMutex(&MappingsLock);
  for (ULONG i = 0; i < MAX_MAPPINGS; i++) {
    if (Mappings[i].Mdl != NULL && Mappings[i].File == File) {
      ReleaseMapping(&Mappings[i]);
      undone++;
    }
  }
  ExReleaseFastMutex(&MappingsLock);
  return undone;
}

/* ---- Caller memory through a locked descriptor ---- */

struct LockCall {
  PMDL Mdl;
  KPROCESSOR_MODE Mode;
};

static NTSTATUS LockPages(PVOID Context)
{
  LockCall *call = static_cast<LockCall *>(Context);
  // The call returns nothing and reports a bad address by an exception, so getting past it means
  // that the pages are locked. IoModifyAccess asks for write access too, because Touch changes the
  // bytes; a read-only page is refused for that reason.
  MmProbeAndLockPages(call->Mdl, call->Mode, IoModifyAccess);
  return STATUS_SUCCESS;
}

// Locks the caller's range, adds up its bytes and raises each by one. The sum is of the values
// before the change: bytes 1, 2 and 3 give 6 and become 2, 3 and 4. A byte of 255 wraps to 0.
static NTSTATUS Touch(const TducTouch *In, TducValue *Out)
{
  PMDL mdl = IoAllocateMdl((PVOID)(ULONG_PTR)In->Address, In->Bytes, FALSE, FALSE, NULL);
  if (mdl == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  LockCall call = {mdl, In->KernelMode ? KernelMode : UserMode};
  NTSTATUS status = GuardedCall(LockPages, &call);
  if (!NT_SUCCESS(status)) {
    // The pages are not locked here, so only the descriptor is freed. MmUnlockPages is for
    // descriptors whose locking succeeded.
    IoFreeMdl(mdl);
    return status;
  }
  // The bytes are reached through a system address for the locked pages, not through the caller's
  // address, which the program could unmap at any time.
  PUCHAR bytes = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  if (bytes == NULL) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    ULONG sum = 0;
    for (ULONG i = 0; i < In->Bytes; i++) {
      sum += bytes[i];
      bytes[i]++;
    }
    Out->Value = sum;
  }
  // Both outcomes above pass through here, so the pages are unlocked even when no system address
  // was to be had. The unlocking needs the descriptor and so comes before its release.
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  return status;
}

static NTSTATUS SetCallerEvent(const TducEvent *In)
{
  PVOID event = NULL;
  // The type makes a mutex or another object fail, and UserMode has the access that was granted to
  // the handle checked against DesiredAccess. With KernelMode the access check would be skipped.
  NTSTATUS status = ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)In->Handle, In->DesiredAccess, *ExEventObjectType,
                                              UserMode, &event, NULL);
  if (!NT_SUCCESS(status))
    return status;
  KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
  // The reference keeps the event alive even if the program closes its handle during the call. It
  // must be given back here, or the event would never go away.
  ObDereferenceObject(event);
  return STATUS_SUCCESS;
}

/* ---- Dispatch ---- */

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT Device, PIRP Irp)
{
  UNREFERENCED_PARAMETER(Device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // The same buffer holds the input and takes the output. The peek and touch requests therefore
  // copy their input to a local before they write the answer over it.
  PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
  switch (code) {
  case IOCTL_TDUC_MAP: {
    if (out < sizeof(TducMapping))
      return Finish(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    TducMapping mapping = {};
    NTSTATUS status = Map(stack->FileObject, &mapping);
    if (NT_SUCCESS(status))
      RtlCopyMemory(buffer, &mapping, sizeof(mapping));
    // The count tells how many bytes go back to the caller, so it is 0 when no mapping was made.
    return Finish(Irp, status, NT_SUCCESS(status) ? sizeof(mapping) : 0);
  }
  case IOCTL_TDUC_UNMAP:
    if (in < sizeof(TducMapping))
      return Finish(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    return Finish(Irp, Unmap(stack->FileObject, static_cast<TducMapping *>(buffer)), 0);
  case IOCTL_TDUC_PEEK: {
    if (in < sizeof(TducMapping) || out < sizeof(TducValue))
      return Finish(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    TducMapping mapping = *static_cast<TducMapping *>(buffer);
    // The value starts zeroed, so a failed search puts zeros in the buffer rather than leftovers
    // of the stack. The touch request does the same.
    TducValue value = {};
    NTSTATUS status = Peek(stack->FileObject, &mapping, &value);
    RtlCopyMemory(buffer, &value, sizeof(value));
    return Finish(Irp, status, sizeof(value));
  }
  case IOCTL_TDUC_TOUCH: {
    if (in < sizeof(TducTouch) || out < sizeof(TducValue))
      return Finish(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    TducTouch touch = *static_cast<TducTouch *>(buffer);
    TducValue value = {};
    NTSTATUS status = Touch(&touch, &value);
    RtlCopyMemory(buffer, &value, sizeof(value));
    return Finish(Irp, status, sizeof(value));
  }
  case IOCTL_TDUC_SET_EVENT:
    if (in < sizeof(TducEvent))
      return Finish(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    return Finish(Irp, SetCallerEvent(static_cast<TducEvent *>(buffer)), 0);
  case IOCTL_TDUC_FAIL: {
    if (out < sizeof(TducValue))
      return Finish(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    // The request fails on purpose with data and a length set, so that a test can see whether they
    // reach the caller.
    TducValue value = {0xDEADBEEF, 0};
    RtlCopyMemory(buffer, &value, sizeof(value));
    return Finish(Irp, STATUS_UNSUCCESSFUL, sizeof(value));
  }
  case IOCTL_TDUC_ECHO: {
    if (in < sizeof(TducValue) || out < sizeof(TducValue))
      return Finish(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    static_cast<TducValue *>(buffer)->Value += 1;
    return Finish(Irp, STATUS_SUCCESS, sizeof(TducValue));
  }
  case IOCTL_TDUC_HOLD_REMOVAL:
    // The event is cleared before the flag is set. The other way round, a removal arriving in
    // between would take the flag, find the event still set and pass without being held.
    KeClearEvent(&Released);
    InterlockedExchange(&HoldRemoval, 1);
    return Finish(Irp, STATUS_SUCCESS, 0);
  case IOCTL_TDUC_RELEASE_REMOVAL:
    // The flag goes first, so that no new removal starts to wait, and then the event wakes the one
    // that may be waiting.
    InterlockedExchange(&HoldRemoval, 0);
    KeSetEvent(&Released, IO_NO_INCREMENT, FALSE);
    return Finish(Irp, STATUS_SUCCESS, 0);
  default:
    return Finish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT Device, PIRP Irp)
{
  UNREFERENCED_PARAMETER(Device);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  DbgPrintEx(TDUC_COMPONENT, 0, "usercall: create %wZ\n", &file->FileName);
  return Finish(Irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT Device, PIRP Irp)
{
  UNREFERENCED_PARAMETER(Device);
  // The file object identifies the handle's mappings, so those of other handles stay. This comes
  // before the close request, while the file object is still valid.
  ULONG undone = UndoMappings(IoGetCurrentIrpStackLocation(Irp)->FileObject);
  DbgPrintEx(TDUC_COMPONENT, 0, "usercall: cleanup undid %lu\n", undone);
  return Finish(Irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT Device, PIRP Irp)
{
  UNREFERENCED_PARAMETER(Device);
  DbgPrintEx(TDUC_COMPONENT, 0, "usercall: close\n");
  return Finish(Irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
  FdoExtension *fdo = static_cast<FdoExtension *>(Device->DeviceExtension);
  // The request is checked first, so other plug-and-play requests leave the flag alone. The
  // exchange reads and clears it in one step, so two devices being removed at once cannot both
  // take it.
  if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_SURPRISE_REMOVAL &&
      InterlockedExchange(&HoldRemoval, 0) != 0) {
    DbgPrintEx(TDUC_COMPONENT, 0, "usercall: surprise removal held\n");
    // There is no timeout: the wait lasts until the release request. If that came before this line
    // the event is already set and the wait ends at once.
    KeWaitForSingleObject(&Released, Executive, KernelMode, FALSE, NULL);
  }
  return TdFunctionPnp(fdo->Self, fdo->Lower, &fdo->Link, Irp);
}

static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT Device, PIRP Irp)
{
  // Power requests need only the device below, which AddDevice stored when it attached.
  return TdFunctionPower(static_cast<FdoExtension *>(Device->DeviceExtension)->Lower, Irp);
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status =
      IoCreateDevice(Driver, sizeof(FdoExtension), NULL, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status))
    return status;
  FdoExtension *fdo = static_cast<FdoExtension *>(device->DeviceExtension);
  fdo->Self = device;
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, TDUC_REFERENCE);
  // The interface is only registered here, under the enumerated device. It is not enabled in this
  // function.
  status = IoRegisterDeviceInterface(Pdo, &INTERFACE_CLASS, &reference, &fdo->Link);
  if (NT_SUCCESS(status)) {
    fdo->Lower = IoAttachDeviceToDeviceStack(device, Pdo);
    if (fdo->Lower == NULL)
      status = STATUS_DEVICE_REMOVED;
  }
  if (!NT_SUCCESS(status)) {
    // This also runs when the registration itself failed. Link is then still the zeroed string of
    // the new extension, and freeing an empty string does nothing.
    RtlFreeUnicodeString(&fdo->Link);
    IoDeleteDevice(device);
    return status;
  }
  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  // The I/O manager clears this flag only for devices created in DriverEntry, so AddDevice has to
  // do it itself. It comes last, when the device is fully set up and attached.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static VOID NTAPI Unload(PDRIVER_OBJECT Driver) { UNREFERENCED_PARAMETER(Driver); }

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  UNREFERENCED_PARAMETER(RegistryPath);
  ExInitializeFastMutex(&MappingsLock);
  // The event starts set because nothing is held yet. As a notification event it stays set after a
  // wait, until a hold request clears it.
  KeInitializeEvent(&Released, NotificationEvent, TRUE);
  Driver->DriverExtension->AddDevice = AddDevice;
  Driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  Driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  Driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  Driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  Driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  Driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
