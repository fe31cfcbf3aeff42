/*
 * fake_function.h - a small PCI function for the tests of the bus, the
 * plug-and-play and power managers and the bridge: a configuration space
 * with identifiers, a command register and a window-sized BAR 0, a window
 * of plain registers, and the power state the bus last gave it.
 */
#ifndef RIG_KERNEL_TESTS_FAKE_FUNCTION_H
#define RIG_KERNEL_TESTS_FAKE_FUNCTION_H

#include "ddk.h"

#include "rig/kernel/rig_pci.h"

#include <string.h>

const ULONG FAKE_WINDOW_BYTES = 0x1000;
const ULONG FAKE_CONFIG_BYTES = 256;
/* The window's registers read back what was written; this one reads as a
 * constant. */
const ULONG FAKE_ID_REGISTER = 0x0;
const ULONG FAKE_ID_VALUE = 0x1CEB00DA;

struct FakeFunction {
  UCHAR Config[FAKE_CONFIG_BYTES];
  ULONG Window[FAKE_WINDOW_BYTES / 4];
  ULONG PowerState;
  ULONG PowerChanges;
};

inline ULONG FakeBytes(const UCHAR *At, ULONG Width)
{
  ULONG value = 0;
  memcpy(&value, At, Width);
  return value;
}

inline ULONG FakeConfigRead(void *Context, ULONG Offset, ULONG Width)
{
  return FakeBytes(static_cast<FakeFunction *>(Context)->Config + Offset, Width);
}

inline void FakeConfigWrite(void *Context, ULONG Offset, ULONG Width, ULONG Value)
{
  FakeFunction *f = static_cast<FakeFunction *>(Context);
  if (Offset < 0x04 || (Offset >= 0x08 && Offset < 0x10))
    return; /* identifiers and class are read-only */
  memcpy(f->Config + Offset, &Value, Width);
  if (Offset == 0x10) {
    ULONG bar = FakeBytes(f->Config + 0x10, 4) & ~(FAKE_WINDOW_BYTES - 1);
    memcpy(f->Config + 0x10, &bar, 4);
  }
}

inline ULONG FakeMemoryRead(void *Context, ULONG Offset, ULONG Width)
{
  FakeFunction *f = static_cast<FakeFunction *>(Context);
  if (Offset == FAKE_ID_REGISTER)
    return FAKE_ID_VALUE;
  return FakeBytes(reinterpret_cast<UCHAR *>(f->Window) + Offset, Width);
}

inline void FakeMemoryWrite(void *Context, ULONG Offset, ULONG Width, ULONG Value)
{
  FakeFunction *f = static_cast<FakeFunction *>(Context);
  memcpy(reinterpret_cast<UCHAR *>(f->Window) + Offset, &Value, Width);
}

inline void FakeSetPowerState(void *Context, ULONG State)
{
  FakeFunction *f = static_cast<FakeFunction *>(Context);
  f->PowerState = State;
  f->PowerChanges++;
}

static const RigPciFunctionOps FAKE_FUNCTION_OPS = {FakeConfigRead, FakeConfigWrite, FakeMemoryRead, FakeMemoryWrite,
                                                    FakeSetPowerState};

/* A function with these identifiers: class 04/01 (audio), revision 1, the
 * subsystem dword 0x2C = Subsystem. */
inline void FakeInit(FakeFunction *F, USHORT Vendor, USHORT Device, ULONG Subsystem)
{
  memset(F, 0, sizeof(*F));
  memcpy(F->Config + 0x00, &Vendor, 2);
  memcpy(F->Config + 0x02, &Device, 2);
  F->Config[0x08] = 0x01;
  F->Config[0x0A] = 0x01;
  F->Config[0x0B] = 0x04;
  memcpy(F->Config + 0x2C, &Subsystem, 4);
}

inline RigPciFunctionConfig FakeConfig(FakeFunction *F, UCHAR Slot)
{
  RigPciFunctionConfig config = {};
  config.Ops = &FAKE_FUNCTION_OPS;
  config.Context = F;
  config.Device = Slot;
  config.MemoryBytes = FAKE_WINDOW_BYTES;
  return config;
}

#endif
