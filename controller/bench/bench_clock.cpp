/*
 * bench_clock.cpp - the thread's processor time and the performance
 * counter, from the host.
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

double MonotonicSeconds()
{
  static double unit = 0;
  if (unit == 0) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    unit = 1.0 / (double)frequency.QuadPart;
  }
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return (double)now.QuadPart * unit;
}
