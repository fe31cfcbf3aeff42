/*
 * vklinkprobe.cpp - a small kernel driver that exists to be linked as the
 * product drivers are: it uses one service of each kind that they use (the
 * guarded call, debug output, a spin lock, pool, a device object, a data
 * import of the kernel and the port class time), so that the image check
 * sees every kind of import and the link proves each one is a real export.
 *
 * At load it creates its device, counts under its spin lock, and probes its
 * registry path as if it were a caller's buffer (a kernel address, so the
 * probe raises and the guarded call returns the status), then logs what it
 * found and how long that took. Unload undoes the start.
 */
#include "ddk_ks.h"

#include "guarded_call.h"

namespace {

const ULONG ProbeTag = 'bPkV';
const ULONG DebugComponent = 79;
const ULONG DebugLevel = 0;
const SIZE_T ScratchBytes = 256;

/* What the probe found, by its outcome (a table of addresses, as drivers'
 * dispatch and descriptor tables are: the image needs its relocations). */
const char *const ProbeOutcome[] = {"readable", "refused"};

struct ProbeExtension {
  KSPIN_LOCK Lock;
  ULONG Loads;
  PVOID Scratch;
};

struct ProbeRequest {
  const VOID *Address;
  SIZE_T Length;
};

/* Runs inside GuardedCall: raises when the range is not user memory. */
NTSTATUS ProbeCallerRange(PVOID Context)
{
  ProbeRequest *request = static_cast<ProbeRequest *>(Context);
  ProbeForRead(const_cast<VOID *>(request->Address), request->Length, 1);
  return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. */
VOID ProbeUnload(PDRIVER_OBJECT DriverObject)
{
  PDEVICE_OBJECT device = DriverObject->DeviceObject;
  if (device) {
    ProbeExtension *ext = static_cast<ProbeExtension *>(device->DeviceExtension);
    if (ext->Scratch)
      ExFreePoolWithTag(ext->Scratch, ProbeTag);
    IoDeleteDevice(device);
  }
  DbgPrintEx(DebugComponent, DebugLevel, "vklinkprobe: unloaded\n");
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

/* PASSIVE_LEVEL. Returns the status of creating the device or the pool. */
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  ULONGLONG started = PcGetTimeInterval(0);

  PDEVICE_OBJECT device = NULL;
  NTSTATUS status = IoCreateDevice(DriverObject, sizeof(ProbeExtension), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status))
    return status;
  DriverObject->DriverUnload = ProbeUnload;

  ProbeExtension *ext = static_cast<ProbeExtension *>(device->DeviceExtension);
  RtlZeroMemory(ext, sizeof(*ext));
  KeInitializeSpinLock(&ext->Lock);
  ext->Scratch = ExAllocatePoolWithTag(NonPagedPool, ScratchBytes, ProbeTag);
  if (!ext->Scratch) {
    IoDeleteDevice(device);
    DriverObject->DriverUnload = NULL;
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  ULONG loads = ++ext->Loads;
  KeReleaseSpinLock(&ext->Lock, irql);

  ProbeRequest request = {RegistryPath->Buffer, RegistryPath->Length};
  NTSTATUS probe = GuardedCall(ProbeCallerRange, &request);

  DbgPrintEx(DebugComponent, DebugLevel,
             "vklinkprobe: load %lu, probe of %p %s (%08lx; user space ends at %p), %I64u x 100 ns\n", loads,
             request.Address, ProbeOutcome[NT_SUCCESS(probe) ? 0 : 1], probe,
             reinterpret_cast<PVOID>(MmUserProbeAddress), PcGetTimeInterval(started));
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}
