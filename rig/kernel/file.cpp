/*
 * file.cpp - file objects: opening a device (IRP_MJ_CREATE), the close of
 * the opener's handle (IRP_MJ_CLEANUP) and the end of the file object when
 * its last reference goes (IRP_MJ_CLOSE).
 *
 * A file holds a reference on its device and counts in the device's
 * ReferenceCount (its opens), by which an exclusive device refuses a second
 * open. A file opened relative to another (RelatedFileObject, as a
 * kernel-streaming pin is opened on its filter's file) is on that file's
 * device, holds a reference on the related file for its whole life, and
 * may have a counted binary name (the create parameters after the object
 * type), which the rig keeps byte for byte.
 */
#include "rig/kernel/iomgr.h"

#include <algorithm>
#include <stdio.h>
#include <string.h>
#include <vector>
#include <wchar.h>

#include "rig/kernel/host.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_verifier.h"

struct RigFile {
  FILE_OBJECT Object; /* first: a PFILE_OBJECT is a RigFile */
  WCHAR NameBuffer[IO_NAME_CHARS];
  bool Opened;    /* IRP_MJ_CREATE succeeded */
  bool CleanedUp; /* IRP_MJ_CLEANUP has been sent */
};

/* Every file object, for the report of who holds a device. */
static HostLock FileListLock;
static std::vector<RigFile *> Files;

/* Sends one of the file's requests to the top of its device's stack and
 * waits for it. */
static NTSTATUS FileRequest(RigFile *File, UCHAR Major, ACCESS_MASK Access)
{
  RigIoRequest *request = RigIoRequestCreate(File->Object.DeviceObject, Major, 0, &File->Object);
  if (request == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  PIRP irp = RigIoRequestIrp(request);
  IO_SECURITY_CONTEXT security = {NULL, NULL, Access, 0};
  if (Major == IRP_MJ_CREATE) {
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.Create.SecurityContext = &security;
    stack->Parameters.Create.Options = (ULONG)FILE_OPEN << 24;
    irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
  } else if (Major == IRP_MJ_CLOSE) {
    irp->Flags |= IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
  }
  RigIoRequestSend(request);
  RigIoRequestWait(request, HOST_INFINITE);
  NTSTATUS status = RigIoRequestStatus(request, NULL);
  RigIoRequestFree(request);
  return status;
}

static void FileDelete(void *Body)
{
  RigFile *file = static_cast<RigFile *>(Body);
  PDEVICE_OBJECT device = file->Object.DeviceObject;
  if (file->Opened) {
    if (!file->CleanedUp)
      FileCleanup(&file->Object);
    FileRequest(file, IRP_MJ_CLOSE, 0);
  }
  HostLockEnter(&FileListLock);
  Files.erase(std::remove(Files.begin(), Files.end(), file), Files.end());
  HostLockLeave(&FileListLock);
  InterlockedDecrement(&device->ReferenceCount);
  ObjectDereference(device);
  if (file->Object.RelatedFileObject != NULL)
    ObjectDereference(file->Object.RelatedFileObject);
}

const ObjectType FileObjectType = {"File", FileDelete};

/* Opens a file on Device (relative to Related when it is given) whose name
 * is NameBytes bytes at Name. */
static NTSTATUS Open(PDEVICE_OBJECT Device, PFILE_OBJECT Related, const void *Name, ULONG NameBytes, ACCESS_MASK Access,
                     PFILE_OBJECT *File)
{
  *File = NULL;
  if (ObjectTypeOf(Device) != &DeviceObjectType)
    return STATUS_INVALID_PARAMETER;
  if (DeviceRecord(Device)->DeletePending || (Device->Flags & DO_DEVICE_INITIALIZING) != 0)
    return STATUS_NO_SUCH_DEVICE;
  if ((Device->Flags & DO_EXCLUSIVE) != 0 && Device->ReferenceCount != 0)
    return STATUS_ACCESS_DENIED;
  if (NameBytes >= sizeof(((RigFile *)0)->NameBuffer))
    return STATUS_NAME_TOO_LONG;
  RigFile *file = static_cast<RigFile *>(ObjectCreate(&FileObjectType, sizeof(RigFile), TAG_FILE));
  if (file == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  FILE_OBJECT *o = &file->Object;
  o->Type = IO_TYPE_FILE;
  o->Size = sizeof(FILE_OBJECT);
  o->DeviceObject = Device;
  memset(file->NameBuffer, 0, sizeof(file->NameBuffer));
  if (NameBytes > 0)
    memcpy(file->NameBuffer, Name, NameBytes);
  o->FileName.Buffer = file->NameBuffer;
  o->FileName.Length = (USHORT)NameBytes;
  o->FileName.MaximumLength = (USHORT)sizeof(file->NameBuffer);
  o->ReadAccess = (Access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
  o->WriteAccess = (Access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
  KeInitializeEvent(&o->Lock, SynchronizationEvent, FALSE);
  KeInitializeEvent(&o->Event, NotificationEvent, FALSE);
  ObjectReference(Device);
  InterlockedIncrement(&Device->ReferenceCount);
  HostLockEnter(&FileListLock);
  Files.push_back(file);
  HostLockLeave(&FileListLock);
  if (Related != NULL) {
    ObjectReference(Related);
    o->RelatedFileObject = Related;
  }

  NTSTATUS status = FileRequest(file, IRP_MJ_CREATE, Access);
  if (!NT_SUCCESS(status)) {
    ObjectDereference(file); /* never opened: no close is sent */
    return status;
  }
  file->Opened = true;
  *File = o;
  return status;
}

NTSTATUS FileOpen(PDEVICE_OBJECT Device, PCUNICODE_STRING RemainingName, ACCESS_MASK Access, PFILE_OBJECT *File)
{
  ULONG bytes = RemainingName != NULL ? RemainingName->Length : 0;
  return Open(Device, NULL, RemainingName != NULL ? RemainingName->Buffer : NULL, bytes, Access, File);
}

NTSTATUS FileOpenRelated(PFILE_OBJECT Related, const void *Name, ULONG NameBytes, ACCESS_MASK Access,
                         PFILE_OBJECT *File)
{
  *File = NULL;
  if (ObjectTypeOf(Related) != &FileObjectType || !reinterpret_cast<RigFile *>(Related)->Opened ||
      reinterpret_cast<RigFile *>(Related)->CleanedUp)
    return STATUS_INVALID_HANDLE;
  return Open(Related->DeviceObject, Related, Name, NameBytes, Access, File);
}

NTSTATUS FileCleanup(PFILE_OBJECT File)
{
  RigFile *file = reinterpret_cast<RigFile *>(File);
  if (!file->Opened || file->CleanedUp)
    return STATUS_SUCCESS;
  file->CleanedUp = true;
  return FileRequest(file, IRP_MJ_CLEANUP, 0);
}

void FilesDescribeOn(PDEVICE_OBJECT Device, char *Text, SIZE_T Bytes)
{
  SIZE_T used = 0;
  Text[0] = 0;
  HostLockEnter(&FileListLock);
  for (RigFile *f : Files) {
    if (f->Object.DeviceObject != Device || used + 1 >= Bytes)
      continue;
    /* The name as far as it is printable text. */
    char name[64];
    size_t n = 0;
    for (size_t i = 0; i < f->Object.FileName.Length / sizeof(WCHAR) && n + 1 < sizeof(name); i++) {
      WCHAR c = f->Object.FileName.Buffer[i];
      name[n++] = c >= 0x20 && c < 0x7F ? (char)c : '?';
    }
    name[n] = 0;
    int wrote = snprintf(Text + used, Bytes - used, "%sfile %016llX \"%s\" (%s)", used == 0 ? "" : ", ",
                         (unsigned long long)(ULONG_PTR)f, name, f->CleanedUp ? "its handle closed" : "open");
    if (wrote > 0)
      used = used + (SIZE_T)wrote < Bytes ? used + (SIZE_T)wrote : Bytes - 1;
  }
  HostLockLeave(&FileListLock);
}

RIG_EXPORT PDEVICE_OBJECT NTAPI IoGetRelatedDeviceObject(PFILE_OBJECT FileObject)
{
  if (ObjectTypeOf(FileObject) != &FileObjectType) {
    RigBugCheck("INVALID_FILE_OBJECT: IoGetRelatedDeviceObject given %p, which is no file object", FileObject);
    return NULL;
  }
  return IoGetAttachedDevice(FileObject->DeviceObject);
}

RIG_EXPORT LONG RigFileOpen(PDEVICE_OBJECT Device, const wchar_t *RemainingName, ULONG DesiredAccess,
                            PFILE_OBJECT *File)
{
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, RemainingName);
  return FileOpen(Device, &name, DesiredAccess, File);
}

RIG_EXPORT LONG RigFileClose(PFILE_OBJECT File)
{
  if (ObjectTypeOf(File) != &FileObjectType)
    return STATUS_INVALID_PARAMETER;
  NTSTATUS status = FileCleanup(File);
  ObjectDereference(File);
  return status;
}

RIG_EXPORT LONG RigFileOpenRelated(PFILE_OBJECT Related, const void *Name, ULONG NameBytes, ULONG DesiredAccess,
                                   PFILE_OBJECT *File)
{
  return FileOpenRelated(Related, Name, NameBytes, DesiredAccess, File);
}
