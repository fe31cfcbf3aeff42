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

/* PASSIVE_LEVEL. Reads the 32-bit register every StepUs microseconds until
 * its bits of Mask equal Want, for at most 2 s (HW_HARDWARE_TIMEOUT):
 * STATUS_IO_TIMEOUT when it gave up. */
NTSTATUS HwPoll32(HwController *Hw, ULONG Offset, ULONG Mask, ULONG Want, ULONG StepUs);

/* What differs between the four DMA engines (dma_engines.cpp). */
typedef struct EngineInfo {
  ULONG Block; /* base of the engine's register block */
  ULONG Index; /* k: interrupt register, descriptor slot, interrupt status bit */
  BOOLEAN Record;
  ULONG Direction;    /* HW_INPUT or HW_OUTPUT */
  ULONG FirstChannel; /* the pair it serves: 0 or 2 */
  UCHAR StoppedState; /* REG_ENGINE_IRQ_STATE value at stop */
  ULONG Event;        /* what its half-buffer interrupt reports */
} EngineInfo;

/* Any IRQL. Engine k (0 to DMA_ENGINE_COUNT - 1): REC12, REC34, PLAY12,
 * PLAY34. */
const EngineInfo *EngineAt(ULONG Index);

/* Codec register frame: (register x 2) | bit 8 of the value, then bits 0-7. */
static inline UCHAR CodecFrameSubAddress(ULONG Register, USHORT Value)
{
  return (UCHAR)((Register << 1) | ((Value >> 8) & 1));
}

static inline UCHAR CodecFrameData(USHORT Value) { return (UCHAR)(Value & 0xFF); }

/* PASSIVE_LEVEL, under ReconfigMutex. Applies Record where it differs
 * from Previous, then makes it the stored record. */
NTSTATUS ApplyMixerRecordFrom(HwController *Hw, const MixerRecord *Record, const MixerRecord *Previous);

/* PASSIVE_LEVEL, under ReconfigMutex. Programs the clock for Rate unless
 * it runs at that rate already (Again: also then), and publishes it in
 * ClockRate, the status block and the stored record; a refused rate
 * changes nothing. TRUE when the clock was programmed. */
BOOLEAN ChangeClockRate(HwController *Hw, ULONG Rate, BOOLEAN Again);

/* PASSIVE_LEVEL. Replaces Record with the one saved in the registry when
 * there is a valid one. */
VOID LoadSavedMixerRecord(HwController *Hw, MixerRecord *Record);

#endif
