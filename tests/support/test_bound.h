/*
 * test_bound.h - bounds on the waits of a test, so that a hang fails the
 * test with a message instead of running into the test runner's timeout.
 *
 * Every test runs under a watchdog (test_main.cpp): a test that is still
 * running after VKTEST_BOUND_S seconds (default 120) is reported with its
 * name and what it was waiting for, and the program ends with a failure.
 * A test names what it waits for with a WaitingFor scope (or JoinBounded);
 * Eventually polls a condition for a bounded time of its own.
 */
#ifndef VK_TESTS_SUPPORT_TEST_BOUND_H
#define VK_TESTS_SUPPORT_TEST_BOUND_H

#include <chrono>
#include <thread>

namespace vktest {

/* While in scope, the watchdog names What if the test hangs. */
class WaitingFor {
public:
  explicit WaitingFor(const char *What);
  ~WaitingFor();
  WaitingFor(const WaitingFor &) = delete;
  WaitingFor &operator=(const WaitingFor &) = delete;

private:
  const char *Previous;
};

/* Joins Thread; a join that never returns is reported as waiting for What. */
inline void JoinBounded(std::thread &Thread, const char *What)
{
  WaitingFor waiting(What);
  Thread.join();
}

/* Polls Condition every millisecond until it holds; false after about
 * Milliseconds of host time, so that a wake-up that never comes fails the
 * caller's expectation instead of hanging the test. */
template <typename F> bool Eventually(F Condition, unsigned Milliseconds = 10000)
{
  std::chrono::steady_clock::time_point end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    if (Condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Condition();
}

} // namespace vktest

#endif
