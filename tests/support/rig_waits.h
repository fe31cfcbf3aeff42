/*
 * rig_waits.h - what a test of kernel code reads from the rig instead of
 * pausing: whether a thread is blocked in a kernel wait.
 */
#ifndef VK_TESTS_SUPPORT_RIG_WAITS_H
#define VK_TESTS_SUPPORT_RIG_WAITS_H

#include <atomic>

#include "rig/kernel/rig_ke.h"
#include "tests/support/test_bound.h"

namespace vktest {

/* True when Waiters threads are blocked in kernel waits while Done is
 * still false: the thread that sets Done waits, as the rig shows, and has
 * not got past its wait. False when Done was set, or when the thread never
 * came to wait within Eventually's bound. */
inline bool StillBlocked(const std::atomic<bool> &Done, ULONG Waiters = 1)
{
  bool waiting = Eventually([&] { return Done.load() || RigKeBlockedWaits() >= Waiters; });
  return waiting && !Done.load();
}

} // namespace vktest

#endif
