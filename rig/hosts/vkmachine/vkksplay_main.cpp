/*
 * vkksplay_main.cpp - vkksplay.exe, the main job's Windows audio program
 * beside the ASIO host: a kernel-streaming client, as the platform's audio
 * engine stands to the WDM driver, that lists the endpoints and plays a
 * tone through one pair's endpoint while it records others, at the rate
 * the endpoints are registered for (the card's).
 *
 *   vkksplay list                 the endpoints: name, what they do, the
 *                                 names their pins show
 *   vkksplay [--play PAIR] [--record PAIR]... [--seconds S] [--tone HZ]
 *            [--out PREFIX] [--after EVENTNAME]
 *
 * --after: first waits (60 s at most) until another program sets the
 * named event (vkplay's --ready, once its ASIO stream runs).
 *
 * PAIR: 1 (inputs and outputs 1/2) or 2 (3/4). Writes PREFIX-played.wav
 * (what it handed the driver) and PREFIX-pairN.wav for each recorded pair
 * (PREFIX "vkksplay"), 32-bit stereo, and prints each recording's level
 * and pitch. The tone (at -6 dBFS, after 0.1 s of silence) carries a
 * low-level dither that numbers its frames, so that vkplay --check can
 * compare a recording of it block by block. Exit code 0 when every
 * request succeeded and every recording carries sound, 1 otherwise, 2 on
 * bad usage.
 */
#include <windows.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rig/hosts/ksclient/ks_client.h"
#include "rig/hosts/vkmachine/wav_file.h"

namespace {

const double LEAD_SECONDS = 0.1;
/* Silence after the tone, played and recorded as long as the rest: the
 * round trip's room, and the recording as long as what was played. */
const double TAIL_SECONDS = 0.2;
const double TONE_SCALE = 0.5; /* -6 dBFS */
const uint32_t NUMBER_BITS = 0xFF;
const ULONG RENDER_PIN = 0;
const ULONG CAPTURE_PIN = 2;
const size_t STEREO = 2;
const DWORD AFTER_WAIT_MS = 60000;
const DWORD QUEUE_WAIT_MS = 10000;

struct Settings {
  int Play = 0;
  std::vector<int> Record;
  double Seconds = 2.0;
  double ToneHz = 440.0;
  std::string Out = "vkksplay";
  const char *After = NULL;
};

bool Parse(int Count, char **Args, Settings *S)
{
  for (int i = 1; i < Count; i++) {
    bool value = i + 1 < Count;
    if (strcmp(Args[i], "--play") == 0 && value)
      S->Play = atoi(Args[++i]);
    else if (strcmp(Args[i], "--record") == 0 && value)
      S->Record.push_back(atoi(Args[++i]));
    else if (strcmp(Args[i], "--seconds") == 0 && value)
      S->Seconds = atof(Args[++i]);
    else if (strcmp(Args[i], "--tone") == 0 && value)
      S->ToneHz = atof(Args[++i]);
    else if (strcmp(Args[i], "--out") == 0 && value)
      S->Out = Args[++i];
    else if (strcmp(Args[i], "--after") == 0 && value)
      S->After = Args[++i];
    else
      return false;
  }
  auto pair = [](int P) { return P == 1 || P == 2; };
  for (int p : S->Record)
    if (!pair(p))
      return false;
  return (S->Play == 0 || pair(S->Play)) && (S->Play != 0 || !S->Record.empty()) && S->Seconds > 0 &&
         S->Seconds <= 600 && S->ToneHz > 0;
}

/* Each filter is published once under each of its categories, under a
 * path of that category: it is known by its name. */
bool InCategory(const GUID &Category, const std::wstring &Name)
{
  std::vector<std::wstring> paths;
  if (KsFindFilters(Category, &paths) != ERROR_SUCCESS)
    return false;
  for (const std::wstring &p : paths)
    if (KsFilterName(p) == Name)
      return true;
  return false;
}

int List(void)
{
  std::vector<std::wstring> paths;
  DWORD error = KsFindFilters(KSCATEGORY_AUDIO, &paths);
  if (error != ERROR_SUCCESS) {
    fprintf(stderr, "vkksplay: the audio endpoints cannot be listed (error %lu)\n", (unsigned long)error);
    return 1;
  }
  for (const std::wstring &path : paths) {
    std::string kinds;
    std::wstring name = KsFilterName(path);
    if (InCategory(KSCATEGORY_RENDER, name))
      kinds += "plays";
    if (InCategory(KSCATEGORY_CAPTURE, name))
      kinds += kinds.empty() ? "records" : " and records";
    if (InCategory(KSCATEGORY_TOPOLOGY, name))
      kinds += kinds.empty() ? "mixer (levels and connections)" : ", mixer";
    std::wstring pins;
    HANDLE filter = NULL;
    ULONG count = 0;
    if (KsOpenFilter(path, &filter) == ERROR_SUCCESS && KsPinCount(filter, &count) == ERROR_SUCCESS)
      for (ULONG p = 0; p < count; p++) {
        KsPinInfo info;
        if (KsReadPin(filter, p, &info) == ERROR_SUCCESS && !info.Name.empty() &&
            pins.find(L"\"" + info.Name + L"\"") == std::wstring::npos)
          pins += (pins.empty() ? L"\"" : L", \"") + info.Name + L"\"";
      }
    KsClose(filter);
    printf("   %-15ls %s%s%ls\n", name.c_str(), kinds.c_str(), pins.empty() ? "" : "; shown as ", pins.c_str());
  }
  return 0;
}

/* The wave filter of Pair, whatever rate it is named for. */
bool FindPair(int Pair, std::wstring *Path)
{
  std::vector<std::wstring> paths;
  if (KsFindFilters(KSCATEGORY_AUDIO, &paths) != ERROR_SUCCESS)
    return false;
  std::wstring prefix = L"KWO_Wave" + std::to_wstring(Pair) + L"_";
  for (const std::wstring &p : paths)
    if (KsFilterName(p).compare(0, prefix.size(), prefix) == 0) {
      *Path = p;
      return true;
    }
  return false;
}

/* The rate the filter's streaming pin offers (its first range). */
ULONG PinRate(HANDLE Filter, ULONG Pin)
{
  KsPinInfo info;
  if (KsReadPin(Filter, Pin, &info) != ERROR_SUCCESS || info.Ranges.empty() ||
      info.Ranges[0].size() < sizeof(KSDATARANGE_AUDIO))
    return 0;
  return reinterpret_cast<const KSDATARANGE_AUDIO *>(info.Ranges[0].data())->MaximumSampleFrequency;
}

/* One pin of a pair's wave filter, running, and its request. */
struct PairStream {
  int Pair = 0;
  bool Capture = false;
  std::wstring Name;
  HANDLE Filter = NULL;
  HANDLE Pin = NULL;
  ULONG Rate = 0;
  std::vector<BYTE> Data;
  ULONG Used = 0;
  DWORD Error = ERROR_GEN_FAILURE;
  std::atomic<bool> Done{false};
  std::thread Request;
};

bool OpenStream(PairStream *S)
{
  std::wstring path;
  if (!FindPair(S->Pair, &path)) {
    fprintf(stderr, "vkksplay: no endpoint of pair %d\n", S->Pair);
    return false;
  }
  S->Name = KsFilterName(path);
  DWORD error = KsOpenFilter(path, &S->Filter);
  ULONG pin = S->Capture ? CAPTURE_PIN : RENDER_PIN;
  if (error == ERROR_SUCCESS && (S->Rate = PinRate(S->Filter, pin)) == 0)
    error = ERROR_INVALID_DATA;
  KSDATAFORMAT_WAVEFORMATEX format = KsPcmFormat(S->Rate, (USHORT)STEREO, 32);
  if (error == ERROR_SUCCESS)
    error =
        KsCreatePinWithFormat(S->Filter, pin, &format.DataFormat, S->Capture ? GENERIC_READ : GENERIC_WRITE, &S->Pin);
  /* Paused: it takes requests, and moves once every stream has its own. */
  if (error == ERROR_SUCCESS)
    error = KsSetState(S->Pin, KSSTATE_PAUSE);
  if (error != ERROR_SUCCESS)
    fprintf(stderr, "vkksplay: %ls pin %lu cannot be opened (error %lu)\n", S->Name.c_str(), (unsigned long)pin,
            (unsigned long)error);
  return error == ERROR_SUCCESS;
}

void StartRequest(PairStream *S)
{
  S->Request = std::thread([S] {
    S->Error = S->Capture ? KsReadStream(S->Pin, S->Data.data(), (ULONG)S->Data.size(), &S->Used)
                          : KsWriteStream(S->Pin, S->Data.data(), (ULONG)S->Data.size());
    S->Done = true;
  });
}

/* Whether the stream's request is with the driver (or back already). */
bool Queued(PairStream *S)
{
  KSAUDIO_POSITION p = {};
  return S->Done || (KsGetPosition(S->Pin, &p) == ERROR_SUCCESS && p.WriteOffset >= S->Data.size());
}

/* Every stream's request queued, then every stream run (the recordings
 * first, so that they hear the tone's start): false when a request was
 * not taken within QUEUE_WAIT_MS or a pin did not run. */
bool RunAll(std::vector<PairStream> &Streams)
{
  for (PairStream &s : Streams) {
    DWORD start = GetTickCount();
    while (!Queued(&s) && GetTickCount() - start < QUEUE_WAIT_MS)
      Sleep(1);
    if (!Queued(&s)) {
      fprintf(stderr, "vkksplay: the request on %ls was not taken\n", s.Name.c_str());
      return false;
    }
  }
  for (PairStream &s : Streams)
    if (KsSetState(s.Pin, KSSTATE_RUN) != ERROR_SUCCESS) {
      fprintf(stderr, "vkksplay: %ls does not run\n", s.Name.c_str());
      return false;
    }
  return true;
}

/* Once its request is back; Stop: at once, the request ended by the
 * pin's stop. */
void CloseStream(PairStream *S, bool Stop)
{
  if (Stop && S->Pin != NULL)
    KsSetState(S->Pin, KSSTATE_STOP);
  if (S->Request.joinable())
    S->Request.join();
  if (S->Pin != NULL)
    KsSetState(S->Pin, KSSTATE_STOP);
  KsClose(S->Pin);
  KsClose(S->Filter);
}

/* The tone, its frames numbered in its lowest bits (never all zero),
 * between the lead's silence and the tail's. */
std::vector<std::vector<int32_t>> Tone(const Settings &S, ULONG Rate)
{
  size_t lead = (size_t)(LEAD_SECONDS * Rate), frames = (size_t)(S.Seconds * Rate);
  std::vector<std::vector<int32_t>> channels(STEREO,
                                             std::vector<int32_t>(lead + frames + (size_t)(TAIL_SECONDS * Rate), 0));
  for (size_t f = 0; f < frames; f++)
    for (size_t ch = 0; ch < STEREO; ch++) {
      double level = sin(2.0 * M_PI * S.ToneHz * (double)f / Rate) * TONE_SCALE * 2147483647.0;
      uint32_t number = (uint32_t)((lead + f) * 2246822519u + ch * 3266489917u) >> 24;
      channels[ch][lead + f] = (int32_t)(((uint32_t)(int32_t)level & ~NUMBER_BITS) | (number & NUMBER_BITS) | 1);
    }
  return channels;
}

std::vector<BYTE> Interleave(const std::vector<std::vector<int32_t>> &Channels)
{
  std::vector<BYTE> data(Channels[0].size() * STEREO * sizeof(int32_t));
  for (size_t f = 0; f < Channels[0].size(); f++)
    for (size_t ch = 0; ch < STEREO; ch++)
      memcpy(&data[(f * STEREO + ch) * sizeof(int32_t)], &Channels[ch][f], sizeof(int32_t));
  return data;
}

std::vector<std::vector<int32_t>> Deinterleave(const std::vector<BYTE> &Data, size_t Bytes)
{
  size_t frames = Bytes / (STEREO * sizeof(int32_t));
  std::vector<std::vector<int32_t>> channels(STEREO, std::vector<int32_t>(frames));
  for (size_t f = 0; f < frames; f++)
    for (size_t ch = 0; ch < STEREO; ch++)
      memcpy(&channels[ch][f], &Data[(f * STEREO + ch) * sizeof(int32_t)], sizeof(int32_t));
  return channels;
}

/* The peak in dBFS, and the pitch from the upward zero crossings of the
 * part that sounds; false when it is silent. */
bool Describe(const std::vector<int32_t> &Samples, ULONG Rate, double *PeakDb, double *Hz)
{
  double peak = 0;
  size_t first = Samples.size(), last = 0, crossings = 0, firstCrossing = 0, lastCrossing = 0;
  for (size_t i = 0; i < Samples.size(); i++) {
    peak = fmax(peak, fabs((double)Samples[i]));
    if (Samples[i] != 0) {
      first = first < i ? first : i;
      last = i;
    }
    if (i > 0 && Samples[i - 1] < 0 && Samples[i] >= 0) {
      if (crossings++ == 0)
        firstCrossing = i;
      lastCrossing = i;
    }
  }
  if (peak == 0 || first >= last)
    return false;
  *PeakDb = 20.0 * log10(peak / 2147483648.0);
  *Hz = crossings > 1 ? (double)(crossings - 1) * Rate / (double)(lastCrossing - firstCrossing) : 0;
  return true;
}

/* Made here if the other program has not made it yet: it sets it then. */
bool WaitAfter(const char *Name)
{
  HANDLE started = CreateEventA(NULL, TRUE, FALSE, Name);
  DWORD waited = started != NULL ? WaitForSingleObject(started, AFTER_WAIT_MS) : WAIT_FAILED;
  if (started != NULL)
    CloseHandle(started);
  if (waited != WAIT_OBJECT_0)
    fprintf(stderr, "vkksplay: %s was not set within %lu s\n", Name, (unsigned long)(AFTER_WAIT_MS / 1000));
  return waited == WAIT_OBJECT_0;
}

int Run(const Settings &S)
{
  if (S.After != NULL && !WaitAfter(S.After))
    return 1;
  std::vector<PairStream> streams(S.Record.size() + (S.Play != 0 ? 1 : 0));
  for (size_t i = 0; i < S.Record.size(); i++) {
    streams[i].Pair = S.Record[i];
    streams[i].Capture = true;
  }
  if (S.Play != 0)
    streams.back().Pair = S.Play;
  bool opened = true;
  for (PairStream &s : streams)
    opened = OpenStream(&s) && opened;
  ULONG rate = streams[0].Rate;
  std::vector<std::vector<int32_t>> played = Tone(S, rate);
  size_t recordFrames = played[0].size();
  for (PairStream &s : streams)
    s.Data = s.Capture ? std::vector<BYTE>(recordFrames * STEREO * sizeof(int32_t)) : Interleave(played);
  if (opened) {
    if (S.Play != 0)
      printf("wdm: playing a %.0f Hz tone at -6 dBFS for %.1f s through %ls (outputs %s) at %lu Hz\n", S.ToneHz,
             S.Seconds, streams.back().Name.c_str(), S.Play == 1 ? "1/2" : "3/4", (unsigned long)rate);
    for (PairStream &s : streams)
      if (s.Capture)
        printf("wdm: recording %ls (inputs %s) for %.1f s\n", s.Name.c_str(), s.Pair == 1 ? "1/2" : "3/4",
               (double)recordFrames / rate);
    for (PairStream &s : streams)
      StartRequest(&s);
    /* A stream that does not run leaves its request to the pin's stop. */
    if (!RunAll(streams))
      opened = false;
  }
  for (PairStream &s : streams)
    CloseStream(&s, !opened);
  if (!opened)
    return 1;
  int result = 0;
  for (PairStream &s : streams) {
    if (s.Error != ERROR_SUCCESS) {
      printf("wdm: the %s request on %ls FAILED (error %lu)\n", s.Capture ? "recording" : "playing", s.Name.c_str(),
             (unsigned long)s.Error);
      result = 1;
      continue;
    }
    std::string file = S.Out + (s.Capture ? "-pair" + std::to_string(s.Pair) : std::string("-played")) + ".wav";
    std::vector<std::vector<int32_t>> audio = s.Capture ? Deinterleave(s.Data, s.Used) : played;
    bool written = WavWrite(file.c_str(), audio, s.Rate);
    if (!written)
      result = 1;
    if (!s.Capture) {
      printf("wdm: played %.1f s; wrote %s%s\n", (double)audio[0].size() / s.Rate, file.c_str(),
             written ? "" : " (FAILED)");
      continue;
    }
    double peak = 0, hz = 0;
    bool sound = Describe(audio[0], s.Rate, &peak, &hz);
    if (sound)
      printf("wdm: inputs %s came back with a %.0f Hz tone at %.1f dBFS; wrote %s%s\n", s.Pair == 1 ? "1/2" : "3/4", hz,
             peak, file.c_str(), written ? "" : " (FAILED)");
    else
      printf("wdm: inputs %s came back SILENT; wrote %s\n", s.Pair == 1 ? "1/2" : "3/4", file.c_str());
    if (!sound)
      result = 1;
  }
  return result;
}

} // namespace

int main(int argc, char **argv)
{
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc == 2 && strcmp(argv[1], "list") == 0)
    return List();
  Settings settings;
  if (!Parse(argc, argv, &settings)) {
    fprintf(stderr, "usage: vkksplay list\n"
                    "       vkksplay [--play PAIR] [--record PAIR]... [--seconds S] [--tone HZ] [--out PREFIX]\n"
                    "                [--after EVENTNAME]\n");
    return 2;
  }
  return Run(settings);
}
