/*
 * bench_clock.cpp - the thread's processor time from the host.
 */
#include <windows.h>

#include "controller/bench/bench_clock.h"

static double Seconds(const FILETIME &Time)
{
  ULARGE_INTEGER t;
  t.LowPart = Time.dwLowDateTime;
  t.HighPart = Time.dwHighDateTime;
  return (double)t.QuadPart / 1e7;
}

double ThreadCpuSeconds()
{
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
    return 0;
  return Seconds(kernel) + Seconds(user);
}
