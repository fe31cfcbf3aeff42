/*
 * wav_file.cpp - the RIFF layout of a PCM WAV file: the "fmt " chunk with
 * the format, then the "data" chunk with the frames, little-endian.
 */
#include "rig/hosts/vkmachine/wav_file.h"

#include <stdio.h>
#include <string.h>

namespace {

const uint16_t FORMAT_PCM = 1;
const uint16_t BITS = 32;
const uint32_t FMT_BYTES = 16;
/* What follows the RIFF size: "WAVE", the fmt chunk and the data header. */
const uint32_t HEADER_AFTER_SIZE = 4 + 8 + FMT_BYTES + 8;

void Put16(std::vector<uint8_t> *Out, uint16_t Value)
{
  Out->push_back((uint8_t)Value);
  Out->push_back((uint8_t)(Value >> 8));
}

void Put32(std::vector<uint8_t> *Out, uint32_t Value)
{
  for (int shift = 0; shift < 32; shift += 8)
    Out->push_back((uint8_t)(Value >> shift));
}

void PutTag(std::vector<uint8_t> *Out, const char *Tag) { Out->insert(Out->end(), Tag, Tag + 4); }

uint16_t Get16(const uint8_t *In) { return (uint16_t)(In[0] | In[1] << 8); }
uint32_t Get32(const uint8_t *In) { return In[0] | In[1] << 8 | In[2] << 16 | (uint32_t)In[3] << 24; }
bool IsTag(const uint8_t *In, const char *Tag) { return memcmp(In, Tag, 4) == 0; }

} // namespace

bool WavWrite(const char *Path, const std::vector<std::vector<int32_t>> &Channels, uint32_t Rate)
{
  if (Channels.empty())
    return false;
  size_t frames = Channels[0].size();
  for (const std::vector<int32_t> &c : Channels)
    if (c.size() != frames)
      return false;
  uint16_t channels = (uint16_t)Channels.size();
  uint16_t blockAlign = (uint16_t)(channels * BITS / 8);
  uint64_t dataBytes = (uint64_t)frames * blockAlign;
  if (dataBytes + HEADER_AFTER_SIZE > UINT32_MAX)
    return false;
  std::vector<uint8_t> out;
  out.reserve((size_t)dataBytes + HEADER_AFTER_SIZE + 8);
  PutTag(&out, "RIFF");
  Put32(&out, (uint32_t)dataBytes + HEADER_AFTER_SIZE);
  PutTag(&out, "WAVE");
  PutTag(&out, "fmt ");
  Put32(&out, FMT_BYTES);
  Put16(&out, FORMAT_PCM);
  Put16(&out, channels);
  Put32(&out, Rate);
  Put32(&out, Rate * blockAlign);
  Put16(&out, blockAlign);
  Put16(&out, BITS);
  PutTag(&out, "data");
  Put32(&out, (uint32_t)dataBytes);
  for (size_t f = 0; f < frames; f++)
    for (const std::vector<int32_t> &c : Channels)
      Put32(&out, (uint32_t)c[f]);
  FILE *file = fopen(Path, "wb");
  if (file == NULL)
    return false;
  bool written = fwrite(out.data(), 1, out.size(), file) == out.size();
  return fclose(file) == 0 && written;
}

bool WavRead(const char *Path, uint16_t *Channels, uint32_t *Rate, std::vector<int32_t> *Interleaved)
{
  FILE *file = fopen(Path, "rb");
  if (file == NULL)
    return false;
  std::vector<uint8_t> in;
  uint8_t chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) != 0)
    in.insert(in.end(), chunk, chunk + got);
  fclose(file);
  const size_t header = HEADER_AFTER_SIZE + 8;
  if (in.size() < header || !IsTag(&in[0], "RIFF") || Get32(&in[4]) != in.size() - 8 || !IsTag(&in[8], "WAVE") ||
      !IsTag(&in[12], "fmt ") || Get32(&in[16]) != FMT_BYTES || Get16(&in[20]) != FORMAT_PCM ||
      Get16(&in[34]) != BITS || !IsTag(&in[36], "data") || Get32(&in[40]) != in.size() - header ||
      (in.size() - header) % 4 != 0)
    return false;
  *Channels = Get16(&in[22]);
  *Rate = Get32(&in[24]);
  Interleaved->clear();
  for (size_t at = header; at < in.size(); at += 4)
    Interleaved->push_back((int32_t)Get32(&in[at]));
  return true;
}

bool WavRead(const char *Path, std::vector<std::vector<int32_t>> *Channels, uint32_t *Rate)
{
  uint16_t channels = 0;
  std::vector<int32_t> interleaved;
  if (!WavRead(Path, &channels, Rate, &interleaved) || channels == 0 || interleaved.size() % channels != 0)
    return false;
  size_t frames = interleaved.size() / channels;
  Channels->assign(channels, std::vector<int32_t>(frames));
  for (size_t f = 0; f < frames; f++)
    for (uint16_t c = 0; c < channels; c++)
      (*Channels)[c][f] = interleaved[f * channels + c];
  return true;
}
