/*
 * host_caller.h - the Win32 services with which the rig kernel acts on a
 * user-mode caller: through the caller's process handle it reads and writes
 * the caller's memory, maps views of sections into it and takes over its
 * handles. The same calls serve a caller inside the rig's own process (its
 * handle is then a handle of this process) and one in another process.
 *
 * No kernel type appears here. Addresses in a caller are 64-bit numbers,
 * since a caller may be a 32-bit process; handles are plain pointers.
 */
#ifndef RIG_KERNEL_HOST_CALLER_H
#define RIG_KERNEL_HOST_CALLER_H

#include <stddef.h>
#include <stdint.h>

/* A real handle of this process (not the pseudo handle), for a caller that
 * lives here; close it with HostHandleClose. */
void *HostCallerOpenSelf(void);
uint32_t HostCallerSelfId(void);
/* The pseudo handle of this process, valid only in it. */
void *HostCallerSelf(void);

/* Copies between the caller's memory and ours; false when any byte of the
 * range cannot be read (or written). */
bool HostCallerRead(void *Process, uint64_t Address, void *Buffer, size_t Bytes);
bool HostCallerWrite(void *Process, uint64_t Address, const void *Buffer, size_t Bytes);

/* Whether every page of the range is committed and allows the access. */
enum HostAccess { HostAccessRead, HostAccessWrite };
bool HostCallerAccessible(void *Process, uint64_t Address, size_t Bytes, HostAccess Access);

/* Maps Bytes of Section, from Offset (a multiple of the allocation
 * granularity), read and write, into the caller; 0 on failure. */
uint64_t HostCallerMapView(void *Process, void *Section, uint64_t Offset, size_t Bytes);
bool HostCallerUnmapView(void *Process, uint64_t Base);
/* Makes pages of a mapped view inaccessible to the caller. */
bool HostCallerHidePages(void *Process, uint64_t Address, size_t Bytes);

/* What a caller's handle names. */
enum HostObjectKind { HostObjectNone, HostObjectEvent, HostObjectOther };

/* Duplicates the caller's handle into this process with the access it has
 * there. Gives the new handle (NULL when the handle is not valid in the
 * caller), its kind and the access the caller was granted. */
void *HostCallerTakeHandle(void *Process, uint64_t Handle, HostObjectKind *Kind, uint32_t *GrantedAccess);

/* Whether the range lies on the calling thread's stack. */
bool HostOnThreadStack(const void *Address, size_t Bytes);

/* Raises a software exception with the status as its code: the platform's
 * way of failing a call on bad input, caught by a guarded call. */
[[noreturn]] void HostRaiseStatus(uint32_t Status);

#endif
