/*
 * portcls_time.cpp - the port class time-interval function over the rig's
 * clock. Drivers time their bounded hardware waits with it, so in virtual
 * time a wait of 2 s costs nothing and ends exactly when the clock, moved by
 * the driver's own stalls, has passed 2 s.
 */
#include "rig/portcls/rigpc.h"

/* Any IRQL. Returns the 100-ns units elapsed since Since, a value that an
 * earlier call with 0 returned (the current time). */
RIG_PC_EXPORT ULONGLONG NTAPI PcGetTimeInterval(ULONGLONG Since)
{
  return static_cast<ULONGLONG>(RigClockNow()) - Since;
}
