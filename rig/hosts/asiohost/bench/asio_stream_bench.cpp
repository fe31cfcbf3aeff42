/*
 * asio_stream_bench.cpp - not a test: the ASIO driver streaming live on the
 * rig's machine, with the clock following real time, for a while at each
 * buffer size, and what it achieved.
 *
 *   asio_stream_bench [seconds] [frames ...]     default 60 s at 48, 64, 256
 *
 * The host streams four inputs and four outputs at 48000 Hz with outputs
 * 1/2 looped back into inputs 1/2 through the card's digital loopback, and
 * calls outputReady in each switch. Per buffer size it prints:
 *   periods    period ends the card raised while the host streamed
 *   switches   buffer switches the host got
 *   missed     periods without a switch of their own
 *   stall max  the largest stall counter a switch found at its entry (1
 *              when every switch is answered before the next period)
 *   stalls>1   switches that found it above 1
 *   late       input halves of inputs 1/2 that do not carry outputs 1/2 at
 *              the round-trip delay (an output ready that came after the
 *              period it was meant for, or a lost switch)
 *   latency    the round-trip delay measured on input 1, in frames (the
 *              most frequent one), and the same in buffers
 * and, in host time: the switch (from the host's entry to its output
 * ready's return) at the median and at its longest, and the longest gap
 * between two switches' entries, in microseconds.
 */
#include <windows.h>
#include <objbase.h>

#include "rig/hosts/asiohost/asio_stream.h"
#include "rig/hosts/asiohost/rig_session.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <vector>

static const uint32_t RATE = 48000;

/* Output k plays frame f as a number from which f can be read back. */
static int32_t Signal(size_t Output, uint64_t Frame) { return (int32_t)(((Frame + 1) & 0x0FFFFFFF) * 4 + Output); }

struct Figures {
  uint64_t Periods;
  LONG Switches;
  uint32_t StallMax;
  size_t StallsAbove1;
  size_t Late;
  size_t Halves;
  long Latency;
  double SwitchMedianUs, SwitchMaxUs, GapMaxUs;
};

static void MeasureTimes(const HostStream &S, LONG Switches, Figures *F)
{
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  double us = 1e6 / (double)frequency.QuadPart;
  std::vector<double> spans;
  F->GapMaxUs = 0;
  for (LONG k = 0; k < Switches && (size_t)k < S.Switches.size(); k++) {
    const HostSwitch &w = S.Switches[(size_t)k];
    spans.push_back((double)(w.Done - w.Entered) * us);
    if (k > 0) {
      double gap = (double)(w.Entered - S.Switches[(size_t)k - 1].Entered) * us;
      F->GapMaxUs = gap > F->GapMaxUs ? gap : F->GapMaxUs;
    }
  }
  std::sort(spans.begin(), spans.end());
  F->SwitchMedianUs = spans.empty() ? 0 : spans[spans.size() / 2];
  F->SwitchMaxUs = spans.empty() ? 0 : spans.back();
}

/* The delay of each frame of input 0 that carries output 0's signal. */
static void Measure(const HostStream &S, long Frames, Figures *F)
{
  const std::vector<int32_t> &r = S.Recorded[0];
  std::map<long, size_t> delays;
  std::vector<long> halfDelay;
  for (size_t h = 0; (h + 1) * (size_t)Frames <= r.size(); h++) {
    long delay = -1;
    bool even = true;
    for (long i = 0; i < Frames; i++) {
      int32_t v = r[h * Frames + i];
      long d = (v > 0 && v % 4 == 0) ? (long)(h * Frames + i) - (long)(v / 4 - 1) : -1;
      if (i == 0)
        delay = d;
      else if (d != delay)
        even = false;
    }
    halfDelay.push_back(even ? delay : -1);
    if (even && delay >= 0)
      delays[delay]++;
  }
  F->Latency = -1;
  size_t best = 0;
  for (const auto &d : delays)
    if (d.second > best) {
      best = d.second;
      F->Latency = d.first;
    }
  /* The first three halves precede the first output played. */
  F->Late = 0;
  F->Halves = 0;
  for (size_t h = 3; h < halfDelay.size(); h++) {
    F->Halves++;
    F->Late += halfDelay[h] != F->Latency;
  }
}

static const char *RunSize(RigSession *Session, long Frames, DWORD Seconds, Figures *F)
{
  if (!RigSessionSetFrames(Session, (uint32_t)Frames))
    return "the buffer size was refused";
  IASIO *driver = NULL;
  if (FAILED(RigSessionCreateDriver(Session, &driver)))
    return "the driver could not be created";
  const char *failed = NULL;
  bool ok = driver->init(NULL) == ASIOTrue;
  if (!ok)
    failed = "init failed";
  HostStream stream{};
  HostStreamConfig c = {};
  HostStreamAddChannels(&c, 4, 4);
  c.Signal = Signal;
  c.CallOutputReady = true;
  c.SupportsTimeInfo = true;
  size_t frames = (size_t)(Seconds + 2) * RATE;
  c.SwitchRoom = frames / (size_t)Frames + 16;
  c.RecordFrames = frames;
  c.StallCounter = &Session->Status->AsioStallCount;
  if (ok && HostStreamCreate(&stream, driver, c, Frames) != ASE_OK) {
    ok = false;
    failed = "createBuffers failed";
  }
  uint64_t before = RigSessionPeriods(Session);
  if (ok && driver->start() != ASE_OK) {
    ok = false;
    failed = "start failed";
  }
  if (ok) {
    Sleep(Seconds * 1000);
    driver->stop();
  }
  F->Periods = RigSessionPeriods(Session) - before;
  F->Switches = HostStreamSwitchCount(&stream);
  F->StallMax = 0;
  F->StallsAbove1 = 0;
  for (LONG k = 0; k < F->Switches && (size_t)k < stream.Switches.size(); k++) {
    uint32_t s = stream.Switches[(size_t)k].StallCount;
    F->StallMax = s > F->StallMax ? s : F->StallMax;
    F->StallsAbove1 += s > 1;
  }
  if (ok) {
    Measure(stream, Frames, F);
    MeasureTimes(stream, F->Switches, F);
  }
  HostStreamClose(&stream);
  driver->Release();
  return failed;
}

int main(int argc, char **argv)
{
  DWORD seconds = argc > 1 ? (DWORD)atoi(argv[1]) : 60;
  std::vector<long> sizes;
  for (int i = 2; i < argc; i++)
    sizes.push_back(atol(argv[i]));
  if (sizes.empty())
    sizes = {48, 64, 256};

  CoInitialize(NULL);
  RigSession session{};
  if (!RigSessionBoot(&session, RigClockRealTime, "vkasio_rig.dll") || !RigSessionSetMixer(&session, RATE, true)) {
    fprintf(stderr, "asio_stream_bench: the machine did not come up\n");
    return 1;
  }
  printf("ASIO streaming, real-time clock, %lu s per size at %u Hz, 4 in / 4 out\n", (unsigned long)seconds, RATE);
  printf("%6s %9s %9s %7s %9s %9s %6s %9s %9s %10s %10s %10s\n", "N", "periods", "switches", "missed", "stall max",
         "stalls>1", "late", "latency", "buffers", "switch us", "max us", "gap max us");
  for (long n : sizes) {
    Figures f = {};
    const char *failed = RunSize(&session, n, seconds, &f);
    if (failed != NULL) {
      printf("%6ld: %s\n", n, failed);
      continue;
    }
    long long missed = (long long)f.Periods - f.Switches;
    printf("%6ld %9llu %9ld %7lld %9u %9zu %6zu %9ld %9.2f %10.0f %10.0f %10.0f\n", n, (unsigned long long)f.Periods,
           f.Switches, missed, f.StallMax, f.StallsAbove1, f.Late, f.Latency,
           f.Latency >= 0 ? (double)f.Latency / n : -1.0, f.SwitchMedianUs, f.SwitchMaxUs, f.GapMaxUs);
    fflush(stdout);
  }
  unsigned checks = 0;
  RigSessionShutdown(&session, &checks);
  if (checks != 0)
    printf("bug checks: %u\n", checks);
  CoUninitialize();
  return 0;
}
