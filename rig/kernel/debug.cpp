/*
 * debug.cpp - DbgPrint, DbgPrintEx and vDbgPrintEx: each call becomes one
 * record that tests read back with RigDebugLines (see rig_dbg.h).
 *
 * Nothing is filtered by component or level: a test decides what it looks
 * at. The records are bounded, so a long live run does not grow without end.
 */
#include "rig/kernel/rigk.h"

#include <deque>
#include <string.h>

#include "rig/kernel/format.h"
#include "rig/kernel/host.h"
#include "rig/kernel/host_os.h"
#include "rig/kernel/rig_dbg.h"

static HostLock LinesLock;
static std::deque<RigDebugLine> Lines;
static volatile LONG Echo;

static void Record(ULONG Component, ULONG Level, PCSTR Format, va_list Args)
{
  RigDebugLine line;
  line.Component = Component;
  line.Level = Level;
  FormatNarrowTerminated(line.Text, sizeof(line.Text), Format != NULL ? Format : "(null)", Args);
  if (Echo)
    HostErrorWrite(line.Text);
  HostLockEnter(&LinesLock);
  if (Lines.size() >= RIG_DEBUG_LINES_KEPT)
    Lines.pop_front();
  Lines.push_back(line);
  HostLockLeave(&LinesLock);
}

RIG_EXPORT ULONG NTAPI vDbgPrintEx(ULONG ComponentId, ULONG Level, PCCH Format, va_list Args)
{
  Record(ComponentId, Level, Format, Args);
  return STATUS_SUCCESS;
}

RIG_EXPORT ULONG __cdecl DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
  va_list args;
  va_start(args, Format);
  Record(ComponentId, Level, Format, args);
  va_end(args);
  return STATUS_SUCCESS;
}

RIG_EXPORT ULONG __cdecl DbgPrint(PCSTR Format, ...)
{
  va_list args;
  va_start(args, Format);
  Record(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, Format, args);
  va_end(args);
  return STATUS_SUCCESS;
}

RIG_EXPORT ULONG RigDebugLines(RigDebugLine *Out, ULONG MaxLines)
{
  ULONG moved = 0;
  HostLockEnter(&LinesLock);
  while (moved < MaxLines && !Lines.empty()) {
    Out[moved++] = Lines.front();
    Lines.pop_front();
  }
  HostLockLeave(&LinesLock);
  return moved;
}

RIG_EXPORT ULONG RigDebugLineCount(void)
{
  HostLockEnter(&LinesLock);
  ULONG count = (ULONG)Lines.size();
  HostLockLeave(&LinesLock);
  return count;
}

RIG_EXPORT void RigDebugClear(void)
{
  HostLockEnter(&LinesLock);
  Lines.clear();
  HostLockLeave(&LinesLock);
}

RIG_EXPORT void RigDebugEcho(BOOLEAN Enable) { InterlockedExchange(&Echo, Enable ? 1 : 0); }
