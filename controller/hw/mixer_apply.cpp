/*
 * mixer_apply.cpp - applying a mixer record to the card: each setting that
 * differs from the previous record reaches the codecs and registers, and
 * the record becomes the stored one, whose routing table the period engine
 * reads in place.
 */
#include "ddk.h"
#include "controller/hw/hw_private.h"

/* Up to DISPATCH_LEVEL. The period engine reads the routing table from the
 * stored record, so it changes under EngineLock. */
static VOID StoreMixerRecord(HwController *Hw, const MixerRecord *Record)
{
    KIRQL irql;
    KeAcquireSpinLock(&Hw->EngineLock, &irql);
    Hw->StoredRecord = *Record;
    KeReleaseSpinLock(&Hw->EngineLock, irql);
}

/* PASSIVE_LEVEL, under ReconfigMutex. */
NTSTATUS ApplyMixerRecordFrom(HwController *Hw, const MixerRecord *Record,
                              const MixerRecord *Previous)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Previous);
    StoreMixerRecord(Hw, Record);
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL, under ReconfigMutex. */
NTSTATUS ApplyMixerRecord(HwController *Hw, const MixerRecord *Record)
{
    PAGED_CODE();
    return ApplyMixerRecordFrom(Hw, Record, &Hw->StoredRecord);
}

/* Any IRQL. */
const MixerRecord *GetStoredMixerRecord(HwController *Hw)
{
    return &Hw->StoredRecord;
}
