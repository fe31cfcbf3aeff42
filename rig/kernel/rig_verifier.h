/*
 * rig_verifier.h - the rig's bug check, shared by every area of the rig
 * kernel, and the hook with which a test of a check sees it fire.
 *
 * A broken rule stops the machine as a bug check would: RigBugCheck writes
 * "RIG BUGCHECK: " and the formatted text to the error stream and ends the
 * process at once with RIG_BUGCHECK_EXIT_CODE. While a test records bug
 * checks (RigVerifierRecord), the text is kept instead and RigBugCheck
 * returns; the caller then goes on as safely as it can (an IRP completed
 * twice is not completed again, a block freed twice is not freed again).
 */
#ifndef RIG_KERNEL_RIG_VERIFIER_H
#define RIG_KERNEL_RIG_VERIFIER_H

#include "rig/kernel/rig_api.h"

/* Exit code of a process stopped by a bug check (the low byte reaches a
 * Linux parent unchanged). */
#define RIG_BUGCHECK_EXIT_CODE 0xBC

/* Longest text kept for one recorded bug check, terminator included. */
#define RIG_BUGCHECK_TEXT_CHARS 512

/* What is a format (the rig kernel's own: %s %ws %wZ %d %u %x %p ...) that
 * says which rule was broken, with the details. */
RIG_API void RigBugCheck(const char *What, ...);

/* TRUE: bug checks are recorded and RigBugCheck returns; FALSE: they stop
 * the process again. Switching either way drops what was recorded. */
RIG_API void RigVerifierRecord(int Enable);

/* Moves up to MaxRecords recorded texts (oldest first) into Records, which
 * holds MaxRecords arrays of RIG_BUGCHECK_TEXT_CHARS characters, and
 * returns how many were moved; the rest stay recorded. */
RIG_API unsigned RigVerifierTake(char (*Records)[RIG_BUGCHECK_TEXT_CHARS], unsigned MaxRecords);

/* Number of bug checks recorded and not yet taken. */
RIG_API unsigned RigVerifierPending(void);

#endif
