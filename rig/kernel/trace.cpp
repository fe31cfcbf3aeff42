/*
 * trace.cpp - the live machine's timing record (see rig_trace.h).
 *
 * The period ring is written by the thread that delivers interrupts and
 * runs DPCs; a stage is noted once per delivery, the first time it happens
 * after the line rose. Requests come from many threads and take their
 * slot with an interlocked count. Nothing is recorded until the record is
 * shared, so tests in virtual time pay one test of a pointer.
 */
#include "rig/kernel/ke_private.h"
#include "rig/kernel/rig_trace.h"

static RigTraceShared *volatile Shared;

static RigTracePeriod *CurrentPeriod(void)
{
  RigTraceShared *s = Shared;
  if (s == NULL || s->Periods == 0)
    return NULL;
  return &s->Period[(ULONG64)(s->Periods - 1) % RIG_TRACE_ENTRIES];
}

void TraceInterruptRaised(void)
{
  RigTraceShared *s = Shared;
  if (s == NULL)
    return;
  RigTracePeriod *p = &s->Period[(ULONG64)s->Periods % RIG_TRACE_ENTRIES];
  p->Raised = ClockStepHostTime();
  p->Serviced = p->Dpc = p->EventSet = 0;
  InterlockedIncrement64(&s->Periods);
}

void TraceStage(TraceStageKind Stage)
{
  RigTracePeriod *p = CurrentPeriod();
  if (p == NULL)
    return;
  LONGLONG *field = Stage == TraceServiced ? &p->Serviced : Stage == TraceDpc ? &p->Dpc : &p->EventSet;
  if (*field == 0)
    *field = HostMonotonicNow();
}

RIG_EXPORT BOOLEAN RigTraceShare(const wchar_t *Name)
{
  void *section = HostSectionCreateNamed(sizeof(RigTraceShared), Name);
  if (section == NULL)
    return FALSE;
  /* The section stays for the process's life: readers may come at any time. */
  RigTraceShared *s = static_cast<RigTraceShared *>(HostSectionMap(section, sizeof(RigTraceShared), NULL));
  if (s == NULL)
    return FALSE;
  s->Magic = RIG_TRACE_MAGIC;
  s->Entries = RIG_TRACE_ENTRIES;
  Shared = s;
  return TRUE;
}

RIG_EXPORT LONG64 RigTraceRequestReceived(ULONG Code)
{
  RigTraceShared *s = Shared;
  if (s == NULL)
    return -1;
  LONG64 slot = InterlockedIncrement64(&s->Requests) - 1;
  RigTraceRequest *r = &s->Request[(ULONG64)slot % RIG_TRACE_ENTRIES];
  r->Answered = 0;
  r->Code = Code;
  r->Received = HostMonotonicNow();
  return slot;
}

RIG_EXPORT void RigTraceRequestAnswered(LONG64 Slot)
{
  RigTraceShared *s = Shared;
  if (s != NULL && Slot >= 0)
    s->Request[(ULONG64)Slot % RIG_TRACE_ENTRIES].Answered = HostMonotonicNow();
}
