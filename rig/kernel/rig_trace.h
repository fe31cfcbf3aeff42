/*
 * rig_trace.h - the live machine's timing record: when each interrupt of
 * the emulated PC was due and when its service, its DPC and the user event
 * it set ran, and when each device-control request from another program
 * arrived and was answered. A program in another process reads it from a
 * named section while it streams (the live benchmark) and matches it with
 * its own times.
 *
 * Times are the host's monotonic clock in 100-ns units, the same clock in
 * every process of the session (the performance counter). Each ring holds
 * the latest RIG_TRACE_ENTRIES records; the counts only grow, so entry k
 * lies at k % RIG_TRACE_ENTRIES.
 */
#ifndef RIG_KERNEL_RIG_TRACE_H
#define RIG_KERNEL_RIG_TRACE_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

#include "rig/kernel/rig_api.h"

const ULONG RIG_TRACE_ENTRIES = 1u << 17;
const ULONG RIG_TRACE_MAGIC = 0x63725456; /* "VTrc" */

/* One interrupt delivery: Raised when the line rose (the card's clock
 * time of the event), Serviced when its service routine was called, Dpc
 * when the first DPC after it began, EventSet when a program's event was
 * first set after it. 0: did not happen (yet). */
struct RigTracePeriod {
  LONGLONG Raised;
  LONGLONG Serviced;
  LONGLONG Dpc;
  LONGLONG EventSet;
};

/* One device-control request of another program. */
struct RigTraceRequest {
  LONGLONG Received;
  LONGLONG Answered;
  ULONG Code;
  ULONG Reserved;
};

struct RigTraceShared {
  ULONG Magic;
  ULONG Entries;
  volatile LONG64 Periods;
  volatile LONG64 Requests;
  RigTracePeriod Period[RIG_TRACE_ENTRIES];
  RigTraceRequest Request[RIG_TRACE_ENTRIES];
};

/* Starts the record in a section named Name that other processes open;
 * false when it cannot be made. Without it nothing is recorded. */
RIG_API BOOLEAN RigTraceShare(const wchar_t *Name);

/* A request from another program: its slot, then its answer. */
RIG_API LONG64 RigTraceRequestReceived(ULONG Code);
RIG_API void RigTraceRequestAnswered(LONG64 Slot);

#endif
