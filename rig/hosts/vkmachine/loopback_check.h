/*
 * loopback_check.h - what came back of what was played: the recording of
 * a loopback compared with the played signal block by block (a block is
 * one buffer of the stream), and the round trip found from the whole
 * signal.
 *
 * The round trip is the delay at which the most recorded blocks equal the
 * played signal, sample for sample on every channel. Against it each
 * recorded block is on time (equal at that delay), late (equal to the
 * played signal at another delay: the stream slipped, a block came a
 * period early or late, or was repeated) or lost (equal to nothing that
 * was played: silence or stale samples where audio should be). Recorded
 * blocks before the played signal can have arrived, and played frames that
 * the recording did not reach, are not counted. The signal must not repeat
 * itself within the search (vkplay's tone carries a low-level dither that
 * numbers its frames), or the delay would be ambiguous.
 */
#ifndef RIG_HOSTS_VKMACHINE_LOOPBACK_CHECK_H
#define RIG_HOSTS_VKMACHINE_LOOPBACK_CHECK_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

struct LoopbackReport {
  long Latency = -1; /* frames; -1: nothing that was played came back */
  size_t BlockFrames = 0;
  size_t Blocks = 0;        /* recorded blocks compared */
  std::vector<size_t> Late; /* recorded block numbers, from 0 */
  std::vector<size_t> Lost;
};

/* Played and Recorded: the channels (the same count on both sides, each
 * channel of one side the same length). */
LoopbackReport LoopbackCompare(const std::vector<std::vector<int32_t>> &Played,
                               const std::vector<std::vector<int32_t>> &Recorded, size_t BlockFrames);

/* Whether any block was late or lost. */
bool LoopbackLostAudio(const LoopbackReport &R);

/* Prints the round trip and the blocks, with where the bad ones lie (block
 * numbers and their times at Rate), to Out. */
void LoopbackPrint(const LoopbackReport &R, uint32_t Rate, FILE *Out);

#endif
