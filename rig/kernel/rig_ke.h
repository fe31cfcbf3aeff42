/*
 * rig_ke.h - what tests and the rig's host programs use of the emulated
 * processor: the clock and its clients, interrupt lines, device registers
 * and ports, and physical memory.
 *
 * Include it after <windows.h> or after the DDK headers; it uses only types
 * that both define.
 *
 * Time is counted in 100-ns units from the rig's boot (the interrupt time).
 * In virtual mode (the default) time moves only when RigClockAdvance or a
 * processor stall moves it; in real time mode it follows the host clock.
 */
#ifndef RIG_KERNEL_RIG_KE_H
#define RIG_KERNEL_RIG_KE_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

#include "rig/kernel/rig_api.h"

typedef LARGE_INTEGER PHYSICAL_ADDRESS;

/* Clock. */
enum RigClockMode { RigClockVirtual = 0, RigClockRealTime = 1 };

/* A device that moves with the clock. AdvanceTo brings it to Now (it may
 * assert or release interrupt lines, nothing more); NextEvent gives the time
 * of its next event after the time it was last advanced to, or a negative
 * value for none. The record must stay valid while it is registered. */
struct RigClockClient {
  void *Context;
  void (*AdvanceTo)(void *Context, LONGLONG Now);
  LONGLONG (*NextEvent)(void *Context);
};

RIG_API void RigClockSetMode(RigClockMode Mode);
RIG_API RigClockMode RigClockGetMode(void);
RIG_API LONGLONG RigClockNow(void);
/* Virtual mode: moves time forward by Delta, stepping from event to event
 * (clients, interrupts, kernel timers, DPCs and timed waits at each step).
 * Real time mode: waits Delta of host time. */
RIG_API void RigClockAdvance(LONGLONG Delta);
/* Real time mode, at PASSIVE_LEVEL with no spin lock held: when the
 * clock's own thread is late for what falls due (the host gave its
 * processor to something else), steps the machine to now on this thread,
 * its interrupts and DPCs included; otherwise returns at once. For a
 * thread of the machine that wakes often anyway. */
RIG_API void RigClockCatchUp(void);
/* Sleeps Units of 100 ns of host time without the Wine server (a host
 * sleep, not a wait): for a thread of the machine that polls. */
RIG_API void RigHostNap(LONGLONG Units);
RIG_API void RigClockAddClient(const RigClockClient *Client);
/* Threads now in a wait with a time-out (so a test can tell that a thread
 * has begun its wait before it moves the clock). */
RIG_API ULONG RigClockTimedWaits(void);
/* Threads now blocked in a wait on dispatcher objects (events, mutexes,
 * timers; timed or not) or a fast mutex that has not been satisfied: a test that sees a
 * thread counted here knows it waits, without a pause of host time. */
RIG_API ULONG RigKeBlockedWaits(void);
RIG_API void RigClockRemoveClient(const RigClockClient *Client);

/* Interrupt lines, numbered as the vectors that drivers connect to. */
const ULONG RIG_INTERRUPT_LINES = 64;
RIG_API void RigInterruptLineSet(ULONG Line, BOOLEAN Asserted);
/* Times that the asserted line found no service routine that claimed it. */
RIG_API ULONG RigInterruptUnclaimedCount(ULONG Line);
/* Service routines connected to the line. */
RIG_API ULONG RigInterruptConnectedCount(ULONG Line);

/* Device registers. Width is 1, 2 or 4 bytes; Offset is from the region's
 * base. A region may be mapped (MmMapIoSpace) only while it is registered;
 * after it is unregistered, reads through an old mapping give all ones and
 * writes are dropped, as on a bus with no device behind the address. */
struct RigMmioOps {
  ULONG (*Read)(void *Context, ULONG Offset, ULONG Width);
  void (*Write)(void *Context, ULONG Offset, ULONG Width, ULONG Value);
};
RIG_API LONG RigMmioRegister(PHYSICAL_ADDRESS Base, ULONG Size, const RigMmioOps *Ops, void *Context);
RIG_API void RigMmioUnregister(PHYSICAL_ADDRESS Base);

/* I/O ports; Offset is from the first port of the range. */
struct RigPortOps {
  ULONG (*Read)(void *Context, USHORT Offset, ULONG Width);
  void (*Write)(void *Context, USHORT Offset, ULONG Width, ULONG Value);
};
RIG_API LONG RigPortRegister(USHORT Port, USHORT Count, const RigPortOps *Ops, void *Context);
RIG_API void RigPortUnregister(USHORT Port);

/* Physical memory. Every block is backed by its own section, whose first
 * byte is the block's first byte, so a view of it starts at a 64 KB
 * boundary. Kernel memory lies above MmUserProbeAddress. */
RIG_API void *RigPhysToHost(PHYSICAL_ADDRESS Physical, SIZE_T Length);
RIG_API BOOLEAN RigMemorySectionOf(const void *Address, HANDLE *Section, ULONG64 *Offset);
/* Nonpaged blocks of whole pages (for the pool); zeroed when new. */
RIG_API void *RigMemoryAllocatePages(SIZE_T Bytes);
RIG_API void RigMemoryFreePages(void *Address);
/* The next Count contiguous allocations fail (0 ends the injection). */
RIG_API void RigMemoryFailContiguous(ULONG Count);
/* Contiguous allocations not yet freed: their number and bytes. */
RIG_API ULONG RigMemoryContiguousInUse(SIZE_T *Bytes);

/* Boot and shutdown of the processor's state: virtual mode at time 0, no
 * queued DPCs, armed timers or asserted lines. Shutdown also stops the
 * real time clock thread. */
RIG_API void RigKeBoot(void);
RIG_API void RigKeShutdown(void);

#endif
