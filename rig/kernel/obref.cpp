/*
 * obref.cpp - references to objects by handle: ObReferenceObjectByHandle,
 * the object type exports that drivers pass to it (ExEventObjectType), and
 * the kernel events that stand for a caller's events (event_forward.h).
 *
 * A kernel handle names an object of the rig's own handle table. Any other
 * handle is a handle of the process the thread runs in: the caller's. The
 * rig takes it over into its own process through the caller's process
 * handle (so the same code serves a caller in another process), checks
 * what it names and, for a user-mode reference, the access the caller was
 * granted, and gives a kernel event whose sets and resets reach the
 * caller's event. Each reference of a user handle gives a new such event;
 * its last dereference closes the rig's copy of the handle.
 */
#include "rig/kernel/event_forward.h"

#include "rig/kernel/host.h"
#include "rig/kernel/host_caller.h"
#include "rig/kernel/object.h"
#include "rig/kernel/process.h"
#include "rig/kernel/rig_verifier.h"
#include "rig/kernel/trace.h"

/* Pool tag of the events that stand for a caller's events. */
static const ULONG TAG_EVENT = 'tnvE';
static const ULONG FORWARD_MARKER = 0x44574645; /* "EFWD" */

struct ForwardingEvent {
  KEVENT Event; /* first: what the driver gets */
  void *Host;   /* the caller's event, taken over into the rig's process */
  ULONG Marker;
};

/* A forwarding event's header carries the size of the whole record, which
 * no plain KEVENT has. */
static const UCHAR FORWARD_HEADER_SIZE = (UCHAR)(sizeof(ForwardingEvent) / sizeof(LONG));

static void ForwardingEventDelete(void *Body)
{
  ForwardingEvent *event = static_cast<ForwardingEvent *>(Body);
  event->Marker = 0;
  HostHandleClose(event->Host);
}

static const ObjectType EventObjectType = {"Event", ForwardingEventDelete};

static POBJECT_TYPE EventTypeValue = (POBJECT_TYPE)&EventObjectType;
/* The headers declare the type exports as imports; the kernel defines them
 * under their exported names. */
extern "C" __declspec(dllexport) POBJECT_TYPE *RigExEventObjectType __asm__("ExEventObjectType");
POBJECT_TYPE *RigExEventObjectType = &EventTypeValue;

static ForwardingEvent *ForwardingOf(PRKEVENT Event)
{
  if (Event->Header.Size != FORWARD_HEADER_SIZE)
    return NULL;
  ForwardingEvent *forwarding = CONTAINING_RECORD(Event, ForwardingEvent, Event);
  return forwarding->Marker == FORWARD_MARKER ? forwarding : NULL;
}

void EventForwardSet(PRKEVENT Event)
{
  ForwardingEvent *forwarding = ForwardingOf(Event);
  if (forwarding != NULL) {
    TraceStage(TraceEventSet);
    HostEventSet(forwarding->Host);
  }
}

void EventForwardReset(PRKEVENT Event)
{
  ForwardingEvent *forwarding = ForwardingOf(Event);
  if (forwarding != NULL)
    HostEventReset(forwarding->Host);
}

/* The specific rights that the generic rights of an event stand for. */
static ACCESS_MASK MapEventAccess(ACCESS_MASK Access)
{
  ACCESS_MASK mapped = Access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (Access & GENERIC_READ)
    mapped |= STANDARD_RIGHTS_READ | EVENT_QUERY_STATE;
  if (Access & GENERIC_WRITE)
    mapped |= STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE;
  if (Access & GENERIC_EXECUTE)
    mapped |= STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE;
  if (Access & GENERIC_ALL)
    mapped |= EVENT_ALL_ACCESS;
  return mapped;
}

static bool IsKernelHandle(HANDLE Handle) { return (LONG_PTR)Handle < 0; }

static NTSTATUS ReferenceCallerEvent(HANDLE Handle, ACCESS_MASK DesiredAccess, KPROCESSOR_MODE AccessMode,
                                     PVOID *Object, POBJECT_HANDLE_INFORMATION HandleInformation)
{
  RigProcess *process = ProcessCurrent();
  if (process->Exited)
    return STATUS_INVALID_HANDLE;
  HostObjectKind kind = HostObjectNone;
  uint32_t granted = 0;
  void *host = HostCallerTakeHandle(process->HostProcess, (ULONG64)(ULONG_PTR)Handle, &kind, &granted);
  if (host == NULL)
    return STATUS_INVALID_HANDLE;
  if (kind != HostObjectEvent) {
    HostHandleClose(host);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  ACCESS_MASK wanted = MapEventAccess(DesiredAccess);
  if (AccessMode == UserMode && (wanted & ~(ACCESS_MASK)granted) != 0) {
    HostHandleClose(host);
    return STATUS_ACCESS_DENIED;
  }
  ForwardingEvent *event =
      static_cast<ForwardingEvent *>(ObjectCreate(&EventObjectType, sizeof(ForwardingEvent), TAG_EVENT));
  if (event == NULL) {
    HostHandleClose(host);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeEvent(&event->Event, SynchronizationEvent, FALSE);
  event->Event.Header.Size = FORWARD_HEADER_SIZE;
  event->Host = host;
  event->Marker = FORWARD_MARKER;
  if (HandleInformation != NULL) {
    HandleInformation->HandleAttributes = 0;
    HandleInformation->GrantedAccess = granted;
  }
  *Object = event;
  return STATUS_SUCCESS;
}

RIG_EXPORT NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                    KPROCESSOR_MODE AccessMode, PVOID *Object,
                                                    POBJECT_HANDLE_INFORMATION HandleInformation)
{
  *Object = NULL;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: ObReferenceObjectByHandle at IRQL %u", KeGetCurrentIrql());
    return STATUS_INVALID_HANDLE;
  }
  if (Handle == NULL)
    return STATUS_INVALID_HANDLE;
  if (IsKernelHandle(Handle)) {
    /* User mode cannot name the kernel's handles. */
    if (AccessMode == UserMode)
      return STATUS_INVALID_HANDLE;
    NTSTATUS status = ObjectHandleReference(Handle, reinterpret_cast<const ::ObjectType *>(ObjectType), Object);
    if (NT_SUCCESS(status) && HandleInformation != NULL) {
      HandleInformation->HandleAttributes = 0;
      HandleInformation->GrantedAccess = DesiredAccess;
    }
    return status;
  }
  if (ObjectType != EventTypeValue) {
    RigBugCheck("NOT_IMPLEMENTED: ObReferenceObjectByHandle of a caller's handle as a %s object",
                ObjectType == NULL ? "typeless" : reinterpret_cast<const ::ObjectType *>(ObjectType)->Name);
    return STATUS_NOT_IMPLEMENTED;
  }
  return ReferenceCallerEvent(Handle, DesiredAccess, AccessMode, Object, HandleInformation);
}
