/*
 * trace.h - what the kernel's modules note in the live machine's timing
 * record (trace.cpp, rig_trace.h): an interrupt line rose; a stage of its
 * delivery happened.
 */
#ifndef RIG_KERNEL_TRACE_H
#define RIG_KERNEL_TRACE_H

enum TraceStageKind { TraceServiced, TraceDpc, TraceEventSet };
void TraceInterruptRaised(void);
void TraceStage(TraceStageKind Stage);

#endif
