/*
 * bench_clock.h - the benchmarks' clocks (the thread's processor time, the
 * performance counter) and their timing of short calls: kept apart from
 * the kernel-side sources, which cannot include the Win32 headers.
 */
#ifndef VK_CONTROLLER_BENCH_BENCH_CLOCK_H
#define VK_CONTROLLER_BENCH_BENCH_CLOCK_H

/* Seconds of user and kernel time of this thread. Reading it is a request
 * to the host's server under Wine (tens of microseconds): time long
 * stretches with it, never single short calls. */
double ThreadCpuSeconds();

/* Seconds of the host's monotonic performance counter; cheap to read. */
double MonotonicSeconds();

/* Seconds that one call of Body takes at best. Body runs in batches that
 * each last at least BATCH_SECONDS, well above the counter's resolution,
 * again and again for about Seconds in all; the fastest batch counts, so
 * that a batch in which the thread was preempted, or another program
 * emptied the caches, does not. */
template <typename F> double BestPerCall(F Body, double Seconds)
{
  const double BATCH_SECONDS = 20e-6;
  unsigned long batch = 1;
  for (;;) {
    double start = MonotonicSeconds();
    for (unsigned long i = 0; i < batch; i++)
      Body();
    if (MonotonicSeconds() - start >= BATCH_SECONDS || batch >= (1ul << 24))
      break;
    batch *= 2;
  }
  double best = 0, begin = MonotonicSeconds();
  for (bool first = true; first || MonotonicSeconds() - begin < Seconds; first = false) {
    double start = MonotonicSeconds();
    for (unsigned long i = 0; i < batch; i++)
      Body();
    double each = (MonotonicSeconds() - start) / (double)batch;
    best = first || each < best ? each : best;
  }
  return best;
}

#endif
