/*
 * process.cpp - process objects and the process each thread runs in
 * (see process.h), with the kernel's exports for them: IoGetCurrentProcess
 * (PsGetCurrentProcess), PsGetCurrentProcessId, PsGetProcessId,
 * PsInitialSystemProcess, IoIs32bitProcess, KeStackAttachProcess and
 * KeUnstackDetachProcess.
 */
#include "rig/kernel/process.h"

#include "rig/kernel/host.h"
#include "rig/kernel/host_caller.h"
#include "rig/kernel/object.h"
#include "rig/kernel/rig_verifier.h"

/* The system process's number, as on the platform. */
static const ULONG SYSTEM_PROCESS_ID = 4;

static void ProcessDelete(void *Body)
{
  RigProcess *process = static_cast<RigProcess *>(Body);
  if (process->HostProcess != NULL)
    HostHandleClose(process->HostProcess);
}

static const ObjectType ProcessObjectType = {"Process", ProcessDelete};

static RigProcess *SystemProcess;
static thread_local RigProcess *ThreadProcess; /* NULL: the system process */

extern "C" {
__declspec(dllexport) PEPROCESS PsInitialSystemProcess;
}

RigProcess *ProcessCreate(void *HostProcess, ULONG Id, BOOLEAN Is32Bit)
{
  RigProcess *process = static_cast<RigProcess *>(ObjectCreate(&ProcessObjectType, sizeof(RigProcess), TAG_PROCESS));
  if (process == NULL) {
    HostHandleClose(HostProcess);
    return NULL;
  }
  process->HostProcess = HostProcess;
  process->Id = Id;
  process->Is32Bit = Is32Bit;
  return process;
}

void ProcessReference(RigProcess *Process) { ObjectReference(Process); }
void ProcessDereference(RigProcess *Process) { ObjectDereference(Process); }

RigProcess *ProcessSystem(void) { return SystemProcess; }

RigProcess *ProcessCurrent(void) { return ThreadProcess != NULL ? ThreadProcess : SystemProcess; }

RigProcess *ProcessEnter(RigProcess *Process)
{
  RigProcess *previous = ThreadProcess;
  ThreadProcess = Process;
  return previous;
}

void ProcessLeave(RigProcess *Previous) { ThreadProcess = Previous; }

bool ProcessIsOwnStack(const void *Address, SIZE_T Bytes) { return HostOnThreadStack(Address, Bytes); }

void ProcessBoot(void)
{
  void *self = HostCallerOpenSelf();
  if (self == NULL) {
    RigBugCheck("PROCESS_INITIALIZATION_FAILED: no handle of the rig's own process");
    return;
  }
  SystemProcess = ProcessCreate(self, SYSTEM_PROCESS_ID, FALSE);
  if (SystemProcess == NULL) {
    RigBugCheck("PROCESS_INITIALIZATION_FAILED: no memory for the system process");
    return;
  }
  SystemProcess->IsSystem = TRUE;
  PsInitialSystemProcess = reinterpret_cast<PEPROCESS>(SystemProcess);
}

void ProcessShutdown(void)
{
  ThreadProcess = NULL;
  PsInitialSystemProcess = NULL;
  if (SystemProcess != NULL)
    ProcessDereference(SystemProcess);
  SystemProcess = NULL;
}

RIG_EXPORT PEPROCESS NTAPI IoGetCurrentProcess(VOID) { return reinterpret_cast<PEPROCESS>(ProcessCurrent()); }

RIG_EXPORT HANDLE NTAPI PsGetCurrentProcessId(VOID) { return (HANDLE)(ULONG_PTR)ProcessCurrent()->Id; }

RIG_EXPORT HANDLE NTAPI PsGetProcessId(PEPROCESS Process)
{
  return (HANDLE)(ULONG_PTR) reinterpret_cast<RigProcess *>(Process)->Id;
}

/* The requester of a request is the process that its thread runs in: the
 * rig serves each caller's requests in threads that run in its process. */
RIG_EXPORT BOOLEAN IoIs32bitProcess(PIRP Irp)
{
  (void)Irp;
  return ProcessCurrent()->Is32Bit;
}

/* What the caller's state record holds while the thread is attached. */
struct AttachState {
  RigProcess *Previous;
  ULONG Marker;
};
static const ULONG ATTACH_MARKER = 0x48435441; /* "ATCH" */

RIG_EXPORT VOID NTAPI KeStackAttachProcess(PKPROCESS Process, PVOID ApcState)
{
  if (KeGetCurrentIrql() > APC_LEVEL) {
    RigBugCheck("INVALID_PROCESS_ATTACH_ATTEMPT: KeStackAttachProcess at IRQL %u", KeGetCurrentIrql());
    return;
  }
  AttachState *state = static_cast<AttachState *>(ApcState);
  state->Previous = ProcessEnter(reinterpret_cast<RigProcess *>(Process));
  state->Marker = ATTACH_MARKER;
}

RIG_EXPORT VOID NTAPI KeUnstackDetachProcess(PVOID ApcState)
{
  AttachState *state = static_cast<AttachState *>(ApcState);
  if (state->Marker != ATTACH_MARKER) {
    RigBugCheck("INVALID_PROCESS_DETACH_ATTEMPT: KeUnstackDetachProcess with a state that no attach filled");
    return;
  }
  state->Marker = 0;
  ProcessLeave(state->Previous);
}
