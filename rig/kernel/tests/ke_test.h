/*
 * ke_test.h - common ground of the processor tests of the rig kernel: the
 * tests call the kernel's services directly, as a driver would (kernel
 * headers, the rig's redirected inlines), and drive the machine through
 * the rig's test interface.
 */
#ifndef RIG_KERNEL_TESTS_KE_TEST_H
#define RIG_KERNEL_TESTS_KE_TEST_H

#include "ddk.h"
#include "rig/prelude/rig_inline.h"
#include "rig/kernel/rig_ke.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/rig_waits.h"

/* Every test starts on a freshly booted processor in virtual time. */
class KeTest : public ::testing::Test {
protected:
  void SetUp() override { RigKeBoot(); }
  void TearDown() override { RigKeShutdown(); }
};

/* 100-ns units. */
const LONGLONG US = 10;
const LONGLONG MS = 10000;

inline LARGE_INTEGER Relative(LONGLONG Units)
{
  LARGE_INTEGER t;
  t.QuadPart = -Units;
  return t;
}

using vktest::Eventually;

/* A short pause of host time, for what only host time can show (a
 * virtual clock that no one moves stands still). */
inline void Pause(void) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

using vktest::StillBlocked;

/* Waits until Count threads are in timed waits. */
inline bool TimedWaitersAre(ULONG Count)
{
  return Eventually([&] { return RigClockTimedWaits() == Count; });
}

#endif
