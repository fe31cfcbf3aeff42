/*
 * testdrv_ke - a driver built the rig's way, for the processor services
 * that only the driver build redirects (the IRQL and time inlines,
 * PAGED_CODE, the register accessors) and the kernel's data exports. The
 * tests load it and call its routines directly.
 */
#include "ddk.h"

#define TESTDRV_API extern "C" __declspec(dllexport)

extern "C" DRIVER_INITIALIZE DriverEntry;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  (void)DriverObject;
  (void)RegistryPath;
  return STATUS_SUCCESS;
}

/* Raises to Irql, then reports what KeGetCurrentIrql says there and after
 * lowering again: (raised << 8) | lowered. */
TESTDRV_API ULONG TdkeRaiseAndLower(KIRQL Irql)
{
  KIRQL old;
  KeRaiseIrql(Irql, &old);
  KIRQL raised = KeGetCurrentIrql();
  KeLowerIrql(old);
  return ((ULONG)raised << 8) | KeGetCurrentIrql();
}

/* Runs a pageable routine's check at Irql. */
TESTDRV_API VOID TdkePagedCodeAt(KIRQL Irql)
{
  KIRQL old;
  KeRaiseIrql(Irql, &old);
  PAGED_CODE();
  KeLowerIrql(old);
}

TESTDRV_API ULONGLONG TdkeInterruptTime(VOID) { return KeQueryInterruptTime(); }

TESTDRV_API LONGLONG TdkeSystemTime(VOID)
{
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

TESTDRV_API ULONG64 TdkeUserProbeAddress(VOID) { return MmUserProbeAddress; }

/* Maps the window, writes Value into the register at Offset and reads it
 * back, then unmaps. */
TESTDRV_API ULONG TdkeRegisterRoundTrip(LONGLONG Physical, ULONG Bytes, ULONG Offset, ULONG Value)
{
  PHYSICAL_ADDRESS address;
  address.QuadPart = Physical;
  PUCHAR window = (PUCHAR)MmMapIoSpace(address, Bytes, MmNonCached);
  if (window == NULL)
    return 0xDEADDEAD;
  WRITE_REGISTER_ULONG((PULONG)(window + Offset), Value);
  ULONG read = READ_REGISTER_ULONG((PULONG)(window + Offset));
  MmUnmapIoSpace(window, Bytes);
  return read;
}
