/*
 * sample_moves.h - the three ways the period engine moves one half of one
 * channel: copy, saturating add and clear.
 *
 * A half is N signed 32-bit samples found by the address of its first
 * sample and a stride, the distance in samples between two samples of the
 * channel (2 in the interleaved DMA regions, 1 in the mix pages and ASIO
 * halves, the channel count in a WDM staging buffer). A half without an
 * address is skipped by every move, so callers pass what they found and
 * need not test it themselves.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PERIOD_SAMPLE_MOVES_H
#define VK_CONTROLLER_PERIOD_SAMPLE_MOVES_H

typedef struct SampleHalf {
  LONG *Address; /* NULL: none */
  LONG Stride;
  /* Stride 2 in memory that only the period engine writes, under its lock
   * (the interleaved DMA regions): a move may rewrite the sample between
   * two of the channel's with the value it holds, so that it moves two
   * frames per vector. Never set for a client's buffer. */
  BOOLEAN Paired;
} SampleHalf;

/* Any IRQL; the memory must be resident. */
VOID CopyHalf(const SampleHalf &Target, const SampleHalf &Source, ULONG Frames);
/* Adds with signed 32-bit saturation. */
VOID AddHalf(const SampleHalf &Target, const SampleHalf &Source, ULONG Frames);
/* The first writer of a target copies, every later one adds. */
VOID CopyOrAddHalf(const SampleHalf &Target, const SampleHalf &Source, ULONG Frames, BOOLEAN Add);
VOID ClearHalf(const SampleHalf &Target, ULONG Frames);

/* The same move for two channels at once (Add as CopyOrAddHalf). When the
 * two targets are the two channels of one interleaved pair (strides 2, the
 * second one sample after the first), the pair is moved as one run of 2N
 * samples: from a pair of sources interleaved alike, or interleaving two
 * plain ones (stride 1). Otherwise each channel is moved alone. The result
 * is the same either way. */
VOID MoveHalfPair(const SampleHalf &Target0, const SampleHalf &Source0, const SampleHalf &Target1,
                  const SampleHalf &Source1, ULONG Frames, BOOLEAN Add);
/* Both channels' halves cleared, as one run when they are one pair. */
VOID ClearHalfPair(const SampleHalf &Target0, const SampleHalf &Target1, ULONG Frames);

/* The bytes that Frames samples at Stride reach from the first byte.
 * Inline, as the period engine asks it for every client half it looks up. */
static inline ULONGLONG FramesSpan(LONG Stride, ULONG Frames)
{
  if (Frames == 0)
    return 0;
  ULONGLONG last = (ULONGLONG)(ULONG)Stride * (Frames - 1);
  return 4 * (last + 1);
}

/* Whether Frames samples at Stride, starting at the first byte, lie in Span
 * bytes. Computed on 64 bits with the stride taken as unsigned, so that no
 * stride, however large, wraps into a small result. */
static inline BOOLEAN HalfFitsSpan(LONG Stride, ULONG Span, ULONG Frames)
{
  return FramesSpan(Stride, Frames) <= (ULONGLONG)Span;
}

#endif
