/*
 * rig_user.h - the requests of user-mode callers, as the bridge
 * (rig/bridge) hands them to the rig: a caller process, its enumeration of
 * a device interface class, and its handles on devices (open, device
 * control, close) up to its exit.
 *
 * The rig acts on a caller through the host handle of its process: drivers
 * that lock, map or reference something of the caller's reach it there,
 * whether the caller lives in the rig's process or in another. The buffers
 * passed here are the rig's own copies (the transport has carried the
 * caller's bytes); a device-control request's output is written only when
 * the request succeeds.
 *
 * A caller process belongs to one boot of the kernel: after a reboot the
 * bridge opens it again (RigUserGeneration tells it when).
 *
 * Every call is made at PASSIVE_LEVEL, on the caller's behalf, from the
 * thread that carries the caller's request. Include it after <windows.h>
 * or after the DDK headers.
 */
#ifndef RIG_KERNEL_RIG_USER_H
#define RIG_KERNEL_RIG_USER_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

#include "rig/kernel/rig_api.h"

struct RigUserProcess;

/* Counts the kernel's boots; caller processes of another boot are gone. */
RIG_API ULONG RigUserGeneration(void);

/* A caller: the rig duplicates HostProcess (which must allow reading,
 * writing and mapping memory, and duplicating handles). NULL on failure. */
RIG_API struct RigUserProcess *RigUserProcessOpen(HANDLE HostProcess, ULONG ProcessId, BOOLEAN Is32Bit);
/* The caller has gone: every handle it left open is closed (cleanup, then
 * close), then whatever drivers still map or lock in it is a bug check.
 * The process may not be used again. */
RIG_API void RigUserProcessExit(struct RigUserProcess *Process);
/* The machine lets go of a caller that still runs (it shuts down): its
 * handles are closed as at its exit, but what drivers mapped into it
 * stays mapped in the process, which may still be reading it, until the
 * process unmaps it or ends. The process may not be used again. */
RIG_API void RigUserProcessDetach(struct RigUserProcess *Process);

/* The user-mode paths of the enabled interfaces of a class, as one
 * multi-string (each path ends with a NUL, then one more NUL). *Needed
 * gets its length in characters; STATUS_BUFFER_TOO_SMALL when Chars is
 * less. */
RIG_API LONG RigUserInterfaces(const GUID *Class, wchar_t *Paths, ULONG Chars, ULONG *Needed);

/* Opens a device by a user-mode path (\\?\...). Handles are numbers of the
 * rig's, never 0. */
RIG_API LONG RigUserOpen(struct RigUserProcess *Process, const wchar_t *Path, ULONG DesiredAccess, ULONG64 *Handle);
/* IRP_MJ_DEVICE_CONTROL from user mode (METHOD_BUFFERED codes), waited
 * for; *Returned gets the information of a request that did not fail
 * (0 otherwise). */
RIG_API LONG RigUserDeviceControl(struct RigUserProcess *Process, ULONG64 Handle, ULONG Code, const void *Input,
                                  ULONG InputBytes, void *Output, ULONG OutputBytes, ULONG *Returned);
/* IRP_MJ_DEVICE_CONTROL from user mode with a METHOD_NEITHER code: the
 * IRP carries the caller's own addresses (Type3InputBuffer and UserBuffer),
 * which the driver reaches in the caller's process, as on the platform;
 * nothing is copied here. Waited for; *Returned as above. */
RIG_API LONG RigUserDeviceControlNeither(struct RigUserProcess *Process, ULONG64 Handle, ULONG Code,
                                         ULONG64 InputAddress, ULONG InputBytes, ULONG64 OutputAddress,
                                         ULONG OutputBytes, ULONG *Returned);
/* Opens a file relative to one of the caller's handles (the related file,
 * on its device), with a counted name of NameBytes bytes that may be
 * binary: how a kernel-streaming pin is created on its filter. */
RIG_API LONG RigUserOpenRelated(struct RigUserProcess *Process, ULONG64 Parent, const void *Name, ULONG NameBytes,
                                ULONG DesiredAccess, ULONG64 *Handle);
/* IRP_MJ_CLEANUP now, IRP_MJ_CLOSE when the file's last reference goes. */
RIG_API LONG RigUserClose(struct RigUserProcess *Process, ULONG64 Handle);
RIG_API ULONG RigUserOpenHandles(struct RigUserProcess *Process);

#endif
