/*
 * sample_moves_test.cpp - copy, saturating add and clear of one half, and
 * the rule that says whether a client half fits its span.
 */
#include "ddk.h"
#include "controller/period/sample_moves.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct SumCase {
  LONG Present, Added, Sum;
};

const SumCase SumCases[] = {
    {0x7FFFFFFF, 1, 0x7FFFFFFF},
    {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    {(LONG)0x80000000, -1, (LONG)0x80000000},
    {(LONG)0x80000000, (LONG)0x80000000, (LONG)0x80000000},
    {5, -7, -2},
    {0x7FFFFFFF, (LONG)0x80000000, -1},
    {0x40000000, 0x3FFFFFFF, 0x7FFFFFFF},
    {-0x40000000, -0x40000000, (LONG)0x80000000},
};

TEST(SampleMoves, AddSaturatesAtBothEndsAndSumsOtherwise)
{
  for (const SumCase &c : SumCases) {
    /* Interleaved target, plain source: the strides are honoured too. */
    std::vector<LONG> target = {c.Present, 11, c.Present, 12};
    std::vector<LONG> source = {c.Added, c.Added};
    AddHalf({target.data(), 2}, {source.data(), 1}, 2);
    EXPECT_EQ(target[0], c.Sum) << c.Present << " + " << c.Added;
    EXPECT_EQ(target[2], c.Sum) << c.Present << " + " << c.Added;
    EXPECT_EQ(target[1], 11);
    EXPECT_EQ(target[3], 12);
  }
}

TEST(SampleMoves, CopyAndClearTouchOnlyTheirChannel)
{
  const ULONG n = 5;
  std::vector<LONG> dma(2 * n, -1), staging(4 * n);
  for (ULONG i = 0; i < staging.size(); i++)
    staging[i] = (LONG)(100 + i);
  /* Channel 3 of a 4-slot staging buffer into the right channel of a
   * stereo half. */
  CopyHalf({dma.data() + 1, 2}, {staging.data() + 3, 4}, n);
  for (ULONG f = 0; f < n; f++) {
    EXPECT_EQ(dma[2 * f], -1);
    EXPECT_EQ(dma[2 * f + 1], (LONG)(103 + 4 * f));
  }
  ClearHalf({dma.data() + 1, 2}, n);
  for (ULONG f = 0; f < n; f++) {
    EXPECT_EQ(dma[2 * f], -1);
    EXPECT_EQ(dma[2 * f + 1], 0);
  }
  std::vector<LONG> page(n + 1, 9);
  ClearHalf({page.data(), 1}, n);
  EXPECT_EQ(page[n - 1], 0);
  EXPECT_EQ(page[n], 9);
}

/* The reference: each move written out plainly, sample by sample, with
 * the saturation computed on 64 bits. */
LONG ReferenceSum(LONG A, LONG B)
{
  long long sum = (long long)A + B;
  return sum > 0x7FFFFFFFLL ? 0x7FFFFFFF : sum < -0x80000000LL ? (LONG)0x80000000 : (LONG)sum;
}

enum MoveKind { MoveCopy, MoveAdd, MoveClear };

void ReferenceMove(MoveKind Kind, LONG *T, LONG Ts, const LONG *S, LONG Ss, ULONG Frames)
{
  for (ULONG i = 0; i < Frames; i++) {
    LONG *t = T + (size_t)i * Ts;
    *t = Kind == MoveClear ? 0 : Kind == MoveCopy ? S[(size_t)i * Ss] : ReferenceSum(*t, S[(size_t)i * Ss]);
  }
}

/* Samples that reach the limits often, so that saturation is exercised. */
LONG Sample(unsigned *State)
{
  *State = *State * 1103515245u + 12345u;
  static const LONG Edges[] = {0x7FFFFFFF, (LONG)0x80000000, 0x7FFFFFFE, (LONG)0x80000001, 0, -1, 1, 0x40000000};
  ULONG pick = (*State >> 16) & 7;
  return pick < 4 ? Edges[(*State >> 8) & 7] : (LONG)(*State ^ (*State << 7));
}

struct MoveCase {
  LONG TargetStride, SourceStride;
  BOOLEAN Paired;
  ULONG Offset; /* the channel's first sample in its buffer */
};

const MoveCase MoveCases[] = {
    {1, 1, FALSE, 0}, {1, 2, FALSE, 1}, {2, 1, FALSE, 1}, {2, 2, FALSE, 0}, {2, 1, TRUE, 0},  {2, 1, TRUE, 1},
    {2, 2, TRUE, 0},  {2, 2, TRUE, 1},  {2, 4, TRUE, 1},  {4, 2, FALSE, 3}, {1, 4, FALSE, 2}, {3, 1, FALSE, 2},
};
const ULONG MoveFrames[] = {1, 2, 3, 4, 5, 47, 48, 64, 1024};

TEST(SampleMoves, EveryMoveMatchesThePlainReferenceSampleForSample)
{
  unsigned state = 1;
  for (const MoveCase &c : MoveCases)
    for (ULONG frames : MoveFrames)
      for (MoveKind kind : {MoveCopy, MoveAdd, MoveClear}) {
        /* Each buffer ends right after the channel's last sample, with a
         * guard beyond: nothing past it may be touched. */
        size_t targetSize = c.Offset + (size_t)c.TargetStride * (frames - 1) + 1 + 4;
        size_t sourceSize = c.Offset + (size_t)c.SourceStride * (frames - 1) + 1;
        std::vector<LONG> target(targetSize), source(sourceSize);
        for (LONG &v : target)
          v = Sample(&state);
        for (LONG &v : source)
          v = Sample(&state);
        std::vector<LONG> expected = target;
        ReferenceMove(kind, expected.data() + c.Offset, c.TargetStride, source.data() + c.Offset, c.SourceStride,
                      frames);
        SampleHalf t = {target.data() + c.Offset, c.TargetStride, c.Paired};
        SampleHalf s = {source.data() + c.Offset, c.SourceStride, FALSE};
        if (kind == MoveCopy)
          CopyHalf(t, s, frames);
        else if (kind == MoveAdd)
          AddHalf(t, s, frames);
        else
          ClearHalf(t, frames);
        ASSERT_EQ(target, expected) << "kind " << kind << ", strides " << c.TargetStride << "/" << c.SourceStride
                                    << (c.Paired ? " paired" : "") << ", offset " << c.Offset << ", " << frames
                                    << " frames";
      }
}

/* Two channels moved at once give what moving each alone gives: for an
 * interleaved pair of targets from an interleaved pair of sources, from
 * two plain sources, and for targets that are no pair. */
struct PairCase {
  LONG TargetStride;
  ULONG SecondTarget; /* the second target's first sample, after the first's */
  LONG SourceStride;
  ULONG SecondSource;
};

const PairCase PairCases[] = {
    {2, 1, 2, 1},
    {2, 1, 1, 1100},
    {4, 1, 2, 1},
    {2, 1, 4, 2},
    {2, 3, 2, 1},
    {1, 1100, 1, 1100},
    /* Two adjacent channels of a 4-slot and of a 6-slot staging buffer. */
    {2, 1, 4, 1},
    {2, 1, 6, 1},
};

TEST(SampleMoves, APairMovesAsEachChannelAlone)
{
  unsigned state = 7;
  for (const PairCase &c : PairCases)
    for (ULONG frames : MoveFrames)
      for (int add = 0; add < 3; add++) {
        std::vector<LONG> target(2300 + 4 * (size_t)frames), source(2300 + 4 * (size_t)frames);
        for (LONG &v : target)
          v = Sample(&state);
        for (LONG &v : source)
          v = Sample(&state);
        std::vector<LONG> expected = target;
        LONG *t0 = target.data(), *t1 = target.data() + c.SecondTarget;
        LONG *s0 = source.data(), *s1 = source.data() + c.SecondSource;
        MoveKind kind = add == 2 ? MoveClear : add ? MoveAdd : MoveCopy;
        ReferenceMove(kind, expected.data(), c.TargetStride, s0, c.SourceStride, frames);
        ReferenceMove(kind, expected.data() + c.SecondTarget, c.TargetStride, s1, c.SourceStride, frames);
        SampleHalf h0 = {t0, c.TargetStride, FALSE}, h1 = {t1, c.TargetStride, FALSE};
        if (kind == MoveClear)
          ClearHalfPair(h0, h1, frames);
        else
          MoveHalfPair(h0, {s0, c.SourceStride, FALSE}, h1, {s1, c.SourceStride, FALSE}, frames, add == 1);
        ASSERT_EQ(target, expected) << "kind " << kind << ", target stride " << c.TargetStride << " +" << c.SecondTarget
                                    << ", source stride " << c.SourceStride << " +" << c.SecondSource << ", " << frames
                                    << " frames";
      }
}

TEST(SampleMoves, AHalfWithoutAddressIsSkipped)
{
  std::vector<LONG> half = {1, 2, 3};
  CopyHalf({half.data(), 1}, {NULL, 1}, 3);
  AddHalf({half.data(), 1}, {NULL, 1}, 3);
  CopyHalf({NULL, 1}, {half.data(), 1}, 3);
  ClearHalf({NULL, 1}, 3);
  EXPECT_EQ(half, (std::vector<LONG>{1, 2, 3}));
}

struct FitCase {
  LONG Stride;
  ULONG Span, Frames;
  bool Fits;
};

const FitCase FitCases[] = {
    {1, 4 * 256, 256, true},
    {1, 4 * 256 - 1, 256, false},
    {2, 4 * (2 * 255 + 1), 256, true},
    {2, 4 * (2 * 255 + 1) - 1, 256, false},
    {4, 4 * (4 * 1023 + 1), 1024, true},
    {0, 4, 1024, true},
    /* 4 x (0x40000001 x 255 + 1) is 0x400 in 32-bit arithmetic. */
    {0x40000001, 0x400, 256, false},
    {0x40000001, 0xFFFFFFFF, 256, false},
    /* A negative stride would walk backwards out of the buffer. */
    {-1, 0xFFFFFFFF, 48, false},
    {(LONG)0x80000000, 0xFFFFFFFF, 48, false},
};

TEST(SampleMoves, AHalfFitsItsSpanOnlyWhenEverySampleLiesInside)
{
  for (const FitCase &c : FitCases)
    EXPECT_EQ(HalfFitsSpan(c.Stride, c.Span, c.Frames) != FALSE, c.Fits)
        << "stride " << c.Stride << ", span " << c.Span << ", " << c.Frames << " frames";
}

} // namespace
