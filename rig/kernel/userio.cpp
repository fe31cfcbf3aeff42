/*
 * userio.cpp - the requests of user-mode callers (see rig_user.h): caller
 * processes, their handles on devices, and the I/O manager's part of
 * their requests.
 *
 * Each request runs in the thread that carries it, in the caller's process
 * (ProcessEnter), with UserMode as its requestor mode: so a driver that
 * maps, locks or references something for the request reaches the caller.
 * A device-control request's buffers are METHOD_BUFFERED ones: the input
 * is copied into a system buffer and the output copied back only when the
 * request did not fail. A METHOD_NEITHER request carries the caller's own
 * addresses, which the driver reaches through the caller's process. The access that a code requires is checked against
 * the access the handle was opened with, as the I/O manager does.
 */
#include "rig/kernel/rigk.h"

#include <map>
#include <string.h>

#include "rig/kernel/host.h"
#include "rig/kernel/host_caller.h"
#include "rig/kernel/interface.h"
#include "rig/kernel/iomgr.h"
#include "rig/kernel/mm_user.h"
#include "rig/kernel/pnp_private.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_user.h"
#include "rig/kernel/rig_verifier.h"

struct UserHandle {
  RigProcess *Process;
  PFILE_OBJECT File;  /* the handle's reference */
  RigPnpDevice *Node; /* the device whose stack it is open on; may be NULL */
  bool MayRead;
  bool MayWrite;
};

static HostLock TableLock;
static std::map<RigProcess *, bool> Callers; /* live caller processes */
/* METHOD_NEITHER requests under way, by caller: cancelled at its exit, as
 * the platform cancels an exiting thread's requests. */
static std::multimap<RigProcess *, PIRP> InFlight;
static std::map<ULONG64, UserHandle> Handles;
static ULONG64 NextHandle = 1;
static volatile LONG Generation;

void UserIoBoot(void)
{
  HostLockEnter(&TableLock);
  Callers.clear();
  Handles.clear();
  InFlight.clear();
  NextHandle = 1;
  HostLockLeave(&TableLock);
  InterlockedIncrement(&Generation);
}

static bool Passive(const char *Routine)
{
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: %s at IRQL %u", Routine, KeGetCurrentIrql());
    return false;
  }
  return true;
}

static RigProcess *CallerOf(RigUserProcess *Process)
{
  RigProcess *process = reinterpret_cast<RigProcess *>(Process);
  HostLockEnter(&TableLock);
  bool live = Callers.count(process) != 0;
  HostLockLeave(&TableLock);
  return live ? process : NULL;
}

/* The handle's file with a reference of the caller's, if Process owns it. */
static bool TakeFile(RigProcess *Process, ULONG64 Handle, UserHandle *Entry)
{
  HostLockEnter(&TableLock);
  auto found = Handles.find(Handle);
  bool owned = found != Handles.end() && found->second.Process == Process;
  if (owned) {
    *Entry = found->second;
    ObfReferenceObject(Entry->File);
  }
  HostLockLeave(&TableLock);
  return owned;
}

RIG_EXPORT ULONG RigUserGeneration(void) { return (ULONG)Generation; }

RIG_EXPORT RigUserProcess *RigUserProcessOpen(HANDLE HostProcess, ULONG ProcessId, BOOLEAN Is32Bit)
{
  if (!Passive("RigUserProcessOpen"))
    return NULL;
  HostObjectKind kind;
  uint32_t granted;
  /* The rig's own copy of the handle, with the access it was given. */
  void *own = HostCallerTakeHandle(HostCallerSelf(), (ULONG64)(ULONG_PTR)HostProcess, &kind, &granted);
  if (own == NULL)
    return NULL;
  RigProcess *process = ProcessCreate(own, ProcessId, Is32Bit);
  if (process == NULL)
    return NULL;
  HostLockEnter(&TableLock);
  Callers[process] = true;
  HostLockLeave(&TableLock);
  return reinterpret_cast<RigUserProcess *>(process);
}

RIG_EXPORT LONG RigUserInterfaces(const GUID *Class, wchar_t *Paths, ULONG Chars, ULONG *Needed)
{
  std::vector<std::wstring> paths;
  InterfacesUserPaths(Class, &paths);
  std::wstring all;
  for (const std::wstring &p : paths) {
    all += p;
    all.push_back(0);
  }
  all.push_back(0);
  *Needed = (ULONG)all.size();
  if (Chars < all.size())
    return STATUS_BUFFER_TOO_SMALL;
  memcpy(Paths, all.data(), all.size() * sizeof(wchar_t));
  return STATUS_SUCCESS;
}

static bool Grants(ULONG Access, ULONG Specific)
{
  return (Access & (Specific | GENERIC_ALL | MAXIMUM_ALLOWED)) != 0 ||
         (Specific == FILE_READ_DATA && (Access & GENERIC_READ)) ||
         (Specific == FILE_WRITE_DATA && (Access & GENERIC_WRITE));
}

RIG_EXPORT LONG RigUserOpen(RigUserProcess *Process, const wchar_t *Path, ULONG DesiredAccess, ULONG64 *Handle)
{
  *Handle = 0;
  if (!Passive("RigUserOpen"))
    return STATUS_INVALID_LEVEL;
  RigProcess *process = CallerOf(Process);
  if (process == NULL)
    return STATUS_INVALID_HANDLE;
  PDEVICE_OBJECT device = NULL;
  std::wstring remaining;
  NTSTATUS status = InterfaceResolve(InterfaceKernelName(Path), &device, &remaining);
  if (!NT_SUCCESS(status))
    return status;
  UNICODE_STRING rest;
  rest.Buffer = const_cast<PWSTR>(remaining.c_str());
  rest.Length = rest.MaximumLength = (USHORT)(remaining.size() * sizeof(WCHAR));
  /* Counted before the open reaches the driver: see PnpUserHandleOpening. */
  RigPnpDevice *node = PnpNodeOfStack(device);
  if (node != NULL && !PnpUserHandleOpening(node)) {
    ObjectDereference(device);
    return STATUS_DELETE_PENDING;
  }
  PFILE_OBJECT file = NULL;
  RigProcess *previous = ProcessEnter(process);
  status = FileOpen(device, &rest, DesiredAccess, &file);
  ProcessLeave(previous);
  ObjectDereference(device);
  if (!NT_SUCCESS(status)) {
    if (node != NULL)
      PnpUserHandleClosed(node);
    return status;
  }
  HostLockEnter(&TableLock);
  ULONG64 handle = NextHandle++;
  Handles[handle] =
      UserHandle{process, file, node, Grants(DesiredAccess, FILE_READ_DATA), Grants(DesiredAccess, FILE_WRITE_DATA)};
  HostLockLeave(&TableLock);
  *Handle = handle;
  return STATUS_SUCCESS;
}

/* Whether the handle was opened with the access that Code requires. */
static bool HandleGrants(const UserHandle &Entry, ULONG Code)
{
  ULONG required = (Code >> 14) & 3;
  return !((required & FILE_READ_ACCESS) && !Entry.MayRead) && !((required & FILE_WRITE_ACCESS) && !Entry.MayWrite);
}

/* A device-control request on the handle's file, with UserMode as its
 * requestor; NULL with *Status set when there is no memory for it. */
static RigIoRequest *UserControlRequest(const UserHandle &Entry, NTSTATUS *Status)
{
  RigIoRequest *request = RigIoRequestCreate(Entry.File->DeviceObject, IRP_MJ_DEVICE_CONTROL, 0, Entry.File);
  if (request == NULL) {
    *Status = STATUS_INSUFFICIENT_RESOURCES;
    return NULL;
  }
  RigIoRequestIrp(request)->RequestorMode = UserMode;
  return request;
}

/* Sends the request in the caller's process and waits for it to complete;
 * its status, and its information in *Information. */
static NTSTATUS SendInCaller(RigProcess *Process, RigIoRequest *Request, ULONG_PTR *Information)
{
  RigProcess *previous = ProcessEnter(Process);
  RigIoRequestSend(Request);
  ProcessLeave(previous);
  RigIoRequestWait(Request, HOST_INFINITE);
  *Information = 0;
  return RigIoRequestStatus(Request, Information);
}

RIG_EXPORT LONG RigUserDeviceControl(RigUserProcess *Process, ULONG64 Handle, ULONG Code, const void *Input,
                                     ULONG InputBytes, void *Output, ULONG OutputBytes, ULONG *Returned)
{
  *Returned = 0;
  if (!Passive("RigUserDeviceControl"))
    return STATUS_INVALID_LEVEL;
  RigProcess *process = CallerOf(Process);
  UserHandle entry;
  if (process == NULL || !TakeFile(process, Handle, &entry))
    return STATUS_INVALID_HANDLE;
  NTSTATUS status = STATUS_SUCCESS;
  if (METHOD_FROM_CTL_CODE(Code) != METHOD_BUFFERED) {
    RigBugCheck("NOT_IMPLEMENTED: the bridge carries METHOD_BUFFERED device controls only (code %#x)", Code);
    status = STATUS_NOT_IMPLEMENTED;
  } else if (!HandleGrants(entry, Code)) {
    status = STATUS_ACCESS_DENIED;
  }
  RigIoRequest *request = NT_SUCCESS(status) ? UserControlRequest(entry, &status) : NULL;
  if (request != NULL) {
    PIRP irp = RigIoRequestIrp(request);
    status = IrpSetIoctlBuffers(irp, Code, const_cast<void *>(Input), InputBytes, Output, OutputBytes);
    if (NT_SUCCESS(status)) {
      ULONG_PTR information = 0;
      status = SendInCaller(process, request, &information);
      if (!NT_ERROR(status)) {
        ULONG bytes = information < OutputBytes ? (ULONG)information : OutputBytes;
        if (bytes > 0 && irp->AssociatedIrp.SystemBuffer != NULL)
          memcpy(Output, irp->AssociatedIrp.SystemBuffer, bytes);
        *Returned = (ULONG)information;
      }
    }
    RigIoRequestFree(request);
  }
  ObfDereferenceObject(entry.File);
  return status;
}

static void CloseEntry(const UserHandle &Entry)
{
  RigProcess *previous = ProcessEnter(Entry.Process);
  FileCleanup(Entry.File);
  ObfDereferenceObject(Entry.File);
  ProcessLeave(previous);
  if (Entry.Node != NULL)
    PnpUserHandleClosed(Entry.Node);
}

RIG_EXPORT LONG RigUserClose(RigUserProcess *Process, ULONG64 Handle)
{
  if (!Passive("RigUserClose"))
    return STATUS_INVALID_LEVEL;
  RigProcess *process = CallerOf(Process);
  HostLockEnter(&TableLock);
  auto found = Handles.find(Handle);
  bool owned = process != NULL && found != Handles.end() && found->second.Process == process;
  UserHandle entry = {};
  if (owned) {
    entry = found->second;
    Handles.erase(found);
  }
  HostLockLeave(&TableLock);
  if (!owned)
    return STATUS_INVALID_HANDLE;
  CloseEntry(entry);
  return STATUS_SUCCESS;
}

RIG_EXPORT ULONG RigUserOpenHandles(RigUserProcess *Process)
{
  RigProcess *process = reinterpret_cast<RigProcess *>(Process);
  ULONG count = 0;
  HostLockEnter(&TableLock);
  for (auto &entry : Handles)
    count += entry.second.Process == process ? 1 : 0;
  HostLockLeave(&TableLock);
  return count;
}

static void EndCaller(RigUserProcess *Process, bool KeepViews)
{
  RigProcess *process = CallerOf(Process);
  if (process == NULL)
    return;
  if (KeepViews)
    process->KeepsViews = TRUE;
  HostLockEnter(&TableLock);
  auto pending = InFlight.equal_range(process);
  for (auto it = pending.first; it != pending.second; ++it)
    IoCancelIrp(it->second); /* the request's thread frees it only after taking it out of the table */
  HostLockLeave(&TableLock);
  for (;;) {
    UserHandle entry = {};
    bool any = false;
    HostLockEnter(&TableLock);
    for (auto it = Handles.begin(); it != Handles.end(); ++it) {
      if (it->second.Process == process) {
        entry = it->second;
        Handles.erase(it);
        any = true;
        break;
      }
    }
    HostLockLeave(&TableLock);
    if (!any)
      break;
    CloseEntry(entry);
  }
  UserMappingsProcessExit(process);
  MdlLocksProcessExit(process);
  process->Exited = TRUE;
  HostLockEnter(&TableLock);
  Callers.erase(process);
  HostLockLeave(&TableLock);
  ProcessDereference(process);
}

RIG_EXPORT void RigUserProcessExit(RigUserProcess *Process)
{
  if (Passive("RigUserProcessExit"))
    EndCaller(Process, false);
}

RIG_EXPORT void RigUserProcessDetach(RigUserProcess *Process)
{
  if (Passive("RigUserProcessDetach"))
    EndCaller(Process, true);
}

RIG_EXPORT LONG RigUserDeviceControlNeither(RigUserProcess *Process, ULONG64 Handle, ULONG Code, ULONG64 InputAddress,
                                            ULONG InputBytes, ULONG64 OutputAddress, ULONG OutputBytes, ULONG *Returned)
{
  *Returned = 0;
  if (!Passive("RigUserDeviceControlNeither"))
    return STATUS_INVALID_LEVEL;
  RigProcess *process = CallerOf(Process);
  UserHandle entry;
  if (process == NULL || !TakeFile(process, Handle, &entry))
    return STATUS_INVALID_HANDLE;
  NTSTATUS status = STATUS_SUCCESS;
  if (process->Is32Bit) {
    /* The structures behind the addresses (stream headers, kernel-streaming
     * requests) would have a 32-bit caller's layout, which nothing here
     * converts. */
    RigBugCheck("NOT_IMPLEMENTED: METHOD_NEITHER requests of 32-bit callers (code %#x)", Code);
    status = STATUS_NOT_IMPLEMENTED;
  } else if (METHOD_FROM_CTL_CODE(Code) != METHOD_NEITHER) {
    status = STATUS_INVALID_PARAMETER;
  } else if (!HandleGrants(entry, Code)) {
    status = STATUS_ACCESS_DENIED;
  }
  RigIoRequest *request = NT_SUCCESS(status) ? UserControlRequest(entry, &status) : NULL;
  if (request != NULL) {
    PIRP irp = RigIoRequestIrp(request);
    irp->UserBuffer = (PVOID)(ULONG_PTR)OutputAddress;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.DeviceIoControl.IoControlCode = Code;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBytes;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBytes;
    stack->Parameters.DeviceIoControl.Type3InputBuffer = (PVOID)(ULONG_PTR)InputAddress;
    HostLockEnter(&TableLock);
    auto pending = InFlight.insert(std::make_pair(process, irp));
    HostLockLeave(&TableLock);
    ULONG_PTR information = 0;
    status = SendInCaller(process, request, &information);
    HostLockEnter(&TableLock);
    InFlight.erase(pending);
    HostLockLeave(&TableLock);
    if (!NT_ERROR(status))
      *Returned = (ULONG)information;
    RigIoRequestFree(request);
  }
  ObfDereferenceObject(entry.File);
  return status;
}

RIG_EXPORT LONG RigUserOpenRelated(RigUserProcess *Process, ULONG64 Parent, const void *Name, ULONG NameBytes,
                                   ULONG DesiredAccess, ULONG64 *Handle)
{
  *Handle = 0;
  if (!Passive("RigUserOpenRelated"))
    return STATUS_INVALID_LEVEL;
  RigProcess *process = CallerOf(Process);
  UserHandle parent;
  if (process == NULL || !TakeFile(process, Parent, &parent))
    return STATUS_INVALID_HANDLE;
  /* Counted before the open reaches the driver, as RigUserOpen does. */
  RigPnpDevice *node = parent.Node;
  if (node != NULL && !PnpUserHandleOpening(node)) {
    ObfDereferenceObject(parent.File);
    return STATUS_DELETE_PENDING;
  }
  PFILE_OBJECT file = NULL;
  RigProcess *previous = ProcessEnter(process);
  NTSTATUS status = FileOpenRelated(parent.File, Name, NameBytes, DesiredAccess, &file);
  ProcessLeave(previous);
  ObfDereferenceObject(parent.File);
  if (!NT_SUCCESS(status)) {
    if (node != NULL)
      PnpUserHandleClosed(node);
    return status;
  }
  HostLockEnter(&TableLock);
  ULONG64 handle = NextHandle++;
  Handles[handle] =
      UserHandle{process, file, node, Grants(DesiredAccess, FILE_READ_DATA), Grants(DesiredAccess, FILE_WRITE_DATA)};
  HostLockLeave(&TableLock);
  *Handle = handle;
  return STATUS_SUCCESS;
}
