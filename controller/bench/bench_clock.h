/*
 * bench_clock.h - the processor time that the calling thread has used, for
 * the benchmarks: kept apart from the kernel-side sources, which cannot
 * include the Win32 headers.
 */
#ifndef VK_CONTROLLER_BENCH_BENCH_CLOCK_H
#define VK_CONTROLLER_BENCH_BENCH_CLOCK_H

/* Seconds of user and kernel time of this thread. */
double ThreadCpuSeconds();

#endif
