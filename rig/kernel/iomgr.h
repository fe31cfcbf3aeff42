/*
 * iomgr.h - the I/O manager's private records, shared by the areas of the
 * rig kernel that deal with drivers, devices, files and IRPs (and by the
 * plug-and-play, power and bridge areas built on them).
 *
 * Each public structure is the first member of a private record that holds
 * the rig's own state; the record is found back from the public pointer.
 */
#ifndef RIG_KERNEL_IOMGR_H
#define RIG_KERNEL_IOMGR_H

#include "rig/kernel/object.h"
#include "rig/kernel/pool.h"

/* Pool tags of the I/O manager's own allocations. */
const ULONG TAG_DRIVER = PoolTag("Driv");
const ULONG TAG_DEVICE = PoolTag("Devi");
const ULONG TAG_FILE = PoolTag("File");
const ULONG TAG_IRP = PoolTag("Irp ");
const ULONG TAG_IRP_BUFFER = PoolTag("Irpb");
const ULONG TAG_REQUEST = PoolTag("RReq");
const ULONG TAG_STRING = PoolTag("RStr");

/* The longest object name the rig keeps, in characters. */
const USHORT IO_NAME_CHARS = 260;

struct RigDriver {
  DRIVER_OBJECT Object; /* first: a PDRIVER_OBJECT is a RigDriver */
  DRIVER_EXTENSION Extension;
  UNICODE_STRING RegistryPath;
  WCHAR NameBuffer[IO_NAME_CHARS];
  WCHAR ServiceBuffer[IO_NAME_CHARS];
  WCHAR RegistryPathBuffer[IO_NAME_CHARS];
  void *Module;        /* host module of a loaded image; NULL for a built-in entry */
  ULONG_PTR ImageBase; /* range of the image's code and data, for pool owners */
  SIZE_T ImageBytes;
  bool Initialized; /* DriverEntry succeeded and the driver is not unloaded */
  /* Under the loader's lock: device objects created and not yet freed (a
   * deleted one lives while it is referenced), and what waits for them. */
  LONG Devices;
  bool UnloadWhenGone;  /* DriverUnload and the image's unload */
  bool DiscardWhenGone; /* DriverUnload has run: the image's unload */
};

/* Keys of a device in the registry (set for devices that the plug-and-play
 * manager enumerates). */
const USHORT IO_KEY_PATH_CHARS = 512;

struct RigDevice {
  DEVICE_OBJECT Object; /* first: a PDEVICE_OBJECT is a RigDevice */
  DEVOBJ_EXTENSION ObjectExtension;
  PDEVICE_OBJECT AttachedTo; /* the device below in its stack */
  UNICODE_STRING Name;
  WCHAR NameBuffer[IO_NAME_CHARS];
  bool Named;
  bool DeletePending;   /* IoDeleteDevice has been called */
  WCHAR *DeviceKeyPath; /* pool strings, NULL until keys are assigned */
  WCHAR *DriverKeyPath;
  WCHAR *InstancePath;
  void *PnpContext; /* the plug-and-play manager's record of the device */
  /* the device extension follows, 16-byte aligned */
};

RigDriver *DriverRecord(PDRIVER_OBJECT Driver);
RigDevice *DeviceRecord(PDEVICE_OBJECT Device);
extern const ObjectType DriverObjectType;
extern const ObjectType DeviceObjectType;
extern const ObjectType FileObjectType;

/* The loader counts a driver's device objects (IoCreateDevice, and the
 * free of the last reference); the free of the last one runs the unload
 * that waited for it (loader.h). */
void LoaderDeviceCreated(PDRIVER_OBJECT Driver);
void LoaderDeviceFreed(PDRIVER_OBJECT Driver);

/* The device objects deleted and still referenced, for the report of a
 * driver that never got them back. */
void DevicesDescribeDeleted(PDRIVER_OBJECT Driver);
/* Describes the files open on Device in Text (Bytes); "" for none. */
void FilesDescribeOn(PDEVICE_OBJECT Device, char *Text, SIZE_T Bytes);

/* The default of every major function: STATUS_INVALID_DEVICE_REQUEST. */
NTSTATUS NTAPI IoInvalidDeviceRequest(PDEVICE_OBJECT Device, PIRP Irp);

/* Under the I/O lock the stacks and the drivers' device lists change. */
void IoLock(void);
void IoUnlock(void);

/* Files. Open sends IRP_MJ_CREATE to the top of Device's stack and gives a
 * file object with one reference and an open handle count; Cleanup sends
 * IRP_MJ_CLEANUP (the handle's close); the last dereference sends
 * IRP_MJ_CLOSE. */
NTSTATUS FileOpen(PDEVICE_OBJECT Device, PCUNICODE_STRING RemainingName, ACCESS_MASK Access, PFILE_OBJECT *File);
NTSTATUS FileCleanup(PFILE_OBJECT File);
/* Opens a file relative to Related (on its device, RelatedFileObject set,
 * Related referenced while the file lives) with a name of NameBytes bytes,
 * which may be binary. */
NTSTATUS FileOpenRelated(PFILE_OBJECT Related, const void *Name, ULONG NameBytes, ACCESS_MASK Access,
                         PFILE_OBJECT *File);

/* A remove lock inside [Start, Start + Bytes) that still holds references
 * is a bug check (the device that holds it is being deleted). */
void RemoveLocksCheckDeleted(const void *Start, SIZE_T Bytes);
void RemoveLocksReset(void);

/* The IRP's owner (a request of the rig's) keeps it after its completion
 * routine returns STATUS_MORE_PROCESSING_REQUIRED and completes it no
 * further, so a later completion is one too many. */
void IrpSetFinal(PIRP Irp);

/* Sets up the next stack location and the buffers of a device-control
 * request as the code's transfer method asks (buffered or neither). */
NTSTATUS IrpSetIoctlBuffers(PIRP Irp, ULONG Code, PVOID Input, ULONG InputBytes, PVOID Output, ULONG OutputBytes);

/* Boot of the device area (the WDM version offered). */
void DevicesBoot(void);

/* The kernel's marker of the calling thread in IRPs (Tail.Overlay.Thread). */
PETHREAD IoThreadToken(void);

#endif
