/*
 * testdrv_common.h - small pieces that the plug-and-play test drivers
 * share: completing, passing down, passing down and waiting, a device
 * attached for AddDevice, a bus driver's state, relation and text answers, and reading a
 * parameter of the driver's service key.
 */
#ifndef RIG_KERNEL_TESTS_TESTDRV_COMMON_H
#define RIG_KERNEL_TESTS_TESTDRV_COMMON_H

#include "ddk.h"

static inline NTSTATUS TdComplete(PIRP Irp, NTSTATUS Status)
{
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

static inline NTSTATUS TdPassDown(PDEVICE_OBJECT Lower, PIRP Irp)
{
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(Lower, Irp);
}

static NTSTATUS NTAPI TdSignal(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
  UNREFERENCED_PARAMETER(Device);
  UNREFERENCED_PARAMETER(Irp);
  KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

/* The IRP comes back to the caller, who completes it. */
static inline NTSTATUS TdForwardAndWait(PDEVICE_OBJECT Lower, PIRP Irp)
{
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, TdSignal, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(Lower, Irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
  return Irp->IoStatus.Status;
}

/* A device of ExtensionBytes, attached above Pdo (*Lower is the device below
 * it), for a driver's AddDevice; nothing is left when it fails. */
static inline NTSTATUS TdCreateAttached(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo, ULONG ExtensionBytes,
                                        PDEVICE_OBJECT *Device, PDEVICE_OBJECT *Lower)
{
  NTSTATUS status = IoCreateDevice(Driver, ExtensionBytes, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, Device);
  if (!NT_SUCCESS(status))
    return status;
  *Lower = IoAttachDeviceToDeviceStack(*Device, Pdo);
  if (*Lower == NULL) {
    IoDeleteDevice(*Device);
    return STATUS_DEVICE_REMOVED;
  }
  return STATUS_SUCCESS;
}

/* Plug and play of a function driver with nothing of its own to start or
 * stop: it starts after the lower drivers and then enables its interface,
 * disables the interface and goes at removal, and passes the rest down. */
/* A bus driver's answer to a text query of its child: Text copied into
 * paged pool for the manager (with a second terminator for a multi-string),
 * in the request's information. */
/* Whether a bus's child with no hardware of its own simply succeeds the
 * plug-and-play request Minor (the state changes; it stays until its
 * parent goes). */
static inline bool TdChildStateRequest(UCHAR Minor)
{
  switch (Minor) {
  case IRP_MN_START_DEVICE:
  case IRP_MN_QUERY_STOP_DEVICE:
  case IRP_MN_CANCEL_STOP_DEVICE:
  case IRP_MN_STOP_DEVICE:
  case IRP_MN_QUERY_REMOVE_DEVICE:
  case IRP_MN_CANCEL_REMOVE_DEVICE:
  case IRP_MN_SURPRISE_REMOVAL:
  case IRP_MN_REMOVE_DEVICE:
    return true;
  default:
    return false;
  }
}

/* A child's answer to its target relation: a list of itself, with a
 * reference for the manager, in the request's information. */
static inline NTSTATUS TdSelfRelation(PDEVICE_OBJECT Child, PIRP Irp, ULONG Tag)
{
  PDEVICE_RELATIONS list =
      static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), Tag));
  if (list == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  ObReferenceObject(Child);
  list->Count = 1;
  list->Objects[0] = Child;
  Irp->IoStatus.Information = (ULONG_PTR)list;
  return STATUS_SUCCESS;
}

static inline NTSTATUS TdGiveText(PIRP Irp, PCWSTR Text, bool Multi, ULONG Tag)
{
  SIZE_T chars = wcslen(Text) + (Multi ? 2 : 1);
  PWSTR copy = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), Tag));
  if (copy == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(copy, chars * sizeof(WCHAR));
  RtlCopyMemory(copy, Text, wcslen(Text) * sizeof(WCHAR));
  Irp->IoStatus.Information = (ULONG_PTR)copy;
  return STATUS_SUCCESS;
}

static inline NTSTATUS TdFunctionPnp(PDEVICE_OBJECT Self, PDEVICE_OBJECT Lower, PUNICODE_STRING Link, PIRP Irp)
{
  switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
  case IRP_MN_START_DEVICE: {
    NTSTATUS status = TdForwardAndWait(Lower, Irp);
    if (NT_SUCCESS(status))
      IoSetDeviceInterfaceState(Link, TRUE);
    return TdComplete(Irp, status);
  }
  case IRP_MN_REMOVE_DEVICE: {
    IoSetDeviceInterfaceState(Link, FALSE);
    RtlFreeUnicodeString(Link);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = TdPassDown(Lower, Irp);
    IoDetachDevice(Lower);
    IoDeleteDevice(Self);
    return status;
  }
  case IRP_MN_QUERY_STOP_DEVICE:
  case IRP_MN_QUERY_REMOVE_DEVICE:
  case IRP_MN_CANCEL_STOP_DEVICE:
  case IRP_MN_CANCEL_REMOVE_DEVICE:
  case IRP_MN_STOP_DEVICE:
  case IRP_MN_SURPRISE_REMOVAL:
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return TdPassDown(Lower, Irp);
  default:
    return TdPassDown(Lower, Irp);
  }
}

/* Power requests of such a driver go down as they are. */
static inline NTSTATUS TdFunctionPower(PDEVICE_OBJECT Lower, PIRP Irp)
{
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(Lower, Irp);
}

/* A REG_DWORD under <RegistryPath>\Parameters, or 0. */
static inline ULONG TdParameter(PUNICODE_STRING RegistryPath, PCWSTR Name)
{
  WCHAR pathText[300];
  UNICODE_STRING path = {0, sizeof(pathText), pathText};
  RtlCopyUnicodeString(&path, RegistryPath);
  RtlAppendUnicodeToString(&path, L"\\Parameters");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  HANDLE key;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
    return 0;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, Name);
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  ULONG length = 0;
  ULONG value = 0;
  PKEY_VALUE_PARTIAL_INFORMATION info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length)) &&
      info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
    RtlCopyMemory(&value, info->Data, sizeof(value));
  ZwClose(key);
  return value;
}

#endif
