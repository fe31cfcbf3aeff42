/*
 * processor.cpp - boot and shutdown of the emulated processor's state:
 * the clock, the DPC queue, the armed timers and the interrupt lines.
 */
#include "rig/kernel/ke_private.h"

RIG_EXPORT void RigKeBoot(void)
{
  ClockReset();
  TimersReset();
  DpcReset();
  InterruptsReset();
}

RIG_EXPORT void RigKeShutdown(void)
{
  ClockStopRealTime();
  RigKeBoot();
}
