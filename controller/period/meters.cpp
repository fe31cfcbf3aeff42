/*
 * meters.cpp - the meter refresh: the digital input's state and the eight
 * level meters, read from the card into the status block for the panel's
 * meter poll.
 */
#include "ddk.h"

#include "controller/hw/hw_controller.h"
#include "controller/period/meters.h"

/* Digital-input rate codes of REG_SPDIF_IN_STATUS and their rates. */
typedef struct DigitalInRate {
  ULONG Code;
  ULONG Rate;
} DigitalInRate;

static const DigitalInRate DigitalInRates[] = {
    {0, 44100},
    {2, 48000},
    {3, 32000},
    {10, 96000},
};

/* Where each meter of a meter register lies: meters 0-3 in the first
 * register, 4-7 at the same places in the second. */
static const ULONG MeterShifts[] = {8, 0, 24, 16};
#define METER_MASK          0xFFu
#define METERS_PER_REGISTER RTL_NUMBER_OF(MeterShifts)

static ULONG DigitalInRateOf(ULONG Code)
{
  for (ULONG i = 0; i < RTL_NUMBER_OF(DigitalInRates); i++) {
    if (DigitalInRates[i].Code == Code)
      return DigitalInRates[i].Rate;
  }
  return 0;
}

static VOID ReadMeters(HwController *Hw, ULONG Second, uint32_t *Meters)
{
  ULONG word = ReadMeterRegister(Hw, Second);
  for (ULONG i = 0; i < METERS_PER_REGISTER; i++)
    Meters[i] = (word >> MeterShifts[i]) & METER_MASK;
}

VOID RefreshMeters(HwController *Hw)
{
  StatusBlock *block = Hw->StatusBlock;
  if (block == NULL)
    return;
  ULONG input = HwRead32(Hw, REG_SPDIF_IN_STATUS);
  if (input & SPDIF_IN_LOCKED) {
    block->DigitalInRate = DigitalInRateOf((input & SPDIF_IN_RATE_MASK) >> SPDIF_IN_RATE_SHIFT);
    block->DigitalInProfessional = input & SPDIF_IN_PROFESSIONAL;
  } else {
    /* An unlocked input keeps the last professional flag it showed. */
    block->DigitalInRate = 0;
  }
  ReadMeters(Hw, 0, &block->Meters[0]);
  ReadMeters(Hw, 1, &block->Meters[METERS_PER_REGISTER]);
}
