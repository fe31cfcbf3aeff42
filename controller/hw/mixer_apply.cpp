/*
 * mixer_apply.cpp - applying a mixer record to the card: each setting that
 * differs from the previous record reaches the codecs and registers (the
 * rate is compared with the clock instead), the record becomes the stored
 * one, whose routing table the period engine reads in place, and it is
 * saved in the registry.
 *
 * No field is range-checked: levels reach the codecs as computed. Fields
 * that only the panel uses are stored and saved, nothing more.
 */
#include "ddk.h"
#include "controller/hw/hw_private.h"

/* Offsets that turn record levels into codec steps. */
#define INPUT_LEVEL_BASE  111
#define OUTPUT_LEVEL_BASE 63
#define MIX_LEVEL_BASE    73

/* Up to DISPATCH_LEVEL. The period engine reads the routing table from the
 * stored record, so it changes under EngineLock. */
static VOID StoreMixerRecord(HwController *Hw, const MixerRecord *Record)
{
  KIRQL irql;
  KeAcquireSpinLock(&Hw->EngineLock, &irql);
  Hw->StoredRecord = *Record;
  KeReleaseSpinLock(&Hw->EngineLock, irql);
}

static VOID ApplyInputGroups(HwController *Hw, const MixerRecord *New, const MixerRecord *Old)
{
  if (New->Input12Mute != Old->Input12Mute || New->Input12LevelL != Old->Input12LevelL ||
      New->Input12LevelR != Old->Input12LevelR || New->Input12Gain != Old->Input12Gain)
    SetVolume(Hw, VOLUME_INPUT12, New->Input12LevelL + New->Input12Gain + INPUT_LEVEL_BASE,
              New->Input12LevelR + New->Input12Gain + INPUT_LEVEL_BASE, New->Input12Mute);
  if (New->Input34Mute != Old->Input34Mute || New->Input34LevelL != Old->Input34LevelL ||
      New->Input34LevelR != Old->Input34LevelR || New->Input34Gain != Old->Input34Gain)
    SetVolume(Hw, VOLUME_INPUT34, New->Input34LevelL + New->Input34Gain + INPUT_LEVEL_BASE,
              New->Input34LevelR + New->Input34Gain + INPUT_LEVEL_BASE, New->Input34Mute);
}

/* The master group adds to both output groups. */
static VOID ApplyOutputGroups(HwController *Hw, const MixerRecord *New, const MixerRecord *Old)
{
  BOOLEAN master = New->MasterMute != Old->MasterMute || New->MasterLevelL != Old->MasterLevelL ||
                   New->MasterLevelR != Old->MasterLevelR;
  if (master || New->Output12Mute != Old->Output12Mute || New->Output12LevelL != Old->Output12LevelL ||
      New->Output12LevelR != Old->Output12LevelR)
    SetVolume(Hw, VOLUME_OUTPUT12, New->Output12LevelL + New->MasterLevelL + OUTPUT_LEVEL_BASE,
              New->Output12LevelR + New->MasterLevelR + OUTPUT_LEVEL_BASE, New->Output12Mute + New->MasterMute);
  if (master || New->Output34Mute != Old->Output34Mute || New->Output34LevelL != Old->Output34LevelL ||
      New->Output34LevelR != Old->Output34LevelR)
    SetVolume(Hw, VOLUME_OUTPUT34, New->Output34LevelL + New->MasterLevelL + OUTPUT_LEVEL_BASE,
              New->Output34LevelR + New->MasterLevelR + OUTPUT_LEVEL_BASE, New->Output34Mute + New->MasterMute);
}

/* The right MIX levels are stored only. */
static VOID ApplyMixGroups(HwController *Hw, const MixerRecord *New, const MixerRecord *Old)
{
  if (New->Mix12Mute != Old->Mix12Mute || New->Mix12LevelL != Old->Mix12LevelL)
    SetMix12Level(Hw, New->Mix12LevelL + MIX_LEVEL_BASE, New->Mix12Mute);
  if (New->Mix34Mute != Old->Mix34Mute || New->Mix34LevelL != Old->Mix34LevelL)
    SetMix34Level(Hw, New->Mix34LevelL + MIX_LEVEL_BASE, New->Mix34Mute);
}

static VOID ApplyDigital(HwController *Hw, const MixerRecord *New, const MixerRecord *Old)
{
  if (New->DigitalOutSource != Old->DigitalOutSource || New->DigitalOutProfessional != Old->DigitalOutProfessional)
    SetDigitalOut(Hw, New->DigitalOutSource, New->DigitalOutProfessional, Hw->NonPcmFlag, (ULONG)New->SampleRate);
  if (New->DigitalInLoopback != Old->DigitalInLoopback)
    HwModify(Hw, 4, REG_SPDIF_IN_STATUS, SPDIF_IN_LOOPBACK, New->DigitalInLoopback ? SPDIF_IN_LOOPBACK : 0);
}

/* A pair's monitoring is switched off around its source switch. */
static VOID ApplyMonitoringAndSources(HwController *Hw, const MixerRecord *New, const MixerRecord *Old)
{
  if (New->Monitor12 != Old->Monitor12)
    SetMonitor12(Hw, New->Monitor12);
  if (New->Monitor34 != Old->Monitor34)
    SetMonitor34(Hw, New->Monitor34);

  if (New->Input12Source != Old->Input12Source) {
    if (New->Monitor12)
      SetMonitor12(Hw, 0);
    SelectInput12Source(Hw, (ULONG)New->Input12Source);
    if (New->Monitor12)
      SetMonitor12(Hw, New->Monitor12);
  }
  if (New->Input34Source != Old->Input34Source) {
    if (New->Monitor34)
      SetMonitor34(Hw, 0);
    SelectInput34Source(Hw, (ULONG)New->Input34Source);
    if (New->Monitor34)
      SetMonitor34(Hw, New->Monitor34);
  }
}

/* PASSIVE_LEVEL, under ReconfigMutex. Returns the status of the registry
 * write; the card and the stored record are updated whatever it is. */
NTSTATUS ApplyMixerRecordFrom(HwController *Hw, const MixerRecord *Record, const MixerRecord *Previous)
{
  PAGED_CODE();
  /* Record may be the stored record itself, which the rate step changes. */
  MixerRecord next = *Record;
  ApplyInputGroups(Hw, &next, Previous);
  ApplyOutputGroups(Hw, &next, Previous);
  ApplyMixGroups(Hw, &next, Previous);
  /* A refused rate leaves the clock as it was; the record keeps it, so
   * the next application tries it again. */
  ChangeClockRate(Hw, (ULONG)next.SampleRate, FALSE);
  ApplyDigital(Hw, &next, Previous);
  ApplyMonitoringAndSources(Hw, &next, Previous);

  /* Monitoring asked for the digital input is done by the period engine. */
  Hw->SoftwareMonitor = (next.Monitor12 == 1 && next.Input12Source == INPUT12_DIGITAL);
  if (Hw->StatusBlock != NULL)
    Hw->StatusBlock->SoftwareMonitor = Hw->SoftwareMonitor;

  StoreMixerRecord(Hw, &next);
  return SaveMixerRecord(Hw, &Hw->StoredRecord, MIXER_RECORD_BYTES);
}

/* PASSIVE_LEVEL, under ReconfigMutex. */
NTSTATUS ApplyMixerRecord(HwController *Hw, const MixerRecord *Record)
{
  PAGED_CODE();
  /* The application changes no compared field of the stored record
   * before it replaces it. */
  return ApplyMixerRecordFrom(Hw, Record, &Hw->StoredRecord);
}

/* Any IRQL. */
const MixerRecord *GetStoredMixerRecord(HwController *Hw) { return &Hw->StoredRecord; }

VOID SnapshotStoredMixerRecord(HwController *Hw, MixerRecord *Copy)
{
  KIRQL irql;
  KeAcquireSpinLock(&Hw->EngineLock, &irql);
  *Copy = Hw->StoredRecord;
  KeReleaseSpinLock(&Hw->EngineLock, irql);
}

/* Any IRQL. Kind 1, the master level, runs 0 to 96; other kinds leave the
 * bounds as they are. */
VOID GetVolumeRange(HwController *Hw, ULONG Kind, LONG *Minimum, LONG *Maximum)
{
  UNREFERENCED_PARAMETER(Hw);
  if (Kind == 1) {
    *Minimum = 0;
    *Maximum = MIXER_LEVEL_MAX;
  }
}
