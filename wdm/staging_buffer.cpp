/*
 * staging_buffer.cpp - the staging buffer and its sample placement (see
 * staging_buffer.h).
 *
 * Each move has a fast loop over whole samples that start at a slot and
 * lie inside the buffer, and a byte-wise step for the rest: the bytes of
 * a sample split between two calls, and anything near the buffer's end.
 */
#include "wdm/staging_buffer.h"

UCHAR *StagingAllocate(ULONG Bytes)
{
  UCHAR *staging = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPoolNx, Bytes, STAGING_TAG));
  if (staging != NULL)
    RtlZeroMemory(staging, Bytes);
  return staging;
}

void StagingFree(UCHAR *Staging)
{
  if (Staging != NULL)
    ExFreePoolWithTag(Staging, STAGING_TAG);
}

/* The slot bytes below a sample of Width (2 or 3) bytes. */
static inline ULONG PadOf(ULONG Width) { return STAGING_SLOT_BYTES - Width; }

/* Whole samples from Offset (at a slot) that fit both the client's Bytes
 * and the buffer. */
static inline ULONG WholeSamples(ULONG StagingBytes, ULONG Offset, ULONG Bytes, ULONG Width)
{
  ULONG samples = Bytes / Width;
  ULONG room = Offset < StagingBytes ? (StagingBytes - Offset) / STAGING_SLOT_BYTES : 0;
  return samples < room ? samples : room;
}

static void RenderPacked(UCHAR *Staging, ULONG StagingBytes, ULONG *HwOffset, const UCHAR *Client, ULONG Bytes,
                         ULONG Width)
{
  ULONG off = *HwOffset;
  ULONG pad = PadOf(Width);
  ULONG i = 0;
  while (i < Bytes) {
    if (off % STAGING_SLOT_BYTES == 0) {
      ULONG whole = WholeSamples(StagingBytes, off, Bytes - i, Width);
      ULONG *slot = reinterpret_cast<ULONG *>(Staging + off);
      const UCHAR *c = Client + i;
      if (Width == 2)
        for (ULONG k = 0; k < whole; k++, c += 2)
          slot[k] = (ULONG)(c[0] | (c[1] << 8)) << 16;
      else
        for (ULONG k = 0; k < whole; k++, c += 3)
          slot[k] = ((ULONG)c[0] << 8) | ((ULONG)c[1] << 16) | ((ULONG)c[2] << 24);
      off += whole * STAGING_SLOT_BYTES;
      i += whole * Width;
      if (i == Bytes)
        break;
      /* A sample's first byte: its slot's lower bytes are 0. */
      for (ULONG p = 0; p < pad; p++, off++)
        if (off < StagingBytes)
          Staging[off] = 0;
    }
    if (off < StagingBytes)
      Staging[off] = Client[i];
    off++;
    i++;
  }
  *HwOffset = off;
}

static void CapturePacked(const UCHAR *Staging, ULONG StagingBytes, ULONG *HwOffset, UCHAR *Client, ULONG Bytes,
                          ULONG Width)
{
  ULONG off = *HwOffset;
  ULONG pad = PadOf(Width);
  ULONG i = 0;
  while (i < Bytes) {
    if (off % STAGING_SLOT_BYTES == 0) {
      ULONG whole = WholeSamples(StagingBytes, off, Bytes - i, Width);
      const ULONG *slot = reinterpret_cast<const ULONG *>(Staging + off);
      UCHAR *c = Client + i;
      if (Width == 2)
        for (ULONG k = 0; k < whole; k++, c += 2) {
          ULONG v = slot[k] >> 16;
          c[0] = (UCHAR)v;
          c[1] = (UCHAR)(v >> 8);
        }
      else
        for (ULONG k = 0; k < whole; k++, c += 3) {
          ULONG v = slot[k] >> 8;
          c[0] = (UCHAR)v;
          c[1] = (UCHAR)(v >> 8);
          c[2] = (UCHAR)(v >> 16);
        }
      off += whole * STAGING_SLOT_BYTES;
      i += whole * Width;
      if (i == Bytes)
        break;
      off += pad; /* the slot's lower bytes do not belong to the sample */
    }
    Client[i] = off < StagingBytes ? Staging[off] : 0;
    off++;
    i++;
  }
  *HwOffset = off;
}

void StagingRender(UCHAR *Staging, ULONG StagingBytes, ULONG *HwOffset, const UCHAR *Client, ULONG Bytes,
                   ULONG SampleBytes)
{
  if (SampleBytes == 2 || SampleBytes == 3) {
    RenderPacked(Staging, StagingBytes, HwOffset, Client, Bytes, SampleBytes);
  } else if (SampleBytes == STAGING_SLOT_BYTES) {
    ULONG off = *HwOffset;
    ULONG room = off < StagingBytes ? StagingBytes - off : 0;
    RtlCopyMemory(Staging + off, Client, Bytes < room ? Bytes : room);
    *HwOffset = off + Bytes;
  }
}

void StagingCapture(const UCHAR *Staging, ULONG StagingBytes, ULONG *HwOffset, UCHAR *Client, ULONG Bytes,
                    ULONG SampleBytes)
{
  if (SampleBytes == 2 || SampleBytes == 3) {
    CapturePacked(Staging, StagingBytes, HwOffset, Client, Bytes, SampleBytes);
  } else if (SampleBytes == STAGING_SLOT_BYTES) {
    ULONG off = *HwOffset;
    ULONG room = off < StagingBytes ? StagingBytes - off : 0;
    ULONG copied = Bytes < room ? Bytes : room;
    RtlCopyMemory(Client, Staging + off, copied);
    RtlZeroMemory(Client + copied, Bytes - copied);
    *HwOffset = off + Bytes;
  }
}
