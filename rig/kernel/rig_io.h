/*
 * rig_io.h - what tests and host programs use of the rig's I/O manager:
 * boot and shutdown of the kernel, loading and unloading drivers, finding
 * devices, opening files on them and sending them requests.
 *
 * Include it after <windows.h> or after the DDK headers; it names kernel
 * structures only through pointers, and statuses as LONG (NTSTATUS).
 *
 * Every call is made at PASSIVE_LEVEL, from a thread of the test or host.
 */
#ifndef RIG_KERNEL_RIG_IO_H
#define RIG_KERNEL_RIG_IO_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

#include "rig/kernel/rig_api.h"

struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;
struct _FILE_OBJECT;
struct _IRP;
struct _UNICODE_STRING;

/* Boots the kernel: pool, objects, the processor's state (virtual clock at
 * 0), the registry's standard keys (the registry's content is kept from
 * earlier boots of the process), a clean debug log, and the later areas.
 * Fails when the kernel is already booted. */
RIG_API LONG RigBoot(void);
/* Shuts the later areas down, unloads every driver that is still loaded
 * (with the unload checks), then forgets every object and frees the pool. */
RIG_API void RigShutdown(void);
RIG_API BOOLEAN RigBooted(void);

/* Which WDM version the machine offers (IoIsWdmVersionAvailable); 6.1 at
 * every boot. */
RIG_API void RigIoSetWdmVersion(UCHAR Major, UCHAR Minor);

/* Loads a driver image (a rig-build driver DLL: a path, or a name found
 * beside the program) under a service name: the driver object gets the name
 * \Driver\<Service> and the registry path
 * \Registry\Machine\System\CurrentControlSet\Services\<Service> (created if
 * missing), and DriverEntry runs. Fails with DriverEntry's status, or for an
 * image that cannot be loaded or has no DriverEntry. */
typedef LONG(__stdcall *RigDriverInitialize)(struct _DRIVER_OBJECT *Driver, struct _UNICODE_STRING *RegistryPath);
RIG_API LONG RigLoadDriver(const wchar_t *ImagePath, const wchar_t *ServiceName, struct _DRIVER_OBJECT **Driver);
/* The same for a DriverEntry that is part of the calling program. */
RIG_API LONG RigLoadDriverEntry(RigDriverInitialize Entry, const wchar_t *ServiceName, struct _DRIVER_OBJECT **Driver);
/* Calls the driver's unload routine, checks that it deleted its devices and
 * freed its pool (bug checks otherwise) and unloads its image: at once, or
 * when the last reference to a deleted device of the driver goes (a file
 * still open on it). A driver without an unload routine cannot be unloaded
 * (STATUS_INVALID_DEVICE_REQUEST). */
RIG_API LONG RigUnloadDriver(struct _DRIVER_OBJECT *Driver);
/* A loaded driver by service name, or NULL. */
RIG_API struct _DRIVER_OBJECT *RigDriverFind(const wchar_t *ServiceName);

/* A named device (such as L"\\Device\\Foo") with a reference that the
 * caller drops with RigObjectDereference, or NULL. */
RIG_API struct _DEVICE_OBJECT *RigDeviceFind(const wchar_t *Name);
/* References of an object (device, file, driver); 0 for what is no live
 * object. */
RIG_API LONG RigObjectReferences(void *Object);
RIG_API void RigObjectDereference(void *Object);

/* Opens a file on a device: IRP_MJ_CREATE with FileName RemainingName (may
 * be NULL) to the top of the device's stack. The file is open until
 * RigFileClose, which sends IRP_MJ_CLEANUP and drops the reference (the
 * last reference sends IRP_MJ_CLOSE). */
RIG_API LONG RigFileOpen(struct _DEVICE_OBJECT *Device, const wchar_t *RemainingName, ULONG DesiredAccess,
                         struct _FILE_OBJECT **File);
RIG_API LONG RigFileClose(struct _FILE_OBJECT *File);
/* Opens a file relative to an open one (its RelatedFileObject, on the same
 * device), with a counted name of NameBytes bytes that may be binary: how
 * a kernel-streaming pin is created on its filter. Related stays
 * referenced while the new file lives. */
RIG_API LONG RigFileOpenRelated(struct _FILE_OBJECT *Related, const void *Name, ULONG NameBytes, ULONG DesiredAccess,
                                struct _FILE_OBJECT **File);

/* A request to the top of a device's stack. The IRP has one stack location
 * more than the stack needs: the first is the requester's, and the next
 * one (IoGetNextIrpStackLocation) is what the top device receives, with the
 * major and minor function and the file set; fill its parameters before
 * sending. A PnP request starts with the status STATUS_NOT_SUPPORTED. The
 * request sees its IRP's completion and keeps the IRP for the requester. */
struct RigIoRequest;
RIG_API struct RigIoRequest *RigIoRequestCreate(struct _DEVICE_OBJECT *Device, UCHAR Major, UCHAR Minor,
                                                struct _FILE_OBJECT *File);
RIG_API struct _IRP *RigIoRequestIrp(struct RigIoRequest *Request);
/* Sends the IRP and returns what the top driver's dispatch returned. */
RIG_API LONG RigIoRequestSend(struct RigIoRequest *Request);
RIG_API BOOLEAN RigIoRequestCompleted(struct RigIoRequest *Request);
/* Waits for the completion up to Milliseconds of host time; STATUS_TIMEOUT
 * if it has not come. (In virtual time a request that waits for the clock
 * completes only when the test advances it.) */
RIG_API LONG RigIoRequestWait(struct RigIoRequest *Request, ULONG Milliseconds);
/* The final status and information; STATUS_PENDING before completion. */
RIG_API LONG RigIoRequestStatus(struct RigIoRequest *Request, ULONG_PTR *Information);
/* Frees the request and its IRP; a request sent and not completed may not
 * be freed (bug check). */
RIG_API void RigIoRequestFree(struct RigIoRequest *Request);

/* One device-control request (Internal: IRP_MJ_INTERNAL_DEVICE_CONTROL) with
 * the buffers as the method of the code asks (buffered or neither), sent and
 * waited for up to Milliseconds of host time; *Information gets what the
 * driver reported. Output is written back as the I/O manager does. */
RIG_API LONG RigIoControl(struct _DEVICE_OBJECT *Device, struct _FILE_OBJECT *File, ULONG Code, BOOLEAN Internal,
                          const void *Input, ULONG InputBytes, void *Output, ULONG OutputBytes, ULONG_PTR *Information,
                          ULONG Milliseconds);

#endif
