/*
 * testdrv_io_basic - a driver built the rig's way for the loader tests: it
 * prints at entry and unload, reads its parameters from its service key,
 * creates one named device, and answers the control codes of testdrv_io.h
 * (pool blocks kept for the leak check, an echo through the system buffer,
 * a registry write).
 */
#include "ddk.h"

#include <stdio.h>

#include "rig/kernel/tests/testdrv_io.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

static const ULONG TAG_PATH = TDIO_PATH_TAG;
static const ULONG MAX_KEPT = 16;

static PVOID Kept[MAX_KEPT];
static ULONG KeptTags[MAX_KEPT];
static BOOLEAN KeepDevice;
static UNICODE_STRING ParametersPath; /* <registry path>\Parameters, from pool */

static NTSTATUS OpenParameters(HANDLE *Key, BOOLEAN Create)
{
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &ParametersPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  if (Create)
    return ZwCreateKey(Key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
  return ZwOpenKey(Key, KEY_READ, &attributes);
}

/* A REG_DWORD parameter, or Default when it is not there. */
static ULONG ReadParameter(PCWSTR Name, ULONG Default)
{
  HANDLE key;
  if (!NT_SUCCESS(OpenParameters(&key, FALSE)))
    return Default;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, Name);
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  ULONG length = 0;
  ULONG value = Default;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
  PKEY_VALUE_PARTIAL_INFORMATION info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
    RtlCopyMemory(&value, info->Data, sizeof(ULONG));
  ZwClose(key);
  return value;
}

static NTSTATUS WriteParameter(ULONG Value)
{
  HANDLE key;
  NTSTATUS status = OpenParameters(&key, TRUE);
  if (!NT_SUCCESS(status))
    return status;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, TDIO_WRITTEN);
  status = ZwSetValueKey(key, &name, 0, REG_DWORD, &Value, sizeof(Value));
  ZwClose(key);
  return status;
}

static NTSTATUS CompleteWith(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

static NTSTATUS NTAPI Succeed(PDEVICE_OBJECT Device, PIRP Irp)
{
  UNREFERENCED_PARAMETER(Device);
  return CompleteWith(Irp, STATUS_SUCCESS, 0);
}

static NTSTATUS Allocate(const TdioAllocation *Request)
{
  for (ULONG i = 0; i < MAX_KEPT; i++) {
    if (Kept[i] == NULL) {
      Kept[i] = ExAllocatePoolWithTag(NonPagedPool, Request->Bytes, Request->Tag);
      KeptTags[i] = Request->Tag;
      return Kept[i] != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  return STATUS_INSUFFICIENT_RESOURCES;
}

static void FreeAll(void)
{
  for (ULONG i = 0; i < MAX_KEPT; i++) {
    if (Kept[i] != NULL)
      ExFreePoolWithTag(Kept[i], KeptTags[i]);
    Kept[i] = NULL;
  }
}

static NTSTATUS NTAPI Control(PDEVICE_OBJECT Device, PIRP Irp)
{
  UNREFERENCED_PARAMETER(Device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
  case IOCTL_TDIO_ALLOCATE:
    if (in < sizeof(TdioAllocation))
      return CompleteWith(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    return CompleteWith(Irp, Allocate(static_cast<TdioAllocation *>(buffer)), 0);
  case IOCTL_TDIO_FREE_ALL:
    FreeAll();
    return CompleteWith(Irp, STATUS_SUCCESS, 0);
  case IOCTL_TDIO_ECHO:
    return CompleteWith(Irp, STATUS_SUCCESS, in < out ? in : out);
  case IOCTL_TDIO_KEEP_DEVICE:
    KeepDevice = TRUE;
    return CompleteWith(Irp, STATUS_SUCCESS, 0);
  case IOCTL_TDIO_WRITE_PARAMETER:
    if (in < sizeof(ULONG))
      return CompleteWith(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    return CompleteWith(Irp, WriteParameter(*static_cast<ULONG *>(buffer)), 0);
  case IOCTL_TDIO_FORMAT: {
    if (in < 2 * sizeof(ULONG) || out < sizeof(WCHAR))
      return CompleteWith(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    const ULONG *numbers = static_cast<const ULONG *>(buffer);
    ULONG first = numbers[0], second = numbers[1];
    int length = swprintf_s(static_cast<PWSTR>(buffer), out / sizeof(WCHAR), L"<%ws>_%02d/%04d", L"id", first, second);
    if (length < 0)
      return CompleteWith(Irp, STATUS_BUFFER_OVERFLOW, 0);
    return CompleteWith(Irp, STATUS_SUCCESS, (length + 1) * sizeof(WCHAR));
  }
  default:
    return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

static VOID NTAPI Unload(PDRIVER_OBJECT Driver)
{
  DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "[testdrv_io unload]\n");
  if (ParametersPath.Buffer != NULL)
    ExFreePoolWithTag(ParametersPath.Buffer, TAG_PATH);
  ParametersPath.Buffer = NULL;
  if (!KeepDevice && Driver->DeviceObject != NULL)
    IoDeleteDevice(Driver->DeviceObject);
}

static NTSTATUS CopyParametersPath(PUNICODE_STRING RegistryPath)
{
  static const WCHAR suffix[] = L"\\Parameters";
  USHORT bytes = (USHORT)(RegistryPath->Length + sizeof(suffix));
  ParametersPath.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, TAG_PATH));
  if (ParametersPath.Buffer == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  ParametersPath.Length = 0;
  ParametersPath.MaximumLength = bytes;
  RtlCopyUnicodeString(&ParametersPath, RegistryPath);
  return RtlAppendUnicodeToString(&ParametersPath, suffix);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "[testdrv_io entry %wZ]\n", RegistryPath);
  KeepDevice = FALSE;
  NTSTATUS status = CopyParametersPath(RegistryPath);
  if (!NT_SUCCESS(status))
    return status;
  status = (NTSTATUS)ReadParameter(TDIO_ENTRY_STATUS, STATUS_SUCCESS);
  if (!NT_SUCCESS(status)) {
    if (ReadParameter(TDIO_ENTRY_LEAK, 0) == 0)
      ExFreePoolWithTag(ParametersPath.Buffer, TAG_PATH);
    ParametersPath.Buffer = NULL;
    return status;
  }

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, TDIO_DEVICE_NAME);
  PDEVICE_OBJECT device;
  status = IoCreateDevice(DriverObject, 16, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(ParametersPath.Buffer, TAG_PATH);
    ParametersPath.Buffer = NULL;
    return status;
  }
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  DriverObject->MajorFunction[IRP_MJ_CREATE] = Succeed;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = Succeed;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
  DriverObject->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
