/*
 * guarded_call.h - runs a routine under an exception handler and turns an
 * exception raised inside it into a status.
 *
 * Kernel code that touches memory it does not own (caller buffers being
 * probed and locked, a probe for read or write, a user-mode mapping) may see
 * the platform raise a status or take a real access violation. The compiler
 * has no structured exception handling, so such calls run through
 * GuardedCall: it calls the routine and returns its status; if the routine,
 * or anything it calls, raises or faults, the frames below GuardedCall are
 * unwound and GuardedCall returns the exception code instead (for instance
 * STATUS_ACCESS_VIOLATION).
 *
 * GuardedCall adds no IRQL rule of its own. The unwind runs no cleanup in
 * the frames it removes, so a routine that can raise must not hold a lock or
 * a half-taken resource at that point. Guarded calls nest: the innermost one
 * catches.
 */
#ifndef VK_SHARED_GUARDED_CALL_H
#define VK_SHARED_GUARDED_CALL_H

#include <ntdef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef NTSTATUS (*GUARDED_ROUTINE)(PVOID Context);

/* Returns Routine(Context), or the code of an exception that it raised. */
NTSTATUS GuardedCall(GUARDED_ROUTINE Routine, PVOID Context);

#ifdef __cplusplus
}
#endif

#endif
