/*
 * object.cpp - the object manager (see object.h) and its exports:
 * ObfReferenceObject, ObfDereferenceObject (and their plain-named forms)
 * and ZwClose.
 *
 * Kernel handles have the form of the kernel's own: negative values, a
 * multiple of four, so that a driver that mixes them up with user handles
 * is caught.
 */
#include "rig/kernel/object.h"

#include <map>
#include <string>
#include <vector>

#include "rig/kernel/host.h"
#include "rig/kernel/pool.h"
#include "rig/kernel/rig_verifier.h"

static const ULONG OBJECT_LIVE = 0x4A424F52; /* "ROBJ" */
static const ULONG OBJECT_DEAD = 0x44414544; /* "DEAD" */
static const ULONG_PTR KERNEL_HANDLE_BIT = (ULONG_PTR)0xFFFFFFFF80000000ULL;

struct ObjectHeader {
  volatile ULONG Magic;
  volatile LONG References;
  const ObjectType *Type;
  ULONG_PTR Reserved[2]; /* keeps the body 16-byte aligned */
};
static_assert(sizeof(ObjectHeader) % 16 == 0, "object bodies are 16-byte aligned");

static HostLock HandleLock;
static std::vector<void *> Handles; /* index + 1 names the handle */
static std::vector<size_t> FreeHandles;

static HostLock NameLock;
static std::map<std::wstring, void *> Names;
static std::map<void *, std::wstring> NameOf;

static ObjectHeader *HeaderOf(const void *Body)
{
  return reinterpret_cast<ObjectHeader *>(const_cast<char *>(static_cast<const char *>(Body))) - 1;
}

/* Whether Body is a live object; reads a header only where the pool has a
 * block, so that any pointer may be asked about. */
static bool IsObject(const void *Body)
{
  if (Body == NULL || ((ULONG_PTR)Body & 15) != 0 || !PoolIsBlock(HeaderOf(Body)))
    return false;
  return HeaderOf(Body)->Magic == OBJECT_LIVE;
}

void *ObjectCreate(const ObjectType *Type, SIZE_T BodyBytes, ULONG Tag)
{
  ObjectHeader *header =
      static_cast<ObjectHeader *>(PoolAllocateKernel(NonPagedPool, sizeof(ObjectHeader) + BodyBytes, Tag));
  if (header == NULL)
    return NULL;
  header->Magic = OBJECT_LIVE;
  header->References = 1;
  header->Type = Type;
  return header + 1;
}

const ObjectType *ObjectTypeOf(const void *Body) { return IsObject(Body) ? HeaderOf(Body)->Type : NULL; }

LONG ObjectReferences(const void *Body) { return IsObject(Body) ? HeaderOf(Body)->References : 0; }

void ObjectReference(void *Body)
{
  if (!IsObject(Body)) {
    RigBugCheck("INVALID_OBJECT_REFERENCE: reference to %p, which is no object", Body);
    return;
  }
  InterlockedIncrement(&HeaderOf(Body)->References);
}

void ObjectDereference(void *Body)
{
  if (!IsObject(Body)) {
    RigBugCheck("INVALID_OBJECT_REFERENCE: dereference of %p, which is no object", Body);
    return;
  }
  ObjectHeader *header = HeaderOf(Body);
  LONG left = InterlockedDecrement(&header->References);
  if (left > 0)
    return;
  if (left < 0) {
    RigBugCheck("REFERENCE_BY_POINTER: %s object %p dereferenced more often than referenced", header->Type->Name, Body);
    return;
  }
  if (header->Type->Delete != NULL)
    header->Type->Delete(Body);
  header->Magic = OBJECT_DEAD;
  PoolFreeKernel(header);
}

static HANDLE HandleValue(size_t Index) { return (HANDLE)(KERNEL_HANDLE_BIT | ((Index + 1) << 2)); }

/* The slot of a handle value; false for a value that is no kernel handle. */
static bool HandleIndex(HANDLE Handle, size_t *Index)
{
  ULONG_PTR value = (ULONG_PTR)Handle;
  if ((value & KERNEL_HANDLE_BIT) != KERNEL_HANDLE_BIT || (value & 3) != 0)
    return false;
  ULONG_PTR number = (value & ~KERNEL_HANDLE_BIT) >> 2;
  if (number == 0)
    return false;
  *Index = (size_t)number - 1;
  return true;
}

HANDLE ObjectHandleCreate(void *Body)
{
  ObjectReference(Body);
  HostLockEnter(&HandleLock);
  size_t index;
  if (!FreeHandles.empty()) {
    index = FreeHandles.back();
    FreeHandles.pop_back();
    Handles[index] = Body;
  } else {
    index = Handles.size();
    Handles.push_back(Body);
  }
  HostLockLeave(&HandleLock);
  return HandleValue(index);
}

NTSTATUS ObjectHandleReference(HANDLE Handle, const ObjectType *Type, void **Body)
{
  *Body = NULL;
  size_t index;
  if (!HandleIndex(Handle, &index))
    return STATUS_INVALID_HANDLE;
  HostLockEnter(&HandleLock);
  void *object = index < Handles.size() ? Handles[index] : NULL;
  if (object != NULL && (Type == NULL || ObjectTypeOf(object) == Type))
    ObjectReference(object);
  HostLockLeave(&HandleLock);
  if (object == NULL)
    return STATUS_INVALID_HANDLE;
  if (Type != NULL && ObjectTypeOf(object) != Type)
    return STATUS_OBJECT_TYPE_MISMATCH;
  *Body = object;
  return STATUS_SUCCESS;
}

NTSTATUS ObjectHandleClose(HANDLE Handle)
{
  size_t index;
  void *object = NULL;
  if (HandleIndex(Handle, &index)) {
    HostLockEnter(&HandleLock);
    if (index < Handles.size() && Handles[index] != NULL) {
      object = Handles[index];
      Handles[index] = NULL;
      FreeHandles.push_back(index);
    }
    HostLockLeave(&HandleLock);
  }
  if (object == NULL) {
    RigBugCheck("INVALID_KERNEL_HANDLE: close of %p, which is no open kernel handle", Handle);
    return STATUS_INVALID_HANDLE;
  }
  ObjectDereference(object);
  return STATUS_SUCCESS;
}

static std::wstring NameKey(PCUNICODE_STRING Name)
{
  std::wstring key(Name->Buffer, Name->Length / sizeof(WCHAR));
  for (wchar_t &c : key)
    c = RtlUpcaseUnicodeChar(c);
  return key;
}

NTSTATUS ObjectNameInsert(PCUNICODE_STRING Name, void *Body)
{
  std::wstring key = NameKey(Name);
  NTSTATUS status = STATUS_SUCCESS;
  HostLockEnter(&NameLock);
  if (Names.count(key) != 0) {
    status = STATUS_OBJECT_NAME_COLLISION;
  } else {
    Names[key] = Body;
    NameOf[Body] = key;
  }
  HostLockLeave(&NameLock);
  return status;
}

void ObjectNameRemove(void *Body)
{
  HostLockEnter(&NameLock);
  auto found = NameOf.find(Body);
  if (found != NameOf.end()) {
    Names.erase(found->second);
    NameOf.erase(found);
  }
  HostLockLeave(&NameLock);
}

void *ObjectNameLookup(PCUNICODE_STRING Name)
{
  std::wstring key = NameKey(Name);
  HostLockEnter(&NameLock);
  auto found = Names.find(key);
  void *object = found != Names.end() ? found->second : NULL;
  if (object != NULL)
    ObjectReference(object);
  HostLockLeave(&NameLock);
  return object;
}

void ObjectsReset(void)
{
  HostLockEnter(&HandleLock);
  Handles.clear();
  FreeHandles.clear();
  HostLockLeave(&HandleLock);
  HostLockEnter(&NameLock);
  Names.clear();
  NameOf.clear();
  HostLockLeave(&NameLock);
}

RIG_EXPORT LONG_PTR FASTCALL ObfReferenceObject(PVOID Object)
{
  ObjectReference(Object);
  return ObjectReferences(Object);
}

RIG_EXPORT LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object)
{
  LONG before = ObjectReferences(Object);
  ObjectDereference(Object);
  return before - 1;
}

/* The headers turn these names into the two above; the kernel exports them
 * as well. */
#undef ObReferenceObject
#undef ObDereferenceObject
RIG_EXPORT LONG_PTR NTAPI ObReferenceObject(PVOID Object) { return ObfReferenceObject(Object); }
RIG_EXPORT LONG_PTR NTAPI ObDereferenceObject(PVOID Object) { return ObfDereferenceObject(Object); }

RIG_EXPORT NTSTATUS NTAPI ZwClose(HANDLE Handle) { return ObjectHandleClose(Handle); }
