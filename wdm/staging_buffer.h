/*
 * staging_buffer.h - a wave stream's StagingBuffer, the double buffer of
 * 32-bit sample slots that the controller reads (playback) or writes
 * (recording) one half per period: half 0 at offset 0, half 1 at the half
 * size, each half F frames of C interleaved signed 32-bit little-endian
 * slots. Client samples sit left-justified in their slots: a 16-bit sample
 * in the upper two bytes (lower bytes 0), a 24-bit sample in bytes 1 to 3
 * (byte 0 is 0), a 32-bit sample is the slot.
 *
 * The moves are byte placement only (no scaling, no dithering) and run at
 * DISPATCH_LEVEL once per half; a sample may be split between two calls
 * (mappings end at page boundaries), since the slot offset tells where in
 * its slot the next client byte goes.
 */
#ifndef VK_WDM_STAGING_BUFFER_H
#define VK_WDM_STAGING_BUFFER_H

#include "ddk.h"

/* Pool tag of the staging buffers ("E666"). */
const ULONG STAGING_TAG = '666E';
/* Every slot is one 32-bit sample. */
const ULONG STAGING_SLOT_BYTES = 4;

/* A zero-filled non-paged buffer of Bytes; NULL when the pool has none.
 * PASSIVE_LEVEL or DISPATCH_LEVEL. */
UCHAR *StagingAllocate(ULONG Bytes);
void StagingFree(UCHAR *Staging);

/* Moves Bytes client bytes of SampleBytes-byte samples (2, 3 or 4; any
 * other width moves nothing) into the slots from *HwOffset on, or out of
 * them, and advances *HwOffset past the slot bytes the client bytes
 * belong to. A slot byte at or past StagingBytes is never touched (a
 * capture reads it as 0), so that a copy cannot run past the buffer. */
void StagingRender(UCHAR *Staging, ULONG StagingBytes, ULONG *HwOffset, const UCHAR *Client, ULONG Bytes,
                   ULONG SampleBytes);
void StagingCapture(const UCHAR *Staging, ULONG StagingBytes, ULONG *HwOffset, UCHAR *Client, ULONG Bytes,
                    ULONG SampleBytes);

#endif
