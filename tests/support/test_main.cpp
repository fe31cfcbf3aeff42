/*
 * test_main.cpp - the entry of every test program: GoogleTest with a
 * watchdog that ends a test which runs past its bound (see test_bound.h).
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <thread>

#include "tests/support/test_bound.h"

namespace {

const unsigned DEFAULT_BOUND_S = 120;
/* The exit status of a program ended by the watchdog. */
const UINT HUNG_EXIT = 3;

/* The watchdog's state. The lock and the condition are never destroyed:
 * the watchdog thread still waits on them while the program exits. */
std::mutex &Lock = *new std::mutex;
std::condition_variable &Changed = *new std::condition_variable;
std::string &Running = *new std::string; /* the test under way, empty between tests */
unsigned Serial;                         /* counts the tests started */
const char *Awaited;                     /* the innermost WaitingFor of the test */

unsigned BoundSeconds(void)
{
  const char *text = getenv("VKTEST_BOUND_S");
  unsigned long value = text != NULL ? strtoul(text, NULL, 10) : 0;
  return value > 0 ? (unsigned)value : DEFAULT_BOUND_S;
}

/* Watches one test at a time: when a test outlives the bound, says which
 * and what it waits for, and ends the program. */
void Watch(unsigned Seconds)
{
  std::unique_lock<std::mutex> hold(Lock);
  for (;;) {
    Changed.wait(hold, [] { return !Running.empty(); });
    unsigned serial = Serial;
    bool moved =
        Changed.wait_for(hold, std::chrono::seconds(Seconds), [&] { return Serial != serial || Running.empty(); });
    if (moved)
      continue;
    fprintf(stderr, "\n[  HUNG    ] %s: still running after %u s, waiting for %s\n", Running.c_str(), Seconds,
            Awaited != NULL ? Awaited : "something it does not name");
    fflush(stderr);
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), HUNG_EXIT);
  }
}

/* Names what runs now (empty: nothing to watch) and starts its bound. */
void Watched(const std::string &What)
{
  std::lock_guard<std::mutex> hold(Lock);
  Running = What;
  Awaited = NULL;
  Serial++;
  Changed.notify_all();
}

/* Each test is watched, and so are the program's set-up before the first
 * and its teardown and exit after the last (static destructors, the
 * unloading of drivers and DLLs). */
class WatchdogListener : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest &) override { Watched("the program's start"); }
  void OnTestStart(const ::testing::TestInfo &Info) override
  {
    Watched(std::string(Info.test_suite_name()) + "." + Info.name());
  }
  void OnTestEnd(const ::testing::TestInfo &) override { Watched(""); }
  void OnTestProgramEnd(const ::testing::UnitTest &) override { Watched("the program's exit"); }
};

} // namespace

namespace vktest {

WaitingFor::WaitingFor(const char *What)
{
  std::lock_guard<std::mutex> hold(Lock);
  Previous = Awaited;
  Awaited = What;
}

WaitingFor::~WaitingFor()
{
  std::lock_guard<std::mutex> hold(Lock);
  Awaited = Previous;
}

} // namespace vktest

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener);
  std::thread(Watch, BoundSeconds()).detach();
  return RUN_ALL_TESTS();
}
