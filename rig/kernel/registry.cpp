/*
 * registry.cpp - the registry as drivers see it: ZwCreateKey, ZwOpenKey,
 * ZwQueryValueKey, ZwSetValueKey, ZwDeleteValueKey, ZwDeleteKey and the
 * keys of a device (IoOpenDeviceRegistryKey); and the test API of rig_reg.h.
 *
 * The tree lives for the whole process, so a test can shut the rig down,
 * boot it again and find what a driver wrote; with a store file it also
 * outlives the process. Names compare without regard to case and keep the
 * case they were created with. Kernel callers are not held to the access
 * they asked for (as on the real machine, where kernel-mode handles are not
 * access-checked).
 */
#include "rig/kernel/registry.h"

#include <initializer_list>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "rig/kernel/host.h"
#include "rig/kernel/host_os.h"
#include "rig/kernel/iomgr.h"
#include "rig/kernel/pool.h"
#include "rig/kernel/rig_reg.h"
#include "rig/kernel/rig_verifier.h"

static const WCHAR ROOT_NAME[] = L"REGISTRY";
static const WCHAR ENUM_KEY[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
static const WCHAR CLASS_KEY[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
static const WCHAR DEVICE_PARAMETERS[] = L"\\Device Parameters";
static const WCHAR DRIVER_VALUE[] = L"Driver";
static const WCHAR DEFAULT_CLASS[] = L"Unclassified";
static const WCHAR *const STANDARD_KEYS[] = {
    L"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
    L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class",
    L"\\Registry\\Machine\\System\\CurrentControlSet\\Enum",
    L"\\Registry\\Machine\\Software",
    L"\\Registry\\Machine\\Hardware\\Description\\System",
    L"\\Registry\\User",
};
static const size_t MAX_VALUE_NAME_CHARS = 16383;
static const size_t MAX_KEY_NAME_CHARS = 255;
static const ULONG DRIVER_KEY_INSTANCES = 10000; /* \NNNN */
static const ULONG TAG_KEY = PoolTag("RKey");

struct KeyObject {
  RegKey *Key;
};

static void KeyDelete(void *Body) { (void)Body; }
static const ObjectType KeyObjectType = {"Key", KeyDelete};

static HostLock RegLock;
static RegKey *Root;
static std::vector<RegKey *> Detached; /* deleted keys, which handles may still name */
static std::wstring StorePath;

/* ---- the tree (under RegLock) ---- */

static bool SameName(const std::wstring &A, const WCHAR *B, size_t BChars)
{
  if (A.size() != BChars)
    return false;
  for (size_t i = 0; i < BChars; i++)
    if (RtlUpcaseUnicodeChar(A[i]) != RtlUpcaseUnicodeChar(B[i]))
      return false;
  return true;
}

static RegKey *NewKey(RegKey *Parent, const WCHAR *Name, size_t Chars, bool Volatile)
{
  RegKey *key = new RegKey();
  key->Name.assign(Name, Chars);
  key->Parent = Parent;
  key->Volatile = Volatile;
  key->Deleted = false;
  if (Parent != NULL)
    Parent->Subkeys.push_back(key);
  return key;
}

static RegKey *RootLocked(void)
{
  if (Root == NULL)
    Root = NewKey(NULL, ROOT_NAME, wcslen(ROOT_NAME), false);
  return Root;
}

static RegKey *Subkey(RegKey *Key, const WCHAR *Name, size_t Chars)
{
  for (RegKey *sub : Key->Subkeys)
    if (SameName(sub->Name, Name, Chars))
      return sub;
  return NULL;
}

static RegValue *FindValue(RegKey *Key, const WCHAR *Name, size_t Chars)
{
  for (RegValue &value : Key->Values)
    if (SameName(value.Name, Name, Chars))
      return &value;
  return NULL;
}

static void Detach(RegKey *Key)
{
  Key->Deleted = true;
  for (RegKey *sub : Key->Subkeys)
    Detach(sub);
  Key->Subkeys.clear();
  Detached.push_back(Key);
}

static void Unlink(RegKey *Key)
{
  std::vector<RegKey *> &siblings = Key->Parent->Subkeys;
  for (size_t i = 0; i < siblings.size(); i++) {
    if (siblings[i] == Key) {
      siblings.erase(siblings.begin() + i);
      break;
    }
  }
  Detach(Key);
}

/* Saves the tree to the store file, if there is one. */
static void StoreLocked(void)
{
  if (StorePath.empty())
    return;
  std::vector<UCHAR> bytes;
  RegistryStoreSerialize(RootLocked(), &bytes);
  if (!HostFileWrite(StorePath.c_str(), bytes.data(), bytes.size()))
    HostErrorWrite("rig registry: the store file could not be written\n");
}

/* How a walk treats missing keys. */
enum WalkMode { WALK_OPEN, WALK_CREATE_LAST, WALK_CREATE_ALL };

/* Walks Path (components separated by '\') from Start, making missing keys
 * as the mode says; *Created says whether the last one was made. */
static NTSTATUS Walk(RegKey *Start, const WCHAR *Path, size_t Chars, WalkMode Mode, bool Volatile, RegKey **Key,
                     bool *Created)
{
  RegKey *key = Start;
  size_t at = 0;
  if (Created != NULL)
    *Created = false;
  while (at < Chars) {
    size_t end = at;
    while (end < Chars && Path[end] != L'\\')
      end++;
    size_t length = end - at;
    if (length == 0 || length > MAX_KEY_NAME_CHARS)
      return STATUS_OBJECT_NAME_INVALID;
    RegKey *next = Subkey(key, Path + at, length);
    if (next == NULL) {
      if (Mode == WALK_OPEN || (Mode == WALK_CREATE_LAST && end < Chars))
        return STATUS_OBJECT_NAME_NOT_FOUND;
      if (key->Volatile && !Volatile)
        return STATUS_CHILD_MUST_BE_VOLATILE;
      next = NewKey(key, Path + at, length, Volatile);
      if (Created != NULL)
        *Created = end == Chars;
    }
    key = next;
    at = end < Chars ? end + 1 : end;
  }
  *Key = key;
  return STATUS_SUCCESS;
}

/* An absolute path: "\Registry" and what follows it. */
static NTSTATUS WalkAbsolute(const WCHAR *Path, size_t Chars, WalkMode Mode, bool Volatile, RegKey **Key, bool *Created)
{
  static const WCHAR prefix[] = L"\\Registry";
  const size_t prefixChars = wcslen(prefix);
  if (Chars < prefixChars || !SameName(std::wstring(Path, prefixChars), prefix, prefixChars))
    return Chars > 0 && Path[0] == L'\\' ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_SYNTAX_BAD;
  if (Chars > prefixChars && Path[prefixChars] != L'\\')
    return STATUS_OBJECT_NAME_NOT_FOUND;
  size_t rest = Chars > prefixChars ? prefixChars + 1 : prefixChars;
  return Walk(RootLocked(), Path + rest, Chars - rest, Mode, Volatile, Key, Created);
}

NTSTATUS RegistryCreatePath(const WCHAR *Path)
{
  RegKey *key;
  HostLockEnter(&RegLock);
  bool created = false;
  NTSTATUS status = WalkAbsolute(Path, wcslen(Path), WALK_CREATE_ALL, false, &key, &created);
  if (NT_SUCCESS(status) && created)
    StoreLocked();
  HostLockLeave(&RegLock);
  return status;
}

static void DropVolatile(RegKey *Key)
{
  for (size_t i = 0; i < Key->Subkeys.size();) {
    RegKey *sub = Key->Subkeys[i];
    if (sub->Volatile) {
      Unlink(sub);
    } else {
      DropVolatile(sub);
      i++;
    }
  }
}

void RegistryBoot(void)
{
  HostLockEnter(&RegLock);
  DropVolatile(RootLocked());
  for (const WCHAR *path : STANDARD_KEYS) {
    RegKey *key;
    WalkAbsolute(path, wcslen(path), WALK_CREATE_ALL, false, &key, NULL);
  }
  StoreLocked();
  HostLockLeave(&RegLock);
}

/* ---- the kernel's routines ---- */

static bool RegistryIrqlOk(const char *Routine)
{
  KIRQL irql = RigGetCurrentIrql();
  if (irql == PASSIVE_LEVEL)
    return true;
  RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: %s called at IRQL %u (registry routines run at PASSIVE_LEVEL)", Routine, irql);
  return false;
}

/* The key that a handle names, under RegLock after success; the caller
 * drops the reference with KeyRelease. */
static NTSTATUS KeyFromHandle(HANDLE Handle, KeyObject **Object)
{
  void *body;
  NTSTATUS status = ObjectHandleReference(Handle, &KeyObjectType, &body);
  *Object = static_cast<KeyObject *>(body);
  return status;
}

static NTSTATUS OpenOrCreate(PHANDLE KeyHandle, POBJECT_ATTRIBUTES Attributes, bool Create, ULONG Options,
                             PULONG Disposition)
{
  if (KeyHandle == NULL || Attributes == NULL)
    return STATUS_INVALID_PARAMETER;
  *KeyHandle = NULL;
  if ((Options & ~(ULONG)(REG_OPTION_VOLATILE | REG_OPTION_NON_VOLATILE)) != 0)
    return STATUS_INVALID_PARAMETER;
  bool isVolatile = (Options & REG_OPTION_VOLATILE) != 0;
  PUNICODE_STRING name = Attributes->ObjectName;
  const WCHAR *path = name != NULL ? name->Buffer : NULL;
  size_t chars = name != NULL ? name->Length / sizeof(WCHAR) : 0;

  WalkMode mode = Create ? WALK_CREATE_LAST : WALK_OPEN;
  KeyObject *root = NULL;
  if (Attributes->RootDirectory != NULL) {
    NTSTATUS status = KeyFromHandle(Attributes->RootDirectory, &root);
    if (!NT_SUCCESS(status))
      return status;
    if (chars > 0 && path[0] == L'\\') {
      ObjectDereference(root);
      return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
  }

  RegKey *key = NULL;
  bool created = false;
  NTSTATUS status;
  HostLockEnter(&RegLock);
  if (root != NULL)
    status = root->Key->Deleted ? STATUS_KEY_DELETED : Walk(root->Key, path, chars, mode, isVolatile, &key, &created);
  else
    status = WalkAbsolute(path, chars, mode, isVolatile, &key, &created);
  if (NT_SUCCESS(status) && created)
    StoreLocked();
  HostLockLeave(&RegLock);
  if (root != NULL)
    ObjectDereference(root);
  if (!NT_SUCCESS(status))
    return status;

  KeyObject *object = static_cast<KeyObject *>(ObjectCreate(&KeyObjectType, sizeof(KeyObject), TAG_KEY));
  if (object == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  object->Key = key;
  *KeyHandle = ObjectHandleCreate(object);
  ObjectDereference(object); /* the handle holds it */
  if (Disposition != NULL)
    *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return STATUS_SUCCESS;
}

RIG_EXPORT NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
  (void)DesiredAccess;
  if (!RegistryIrqlOk("ZwOpenKey"))
    return STATUS_INVALID_LEVEL;
  return OpenOrCreate(KeyHandle, ObjectAttributes, false, 0, NULL);
}

RIG_EXPORT NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                      ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
  (void)DesiredAccess;
  (void)TitleIndex;
  (void)Class;
  if (!RegistryIrqlOk("ZwCreateKey"))
    return STATUS_INVALID_LEVEL;
  return OpenOrCreate(KeyHandle, ObjectAttributes, true, CreateOptions, Disposition);
}

static NTSTATUS ValueNameOf(PUNICODE_STRING Name, const WCHAR **Text, size_t *Chars)
{
  if (Name == NULL)
    return STATUS_INVALID_PARAMETER;
  *Text = Name->Buffer;
  *Chars = Name->Length / sizeof(WCHAR);
  if (*Chars > MAX_VALUE_NAME_CHARS || (*Chars > 0 && *Text == NULL))
    return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

/* Copies what fits of a value's information: the fixed part, then as much
 * of the name and data as the buffer holds. */
static NTSTATUS FillValueInformation(const RegValue &Value, KEY_VALUE_INFORMATION_CLASS Class, PVOID Buffer,
                                     ULONG Length, PULONG ResultLength)
{
  ULONG nameBytes = (ULONG)(Value.Name.size() * sizeof(WCHAR));
  ULONG dataBytes = (ULONG)Value.Data.size();
  ULONG fixed, nameAt = 0, dataAt = 0, required;
  switch (Class) {
  case KeyValueBasicInformation:
    fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
    nameAt = fixed;
    required = fixed + nameBytes;
    break;
  case KeyValueFullInformation:
    fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
    nameAt = fixed;
    dataAt = (fixed + nameBytes + 3) & ~3u;
    required = dataAt + dataBytes;
    break;
  case KeyValuePartialInformation:
    fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    dataAt = fixed;
    required = fixed + dataBytes;
    break;
  default:
    return STATUS_INVALID_PARAMETER;
  }
  if (ResultLength != NULL)
    *ResultLength = required;
  if (Length < fixed)
    return STATUS_BUFFER_TOO_SMALL;

  UCHAR *out = static_cast<UCHAR *>(Buffer);
  switch (Class) {
  case KeyValueBasicInformation: {
    PKEY_VALUE_BASIC_INFORMATION basic = static_cast<PKEY_VALUE_BASIC_INFORMATION>(Buffer);
    basic->TitleIndex = 0;
    basic->Type = Value.Type;
    basic->NameLength = nameBytes;
    break;
  }
  case KeyValueFullInformation: {
    PKEY_VALUE_FULL_INFORMATION full = static_cast<PKEY_VALUE_FULL_INFORMATION>(Buffer);
    full->TitleIndex = 0;
    full->Type = Value.Type;
    full->DataOffset = dataAt;
    full->DataLength = dataBytes;
    full->NameLength = nameBytes;
    break;
  }
  default: {
    PKEY_VALUE_PARTIAL_INFORMATION partial = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(Buffer);
    partial->TitleIndex = 0;
    partial->Type = Value.Type;
    partial->DataLength = dataBytes;
    break;
  }
  }
  if (Class != KeyValuePartialInformation && nameBytes > 0 && Length > nameAt)
    memcpy(out + nameAt, Value.Name.data(), nameBytes <= Length - nameAt ? nameBytes : Length - nameAt);
  if (Class != KeyValueBasicInformation && dataBytes > 0 && Length > dataAt)
    memcpy(out + dataAt, Value.Data.data(), dataBytes <= Length - dataAt ? dataBytes : Length - dataAt);
  return Length < required ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

RIG_EXPORT NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                          KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                          PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
  if (!RegistryIrqlOk("ZwQueryValueKey"))
    return STATUS_INVALID_LEVEL;
  const WCHAR *name;
  size_t chars;
  NTSTATUS status = ValueNameOf(ValueName, &name, &chars);
  if (!NT_SUCCESS(status))
    return status;
  if (ResultLength == NULL || (KeyValueInformation == NULL && Length > 0))
    return STATUS_INVALID_PARAMETER;
  KeyObject *object;
  status = KeyFromHandle(KeyHandle, &object);
  if (!NT_SUCCESS(status))
    return status;
  HostLockEnter(&RegLock);
  RegValue *value = object->Key->Deleted ? NULL : FindValue(object->Key, name, chars);
  if (object->Key->Deleted)
    status = STATUS_KEY_DELETED;
  else if (value == NULL)
    status = STATUS_OBJECT_NAME_NOT_FOUND;
  else
    status = FillValueInformation(*value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
  HostLockLeave(&RegLock);
  ObjectDereference(object);
  return status;
}

RIG_EXPORT NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                        PVOID Data, ULONG DataSize)
{
  (void)TitleIndex;
  if (!RegistryIrqlOk("ZwSetValueKey"))
    return STATUS_INVALID_LEVEL;
  const WCHAR *name;
  size_t chars;
  NTSTATUS status = ValueNameOf(ValueName, &name, &chars);
  if (!NT_SUCCESS(status))
    return status;
  if (Data == NULL && DataSize > 0)
    return STATUS_INVALID_PARAMETER;
  KeyObject *object;
  status = KeyFromHandle(KeyHandle, &object);
  if (!NT_SUCCESS(status))
    return status;
  HostLockEnter(&RegLock);
  if (object->Key->Deleted) {
    status = STATUS_KEY_DELETED;
  } else {
    RegValue *value = FindValue(object->Key, name, chars);
    if (value == NULL) {
      object->Key->Values.push_back(RegValue());
      value = &object->Key->Values.back();
      value->Name.assign(name, chars);
    }
    value->Type = Type;
    value->Data.assign(static_cast<UCHAR *>(Data), static_cast<UCHAR *>(Data) + DataSize);
    if (!object->Key->Volatile)
      StoreLocked();
  }
  HostLockLeave(&RegLock);
  ObjectDereference(object);
  return status;
}

RIG_EXPORT NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
  if (!RegistryIrqlOk("ZwDeleteValueKey"))
    return STATUS_INVALID_LEVEL;
  const WCHAR *name;
  size_t chars;
  NTSTATUS status = ValueNameOf(ValueName, &name, &chars);
  if (!NT_SUCCESS(status))
    return status;
  KeyObject *object;
  status = KeyFromHandle(KeyHandle, &object);
  if (!NT_SUCCESS(status))
    return status;
  HostLockEnter(&RegLock);
  RegKey *key = object->Key;
  status = key->Deleted ? STATUS_KEY_DELETED : STATUS_OBJECT_NAME_NOT_FOUND;
  for (size_t i = 0; !key->Deleted && i < key->Values.size(); i++) {
    if (SameName(key->Values[i].Name, name, chars)) {
      key->Values.erase(key->Values.begin() + i);
      status = STATUS_SUCCESS;
      StoreLocked();
      break;
    }
  }
  HostLockLeave(&RegLock);
  ObjectDereference(object);
  return status;
}

/* A key with subkeys cannot be deleted; its handles stay valid and report
 * STATUS_KEY_DELETED. */
RIG_EXPORT NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle)
{
  if (!RegistryIrqlOk("ZwDeleteKey"))
    return STATUS_INVALID_LEVEL;
  KeyObject *object;
  NTSTATUS status = KeyFromHandle(KeyHandle, &object);
  if (!NT_SUCCESS(status))
    return status;
  HostLockEnter(&RegLock);
  RegKey *key = object->Key;
  if (key->Deleted)
    status = STATUS_KEY_DELETED;
  else if (!key->Subkeys.empty() || key->Parent == NULL)
    status = STATUS_CANNOT_DELETE;
  else {
    Unlink(key);
    StoreLocked();
  }
  HostLockLeave(&RegLock);
  ObjectDereference(object);
  return status;
}

/* ---- keys of devices ---- */

static WCHAR *PoolString(const std::wstring &Text)
{
  WCHAR *copy = static_cast<WCHAR *>(PoolAllocateKernel(PagedPool, (Text.size() + 1) * sizeof(WCHAR), TAG_STRING));
  if (copy != NULL)
    memcpy(copy, Text.c_str(), (Text.size() + 1) * sizeof(WCHAR));
  return copy;
}

static void SetDevicePath(WCHAR **Field, WCHAR *Text)
{
  if (*Field != NULL)
    PoolFreeKernel(*Field);
  *Field = Text;
}

/* Under RegLock: the driver key's name below the class key, kept in the
 * device's Enum key so that it is the same at every boot. */
static NTSTATUS DriverKeyName(RegKey *EnumKey, const WCHAR *ClassKey, std::wstring *Name)
{
  const size_t valueChars = wcslen(DRIVER_VALUE);
  RegValue *value = FindValue(EnumKey, DRIVER_VALUE, valueChars);
  if (value != NULL && value->Type == REG_SZ && value->Data.size() >= sizeof(WCHAR)) {
    Name->assign(reinterpret_cast<const WCHAR *>(value->Data.data()), value->Data.size() / sizeof(WCHAR));
    while (!Name->empty() && Name->back() == 0)
      Name->pop_back();
    return STATUS_SUCCESS;
  }
  std::wstring classPath = std::wstring(CLASS_KEY) + ClassKey;
  RegKey *classKey;
  NTSTATUS status = WalkAbsolute(classPath.c_str(), classPath.size(), WALK_CREATE_ALL, false, &classKey, NULL);
  if (!NT_SUCCESS(status))
    return status;
  for (ULONG n = 0; n < DRIVER_KEY_INSTANCES; n++) {
    WCHAR instance[8];
    instance[0] = (WCHAR)(L'0' + n / 1000);
    instance[1] = (WCHAR)(L'0' + n / 100 % 10);
    instance[2] = (WCHAR)(L'0' + n / 10 % 10);
    instance[3] = (WCHAR)(L'0' + n % 10);
    instance[4] = 0;
    if (Subkey(classKey, instance, 4) != NULL)
      continue;
    *Name = std::wstring(ClassKey) + L"\\" + instance;
    RegValue v;
    v.Name = DRIVER_VALUE;
    v.Type = REG_SZ;
    const UCHAR *bytes = reinterpret_cast<const UCHAR *>(Name->c_str());
    v.Data.assign(bytes, bytes + (Name->size() + 1) * sizeof(WCHAR));
    EnumKey->Values.push_back(v);
    return STATUS_SUCCESS;
  }
  return STATUS_INSUFFICIENT_RESOURCES;
}

RIG_EXPORT LONG RigIoAssignDeviceKeys(PDEVICE_OBJECT Pdo, const wchar_t *InstancePath, const wchar_t *ClassKey)
{
  if (ObjectTypeOf(Pdo) != &DeviceObjectType || InstancePath == NULL || InstancePath[0] == 0)
    return STATUS_INVALID_PARAMETER;
  if (ClassKey == NULL)
    ClassKey = DEFAULT_CLASS;
  std::wstring enumPath = std::wstring(ENUM_KEY) + InstancePath;
  std::wstring devicePath = enumPath + DEVICE_PARAMETERS;
  std::wstring driverName;
  RegKey *enumKey, *key;
  HostLockEnter(&RegLock);
  NTSTATUS status = WalkAbsolute(enumPath.c_str(), enumPath.size(), WALK_CREATE_ALL, false, &enumKey, NULL);
  if (NT_SUCCESS(status))
    status = WalkAbsolute(devicePath.c_str(), devicePath.size(), WALK_CREATE_ALL, false, &key, NULL);
  if (NT_SUCCESS(status))
    status = DriverKeyName(enumKey, ClassKey, &driverName);
  std::wstring driverPath = std::wstring(CLASS_KEY) + driverName;
  if (NT_SUCCESS(status))
    status = WalkAbsolute(driverPath.c_str(), driverPath.size(), WALK_CREATE_ALL, false, &key, NULL);
  if (NT_SUCCESS(status))
    StoreLocked();
  HostLockLeave(&RegLock);
  if (!NT_SUCCESS(status))
    return status;

  WCHAR *device = PoolString(devicePath);
  WCHAR *driver = PoolString(driverPath);
  WCHAR *instance = PoolString(InstancePath);
  if (device == NULL || driver == NULL || instance == NULL) {
    for (WCHAR *s : {device, driver, instance})
      if (s != NULL)
        PoolFreeKernel(s);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RigDevice *d = DeviceRecord(Pdo);
  SetDevicePath(&d->DeviceKeyPath, device);
  SetDevicePath(&d->DriverKeyPath, driver);
  SetDevicePath(&d->InstancePath, instance);
  return STATUS_SUCCESS;
}

static const WCHAR *DeviceKeyOf(PDEVICE_OBJECT Device, ULONG KeyType)
{
  RigDevice *d = DeviceRecord(Device);
  if (KeyType == PLUGPLAY_REGKEY_DEVICE)
    return d->DeviceKeyPath;
  if (KeyType == PLUGPLAY_REGKEY_DRIVER)
    return d->DriverKeyPath;
  return NULL;
}

RIG_EXPORT LONG RigIoDeviceKeyPath(PDEVICE_OBJECT Device, ULONG KeyType, wchar_t *Path, ULONG PathChars)
{
  if (ObjectTypeOf(Device) != &DeviceObjectType)
    return STATUS_INVALID_PARAMETER;
  const WCHAR *path = DeviceKeyOf(Device, KeyType);
  if (path == NULL)
    return STATUS_INVALID_DEVICE_REQUEST;
  if (wcslen(path) + 1 > PathChars)
    return STATUS_BUFFER_TOO_SMALL;
  wcscpy(Path, path);
  return STATUS_SUCCESS;
}

/* Only a device with keys (one that the plug-and-play manager enumerates)
 * has them; hardware-profile keys are not kept by the rig. */
RIG_EXPORT NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                  ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey)
{
  (void)DesiredAccess;
  if (!RegistryIrqlOk("IoOpenDeviceRegistryKey"))
    return STATUS_INVALID_LEVEL;
  if (DevInstRegKey == NULL)
    return STATUS_INVALID_PARAMETER;
  *DevInstRegKey = NULL;
  if (ObjectTypeOf(DeviceObject) != &DeviceObjectType)
    return STATUS_INVALID_DEVICE_REQUEST;
  if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE && DevInstKeyType != PLUGPLAY_REGKEY_DRIVER)
    return STATUS_INVALID_PARAMETER;
  const WCHAR *path = DeviceKeyOf(DeviceObject, DevInstKeyType);
  if (path == NULL)
    return STATUS_INVALID_DEVICE_REQUEST;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  return OpenOrCreate(DevInstRegKey, &attributes, true, 0, NULL);
}

/* ---- the test API ---- */

static NTSTATUS PathKey(const wchar_t *KeyPath, bool Create, RegKey **Key)
{
  if (KeyPath == NULL)
    return STATUS_INVALID_PARAMETER;
  return WalkAbsolute(KeyPath, wcslen(KeyPath), Create ? WALK_CREATE_ALL : WALK_OPEN, false, Key, NULL);
}

RIG_EXPORT void RigRegistryClear(void)
{
  HostLockEnter(&RegLock);
  RegKey *root = RootLocked();
  while (!root->Subkeys.empty())
    Unlink(root->Subkeys.back());
  root->Values.clear();
  for (const WCHAR *path : STANDARD_KEYS) {
    RegKey *key;
    WalkAbsolute(path, wcslen(path), WALK_CREATE_ALL, false, &key, NULL);
  }
  StoreLocked();
  HostLockLeave(&RegLock);
}

RIG_EXPORT LONG RigRegistrySetValue(const wchar_t *KeyPath, const wchar_t *Name, ULONG Type, const void *Data,
                                    ULONG Bytes)
{
  if (Name == NULL || (Data == NULL && Bytes > 0))
    return STATUS_INVALID_PARAMETER;
  RegKey *key;
  HostLockEnter(&RegLock);
  NTSTATUS status = PathKey(KeyPath, true, &key);
  if (NT_SUCCESS(status)) {
    size_t chars = wcslen(Name);
    RegValue *value = FindValue(key, Name, chars);
    if (value == NULL) {
      key->Values.push_back(RegValue());
      value = &key->Values.back();
      value->Name.assign(Name, chars);
    }
    value->Type = Type;
    value->Data.assign(static_cast<const UCHAR *>(Data), static_cast<const UCHAR *>(Data) + Bytes);
    StoreLocked();
  }
  HostLockLeave(&RegLock);
  return status;
}

RIG_EXPORT LONG RigRegistryQueryValue(const wchar_t *KeyPath, const wchar_t *Name, ULONG *Type, void *Data, ULONG Bytes,
                                      ULONG *ResultBytes)
{
  if (Name == NULL)
    return STATUS_INVALID_PARAMETER;
  RegKey *key;
  HostLockEnter(&RegLock);
  NTSTATUS status = PathKey(KeyPath, false, &key);
  RegValue *value = NT_SUCCESS(status) ? FindValue(key, Name, wcslen(Name)) : NULL;
  if (NT_SUCCESS(status) && value == NULL)
    status = STATUS_OBJECT_NAME_NOT_FOUND;
  if (value != NULL) {
    ULONG size = (ULONG)value->Data.size();
    if (Type != NULL)
      *Type = value->Type;
    if (ResultBytes != NULL)
      *ResultBytes = size;
    if (size > Bytes || (Data == NULL && size > 0))
      status = STATUS_BUFFER_OVERFLOW;
    else if (size > 0)
      memcpy(Data, value->Data.data(), size);
  }
  HostLockLeave(&RegLock);
  return status;
}

RIG_EXPORT LONG RigRegistryDeleteValue(const wchar_t *KeyPath, const wchar_t *Name)
{
  if (Name == NULL)
    return STATUS_INVALID_PARAMETER;
  RegKey *key;
  HostLockEnter(&RegLock);
  NTSTATUS status = PathKey(KeyPath, false, &key);
  if (NT_SUCCESS(status)) {
    status = STATUS_OBJECT_NAME_NOT_FOUND;
    size_t chars = wcslen(Name);
    for (size_t i = 0; i < key->Values.size(); i++) {
      if (SameName(key->Values[i].Name, Name, chars)) {
        key->Values.erase(key->Values.begin() + i);
        status = STATUS_SUCCESS;
        StoreLocked();
        break;
      }
    }
  }
  HostLockLeave(&RegLock);
  return status;
}

RIG_EXPORT LONG RigRegistryDeleteKey(const wchar_t *KeyPath)
{
  RegKey *key;
  HostLockEnter(&RegLock);
  NTSTATUS status = PathKey(KeyPath, false, &key);
  if (NT_SUCCESS(status) && key->Parent == NULL)
    status = STATUS_CANNOT_DELETE;
  if (NT_SUCCESS(status)) {
    Unlink(key);
    StoreLocked();
  }
  HostLockLeave(&RegLock);
  return status;
}

RIG_EXPORT BOOLEAN RigRegistryKeyExists(const wchar_t *KeyPath)
{
  RegKey *key;
  HostLockEnter(&RegLock);
  NTSTATUS status = PathKey(KeyPath, false, &key);
  HostLockLeave(&RegLock);
  return NT_SUCCESS(status) ? TRUE : FALSE;
}

RIG_EXPORT LONG RigRegistryUseStore(const wchar_t *FilePath)
{
  HostLockEnter(&RegLock);
  StorePath.clear();
  HostLockLeave(&RegLock);
  if (FilePath == NULL)
    return STATUS_SUCCESS;

  void *data;
  size_t bytes;
  RegKey *loaded = NULL;
  if (HostFileRead(FilePath, &data, &bytes)) {
    loaded = RegistryStoreParse(static_cast<const UCHAR *>(data), bytes);
    free(data);
    if (loaded == NULL)
      return STATUS_REGISTRY_CORRUPT;
  }
  HostLockEnter(&RegLock);
  if (loaded != NULL) {
    RegKey *old = RootLocked();
    Detach(old); /* handles to old keys report STATUS_KEY_DELETED */
    Root = loaded;
  }
  for (const WCHAR *path : STANDARD_KEYS) {
    RegKey *key;
    WalkAbsolute(path, wcslen(path), WALK_CREATE_ALL, false, &key, NULL);
  }
  StorePath = FilePath;
  StoreLocked();
  HostLockLeave(&RegLock);
  return STATUS_SUCCESS;
}
