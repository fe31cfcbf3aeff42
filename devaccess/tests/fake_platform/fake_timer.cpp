/*
 * fake_timer.cpp - the timer-resolution calls of the multimedia timer,
 * counted per period and passed on to the platform; the capabilities can
 * be set or made to fail.
 */
#include "fake_state.h"

#include <mmsystem.h>

typedef MMRESULT(WINAPI *TimePeriodProc)(UINT);
typedef MMRESULT(WINAPI *TimeCapsProc)(LPTIMECAPS, UINT);

// The table has one slot per period from 0 to 64; a longer period, such as 100, is left uncounted
// but still reaches the platform.
static void CountPeriod(UINT Period, int Delta)
{
  FakeLock();
  if (Period <= FAKE_MAX_PERIOD)
    g_fake.PeriodBalance[Period] += Delta;
  FakeUnlock();
}

extern "C" __declspec(dllexport) MMRESULT WINAPI timeBeginPeriod(UINT Period)
{
  // Counted before the platform answers, so the balance tracks calls, not successes: two begins
  // and one end of period 1 leave 1, even if the platform refused one.
  CountPeriod(Period, 1);
  static TimePeriodProc real = (TimePeriodProc)FakeRealProc("winmm.dll", "timeBeginPeriod");
  return real != NULL ? real(Period) : TIMERR_NOERROR;
}

extern "C" __declspec(dllexport) MMRESULT WINAPI timeEndPeriod(UINT Period)
{
  CountPeriod(Period, -1);
  static TimePeriodProc real = (TimePeriodProc)FakeRealProc("winmm.dll", "timeEndPeriod");
  return real != NULL ? real(Period) : TIMERR_NOERROR;
}

extern "C" __declspec(dllexport) MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS Caps, UINT Bytes)
{
  // One locked copy keeps both limits and flags from the same FakeSetTimerCaps call.
  FakeLock();
  BOOL fails = g_fake.TimerCapsFail;
  BOOL set = g_fake.TimerCapsSet;
  TIMECAPS caps = g_fake.TimerCaps;
  FakeUnlock();
  // Tested before the set capabilities, so a requested failure wins over them.
  if (fails || Caps == NULL || Bytes < sizeof(TIMECAPS))
    return TIMERR_NOCANDO;
  if (set) {
    *Caps = caps;
    return TIMERR_NOERROR;
  }
  static TimeCapsProc real = (TimeCapsProc)FakeRealProc("winmm.dll", "timeGetDevCaps");
  return real != NULL ? real(Caps, Bytes) : TIMERR_NOCANDO;
}

FAKE_API void FakeSetTimerCaps(UINT PeriodMin, UINT PeriodMax, BOOL Fails)
{
  FakeLock();
  g_fake.TimerCaps.wPeriodMin = PeriodMin;
  g_fake.TimerCaps.wPeriodMax = PeriodMax;
  g_fake.TimerCapsSet = TRUE;
  g_fake.TimerCapsFail = Fails;
  FakeUnlock();
}

FAKE_API int FakeTimerPeriodBalance(UINT Period)
{
  FakeLock();
  // An uncounted period reads 0, just like a balanced one.
  int balance = Period <= FAKE_MAX_PERIOD ? g_fake.PeriodBalance[Period] : 0;
  FakeUnlock();
  return balance;
}
