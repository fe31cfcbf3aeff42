/*
 * interface.cpp - device interfaces (IoRegisterDeviceInterface,
 * IoSetDeviceInterfaceState, IoGetDeviceInterfaces) and the opening of a
 * device by name (IoGetDeviceObjectPointer).
 *
 * An interface is named as the platform names it: \??\ and the device's
 * instance path with each backslash made '#', then '#', the class in
 * braces, and for a reference string a backslash and that string. Opening
 * the name sends IRP_MJ_CREATE to the top of the device's stack with the
 * reference string (and what else follows the interface's base name) as
 * the file name. An interface can be opened only while it is enabled; the
 * interfaces of a removed device are disabled with it.
 */
#include "rig/kernel/interface.h"

#include <string.h>
#include <wchar.h>

#include "rig/kernel/host.h"
#include "rig/kernel/iomgr.h"
#include "rig/kernel/pnp_private.h"
#include "rig/kernel/pool.h"
#include "rig/kernel/rig_verifier.h"

static const ULONG TAG_INTERFACE = 'ftnI';
static const WCHAR KERNEL_PREFIX[] = L"\\??\\";
static const WCHAR USER_PREFIX[] = L"\\\\?\\";
static const WCHAR USER_DEVICE_PREFIX[] = L"\\\\.\\";

struct InterfaceEntry {
  GUID Class;
  std::wstring InstancePath;
  std::wstring Reference;
  std::wstring Base;  /* the name up to the class */
  PDEVICE_OBJECT Pdo; /* NULL once the device is removed */
  bool Enabled;
};

static HostLock EntriesLock;
static std::vector<InterfaceEntry> Entries; /* registration order */

static bool SameName(const std::wstring &A, const std::wstring &B) { return _wcsicmp(A.c_str(), B.c_str()) == 0; }

static std::wstring ClassText(const GUID *Class)
{
  WCHAR text[40];
  swprintf(text, sizeof(text) / sizeof(text[0]), L"{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
           (unsigned long)Class->Data1, Class->Data2, Class->Data3, Class->Data4[0], Class->Data4[1], Class->Data4[2],
           Class->Data4[3], Class->Data4[4], Class->Data4[5], Class->Data4[6], Class->Data4[7]);
  return text;
}

static std::wstring BaseName(const std::wstring &InstancePath, const GUID *Class)
{
  std::wstring path = InstancePath;
  for (wchar_t &c : path)
    if (c == L'\\')
      c = L'#';
  return std::wstring(KERNEL_PREFIX) + path + L"#" + ClassText(Class);
}

static std::wstring FullName(const InterfaceEntry &Entry)
{
  return Entry.Reference.empty() ? Entry.Base : Entry.Base + L"\\" + Entry.Reference;
}

/* A pool copy of Text as a counted string, for a caller that frees it with
 * RtlFreeUnicodeString. */
static NTSTATUS GiveString(const std::wstring &Text, PUNICODE_STRING String)
{
  SIZE_T bytes = (Text.size() + 1) * sizeof(WCHAR);
  WCHAR *buffer = static_cast<WCHAR *>(PoolAllocateKernel(PagedPool, bytes, TAG_INTERFACE));
  if (buffer == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  memcpy(buffer, Text.c_str(), bytes);
  String->Buffer = buffer;
  String->Length = (USHORT)(Text.size() * sizeof(WCHAR));
  String->MaximumLength = (USHORT)bytes;
  return STATUS_SUCCESS;
}

static bool Passive(const char *Routine)
{
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: %s at IRQL %u", Routine, KeGetCurrentIrql());
    return false;
  }
  return true;
}

void InterfacesBoot(void)
{
  HostLockEnter(&EntriesLock);
  Entries.clear();
  HostLockLeave(&EntriesLock);
}

void InterfacesDeviceRemoved(PDEVICE_OBJECT Pdo)
{
  HostLockEnter(&EntriesLock);
  for (InterfaceEntry &entry : Entries) {
    if (entry.Pdo == Pdo) {
      entry.Enabled = false;
      entry.Pdo = NULL;
    }
  }
  HostLockLeave(&EntriesLock);
}

RIG_EXPORT NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, CONST GUID *InterfaceClassGuid,
                                                    PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
  SymbolicLinkName->Buffer = NULL;
  SymbolicLinkName->Length = SymbolicLinkName->MaximumLength = 0;
  if (!Passive("IoRegisterDeviceInterface"))
    return STATUS_INVALID_LEVEL;
  RigPnpDevice *node = PnpNodeOf(PhysicalDeviceObject);
  if (node == NULL || !node->Identified)
    return STATUS_INVALID_DEVICE_REQUEST;
  std::wstring reference;
  if (ReferenceString != NULL && ReferenceString->Length > 0)
    reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
  if (reference.find(L'\\') != std::wstring::npos || reference.find(L'/') != std::wstring::npos)
    return STATUS_INVALID_DEVICE_REQUEST;

  HostLockEnter(&EntriesLock);
  InterfaceEntry *entry = NULL;
  for (InterfaceEntry &e : Entries)
    if (IsEqualGUID(e.Class, *InterfaceClassGuid) && SameName(e.InstancePath, node->InstancePath) &&
        SameName(e.Reference, reference))
      entry = &e;
  if (entry == NULL) {
    Entries.push_back(InterfaceEntry{*InterfaceClassGuid, node->InstancePath, reference,
                                     BaseName(node->InstancePath, InterfaceClassGuid), NULL, false});
    entry = &Entries.back();
  }
  entry->Pdo = PhysicalDeviceObject;
  std::wstring name = FullName(*entry);
  HostLockLeave(&EntriesLock);
  return GiveString(name, SymbolicLinkName);
}

RIG_EXPORT NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
  if (!Passive("IoSetDeviceInterfaceState"))
    return STATUS_INVALID_LEVEL;
  if (SymbolicLinkName == NULL || SymbolicLinkName->Buffer == NULL)
    return STATUS_INVALID_PARAMETER;
  std::wstring name(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR));
  NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
  HostLockEnter(&EntriesLock);
  for (InterfaceEntry &entry : Entries) {
    if (!SameName(FullName(entry), name))
      continue;
    if (!Enable) {
      entry.Enabled = false;
      status = STATUS_SUCCESS;
    } else if (entry.Pdo == NULL) {
      status = STATUS_INVALID_DEVICE_REQUEST; /* its device is gone */
    } else if (entry.Enabled) {
      status = STATUS_OBJECT_NAME_EXISTS;
    } else {
      entry.Enabled = true;
      status = STATUS_SUCCESS;
    }
    break;
  }
  HostLockLeave(&EntriesLock);
  return status;
}

RIG_EXPORT NTSTATUS NTAPI IoGetDeviceInterfaces(CONST GUID *InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject,
                                                ULONG Flags, PWSTR *SymbolicLinkList)
{
  *SymbolicLinkList = NULL;
  if (!Passive("IoGetDeviceInterfaces"))
    return STATUS_INVALID_LEVEL;
  std::wstring list;
  HostLockEnter(&EntriesLock);
  for (const InterfaceEntry &entry : Entries) {
    if (!IsEqualGUID(entry.Class, *InterfaceClassGuid))
      continue;
    if (PhysicalDeviceObject != NULL && entry.Pdo != PhysicalDeviceObject)
      continue;
    if (!entry.Enabled && !(Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE))
      continue;
    list += FullName(entry);
    list.push_back(0);
  }
  HostLockLeave(&EntriesLock);
  list.push_back(0);
  SIZE_T bytes = list.size() * sizeof(WCHAR);
  PWSTR buffer = static_cast<PWSTR>(PoolAllocateKernel(PagedPool, bytes, TAG_INTERFACE));
  if (buffer == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  memcpy(buffer, list.data(), bytes);
  *SymbolicLinkList = buffer;
  return STATUS_SUCCESS;
}

std::wstring InterfaceKernelName(const std::wstring &UserPath)
{
  for (const WCHAR *prefix : {USER_PREFIX, USER_DEVICE_PREFIX}) {
    size_t n = wcslen(prefix);
    if (UserPath.compare(0, n, prefix) == 0)
      return std::wstring(KERNEL_PREFIX) + UserPath.substr(n);
  }
  return UserPath;
}

void InterfacesUserPaths(const GUID *Class, std::vector<std::wstring> *Paths)
{
  HostLockEnter(&EntriesLock);
  for (const InterfaceEntry &entry : Entries)
    if (entry.Enabled && IsEqualGUID(entry.Class, *Class))
      Paths->push_back(std::wstring(USER_PREFIX) + FullName(entry).substr(wcslen(KERNEL_PREFIX)));
  HostLockLeave(&EntriesLock);
}

/* Whether Name begins with Base, up to the end or a backslash. */
static bool StartsWithName(const std::wstring &Name, const std::wstring &Base)
{
  return Name.size() >= Base.size() && _wcsnicmp(Name.c_str(), Base.c_str(), Base.size()) == 0 &&
         (Name.size() == Base.size() || Name[Base.size()] == L'\\');
}

NTSTATUS InterfaceResolve(const std::wstring &Name, PDEVICE_OBJECT *Device, std::wstring *Remaining)
{
  *Device = NULL;
  HostLockEnter(&EntriesLock);
  for (const InterfaceEntry &entry : Entries) {
    if (entry.Enabled && entry.Pdo != NULL && StartsWithName(Name, entry.Base)) {
      *Device = entry.Pdo;
      ObfReferenceObject(entry.Pdo);
      *Remaining = Name.substr(entry.Base.size());
      break;
    }
  }
  HostLockLeave(&EntriesLock);
  if (*Device != NULL)
    return STATUS_SUCCESS;
  UNICODE_STRING name;
  name.Buffer = const_cast<PWSTR>(Name.c_str());
  name.Length = name.MaximumLength = (USHORT)(Name.size() * sizeof(WCHAR));
  void *object = ObjectNameLookup(&name);
  if (object == NULL)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  if (ObjectTypeOf(object) != &DeviceObjectType) {
    ObjectDereference(object);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  *Device = static_cast<PDEVICE_OBJECT>(object);
  Remaining->clear();
  return STATUS_SUCCESS;
}

RIG_EXPORT NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                                   PFILE_OBJECT *FileObject, PDEVICE_OBJECT *DeviceObject)
{
  *FileObject = NULL;
  *DeviceObject = NULL;
  if (!Passive("IoGetDeviceObjectPointer"))
    return STATUS_INVALID_LEVEL;
  std::wstring name(ObjectName->Buffer, ObjectName->Length / sizeof(WCHAR));
  PDEVICE_OBJECT device = NULL;
  std::wstring remaining;
  NTSTATUS status = InterfaceResolve(name, &device, &remaining);
  if (!NT_SUCCESS(status))
    return status;
  UNICODE_STRING rest;
  rest.Buffer = const_cast<PWSTR>(remaining.c_str());
  rest.Length = rest.MaximumLength = (USHORT)(remaining.size() * sizeof(WCHAR));
  PFILE_OBJECT file = NULL;
  status = FileOpen(device, &rest, DesiredAccess, &file);
  ObjectDereference(device);
  if (!NT_SUCCESS(status))
    return status;
  /* The platform opens a handle, references the file through it and closes
   * the handle before it returns: the cleanup comes now, the close with the
   * last dereference of the file. */
  FileCleanup(file);
  *FileObject = file;
  *DeviceObject = IoGetRelatedDeviceObject(file);
  return STATUS_SUCCESS;
}
