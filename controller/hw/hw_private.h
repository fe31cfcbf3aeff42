/*
 * hw_private.h - what the sources of the hardware layer share among
 * themselves and nobody else needs.
 */
#ifndef VK_CONTROLLER_HW_HW_PRIVATE_H
#define VK_CONTROLLER_HW_HW_PRIVATE_H

#include "controller/hw/hw_controller.h"

/* The port class driver's time-interval service (100-ns units since
 * Since), the one piece of port class that the controller uses. Its own
 * header cannot be included next to the kernel headers in C++. */
EXTERN_C ULONGLONG NTAPI PcGetTimeInterval(ULONGLONG Since);

/* The 1-us settle of every register access. */
#define HW_SETTLE_US 1

/* Codec register frame: (register x 2) | bit 8 of the value, then bits 0-7. */
static inline UCHAR CodecFrameSubAddress(ULONG Register, USHORT Value)
{
    return (UCHAR)((Register << 1) | ((Value >> 8) & 1));
}

static inline UCHAR CodecFrameData(USHORT Value)
{
    return (UCHAR)(Value & 0xFF);
}

/* PASSIVE_LEVEL, under ReconfigMutex. Applies Record where it differs
 * from Previous, then makes it the stored record. */
NTSTATUS ApplyMixerRecordFrom(HwController *Hw, const MixerRecord *Record,
                              const MixerRecord *Previous);

/* PASSIVE_LEVEL. The clock now runs at Rate: ClockRate, the status block
 * and the stored record say so. */
VOID CommitClockRate(HwController *Hw, ULONG Rate);

/* PASSIVE_LEVEL. Replaces Record with the one saved in the registry when
 * there is a valid one. */
VOID LoadSavedMixerRecord(HwController *Hw, MixerRecord *Record);

#endif
