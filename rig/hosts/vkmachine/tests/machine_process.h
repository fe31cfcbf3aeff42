/*
 * machine_process.h - vkmachine as a test runs it: a process of its own on
 * a pipe of the test's, reached by this test program through the bridge
 * (its device access) and through the pipe directly (what the machine
 * says of itself), and the other programs a test starts beside it.
 */
#ifndef RIG_HOSTS_VKMACHINE_TESTS_MACHINE_PROCESS_H
#define RIG_HOSTS_VKMACHINE_TESTS_MACHINE_PROCESS_H

#include <windows.h>

#include <string>
#include <vector>

struct MachineProcess {
  HANDLE Process;
  std::wstring Pipe;
};

/* Starts vkmachine with Cards cards on a pipe named for this test program
 * and points this program's bridge at it; false when it does not answer.
 * Options: more of vkmachine's options (--cable). */
bool MachineStart(MachineProcess *M, ULONG Cards = 1, bool VirtualClock = false, const wchar_t *Options = L"");
/* Asks it to shut down and gives its exit code (0: clean, no leak at the
 * drivers' unload); ~0u when it did not end. */
DWORD MachineStop(MachineProcess *M);

/* One request of the machine itself: *Count and *Value of its answer. */
bool MachineAsk(MachineProcess *M, ULONG Op, ULONG Code, ULONG *Count, ULONG64 *Value);
ULONG MachineCallers(MachineProcess *M);
/* The machine's clock (100-ns units), and moving it on (virtual clock
 * only: false otherwise). */
LONGLONG MachineClockNow(MachineProcess *M);
bool MachineClockAdvance(MachineProcess *M, LONGLONG Delta);
/* The rate card Index's clock runs at (its index at the machine); 0 when
 * there is no such card. */
ULONG MachineCardRate(MachineProcess *M, ULONG Index);
/* Bytes on card Index's MIDI input, one per MIDI byte time of the
 * machine's clock; false when there is no such card. */
bool MachineCardMidiIn(MachineProcess *M, ULONG Index, const BYTE *Bytes, ULONG Count);
/* What the machine's PnP manager does with card Index (a PipeCardAction):
 * its status. */
LONG MachineCardPnp(MachineProcess *M, ULONG Index, ULONG Action);
/* The machine sleeps in a sleeping state, or wakes for PowerSystemWorking:
 * the status of the transition (a failure NTSTATUS also when the machine
 * did not answer). */
LONG MachinePower(MachineProcess *M, ULONG SystemState);
/* The controller's master-volume direct call on card Index, as the WDM
 * driver makes it (Mode 0: levels 0-16, 1: mutes); false when the card
 * or its interface is not there. */
bool MachineCardVolume(MachineProcess *M, ULONG Index, ULONG Mode, ULONG Left, ULONG Right);
/* Pool blocks in the machine under the controller's tag of the shared
 * audio buffer (the buffer's and its mappings' records). */
ULONG MachineSharedBlocks(MachineProcess *M);
/* Waits (a bounded time) until the machine has Callers live callers. */
bool MachineWaitCallers(MachineProcess *M, ULONG Callers);

/* A program beside the machine (vkprobe or vkplay) started with Arguments
 * and a --ready event; returns once it says it streams (NULL if it did
 * not). ProbeStartStreaming: vkprobe streaming until it is killed. */
HANDLE StartStreaming(const wchar_t *Program, const wchar_t *Arguments);
HANDLE ProbeStartStreaming(void);
/* A program of this program's directory started with Arguments, not
 * waited for; NULL if it did not start. */
HANDLE ProgramStart(const wchar_t *Program, const wchar_t *Arguments);
/* The Windows path (ending in a backslash) of Folder, a folder of the
 * host's file system. */
std::wstring HostFolder(const char *Folder);
/* A program of Folder (a Windows path ending in a backslash; empty: this
 * program's) started with Arguments on the desktop Desktop of this
 * program's window station (NULL: this program's), not waited for; NULL
 * if it did not start. */
HANDLE ProgramStartOn(const std::wstring &Folder, const wchar_t *Program, const wchar_t *Arguments,
                      const wchar_t *Desktop);
/* The same for a program of the machine's tree (vkplay, vkks): the 64-bit
 * one, also when this test program is 32-bit. */
HANDLE MachineProgramStart(const wchar_t *Program, const wchar_t *Arguments);
/* CreateProcessW (in Directory; NULL: this program's) into a job that ends
 * the process when this program ends, suspended until it is in the job so
 * that nothing it starts escapes: a test that fails before it ends its
 * programs leaves none running. */
BOOL CreateKeptProcess(const std::wstring &Exe, std::vector<wchar_t> *Text, BOOL InheritHandles, STARTUPINFOW *Startup,
                       PROCESS_INFORMATION *Info, const wchar_t *Directory = NULL);
/* The program's exit code once it ends (~0u: it did not); or its end by
 * TerminateProcess, as a crash would end it. Both close the handle. */
DWORD ProgramEnd(HANDLE Program);
void ProgramKill(HANDLE Program);
/* vkprobe, vkplay or vkinstall with these arguments, to its end: its exit
 * code. */
DWORD ProbeRun(const wchar_t *Arguments);
DWORD VkplayRun(const wchar_t *Arguments);
DWORD InstallRun(const wchar_t *Arguments);
/* vkks, the kernel-streaming client, the same way. */
DWORD VkksRun(const wchar_t *Arguments);
/* vkplay to its end, with what it printed in *Output. */
DWORD VkplayRunReporting(const wchar_t *Arguments, std::string *Output);

#endif
