/*
 * period_bench.cpp - what one buffer period of the period engine costs the
 * host processor, beside a plain copy of as many bytes.
 *
 * For each buffer size and three loads (no client; one stereo WDM client
 * playing and recording; the fullest load: two stereo clients playing and
 * recording, the 4-channel client, ASIO with 4 inputs and 4 outputs, all
 * 16 wires and software monitoring), the rig runs a few periods, stops the
 * engines where they stand and then runs the period's mix again and again.
 * The mix is timed twice: as it runs, and with the register window closed
 * (the access flag of a powered-down card), where the reads that find the
 * idle halves return at once with 0 and every move still happens, into
 * half 0. The difference is the register reads: on the card each is a
 * 1 us settle, on the rig a step of its clock, neither of which is the
 * mix's own work. The copy moves the bytes that the period writes (halves
 * moved x N x 4) with memcpy. The lock around the mix is timed alone as
 * well, and the last column is the mix without it beside the copy.
 *
 * Not a test: run it by hand, e.g. tools/wine-run.sh build/x64/bin/period_bench.exe
 */
#include "controller/tests/period_rig.h"

#include "controller/bench/bench_clock.h"
#include "controller/period/period_mix.h"

#include <stdio.h>
#include <string.h>

#include <memory>

namespace {

const double MEASURE_SECONDS = 0.5;
const ULONG SIZES[] = {48, 64, 128, 256, 512, 1024};

struct Clients {
  std::vector<std::unique_ptr<WdmStream>> Streams;
  std::unique_ptr<AsioClient> Asio;
};

SampleSource RampFrom(int32_t Base)
{
  return [Base](ULONG j, uint64_t s) { return Ramp(Base, j, s); };
}

void StartStream(PeriodRig &Rig, Clients &C, ULONG Client, ULONG Capture, ULONG Device, std::vector<ULONG> Channels)
{
  C.Streams.emplace_back(new WdmStream(Rig, Client, Capture, Device, Channels));
  C.Streams.back()->KeepDeliveries = false;
  C.Streams.back()->Start(Capture ? nullptr : RampFrom(0x1000 * (LONG)C.Streams.size()));
}

void NoClient(PeriodRig &, Clients &) {}

void OneStereoClient(PeriodRig &Rig, Clients &C)
{
  StartStream(Rig, C, CLIENT_MME, 0, WDM_DEVICE_PAIR12, {0, 1});
  StartStream(Rig, C, CLIENT_MME, 1, WDM_DEVICE_PAIR12, {0, 1});
}

void FullLoad(PeriodRig &Rig, Clients &C)
{
  Rig.SetSoftwareMonitor(1);
  for (ULONG column = 0; column < LINK_COLUMNS; column++)
    for (ULONG pin = 0; pin < LINK_PINS; pin++)
      Rig.Wire(column, pin, pin % 3, column);
  OneStereoClient(Rig, C);
  StartStream(Rig, C, CLIENT_MME, 0, WDM_DEVICE_PAIR34, {2, 3});
  StartStream(Rig, C, CLIENT_MME, 1, WDM_DEVICE_PAIR34, {2, 3});
  StartStream(Rig, C, CLIENT_WDM, 0, WDM_DEVICE_MULTICHANNEL, {0, 1, 2, 3});
  C.Asio.reset(new AsioClient(Rig, 0xF, 0xF));
  C.Asio->KeepSwitches = false;
  C.Asio->Start(RampFrom(0x7000));
}

/* Halves a period writes under each load:
 * - none: the 4 idle playback clears and outputs 1/2 cleared again;
 * - one stereo client: 4 clears, 2 inputs, 2 outputs;
 * - full: 4 clears; 8 inputs recorded from their pages, each page then
 *   cleared; 8 outputs; 2 monitored; 12 wires of the stereo, 4-channel and
 *   hardware-input columns (the ASIO column is routed by output ready). */
struct Load {
  const char *Name;
  void (*Setup)(PeriodRig &, Clients &);
  ULONG HalvesWritten;
};

const Load LOADS[] = {
    {"idle", NoClient, 6},
    {"stereo play+record", OneStereoClient, 8},
    {"full", FullLoad, 4 + 16 + 8 + 2 + 12},
};

/* Seconds per call of Body at best (see BestPerCall). */
template <typename F> double PerCall(F Body) { return BestPerCall(Body, MEASURE_SECONDS); }

/* The engine lock taken and given back as MixOnce does, with no mix: on
 * the rig a host lock and the IRQL bookkeeping, on a processor a few
 * interlocked instructions. */
void LockOnce(PeriodEngine *Engine)
{
  KIRQL irql;
  KeAcquireSpinLock(EngineLockOf(Engine), &irql);
  KeReleaseSpinLock(EngineLockOf(Engine), irql);
}

void MixOnce(PeriodEngine *Engine)
{
  Engine->PlaybackPending = 1;
  Engine->RecordPending = 1;
  KIRQL irql;
  KeAcquireSpinLock(EngineLockOf(Engine), &irql);
  MixPeriod(Engine);
  KeReleaseSpinLock(EngineLockOf(Engine), irql);
}

bool Measure(ULONG Frames, const Load &L)
{
  PeriodRig rig;
  if (!rig.Start()) {
    fprintf(stderr, "rig: %s\n", rig.Error);
    rig.Stop();
    return false;
  }
  rig.SetFrames(Frames);
  Clients clients;
  L.Setup(rig, clients);
  rig.SetInputRamps(0x100);
  rig.RunPeriods(4);

  /* Engines stopped where they stand: the idle halves stay put and no
   * period interrupt comes between the runs. */
  LockReconfiguration(rig.Hw);
  SetEnginesRunning(rig.Hw, 0);
  UnlockReconfiguration(rig.Hw);

  CardTraceClear(rig.Card);
  CardTraceEnable(rig.Card, true);
  MixOnce(&rig.Engine);
  CardTraceEnable(rig.Card, false);
  size_t accesses = CardTraceCount(rig.Card);

  double total = PerCall([&] { MixOnce(&rig.Engine); });
  rig.Hw->AccessFlag = 0;
  double own = PerCall([&] { MixOnce(&rig.Engine); });
  rig.Hw->AccessFlag = 1;
  double lock = PerCall([&] { LockOnce(&rig.Engine); });

  size_t bytes = (size_t)L.HalvesWritten * Frames * 4;
  std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
  double copy = PerCall([&] {
    memcpy(to.data(), from.data(), bytes);
    __asm__ __volatile__("" : : "r"(to.data()) : "memory");
  });

  double samples = (double)L.HalvesWritten * Frames;
  printf("%-20s %5lu %8.2f %6zu %8.2f %8.2f %8.3f %8.3f %7.2f %7.3f %7.2f\n", L.Name, (unsigned long)Frames,
         total * 1e6, accesses, (total - own) * 1e6, own * 1e6, own * 1e9 / samples, copy * 1e6, own / copy, lock * 1e6,
         (own - lock) / copy);
  for (auto &s : clients.Streams)
    s.reset();
  rig.Stop();
  return true;
}

} // namespace

int main()
{
  printf("Host processor time per period of the period engine's mix, with and without\n"
         "its register reads, beside memcpy of the bytes the period writes.\n\n");
  printf("%-20s %5s %8s %6s %8s %8s %8s %8s %7s %7s %7s\n", "load", "N", "total", "reads", "reads", "mix", "mix",
         "copy", "ratio", "lock", "ratio");
  printf("%-20s %5s %8s %6s %8s %8s %8s %8s %7s %7s %7s\n", "", "", "us", "", "us", "us", "ns/smp", "us", "mix/cp",
         "us", "-lock");
  for (const Load &l : LOADS)
    for (ULONG n : SIZES)
      if (!Measure(n, l))
        return 1;
  return 0;
}
