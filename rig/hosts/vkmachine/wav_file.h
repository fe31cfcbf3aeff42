/*
 * wav_file.h - audio written as a WAV file and read back: interleaved
 * 32-bit PCM.
 */
#ifndef RIG_HOSTS_VKMACHINE_WAV_FILE_H
#define RIG_HOSTS_VKMACHINE_WAV_FILE_H

#include <stdint.h>

#include <vector>

/* Writes Channels (each the same length) at Rate to Path; false when the
 * file cannot be written or the channels differ in length. */
bool WavWrite(const char *Path, const std::vector<std::vector<int32_t>> &Channels, uint32_t Rate);

/* Reads a file that WavWrite wrote (32-bit PCM, one data chunk right after
 * the format) into *Channels and *Rate; false when it is no such file. */
bool WavRead(const char *Path, std::vector<std::vector<int32_t>> *Channels, uint32_t *Rate);

#endif
