/*
 * loader.cpp - driver loading and unloading: driver objects, DriverEntry,
 * DriverUnload and the checks of an unload (devices left, pool left).
 *
 * A driver image is a rig-build DLL that exports DriverEntry; a test may
 * also load an entry routine of its own. The loader keeps every driver's
 * image range so that the pool can tell which driver allocated a block.
 *
 * A driver is unloaded only after its last device object is freed: one
 * that is deleted but still referenced (a file open on it) keeps DriverUnload
 * or, after a DriverUnload that deleted it, the image's unload waiting; the
 * free of the last reference runs what waited.
 */
#include "rig/kernel/loader.h"

#include <vector>
#include <wchar.h>

#include "rig/kernel/host.h"
#include "rig/kernel/host_os.h"
#include "rig/kernel/iomgr.h"
#include "rig/kernel/pool.h"
#include "rig/kernel/registry.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_verifier.h"
#include "rig/kernel/worker.h"

static const WCHAR DRIVER_NAME_PREFIX[] = L"\\Driver\\";
static const WCHAR SERVICES_KEY[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
static WCHAR HardwareDatabaseText[] = L"\\Registry\\Machine\\Hardware\\Description\\System";
static UNICODE_STRING HardwareDatabase = {sizeof(HardwareDatabaseText) - sizeof(WCHAR), sizeof(HardwareDatabaseText),
                                          HardwareDatabaseText};

/* Host error codes of a module that cannot be loaded. */
static const uint32_t HOST_FILE_NOT_FOUND = 2;
static const uint32_t HOST_PATH_NOT_FOUND = 3;
static const uint32_t HOST_MOD_NOT_FOUND = 126;
static const uint32_t HOST_BAD_EXE_FORMAT = 193;

static HostLock LoaderLock;
static std::vector<RigDriver *> Drivers; /* load order */

static void DriverDelete(void *Body) { (void)Body; }

const ObjectType DriverObjectType = {"Driver", DriverDelete};

RigDriver *DriverRecord(PDRIVER_OBJECT Driver) { return reinterpret_cast<RigDriver *>(Driver); }

NTSTATUS NTAPI IoInvalidDeviceRequest(PDEVICE_OBJECT Device, PIRP Irp)
{
  (void)Device;
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

PDRIVER_OBJECT LoaderOwnerOf(const void *CodeAddress)
{
  ULONG_PTR address = (ULONG_PTR)CodeAddress;
  PDRIVER_OBJECT owner = NULL;
  HostLockEnter(&LoaderLock);
  for (RigDriver *d : Drivers) {
    if (d->ImageBytes != 0 && address - d->ImageBase < d->ImageBytes) {
      owner = &d->Object;
      break;
    }
  }
  HostLockLeave(&LoaderLock);
  return owner;
}

static RigDriver *FindLocked(const wchar_t *ServiceName)
{
  for (RigDriver *d : Drivers)
    if (_wcsicmp(d->ServiceBuffer, ServiceName) == 0)
      return d;
  return NULL;
}

static bool Listed(RigDriver *Driver)
{
  HostLockEnter(&LoaderLock);
  bool listed = false;
  for (RigDriver *d : Drivers)
    listed = listed || d == Driver;
  HostLockLeave(&LoaderLock);
  return listed;
}

static void Unlist(RigDriver *Driver)
{
  HostLockEnter(&LoaderLock);
  for (size_t i = 0; i < Drivers.size(); i++) {
    if (Drivers[i] == Driver) {
      Drivers.erase(Drivers.begin() + i);
      break;
    }
  }
  HostLockLeave(&LoaderLock);
}

/* Buffer (IO_NAME_CHARS) := First Second; the caller has checked that
 * both fit. */
static void SetString(UNICODE_STRING *String, WCHAR *Buffer, const WCHAR *First, const WCHAR *Second)
{
  wcscpy(Buffer, First);
  wcscat(Buffer, Second);
  RtlInitUnicodeString(String, Buffer);
}

static NTSTATUS DriverCreate(const wchar_t *ServiceName, RigDriver **Out)
{
  *Out = NULL;
  size_t length = wcslen(ServiceName);
  if (length == 0 || length + wcslen(SERVICES_KEY) >= IO_NAME_CHARS || wcschr(ServiceName, L'\\') != NULL)
    return STATUS_OBJECT_NAME_INVALID;
  RigDriver *d = static_cast<RigDriver *>(ObjectCreate(&DriverObjectType, sizeof(RigDriver), TAG_DRIVER));
  if (d == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  DRIVER_OBJECT *o = &d->Object;
  o->Type = IO_TYPE_DRIVER;
  o->Size = sizeof(DRIVER_OBJECT);
  o->DriverExtension = &d->Extension;
  o->HardwareDatabase = &HardwareDatabase;
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
    o->MajorFunction[i] = IoInvalidDeviceRequest;
  SetString(&o->DriverName, d->NameBuffer, DRIVER_NAME_PREFIX, ServiceName);
  SetString(&d->Extension.ServiceKeyName, d->ServiceBuffer, L"", ServiceName);
  SetString(&d->RegistryPath, d->RegistryPathBuffer, SERVICES_KEY, ServiceName);
  d->Extension.DriverObject = o;
  *Out = d;
  return STATUS_SUCCESS;
}

/* Bug checks for what an unloaded (or failed) driver left behind. */
static void CheckLeftovers(RigDriver *Driver, const char *When)
{
  PDEVICE_OBJECT left = Driver->Object.DeviceObject;
  if (left != NULL)
    RigBugCheck("DRIVER_LEFT_DEVICES: %wZ left device object %p (and maybe more) %s", &Driver->Object.DriverName, left,
                When);
  PoolCheckUnload(&Driver->Object);
}

static void DriverDiscard(RigDriver *Driver)
{
  Unlist(Driver);
  Driver->Initialized = false;
  if (Driver->Module != NULL)
    HostModuleUnload(Driver->Module);
  Driver->Module = NULL;
  ObjectDereference(Driver);
}

/* Takes the module: on failure it is unloaded. */
static NTSTATUS DriverStart(RigDriverInitialize Entry, const wchar_t *ServiceName, void *Module, PDRIVER_OBJECT *Driver)
{
  *Driver = NULL;
  HostLockEnter(&LoaderLock);
  bool loaded = FindLocked(ServiceName) != NULL;
  HostLockLeave(&LoaderLock);
  RigDriver *d = NULL;
  NTSTATUS status = loaded ? STATUS_IMAGE_ALREADY_LOADED : DriverCreate(ServiceName, &d);
  if (NT_SUCCESS(status)) {
    d->Module = Module;
    status = RegistryCreatePath(d->RegistryPathBuffer);
    if (!NT_SUCCESS(status))
      DriverDiscard(d);
  } else if (Module != NULL) {
    HostModuleUnload(Module);
  }
  if (!NT_SUCCESS(status))
    return status;

  if (Module != NULL) {
    uintptr_t base;
    size_t bytes;
    HostModuleRange(Module, &base, &bytes);
    d->ImageBase = base;
    d->ImageBytes = bytes;
    d->Object.DriverStart = (PVOID)base;
    d->Object.DriverSize = (ULONG)bytes;
  }
  d->Object.DriverInit = reinterpret_cast<PDRIVER_INITIALIZE>(Entry);
  /* Listed before DriverEntry, so that its allocations have an owner. */
  HostLockEnter(&LoaderLock);
  Drivers.push_back(d);
  HostLockLeave(&LoaderLock);

  KIRQL before = RigGetCurrentIrql();
  status = Entry(&d->Object, &d->RegistryPath);
  KIRQL after = RigGetCurrentIrql();
  if (after != before)
    RigBugCheck("IRQL_UNEXPECTED_VALUE: DriverEntry of %wZ returned at IRQL %u, called at %u", &d->Object.DriverName,
                after, before);
  if (!NT_SUCCESS(status)) {
    CheckLeftovers(d, "after its DriverEntry failed");
    DriverDiscard(d);
    return status;
  }
  d->Initialized = true;
  *Driver = &d->Object;
  return STATUS_SUCCESS;
}

static NTSTATUS HostLoadStatus(uint32_t Error)
{
  switch (Error) {
  case HOST_FILE_NOT_FOUND:
  case HOST_PATH_NOT_FOUND:
  case HOST_MOD_NOT_FOUND:
    return STATUS_DLL_NOT_FOUND;
  case HOST_BAD_EXE_FORMAT:
    return STATUS_INVALID_IMAGE_FORMAT;
  default:
    return STATUS_DLL_INIT_FAILED;
  }
}

RIG_EXPORT LONG RigLoadDriver(const wchar_t *ImagePath, const wchar_t *ServiceName, PDRIVER_OBJECT *Driver)
{
  *Driver = NULL;
  uint32_t error = 0;
  void *module = HostModuleLoad(ImagePath, &error);
  if (module == NULL)
    return HostLoadStatus(error);
  RigDriverInitialize entry = reinterpret_cast<RigDriverInitialize>(HostModuleSymbol(module, "DriverEntry"));
  if (entry == NULL) {
    HostModuleUnload(module);
    return STATUS_PROCEDURE_NOT_FOUND;
  }
  return DriverStart(entry, ServiceName, module, Driver);
}

RIG_EXPORT LONG RigLoadDriverEntry(RigDriverInitialize Entry, const wchar_t *ServiceName, PDRIVER_OBJECT *Driver)
{
  return DriverStart(Entry, ServiceName, NULL, Driver);
}

/* Runs the unload routine (when it has one) with its checks; the image
 * goes now, or with the last device object when a deleted one is still
 * referenced, unless Now (the machine's shutdown). */
static NTSTATUS Unload(RigDriver *Driver, bool RequireRoutine, bool Now)
{
  PDRIVER_UNLOAD unload = Driver->Object.DriverUnload;
  if (unload == NULL && RequireRoutine)
    return STATUS_INVALID_DEVICE_REQUEST;
  if (unload != NULL) {
    Driver->Object.Flags |= DRVO_UNLOAD_INVOKED;
    unload(&Driver->Object);
    CheckLeftovers(Driver, "at its unload");
  }
  HostLockEnter(&LoaderLock);
  Driver->Initialized = false;
  bool wait = !Now && Driver->Devices > 0;
  Driver->DiscardWhenGone = wait;
  HostLockLeave(&LoaderLock);
  if (!wait)
    DriverDiscard(Driver);
  return STATUS_SUCCESS;
}

void LoaderDeviceCreated(PDRIVER_OBJECT Driver)
{
  RigDriver *d = DriverRecord(Driver);
  HostLockEnter(&LoaderLock);
  d->Devices++;
  d->UnloadWhenGone = false; /* a new device: the driver is in use again */
  HostLockLeave(&LoaderLock);
}

void LoaderDeviceFreed(PDRIVER_OBJECT Driver)
{
  RigDriver *d = DriverRecord(Driver);
  HostLockEnter(&LoaderLock);
  bool last = --d->Devices == 0;
  bool unload = last && d->UnloadWhenGone;
  bool discard = last && d->DiscardWhenGone;
  if (last)
    d->UnloadWhenGone = d->DiscardWhenGone = false;
  HostLockLeave(&LoaderLock);
  if (!unload && !discard)
    return;
  /* The last reference may go at a raised IRQL; an unload runs at
   * PASSIVE_LEVEL, in a system thread then. */
  std::function<void()> run = [d, unload]() {
    if (unload)
      Unload(d, false, false);
    else
      DriverDiscard(d);
  };
  if (RigGetCurrentIrql() == PASSIVE_LEVEL)
    run();
  else
    WorkQueuePassive(run);
}

void LoaderUnloadWhenGone(PDRIVER_OBJECT Driver)
{
  RigDriver *d = DriverRecord(Driver);
  if (!Listed(d) || !d->Initialized || d->Object.DriverUnload == NULL)
    return;
  HostLockEnter(&LoaderLock);
  bool now = d->Devices == 0;
  d->UnloadWhenGone = !now;
  HostLockLeave(&LoaderLock);
  if (now)
    Unload(d, true, false);
}

RIG_EXPORT LONG RigUnloadDriver(PDRIVER_OBJECT Driver)
{
  RigDriver *d = DriverRecord(Driver);
  if (Driver == NULL || !Listed(d) || !d->Initialized)
    return STATUS_INVALID_PARAMETER;
  return Unload(d, true, false);
}

RIG_EXPORT PDRIVER_OBJECT RigDriverFind(const wchar_t *ServiceName)
{
  HostLockEnter(&LoaderLock);
  RigDriver *d = FindLocked(ServiceName);
  HostLockLeave(&LoaderLock);
  return d != NULL && d->Initialized ? &d->Object : NULL;
}

void LoaderUnloadAll(void)
{
  for (;;) {
    HostLockEnter(&LoaderLock);
    RigDriver *last = Drivers.empty() ? NULL : Drivers.back();
    HostLockLeave(&LoaderLock);
    if (last == NULL)
      return;
    /* A driver whose deleted device is never let go has not been
     * unloaded: the holders are named. */
    HostLockEnter(&LoaderLock);
    bool waiting = last->UnloadWhenGone || last->DiscardWhenGone;
    last->UnloadWhenGone = last->DiscardWhenGone = false;
    HostLockLeave(&LoaderLock);
    if (waiting)
      DevicesDescribeDeleted(&last->Object);
    /* A driver without an unload routine stays loaded on a real machine;
     * at the rig's shutdown its image simply goes. */
    if (last->Initialized)
      Unload(last, false, true);
    else
      DriverDiscard(last);
  }
}
