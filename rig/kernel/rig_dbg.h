/*
 * rig_dbg.h - what drivers wrote with DbgPrint and DbgPrintEx, for tests
 * and host programs. Each call of the driver is one record, its text as
 * formatted (line feeds included), with its component and level (DbgPrint
 * counts as DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL).
 */
#ifndef RIG_KERNEL_RIG_DBG_H
#define RIG_KERNEL_RIG_DBG_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

#include "rig/kernel/rig_api.h"

/* The kernel's own limit of one debug print, terminator included. */
#define RIG_DEBUG_TEXT_CHARS 512
/* Records kept; older ones are dropped beyond that. */
#define RIG_DEBUG_LINES_KEPT 4096

struct RigDebugLine {
  ULONG Component;
  ULONG Level;
  char Text[RIG_DEBUG_TEXT_CHARS];
};

/* Moves up to MaxLines records, oldest first, into Lines and returns how
 * many were moved; the rest stay for the next call. */
RIG_API ULONG RigDebugLines(RigDebugLine *Lines, ULONG MaxLines);
RIG_API ULONG RigDebugLineCount(void);
RIG_API void RigDebugClear(void);
/* TRUE: every record is also written to the error stream as it comes. */
RIG_API void RigDebugEcho(BOOLEAN Enable);

#endif
