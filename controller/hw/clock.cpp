/*
 * clock.cpp - the card's one sample clock (all four engines and the
 * digital output), the digital output's channel-status word, the rates the
 * WDM driver may ask for, and rate changes. Announcing a new rate to the
 * WDM driver is its callers' part.
 *
 * Three rate tables differ on purpose: the clock's (ten rates, each with
 * its channel-status code), the channel-status codes written with the
 * digital-output settings (six rates), and the rates granted to the WDM
 * driver (seven, two of which the clock refuses).
 */
#include "ddk.h"
#include "controller/hw/hw_private.h"

typedef struct ClockEntry {
  ULONG Rate;
  USHORT EngineWord;   /* ENG_RATE of all four engines */
  BOOLEAN DoubleSpeed; /* REG_GPIO_B bits 0 and 2 */
  UCHAR StatusCode;    /* REG_SPDIF_OUT_STATUS bits 12-15 */
} ClockEntry;

static const ClockEntry ClockTable[] = {
    {8000, 0x0531, FALSE, 0x9},  {11025, 0x4331, FALSE, 0x5}, {16000, 0x0231, FALSE, 0x7}, {22050, 0x4131, FALSE, 0x4},
    {24000, 0x0131, FALSE, 0x6}, {32000, 0x0A31, FALSE, 0x3}, {44100, 0x4031, FALSE, 0x0}, {48000, 0x0031, FALSE, 0x2},
    {88200, 0x4831, TRUE, 0xA},  {96000, 0x0831, TRUE, 0xA},
};

typedef struct StatusCodeEntry {
  ULONG Rate;
  UCHAR Code;
} StatusCodeEntry;

/* Codes of the digital-output settings; every other rate sends 0. */
static const StatusCodeEntry DigitalOutCodes[] = {
    {16000, 0x7}, {22050, 0x4}, {24000, 0x6}, {32000, 0x3}, {48000, 0x2}, {96000, 0xA},
};

static const ULONG GrantedRates[] = {32000, 44100, 48000, 88200, 96000, 176000, 192000};

static const ClockEntry *FindClockEntry(ULONG Rate)
{
  for (ULONG i = 0; i < ARRAYSIZE(ClockTable); i++) {
    if (ClockTable[i].Rate == Rate)
      return &ClockTable[i];
  }
  return NULL;
}

/* The channel-status word's rate code, in place. */
static ULONG StatusCodeBits(UCHAR Code) { return (ULONG)Code << SPDIF_OUT_RATE_SHIFT; }

/* PASSIVE_LEVEL. STATUS_NOT_SUPPORTED, with nothing written, for a rate
 * outside the clock table. */
NTSTATUS ProgramClock(HwController *Hw, ULONG Rate)
{
  PAGED_CODE();
  UCHAR gpio = HwRead8(Hw, REG_GPIO_B) & (UCHAR)~GPIO_B_DOUBLE_SPEED;
  const ClockEntry *entry = FindClockEntry(Rate);
  if (entry == NULL)
    return STATUS_NOT_SUPPORTED;
  if (entry->DoubleSpeed)
    gpio |= GPIO_B_DOUBLE_SPEED;

  for (ULONG k = 0; k < DMA_ENGINE_COUNT; k++)
    HwWrite16(Hw, EngineAt(k)->Block + ENG_RATE, entry->EngineWord);
  HwWrite8Settled(Hw, REG_GPIO_B, gpio);

  HwUpdate(Hw, 1, REG_ROUTE_CONTROL_2, ROUTE2_CLOCK_CLEAR, 0);

  HwModify(Hw, 4, REG_SPDIF_OUT_STATUS, SPDIF_OUT_RATE_MASK, StatusCodeBits(entry->StatusCode));
  return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. The digital output's source and channel status. */
VOID SetDigitalOut(HwController *Hw, LONG Source34, LONG Professional, ULONG NonPcm, ULONG Rate)
{
  PAGED_CODE();
  UCHAR code = 0;
  for (ULONG i = 0; i < ARRAYSIZE(DigitalOutCodes); i++) {
    if (DigitalOutCodes[i].Rate == Rate)
      code = DigitalOutCodes[i].Code;
  }
  ULONG set = StatusCodeBits(code);
  if (Source34)
    set |= SPDIF_OUT_FROM_34;
  if (NonPcm & 1)
    set |= SPDIF_OUT_NON_PCM;
  if (Professional & 1)
    set |= SPDIF_OUT_PROFESSIONAL;
  HwModify(Hw, 4, REG_SPDIF_OUT_STATUS,
           SPDIF_OUT_PROFESSIONAL | SPDIF_OUT_NON_PCM | SPDIF_OUT_FROM_34 | SPDIF_OUT_RATE_MASK, set);
}

/* Up to DISPATCH_LEVEL. The rate the card would use for Requested: the
 * current one while anything is in use or for a rate it does not grant. */
ULONG AcceptSampleRate(HwController *Hw, ULONG Requested, BOOLEAN ChannelsInUse)
{
  if (Requested == 0 || Requested == Hw->ClockRate)
    return Hw->ClockRate;
  if (ChannelsInUse)
    return Hw->ClockRate;
  for (ULONG i = 0; i < ARRAYSIZE(GrantedRates); i++) {
    if (GrantedRates[i] == Requested)
      return Requested;
  }
  return Hw->ClockRate;
}

/* Up to DISPATCH_LEVEL. */
VOID SetNonPcmFlag(HwController *Hw, ULONG Value) { Hw->NonPcmFlag = Value; }

/* PASSIVE_LEVEL, under ReconfigMutex. A refused rate changes nothing. */
BOOLEAN ChangeClockRate(HwController *Hw, ULONG Rate, BOOLEAN Again)
{
  PAGED_CODE();
  if (!Again && Rate == Hw->ClockRate)
    return FALSE;
  if (!NT_SUCCESS(ProgramClock(Hw, Rate)))
    return FALSE;
  Hw->ClockRate = Rate;
  if (Hw->StatusBlock != NULL)
    Hw->StatusBlock->SampleRate = Rate;
  /* Readers of the stored record take only EngineLock. */
  KIRQL irql;
  KeAcquireSpinLock(&Hw->EngineLock, &irql);
  Hw->StoredRecord.SampleRate = (LONG)Rate;
  KeReleaseSpinLock(&Hw->EngineLock, irql);
  return TRUE;
}

/* PASSIVE_LEVEL, under ReconfigMutex. A compressed stream on the digital
 * output has the clock programmed again even for the rate it runs at. */
BOOLEAN SetSampleRate(HwController *Hw, ULONG Rate)
{
  PAGED_CODE();
  return ChangeClockRate(Hw, Rate, Hw->NonPcmFlag != 0);
}
