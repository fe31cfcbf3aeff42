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
