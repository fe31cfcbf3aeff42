/*
 * sample_moves.cpp - copy, saturating add and clear of one channel half.
 *
 * These run for every channel of every period, so the common strides get
 * loops the compiler can keep tight; the general loop serves the rest.
 */
#include "ddk.h"

#include "controller/period/sample_moves.h"

#include <emmintrin.h>

#define SAMPLE_BYTES 4u

/* Signed 32-bit saturation without a branch, so that the loops below
 * vectorise: the wrapped sum overflowed exactly when both operands have
 * the sign that the sum lacks, and then the result is the limit on the
 * operands' side (0x7FFFFFFF for positive ones, 0x80000000 for negative). */
static inline LONG SaturatingAdd(LONG A, LONG B)
{
  ULONG a = (ULONG)A, b = (ULONG)B, sum = a + b;
  ULONG overflow = (ULONG)((LONG)((a ^ sum) & (b ^ sum)) >> 31);
  ULONG limit = (ULONG)((LONG)a >> 31) ^ 0x7FFFFFFFu;
  return (LONG)((sum & ~overflow) | (limit & overflow));
}

/* Strides are used as unsigned distances: a client's stride has passed
 * HalfFitsSpan, the engine's own are 1 and 2. */
static inline SIZE_T Step(LONG Stride) { return (SIZE_T)(ULONG)Stride; }

/* The loops with the strides as constants, which the compiler turns into
 * vector code for the common pairs (1: pages and ASIO halves, 2: the DMA
 * regions and stereo streams); Stride 0 stands for any other, given at run
 * time. */
template <SIZE_T TS, SIZE_T SS>
static inline VOID CopyLoop(LONG *__restrict T, const LONG *__restrict S, ULONG Frames, SIZE_T Ts, SIZE_T Ss)
{
  const SIZE_T ts = TS != 0 ? TS : Ts, ss = SS != 0 ? SS : Ss;
  for (ULONG i = 0; i < Frames; i++)
    T[i * ts] = S[i * ss];
}

template <SIZE_T TS, SIZE_T SS>
static inline VOID AddLoop(LONG *__restrict T, const LONG *__restrict S, ULONG Frames, SIZE_T Ts, SIZE_T Ss)
{
  const SIZE_T ts = TS != 0 ? TS : Ts, ss = SS != 0 ? SS : Ss;
  for (ULONG i = 0; i < Frames; i++)
    T[i * ts] = SaturatingAdd(T[i * ts], S[i * ss]);
}

/* Picks the loop for the strides: 0 any, 1 both 1, 2 target 1 and source
 * 2, 3 target 2 and source 1, 4 both 2, 5 target 1 and source 4 (a wire
 * from the 4-channel stream into its page). */
static inline ULONG StridePair(SIZE_T Ts, SIZE_T Ss)
{
  if (Ts == 1 && Ss == 1)
    return 1;
  if (Ts == 1 && Ss == 2)
    return 2;
  if (Ts == 2 && Ss == 1)
    return 3;
  if (Ts == 2 && Ss == 2)
    return 4;
  if (Ts == 1 && Ss == 4)
    return 5;
  return 0;
}

/* A source that overlaps its target (a client may point both at one
 * buffer) is moved with the plain loop, sample after sample, as before. */
static inline BOOLEAN Overlap(const LONG *T, SIZE_T Ts, const LONG *S, SIZE_T Ss, ULONG Frames)
{
  const LONG *tEnd = T + Ts * (Frames - 1) + 1, *sEnd = S + Ss * (Frames - 1) + 1;
  return T < sEnd && S < tEnd;
}

/* Paired targets (stride 2, the other lane the engine's own): two frames
 * per 16-byte vector, the target's lanes 0 and 2 replaced, lanes 1 and 3
 * written back as they were. The last frame (or two) is moved alone, so
 * nothing past the channel's last sample is touched. */
static const ULONG MOVE_COPY = 0, MOVE_ADD = 1, MOVE_CLEAR = 2;

static inline __m128i SaturatingAdd4(__m128i A, __m128i B)
{
  __m128i sum = _mm_add_epi32(A, B);
  __m128i overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(A, sum), _mm_xor_si128(B, sum)), 31);
  __m128i limit = _mm_xor_si128(_mm_srai_epi32(A, 31), _mm_set1_epi32(0x7FFFFFFF));
  return _mm_or_si128(_mm_andnot_si128(overflow, sum), _mm_and_si128(overflow, limit));
}

/* Two frames of the source in lanes 0 and 2. */
static inline __m128i SourcePair(const LONG *S, SIZE_T Ss)
{
  if (Ss == 2)
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(S));
  __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(S));
  return _mm_unpacklo_epi32(two, two);
}

static VOID PairedMove(LONG *T, const LONG *S, SIZE_T Ss, ULONG Frames, ULONG Kind)
{
  const __m128i lanes = _mm_set_epi32(0, -1, 0, -1);
  ULONG i = 0;
  for (; i + 2 < Frames; i += 2, T += 4, S += 2 * Ss) {
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(T));
    __m128i v = Kind == MOVE_CLEAR  ? _mm_setzero_si128()
                : Kind == MOVE_COPY ? SourcePair(S, Ss)
                                    : SaturatingAdd4(t, SourcePair(S, Ss));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(T), _mm_or_si128(_mm_and_si128(lanes, v), _mm_andnot_si128(lanes, t)));
  }
  for (; i < Frames; i++, T += 2, S += Ss)
    *T = Kind == MOVE_CLEAR ? 0 : Kind == MOVE_COPY ? *S : SaturatingAdd(*T, *S);
}

/* Plain runs of samples (stride 1) copied or cleared in place, 8 samples
 * per step: a call out to the library's memmove or memset costs more than
 * the move itself for the few hundred bytes of a half. */
static inline VOID CopyRun(LONG *T, const LONG *S, SIZE_T Count)
{
  SIZE_T i = 0;
  for (; i + 8 <= Count; i += 8) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(S + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(S + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(T + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(T + i + 4), b);
  }
  for (; i < Count; i++)
    T[i] = S[i];
}

static inline VOID ClearRun(LONG *T, SIZE_T Count)
{
  const __m128i zero = _mm_setzero_si128();
  SIZE_T i = 0;
  for (; i + 8 <= Count; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(T + i), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(T + i + 4), zero);
  }
  for (; i < Count; i++)
    T[i] = 0;
}

VOID CopyHalf(const SampleHalf &Target, const SampleHalf &Source, ULONG Frames)
{
  if (Target.Address == NULL || Source.Address == NULL || Frames == 0)
    return;
  LONG *t = Target.Address;
  const LONG *s = Source.Address;
  SIZE_T ts = Step(Target.Stride), ss = Step(Source.Stride);
  if (ts == 1 && ss == 1) {
    if (Overlap(t, 1, s, 1, Frames))
      RtlMoveMemory(t, s, (SIZE_T)Frames * SAMPLE_BYTES);
    else
      CopyRun(t, s, Frames);
    return;
  }
  if (Overlap(t, ts, s, ss, Frames)) {
    for (ULONG i = 0; i < Frames; i++, t += ts, s += ss)
      *t = *s;
    return;
  }
  if (Target.Paired && ts == 2 && (ss == 1 || ss == 2)) {
    PairedMove(t, s, ss, Frames, MOVE_COPY);
    return;
  }
  switch (StridePair(ts, ss)) {
  case 2:
    CopyLoop<1, 2>(t, s, Frames, ts, ss);
    break;
  case 3:
    CopyLoop<2, 1>(t, s, Frames, ts, ss);
    break;
  case 4:
    CopyLoop<2, 2>(t, s, Frames, ts, ss);
    break;
  case 5:
    CopyLoop<1, 4>(t, s, Frames, ts, ss);
    break;
  default:
    CopyLoop<0, 0>(t, s, Frames, ts, ss);
    break;
  }
}

VOID AddHalf(const SampleHalf &Target, const SampleHalf &Source, ULONG Frames)
{
  if (Target.Address == NULL || Source.Address == NULL || Frames == 0)
    return;
  LONG *t = Target.Address;
  const LONG *s = Source.Address;
  SIZE_T ts = Step(Target.Stride), ss = Step(Source.Stride);
  if (Overlap(t, ts, s, ss, Frames)) {
    for (ULONG i = 0; i < Frames; i++, t += ts, s += ss)
      *t = SaturatingAdd(*t, *s);
    return;
  }
  if (Target.Paired && ts == 2 && (ss == 1 || ss == 2)) {
    PairedMove(t, s, ss, Frames, MOVE_ADD);
    return;
  }
  switch (StridePair(ts, ss)) {
  case 1:
    AddLoop<1, 1>(t, s, Frames, ts, ss);
    break;
  case 2:
    AddLoop<1, 2>(t, s, Frames, ts, ss);
    break;
  case 3:
    AddLoop<2, 1>(t, s, Frames, ts, ss);
    break;
  case 4:
    AddLoop<2, 2>(t, s, Frames, ts, ss);
    break;
  case 5:
    AddLoop<1, 4>(t, s, Frames, ts, ss);
    break;
  default:
    AddLoop<0, 0>(t, s, Frames, ts, ss);
    break;
  }
}

VOID CopyOrAddHalf(const SampleHalf &Target, const SampleHalf &Source, ULONG Frames, BOOLEAN Add)
{
  if (Add)
    AddHalf(Target, Source, Frames);
  else
    CopyHalf(Target, Source, Frames);
}

template <SIZE_T TS> static inline VOID ClearLoop(LONG *T, ULONG Frames, SIZE_T Ts)
{
  const SIZE_T ts = TS != 0 ? TS : Ts;
  for (ULONG i = 0; i < Frames; i++)
    T[i * ts] = 0;
}

VOID ClearHalf(const SampleHalf &Target, ULONG Frames)
{
  if (Target.Address == NULL)
    return;
  SIZE_T ts = Step(Target.Stride);
  if (ts == 1)
    ClearRun(Target.Address, Frames);
  else if (ts == 2 && Target.Paired)
    PairedMove(Target.Address, NULL, 0, Frames, MOVE_CLEAR);
  else if (ts == 2)
    ClearLoop<2>(Target.Address, Frames, ts);
  else
    ClearLoop<0>(Target.Address, Frames, ts);
}

/* Whether Second is the channel right after First in one interleaved
 * pair. */
static inline BOOLEAN IsPair(const SampleHalf &First, const SampleHalf &Second)
{
  return First.Address != NULL && Second.Address != NULL && First.Stride == 2 && Second.Stride == 2 &&
         Second.Address == First.Address + 1;
}

/* The vector moves below store V at T, or add it there with saturation. */
static inline VOID StoreOrAdd4(LONG *T, __m128i V, BOOLEAN Add)
{
  __m128i *t = reinterpret_cast<__m128i *>(T);
  _mm_storeu_si128(t, Add ? SaturatingAdd4(_mm_loadu_si128(t), V) : V);
}

static inline VOID StoreOrAdd1(LONG *T, LONG V, BOOLEAN Add) { *T = Add ? SaturatingAdd(*T, V) : V; }

/* Two plain channels (stride 1) into an interleaved pair: four frames per
 * step, the two channels' vectors interleaved in registers. */
static VOID InterleaveLoop(LONG *__restrict T, const LONG *__restrict S0, const LONG *__restrict S1, ULONG Frames,
                           BOOLEAN Add)
{
  ULONG i = 0;
  for (; i + 4 <= Frames; i += 4) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(S0 + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(S1 + i));
    StoreOrAdd4(T + 2 * (SIZE_T)i, _mm_unpacklo_epi32(a, b), Add);
    StoreOrAdd4(T + 2 * (SIZE_T)i + 4, _mm_unpackhi_epi32(a, b), Add);
  }
  for (; i < Frames; i++) {
    StoreOrAdd1(T + 2 * (SIZE_T)i, S0[i], Add);
    StoreOrAdd1(T + 2 * (SIZE_T)i + 1, S1[i], Add);
  }
}

/* Two adjacent channels of one interleaved source of Ss slots (a WDM
 * staging buffer) into an interleaved pair: each frame's two samples move
 * side by side, two frames per vector. */
static VOID AdjacentLoop(LONG *__restrict T, const LONG *__restrict S, ULONG Frames, SIZE_T Ss, BOOLEAN Add)
{
  ULONG i = 0;
  for (; i + 2 <= Frames; i += 2, S += 2 * Ss) {
    __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(S));
    __m128i second = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(S + Ss));
    StoreOrAdd4(T + 2 * (SIZE_T)i, _mm_unpacklo_epi64(first, second), Add);
  }
  if (i < Frames) {
    StoreOrAdd1(T + 2 * (SIZE_T)i, S[0], Add);
    StoreOrAdd1(T + 2 * (SIZE_T)i + 1, S[1], Add);
  }
}

VOID MoveHalfPair(const SampleHalf &Target0, const SampleHalf &Source0, const SampleHalf &Target1,
                  const SampleHalf &Source1, ULONG Frames, BOOLEAN Add)
{
  if (IsPair(Target0, Target1) && Frames != 0) {
    SampleHalf whole = {Target0.Address, 1, FALSE};
    if (IsPair(Source0, Source1)) {
      SampleHalf from = {Source0.Address, 1, FALSE};
      CopyOrAddHalf(whole, from, 2 * Frames, Add);
      return;
    }
    if (Source0.Address != NULL && Source1.Address != NULL && Source0.Stride == 1 && Source1.Stride == 1 &&
        !Overlap(Target0.Address, 1, Source0.Address, 1, 2 * Frames) &&
        !Overlap(Target0.Address, 1, Source1.Address, 1, 2 * Frames)) {
      InterleaveLoop(Target0.Address, Source0.Address, Source1.Address, Frames, Add);
      return;
    }
    SIZE_T ss = Step(Source0.Stride);
    if (Source0.Address != NULL && Source1.Address == Source0.Address + 1 && Source1.Stride == Source0.Stride &&
        ss > 2 &&
        !(Target0.Address < Source0.Address + ss * (Frames - 1) + 2 &&
          Source0.Address < Target0.Address + 2 * (SIZE_T)Frames)) {
      AdjacentLoop(Target0.Address, Source0.Address, Frames, ss, Add);
      return;
    }
  }
  CopyOrAddHalf(Target0, Source0, Frames, Add);
  CopyOrAddHalf(Target1, Source1, Frames, Add);
}

VOID ClearHalfPair(const SampleHalf &Target0, const SampleHalf &Target1, ULONG Frames)
{
  if (IsPair(Target0, Target1)) {
    ClearRun(Target0.Address, (SIZE_T)Frames * 2);
    return;
  }
  ClearHalf(Target0, Frames);
  ClearHalf(Target1, Frames);
}
