/*
 * pipe_server.h - the machine's named pipe: the bridge's requests of
 * user-mode programs in other processes (callers, interfaces, handles and
 * device control) and what tests and scripts ask of the machine itself
 * (pool use, live callers, the clock, shutdown).
 */
#ifndef RIG_HOSTS_VKMACHINE_PIPE_SERVER_H
#define RIG_HOSTS_VKMACHINE_PIPE_SERVER_H

#include <windows.h>

struct Machine;

/* Serves Name from a thread of its own for the booted machine M; Shutdown
 * is set when a client asks the machine to shut down. false when the pipe
 * cannot be made (another machine serves that name). */
bool PipeServerStart(const wchar_t *Name, HANDLE Shutdown, Machine *M);

/* Lets no more requests reach the kernel and waits for those under way. */
void PipeServerStop(void);

#endif
