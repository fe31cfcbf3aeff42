/*
 * register_access.cpp - the card's register window: mapping, the accessors
 * through which every register access of the driver passes, and the register
 * shadow that the power path keeps.
 *
 * The access rule: while AccessFlag is 0 (card powered down) nothing reaches
 * the card, reads give 0 and writes are dropped; every read is preceded and
 * every write followed by a 1-us stall, so that the card sees its accesses
 * spaced as it needs. Read-modify-write sequences are two such accesses and
 * are not atomic.
 */
#include "ddk.h"
#include "controller/hw/hw_private.h"

/* PASSIVE_LEVEL. */
NTSTATUS MapRegisterWindow(HwController *Hw, PHYSICAL_ADDRESS Physical)
{
  PAGED_CODE();
  PVOID base = MmMapIoSpace(Physical, REGISTER_WINDOW_BYTES, MmNonCached);
  if (base == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  Hw->RegisterBase = (PUCHAR)base;
  Hw->AccessFlag = 1;
  return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. */
VOID UnmapRegisterWindow(HwController *Hw)
{
  PAGED_CODE();
  if (Hw->RegisterBase == NULL)
    return;
  MmUnmapIoSpace(Hw->RegisterBase, REGISTER_WINDOW_BYTES);
  Hw->RegisterBase = NULL;
}

/* PASSIVE_LEVEL. The copies move single bytes in ascending order and apply
 * neither the stalls nor the flag: at power-down the card is still on when
 * the shadow goes back, at power-up access is opened only afterwards. */
VOID SaveRegisterShadow(HwController *Hw, ULONG PowerUp)
{
  PAGED_CODE();
  if (PowerUp) {
    for (ULONG i = 0; i < REGISTER_SHADOW_BYTES; i++)
      Hw->RegisterShadow[i] = READ_REGISTER_UCHAR(Hw->RegisterBase + i);
    Hw->AccessFlag = 1;
  } else {
    for (ULONG i = 0; i < REGISTER_SHADOW_BYTES; i++)
      WRITE_REGISTER_UCHAR(Hw->RegisterBase + i, Hw->RegisterShadow[i]);
    Hw->AccessFlag = 0;
  }
}

/* Any IRQL for all accessors below. */

UCHAR HwRead8(HwController *Hw, ULONG Offset)
{
  if (!Hw->AccessFlag)
    return 0;
  KeStallExecutionProcessor(HW_SETTLE_US);
  return READ_REGISTER_UCHAR(Hw->RegisterBase + Offset);
}

USHORT HwRead16(HwController *Hw, ULONG Offset)
{
  if (!Hw->AccessFlag)
    return 0;
  KeStallExecutionProcessor(HW_SETTLE_US);
  return READ_REGISTER_USHORT((PUSHORT)(Hw->RegisterBase + Offset));
}

ULONG HwRead32(HwController *Hw, ULONG Offset)
{
  if (!Hw->AccessFlag)
    return 0;
  KeStallExecutionProcessor(HW_SETTLE_US);
  return READ_REGISTER_ULONG((PULONG)(Hw->RegisterBase + Offset));
}

VOID HwWrite8(HwController *Hw, ULONG Offset, UCHAR Value)
{
  if (!Hw->AccessFlag)
    return;
  WRITE_REGISTER_UCHAR(Hw->RegisterBase + Offset, Value);
  KeStallExecutionProcessor(HW_SETTLE_US);
}

VOID HwWrite16(HwController *Hw, ULONG Offset, USHORT Value)
{
  if (!Hw->AccessFlag)
    return;
  WRITE_REGISTER_USHORT((PUSHORT)(Hw->RegisterBase + Offset), Value);
  KeStallExecutionProcessor(HW_SETTLE_US);
}

VOID HwWrite32(HwController *Hw, ULONG Offset, ULONG Value)
{
  if (!Hw->AccessFlag)
    return;
  WRITE_REGISTER_ULONG((PULONG)(Hw->RegisterBase + Offset), Value);
  KeStallExecutionProcessor(HW_SETTLE_US);
}

VOID HwWrite8Settled(HwController *Hw, ULONG Offset, UCHAR Value)
{
  if (!Hw->AccessFlag)
    return;
  KeStallExecutionProcessor(HW_SETTLE_US);
  /* The power path may have closed access during the stall. */
  if (!Hw->AccessFlag)
    return;
  WRITE_REGISTER_UCHAR(Hw->RegisterBase + Offset, Value);
  KeStallExecutionProcessor(HW_SETTLE_US);
}

NTSTATUS HwPoll32(HwController *Hw, ULONG Offset, ULONG Mask, ULONG Want, ULONG StepUs)
{
  ULONGLONG start = PcGetTimeInterval(0);
  while ((HwRead32(Hw, Offset) & Mask) != Want) {
    if (PcGetTimeInterval(start) >= HW_HARDWARE_TIMEOUT)
      return STATUS_IO_TIMEOUT;
    KeStallExecutionProcessor(StepUs);
  }
  return STATUS_SUCCESS;
}

ULONG ReadMeterRegister(HwController *Hw, ULONG Second) { return HwRead32(Hw, Second ? REG_METERS_B : REG_METERS_A); }

static ULONG ReadWidth(HwController *Hw, ULONG Width, ULONG Offset)
{
  switch (Width) {
  case 2:
    return HwRead16(Hw, Offset);
  case 4:
    return HwRead32(Hw, Offset);
  default:
    return HwRead8(Hw, Offset);
  }
}

static VOID WriteWidth(HwController *Hw, ULONG Width, ULONG Offset, ULONG Value)
{
  switch (Width) {
  case 2:
    HwWrite16(Hw, Offset, (USHORT)Value);
    break;
  case 4:
    HwWrite32(Hw, Offset, Value);
    break;
  case HW_SETTLED_BYTE:
    HwWrite8Settled(Hw, Offset, (UCHAR)Value);
    break;
  default:
    HwWrite8(Hw, Offset, (UCHAR)Value);
    break;
  }
}

static BOOLEAN ModifyRegister(HwController *Hw, ULONG Width, ULONG Offset, ULONG Clear, ULONG Set, BOOLEAN Always)
{
  ULONG old = ReadWidth(Hw, Width, Offset);
  ULONG value = (old & ~Clear) | Set;
  BOOLEAN changed = value != old;
  if (changed || Always)
    WriteWidth(Hw, Width, Offset, value);
  return changed;
}

BOOLEAN HwModify(HwController *Hw, ULONG Width, ULONG Offset, ULONG Clear, ULONG Set)
{
  return ModifyRegister(Hw, Width, Offset, Clear, Set, TRUE);
}

BOOLEAN HwUpdate(HwController *Hw, ULONG Width, ULONG Offset, ULONG Clear, ULONG Set)
{
  return ModifyRegister(Hw, Width, Offset, Clear, Set, FALSE);
}
