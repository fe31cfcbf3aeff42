/*
 * sample_moves.cpp - copy, saturating add and clear of one channel half.
 *
 * These run for every channel of every period, so the common strides get
 * loops the compiler can keep tight; the general loop serves the rest.
 */
#include "ddk.h"

#include "controller/period/sample_moves.h"

#define SAMPLE_BYTES 4u
/* As 64-bit values: the headers' MINLONG is an unsigned constant. */
#define SAMPLE_MAX ((LONGLONG)0x7FFFFFFF)
#define SAMPLE_MIN (-(LONGLONG)0x80000000)

static inline LONG SaturatingAdd(LONG A, LONG B)
{
  LONGLONG sum = (LONGLONG)A + (LONGLONG)B;
  if (sum > SAMPLE_MAX)
    return (LONG)SAMPLE_MAX;
  if (sum < SAMPLE_MIN)
    return (LONG)SAMPLE_MIN;
  return (LONG)sum;
}

/* Strides are used as unsigned distances: a client's stride has passed
 * HalfFitsSpan, the engine's own are 1 and 2. */
static inline SIZE_T Step(LONG Stride) { return (SIZE_T)(ULONG)Stride; }

VOID CopyHalf(SampleHalf Target, SampleHalf Source, ULONG Frames)
{
  if (Target.Address == NULL || Source.Address == NULL)
    return;
  LONG *t = Target.Address;
  const LONG *s = Source.Address;
  if (Target.Stride == 1 && Source.Stride == 1) {
    RtlCopyMemory(t, s, (SIZE_T)Frames * SAMPLE_BYTES);
    return;
  }
  SIZE_T ts = Step(Target.Stride), ss = Step(Source.Stride);
  for (ULONG i = 0; i < Frames; i++, t += ts, s += ss)
    *t = *s;
}

VOID AddHalf(SampleHalf Target, SampleHalf Source, ULONG Frames)
{
  if (Target.Address == NULL || Source.Address == NULL)
    return;
  LONG *t = Target.Address;
  const LONG *s = Source.Address;
  if (Target.Stride == 1 && Source.Stride == 1) {
    for (ULONG i = 0; i < Frames; i++)
      t[i] = SaturatingAdd(t[i], s[i]);
    return;
  }
  SIZE_T ts = Step(Target.Stride), ss = Step(Source.Stride);
  for (ULONG i = 0; i < Frames; i++, t += ts, s += ss)
    *t = SaturatingAdd(*t, *s);
}

VOID CopyOrAddHalf(SampleHalf Target, SampleHalf Source, ULONG Frames, BOOLEAN Add)
{
  if (Add)
    AddHalf(Target, Source, Frames);
  else
    CopyHalf(Target, Source, Frames);
}

VOID ClearHalf(SampleHalf Target, ULONG Frames)
{
  if (Target.Address == NULL)
    return;
  if (Target.Stride == 1) {
    RtlZeroMemory(Target.Address, (SIZE_T)Frames * SAMPLE_BYTES);
    return;
  }
  LONG *t = Target.Address;
  SIZE_T ts = Step(Target.Stride);
  for (ULONG i = 0; i < Frames; i++, t += ts)
    *t = 0;
}

ULONGLONG FramesSpan(LONG Stride, ULONG Frames)
{
  if (Frames == 0)
    return 0;
  ULONGLONG last = (ULONGLONG)(ULONG)Stride * (Frames - 1);
  return SAMPLE_BYTES * (last + 1);
}

BOOLEAN HalfFitsSpan(LONG Stride, ULONG Span, ULONG Frames) { return FramesSpan(Stride, Frames) <= (ULONGLONG)Span; }
