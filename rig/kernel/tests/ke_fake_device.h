/*
 * ke_fake_device.h - a small device for the processor tests: a clock client
 * with a list of event times, which records every time it is advanced to
 * and asserts its interrupt line from its events on (until a register
 * write acknowledges it), with a few registers.
 */
#ifndef RIG_KERNEL_TESTS_KE_FAKE_DEVICE_H
#define RIG_KERNEL_TESTS_KE_FAKE_DEVICE_H

#include "rig/kernel/tests/ke_test.h"

#include <vector>

/* Register offsets of the fake device. */
const ULONG FAKE_REG_ACK = 0x0;   /* write: releases the line */
const ULONG FAKE_REG_VALUE = 0x4; /* read/write: a plain register */
const ULONG FAKE_REG_RAISE = 0x8; /* write: asserts the line at once */
const ULONG FAKE_REGION_SIZE = 0x100;

struct FakeDevice {
  RigClockClient Client;
  std::vector<LONGLONG> Events; /* ascending */
  size_t NextIndex = 0;
  std::vector<LONGLONG> AdvancedTo;
  ULONG Line = 0;
  bool InterruptOnEvent = false;
  ULONG Value = 0;
  std::vector<ULONG> Accesses; /* offset * 16 + width, reads and writes */
};

inline void FakeAdvanceTo(void *Context, LONGLONG Now)
{
  FakeDevice *d = static_cast<FakeDevice *>(Context);
  d->AdvancedTo.push_back(Now);
  while (d->NextIndex < d->Events.size() && d->Events[d->NextIndex] <= Now) {
    d->NextIndex++;
    if (d->InterruptOnEvent)
      RigInterruptLineSet(d->Line, TRUE);
  }
}

inline LONGLONG FakeNextEvent(void *Context)
{
  FakeDevice *d = static_cast<FakeDevice *>(Context);
  return d->NextIndex < d->Events.size() ? d->Events[d->NextIndex] : -1;
}

inline ULONG FakeRead(void *Context, ULONG Offset, ULONG Width)
{
  FakeDevice *d = static_cast<FakeDevice *>(Context);
  d->Accesses.push_back(Offset * 16 + Width);
  return Offset == FAKE_REG_VALUE ? d->Value : 0xA5A5A5A5u;
}

inline void FakeWrite(void *Context, ULONG Offset, ULONG Width, ULONG Value)
{
  FakeDevice *d = static_cast<FakeDevice *>(Context);
  d->Accesses.push_back(Offset * 16 + Width);
  if (Offset == FAKE_REG_ACK)
    RigInterruptLineSet(d->Line, FALSE);
  else if (Offset == FAKE_REG_VALUE)
    d->Value = Value;
  else if (Offset == FAKE_REG_RAISE)
    RigInterruptLineSet(d->Line, TRUE);
}

static const RigMmioOps FAKE_MMIO_OPS = {FakeRead, FakeWrite};

inline void FakeAttachClock(FakeDevice *Device)
{
  Device->Client.Context = Device;
  Device->Client.AdvanceTo = FakeAdvanceTo;
  Device->Client.NextEvent = FakeNextEvent;
  RigClockAddClient(&Device->Client);
}

#endif
