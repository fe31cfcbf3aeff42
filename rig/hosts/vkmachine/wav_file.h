/*
 * wav_file.h - audio written as a WAV file: interleaved 32-bit PCM.
 */
#ifndef RIG_HOSTS_VKMACHINE_WAV_FILE_H
#define RIG_HOSTS_VKMACHINE_WAV_FILE_H

#include <stdint.h>

#include <vector>

/* Writes Channels (each the same length) at Rate to Path; false when the
 * file cannot be written or the channels differ in length. */
bool WavWrite(const char *Path, const std::vector<std::vector<int32_t>> &Channels, uint32_t Rate);

#endif
