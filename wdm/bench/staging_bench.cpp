/*
 * staging_bench - not a test: the cost of one half buffer's placement into
 * the staging buffer and out of it, for each client sample size, beside a
 * plain copy of the same client bytes, at the largest half (1024 frames)
 * of a stereo and a 4-channel stream. Prints microseconds per half.
 */
#include "ddk.h"

#include "controller/bench/bench_clock.h"
#include "wdm/staging_buffer.h"

#include <stdio.h>
#include <string.h>

#include <vector>

static const ULONG FRAMES = 1024;
static const int ROUNDS = 100000;
/* Read after each copy, so that no copy is left out. */
static volatile UCHAR Sink;

/* Microseconds of processor time per call of Move. */
template <typename F> static double PerHalf(F Move)
{
  Move(); /* the pages are touched before the clock runs */
  double start = ThreadCpuSeconds();
  for (int i = 0; i < ROUNDS; i++)
    Move();
  return (ThreadCpuSeconds() - start) * 1e6 / ROUNDS;
}

int main()
{
  printf("per half of %lu frames, microseconds of processor time\n", (unsigned long)FRAMES);
  printf("%-9s %-6s %10s %10s %10s\n", "channels", "sample", "render", "capture", "memcpy");
  for (ULONG channels : {2u, 4u}) {
    ULONG slotsBytes = FRAMES * channels * STAGING_SLOT_BYTES;
    std::vector<UCHAR> staging(slotsBytes + 16);
    UCHAR *slots = staging.data() + (16 - ((ULONG_PTR)staging.data() & 15)) % 16;
    for (ULONG width : {2u, 3u, 4u}) {
      ULONG clientBytes = FRAMES * channels * width;
      std::vector<UCHAR> client(clientBytes), copy(clientBytes);
      for (ULONG i = 0; i < clientBytes; i++)
        client[i] = (UCHAR)(i * 7);
      double render = PerHalf([&] {
        ULONG offset = 0;
        StagingRender(slots, slotsBytes, &offset, client.data(), clientBytes, width);
        Sink = slots[slotsBytes - 1];
      });
      double capture = PerHalf([&] {
        ULONG offset = 0;
        StagingCapture(slots, slotsBytes, &offset, client.data(), clientBytes, width);
        Sink = client[clientBytes - 1];
      });
      double plain = PerHalf([&] {
        memcpy(copy.data(), client.data(), clientBytes);
        Sink = copy[clientBytes - 1];
      });
      printf("%-9lu %-6lu %10.2f %10.2f %10.2f\n", (unsigned long)channels, (unsigned long)width * 8, render, capture,
             plain);
    }
  }
  return 0;
}
