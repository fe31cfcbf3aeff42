/*
 * pipe_message.h - whole messages on a message-mode pipe, for both ends of
 * the machine's pipe: a header record followed by its data.
 */
#ifndef RIG_BRIDGE_PIPE_MESSAGE_H
#define RIG_BRIDGE_PIPE_MESSAGE_H

#include <windows.h>

#include <string>
#include <vector>

/* The machine's pipe: Name if given, else the environment's, else the
 * default; a bare name is taken under the pipe prefix. */
std::wstring PipeMachineName(const wchar_t *Name);

/* The name of the section in which the machine serving Pipe (a full
 * pipe name) keeps its timing record (rig_trace.h). */
std::wstring PipeTraceName(const std::wstring &Pipe);

/* The routine that opens a pipe by name, as CreateFileW does. A program
 * linked with the bridge passes kernel32's own, so that opening the pipe
 * does not itself go through the bridge. */
typedef HANDLE(WINAPI *PipeOpenRoutine)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);

/* A connection to the pipe Name in message mode, or NULL when nothing
 * serves it. Every instance may be busy a moment while the machine makes
 * the next one: the connect then waits for one to come free, a few times,
 * rather than lose the request (a lost shutdown leaves a machine running). */
HANDLE PipeConnect(const wchar_t *Name, PipeOpenRoutine Open);

/* One message: Head (HeadBytes) then Data. false when the pipe is broken. */
bool PipeMessageWrite(HANDLE Pipe, const void *Head, ULONG HeadBytes, const void *Data, ULONG DataBytes);

/* One message into *Message (grown as the message needs, up to MaxBytes).
 * false when the pipe is broken or the message is longer than MaxBytes. */
bool PipeMessageRead(HANDLE Pipe, std::vector<BYTE> *Message, ULONG MaxBytes);

#endif
