/*
 * wav_file.h - audio written as a WAV file, and read back: interleaved
 * 32-bit PCM.
 */
#ifndef RIG_HOSTS_VKMACHINE_WAV_FILE_H
#define RIG_HOSTS_VKMACHINE_WAV_FILE_H

#include <stdint.h>

#include <vector>

/* Writes Channels (each the same length) at Rate to Path; false when the
 * file cannot be written or the channels differ in length. */
bool WavWrite(const char *Path, const std::vector<std::vector<int32_t>> &Channels, uint32_t Rate);
/* Reads a file laid out as WavWrite writes it: its channel count, rate and
 * interleaved samples; false when it cannot be read or is laid out
 * otherwise (not 32-bit PCM, chunks elsewhere, sizes that disagree). */
bool WavRead(const char *Path, uint16_t *Channels, uint32_t *Rate, std::vector<int32_t> *Interleaved);

/* The same, each channel's samples apart. */
bool WavRead(const char *Path, std::vector<std::vector<int32_t>> *Channels, uint32_t *Rate);

#endif
