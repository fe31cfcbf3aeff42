/*
 * process.h - the processes of the rig kernel, for its areas: the system
 * process that kernel threads run in, and one process object for every
 * user-mode caller that the bridge serves. A process object holds the host
 * handle through which the rig reads, writes and maps the caller's memory
 * and takes over its handles.
 *
 * Each host thread runs in one process at a time: the system process,
 * unless it is serving a caller (ProcessEnter) or has attached itself to
 * another process (KeStackAttachProcess).
 */
#ifndef RIG_KERNEL_PROCESS_H
#define RIG_KERNEL_PROCESS_H

#include "rig/kernel/rigk.h"

struct RigProcess {
  void *HostProcess; /* a real handle to the host process */
  ULONG Id;          /* what PsGetCurrentProcessId answers */
  BOOLEAN Is32Bit;   /* the caller is a 32-bit process */
  BOOLEAN IsSystem;
  BOOLEAN Exited;     /* the caller has gone; nothing more is done in it */
  BOOLEAN KeepsViews; /* let go while it runs: the views mapped into it stay */
};

/* Pool tag of process objects. */
const ULONG TAG_PROCESS = 'corP';

/* A new process object with one reference (the creator's), owning the host
 * handle; NULL without memory (the handle is then closed). */
RigProcess *ProcessCreate(void *HostProcess, ULONG Id, BOOLEAN Is32Bit);
void ProcessReference(RigProcess *Process);
void ProcessDereference(RigProcess *Process);

RigProcess *ProcessSystem(void);
/* The process the calling thread runs in; never NULL. */
RigProcess *ProcessCurrent(void);

/* Makes the calling thread run in Process (for a request it serves) and
 * gives the process it ran in before, for ProcessLeave. */
RigProcess *ProcessEnter(RigProcess *Process);
void ProcessLeave(RigProcess *Previous);

/* Whether [Address, Address + Bytes) lies on the calling thread's own stack:
 * memory of the rig itself, even below MmUserProbeAddress. */
bool ProcessIsOwnStack(const void *Address, SIZE_T Bytes);

/* Boot (the system process) and shutdown; the plug-and-play manager's boot
 * runs them around its own. */
void ProcessBoot(void);
void ProcessShutdown(void);

#endif
