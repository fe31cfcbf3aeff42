/*
 * ke_private.h - what the processor's modules of the rig kernel (IRQL, spin
 * locks, dispatcher, DPCs, timers, clock, interrupts, registers, memory)
 * share among themselves and nobody else.
 *
 * The emulated machine is one processor served by many host threads: each
 * host thread has its own IRQL; interrupt service routines and DPCs run on
 * whichever thread reaches a point where they may run (a clock step, an
 * IRQL drop, the end of a register access) with its IRQL low enough.
 */
#ifndef RIG_KERNEL_KE_PRIVATE_H
#define RIG_KERNEL_KE_PRIVATE_H

#include "rig/kernel/rigk.h"
#include "rig/kernel/host.h"
#include "rig/kernel/rig_ke.h"
#include "rig/kernel/trace.h"

#if __has_include("rig/kernel/rig_verifier.h")
#include "rig/kernel/rig_verifier.h"
#else
extern "C" __declspec(dllexport) void RigBugCheck(const char *What, ...);
#endif

/* Per host thread state of the emulated processor. */
struct KeThreadState {
  KIRQL Irql;
  LONG SpinLocksHeld;
  LONG DeviceDepth; /* inside a device's callback: no interrupt delivery */
};

KeThreadState *KeThisThread(void);
/* A nonzero value that names the calling thread (owner of locks). */
PKTHREAD KeThreadToken(void);

/* Sets the IRQL with no check and nothing run on the way down. */
KIRQL KeIrqlSetRaw(KIRQL NewIrql);
/* Lowers the IRQL with the checks, then runs what became runnable. */
void KeIrqlLower(KIRQL NewIrql);
/* A point where pending interrupts and DPCs may run on this thread. */
void KeServicePending(void);

/* Clock. */
LONGLONG ClockNow(void);
LONGLONG ClockSystemTimeBase(void);
bool ClockIsVirtual(void);
/* The time the machine was last stepped to, as host monotonic time (real
 * time mode; in virtual mode the clock's own time). */
LONGLONG ClockStepHostTime(void);
/* Moves the clock to at least Target; may run clients, ISRs and DPCs. */
void ClockAdvanceTo(LONGLONG Target, bool MayBlock);
void ClockReset(void);
void ClockStopRealTime(void);

/* Spin lock primitives without IRQL rules (interrupt spin locks). */
void KeSpinLockTakeRaw(PKSPIN_LOCK Lock);
void KeSpinLockGiveRaw(PKSPIN_LOCK Lock);

/* Types of dispatcher objects, as the kernel numbers them in Header.Type. */
const UCHAR OBJECT_EVENT_NOTIFICATION = 0;
const UCHAR OBJECT_EVENT_SYNCHRONIZATION = 1;
const UCHAR OBJECT_MUTANT = 2;
const UCHAR OBJECT_TIMER_NOTIFICATION = 8;
const UCHAR OBJECT_TIMER_SYNCHRONIZATION = 9;

/* Dispatcher (events, mutexes, timers, waits) shares one lock. */
void DispatcherLock(void);
void DispatcherUnlock(void);
void DispatcherWakeAll(void);
/* Converts a kernel time-out (negative relative, positive absolute system
 * time) to an interrupt-time deadline. */
LONGLONG DispatcherDeadline(LONGLONG Timeout);
/* Earliest deadline of a thread in a timed wait; negative when none. */
LONGLONG DispatcherNextDeadline(void);
/* Wakes the waiters and returns once every wait whose deadline is at or
 * before Now has ended (virtual time only). */
void DispatcherTimeReached(LONGLONG Now);

/* Timers, called by the clock. */
LONGLONG TimerNextDue(void); /* negative when none is armed */
void TimersExpire(LONGLONG Now);
void TimersReset(void);

/* DPC queue. */
void DpcDrain(void);
void DpcReset(void);

/* Interrupt lines: serves what the thread's IRQL lets through. With
 * WaitForLines, waits for a delivery under way on another thread instead
 * of leaving the lines to it. */
void InterruptsSample(bool WaitForLines);
void InterruptsReset(void);

/* Device callbacks (clock clients, registers, ports) run one at a time. */
void DeviceEnter(void);
void DeviceLeave(void);

/* Kernel address space: reserved ranges above MmUserProbeAddress. */
void *KernelSpaceReserve(SIZE_T Bytes);
void *KernelSpaceMapSection(void *Section, SIZE_T Bytes);
void KernelSpaceRelease(void *Address, bool IsView);

#endif
