/*
 * callers.h - the user-mode programs that the machine serves over its
 * pipe, each a caller of the rig's kernel for as long as its process
 * lives.
 *
 * A program is known by a token that the machine gives it. The machine
 * opens the program's process itself (by the id it claims, which must be
 * the pipe client's), so the kernel can read, write and map the program's
 * memory and take over its handles, and it watches the process: when the
 * process ends (killed or not) or the program says it is leaving, the
 * caller is retired once its requests under way have returned, and the
 * kernel closes what the program left open and checks what drivers left
 * mapped or locked in it.
 */
#ifndef RIG_HOSTS_VKMACHINE_CALLERS_H
#define RIG_HOSTS_VKMACHINE_CALLERS_H

#include <windows.h>

struct RigUserProcess;

/* A new caller for the process ProcessId; 0 when it cannot be opened. */
ULONG64 CallersOpen(ULONG ProcessId, BOOLEAN Is32Bit);

/* The rig's process of a live caller, held for one request; NULL when the
 * token names no live caller or (ClientId not 0) a caller of another
 * process. Every successful CallersEnter is followed by CallersLeave. */
RigUserProcess *CallersEnter(ULONG64 Token, ULONG ClientId);
void CallersLeave(ULONG64 Token);

/* The program says it is leaving: returns when the caller is retired. */
void CallersExit(ULONG64 Token);

/* Callers not yet retired. */
ULONG CallersLive(void);

/* Retires every caller (the machine is shutting down), before the drivers
 * unload, and stops watching: each one's handles are closed as at its
 * exit, while what the drivers mapped into a program that still runs
 * stays in it (the program may be streaming from it). */
void CallersShutdown(void);

#endif
