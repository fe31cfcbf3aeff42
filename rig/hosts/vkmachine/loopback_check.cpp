/*
 * loopback_check.cpp - block-by-block comparison of a loopback recording
 * with what was played (see loopback_check.h).
 *
 * Each recorded block that is not all silence is looked up by its first
 * sounding sample among the played samples of its first channel; every
 * played position holding that value is a candidate delay, kept when the
 * whole block, on every channel, equals the played frames there. The
 * round trip is the delay most blocks have; ties go to the shortest.
 */
#include "rig/hosts/vkmachine/loopback_check.h"

#include <map>
#include <unordered_map>

namespace {

const long NO_DELAY = -1;

/* Whether recorded frames [At, At + Frames) equal played frames from
 * At - Delay on every channel (played frames before 0 are silence). */
bool EqualAt(const std::vector<std::vector<int32_t>> &Played, const std::vector<std::vector<int32_t>> &Recorded,
             size_t At, size_t Frames, long Delay)
{
  for (size_t ch = 0; ch < Recorded.size(); ch++)
    for (size_t i = 0; i < Frames; i++) {
      long p = (long)(At + i) - Delay;
      int32_t played = p < 0 || (size_t)p >= Played[ch].size() ? 0 : Played[ch][(size_t)p];
      if (Recorded[ch][At + i] != played)
        return false;
    }
  return true;
}

/* The first frame of the block that is not silent on channel 0, or
 * Frames when it is all silence. */
size_t FirstSounding(const std::vector<int32_t> &Channel, size_t At, size_t Frames)
{
  for (size_t i = 0; i < Frames; i++)
    if (Channel[At + i] != 0)
      return i;
  return Frames;
}

/* Every delay at which the block equals the played signal. */
std::vector<long> DelaysOf(const std::vector<std::vector<int32_t>> &Played,
                           const std::vector<std::vector<int32_t>> &Recorded,
                           const std::unordered_multimap<int32_t, size_t> &Positions, size_t At, size_t Frames)
{
  std::vector<long> delays;
  size_t first = FirstSounding(Recorded[0], At, Frames);
  if (first == Frames)
    return delays;
  auto range = Positions.equal_range(Recorded[0][At + first]);
  for (auto p = range.first; p != range.second; ++p) {
    long delay = (long)(At + first) - (long)p->second;
    if (delay >= 0 && EqualAt(Played, Recorded, At, Frames, delay))
      delays.push_back(delay);
  }
  return delays;
}

void PrintBlocks(const char *What, const std::vector<size_t> &Blocks, size_t BlockFrames, uint32_t Rate, FILE *Out)
{
  if (Blocks.empty())
    return;
  const size_t SHOWN = 12;
  fprintf(Out, "%s blocks:", What);
  size_t runs = 0;
  for (size_t i = 0; i < Blocks.size();) {
    size_t j = i;
    while (j + 1 < Blocks.size() && Blocks[j + 1] == Blocks[j] + 1)
      j++;
    if (runs++ == SHOWN) {
      fprintf(Out, " ...");
      break;
    }
    double at = (double)(Blocks[i] * BlockFrames) / Rate;
    if (j == i)
      fprintf(Out, " %zu (at %.3f s)", Blocks[i], at);
    else
      fprintf(Out, " %zu-%zu (at %.3f s)", Blocks[i], Blocks[j], at);
    i = j + 1;
  }
  fprintf(Out, "\n");
}

} // namespace

LoopbackReport LoopbackCompare(const std::vector<std::vector<int32_t>> &Played,
                               const std::vector<std::vector<int32_t>> &Recorded, size_t BlockFrames)
{
  LoopbackReport r;
  r.BlockFrames = BlockFrames;
  if (Played.empty() || Recorded.size() != Played.size() || BlockFrames == 0)
    return r;
  std::unordered_multimap<int32_t, size_t> positions;
  positions.reserve(Played[0].size());
  for (size_t p = 0; p < Played[0].size(); p++)
    if (Played[0][p] != 0)
      positions.emplace(Played[0][p], p);
  size_t blocks = Recorded[0].size() / BlockFrames;
  std::vector<std::vector<long>> delays(blocks);
  std::map<long, size_t> votes;
  for (size_t b = 0; b < blocks; b++) {
    delays[b] = DelaysOf(Played, Recorded, positions, b * BlockFrames, BlockFrames);
    for (long d : delays[b])
      votes[d]++;
  }
  size_t best = 0;
  for (const auto &v : votes)
    if (v.second > best) {
      best = v.second;
      r.Latency = v.first;
    }
  if (r.Latency == NO_DELAY)
    return r;
  size_t playedFrames = Played[0].size();
  for (size_t b = 0; b < blocks; b++) {
    size_t at = b * BlockFrames;
    /* Before the played signal could come back, and after the recording
     * has passed its end, nothing is expected. */
    if (at + BlockFrames <= (size_t)r.Latency || at >= playedFrames + (size_t)r.Latency)
      continue;
    r.Blocks++;
    bool onTime = false;
    for (long d : delays[b])
      onTime = onTime || d == r.Latency;
    if (onTime || EqualAt(Played, Recorded, at, BlockFrames, r.Latency))
      continue;
    (delays[b].empty() ? r.Lost : r.Late).push_back(b);
  }
  return r;
}

bool LoopbackLostAudio(const LoopbackReport &R) { return R.Latency == NO_DELAY || !R.Late.empty() || !R.Lost.empty(); }

void LoopbackPrint(const LoopbackReport &R, uint32_t Rate, FILE *Out)
{
  if (R.Latency == NO_DELAY) {
    fprintf(Out, "round trip: nothing that was played came back\n");
    return;
  }
  size_t onTime = R.Blocks - R.Late.size() - R.Lost.size();
  fprintf(Out, "round trip: %ld frames (%.2f ms, %.2f buffers), from the alignment of the whole recording\n", R.Latency,
          1000.0 * (double)R.Latency / Rate, (double)R.Latency / (double)R.BlockFrames);
  fprintf(Out, "blocks: %zu of %zu frames compared: %zu on time, %zu late, %zu lost\n", R.Blocks, R.BlockFrames, onTime,
          R.Late.size(), R.Lost.size());
  PrintBlocks("late", R.Late, R.BlockFrames, Rate, Out);
  PrintBlocks("lost", R.Lost, R.BlockFrames, Rate, Out);
}
