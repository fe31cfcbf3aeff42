/*
 * vkplay_main.cpp - vkplay.exe, the package's main job as a Windows
 * program beside the machine: the test ASIO host loads the ASIO driver
 * through COM, plays a test tone on outputs 1/2 through the card and
 * records inputs 1/2, which the card's digital output feeds back through
 * its digital input (set up in the mixer record first). While it streams,
 * it reads the card's meters through the device-control protocol. It
 * prints what happened (card, rate, buffer size, levels, stalls), compares
 * the recording with what it played block by block (loopback_check.h: the
 * round trip from the alignment of the whole signal, the blocks that came
 * back late or not at all, and where) and writes the played audio (what it
 * put in its output buffers) and the recorded audio as WAV files.
 *
 *   vkplay [--seconds S] [--rate HZ] [--frames N] [--out PREFIX]
 *          [--ready EVENTNAME]   sets the named event once it streams
 *          [--allow-loss]        lost or late blocks do not fail the run
 *          [--count]             plays the count instead of the tone
 *   vkplay --check PLAYED.wav RECORDED.wav --frames N [--allow-loss]
 *                                compares two such files only
 *
 * Writes PREFIX-played.wav and PREFIX-recorded.wav (PREFIX "vkplay").
 * Exit code 0 when everything played came back on time; 6 when blocks
 * were lost or late (0 with --allow-loss, which says so), 5 when nothing
 * came back, others when the card or the driver failed.
 *
 * The tone is a 1 kHz sine at -6 dBFS whose lowest 8 bits carry a dither
 * that numbers the frames (-150 dBFS): every block differs from every
 * other, so a block that arrives out of place is told from one on time.
 * The count, after the same lead, plays on output 1 only and gives each of
 * its COUNT_FRAMES frames an upper half of its own (1, 2, 3, ...), so that
 * a 16-bit recording of it is lined up by value; then silence. Output 2 is
 * silent.
 */
#include <windows.h>
#include <objbase.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "devaccess/device_commands.h"
#include "rig/hosts/asiohost/asio_host.h"
#include "rig/hosts/asiohost/asio_stream.h"
#include "rig/hosts/vkmachine/loopback_card.h"
#include "rig/hosts/vkmachine/loopback_check.h"
#include "rig/hosts/vkmachine/wav_file.h"
#include "vk_ids.h"

namespace {

const char *const DRIVER_NAME = ASIO_DRIVER_NAME;
const char DRIVER_DLL[] = "vkasio_rig.dll";
const double TONE_HZ = 1000.0;
const double TONE_SCALE = 0.5;   /* -6 dBFS */
const double LEAD_SECONDS = 0.1; /* silence before the tone */
const DWORD METER_POLL_MS = 100;
const DWORD EXTRA_WAIT_MS = 10000;
/* Switches after which the stream counts as running. */
const LONG READY_SWITCHES = 8;
const size_t STEREO = 2;
const int EXIT_NO_CARD = 3;
const int EXIT_DRIVER = 4;
const int EXIT_NO_TONE = 5;
const int EXIT_LOST = 6;
const uint32_t DITHER_MASK = 0xFF;
/* The count's length: its upper halves stay positive. */
const uint64_t COUNT_FRAMES = 32000;

struct Settings {
  double Seconds = 2.0;
  uint32_t Rate = 48000;
  uint32_t Frames = 0; /* 0: the card's */
  std::string Out = "vkplay";
  const char *Ready = NULL;
  bool AllowLoss = false;
  bool Count = false;
  const char *CheckPlayed = NULL, *CheckRecorded = NULL;
};

/* What the tone is made of, for the signal callback (which has no context). */
uint32_t ToneRate = 48000;
uint64_t ToneLead = 4800;

int32_t Tone(size_t Output, uint64_t Frame)
{
  (void)Output;
  if (Frame < ToneLead)
    return 0;
  double t = (double)(Frame - ToneLead) / ToneRate;
  int32_t tone = (int32_t)(sin(2.0 * M_PI * TONE_HZ * t) * TONE_SCALE * 2147483647.0);
  /* The frame's number, scrambled, in the lowest bits (never all zero). */
  uint32_t number = (uint32_t)(Frame * 2654435761u + Output * 40503u);
  uint32_t dither = ((number >> 24) & DITHER_MASK) | 1;
  return (int32_t)(((uint32_t)tone & ~DITHER_MASK) | dither);
}

int32_t Count(size_t Output, uint64_t Frame)
{
  if (Output != 0 || Frame < ToneLead || Frame - ToneLead >= COUNT_FRAMES)
    return 0;
  return (int32_t)((uint32_t)(Frame - ToneLead + 1) << 16);
}

bool Parse(int Count, char **Args, Settings *S)
{
  for (int i = 1; i < Count; i++) {
    bool value = i + 1 < Count;
    if (strcmp(Args[i], "--seconds") == 0 && value)
      S->Seconds = atof(Args[++i]);
    else if (strcmp(Args[i], "--rate") == 0 && value)
      S->Rate = (uint32_t)strtoul(Args[++i], NULL, 10);
    else if (strcmp(Args[i], "--frames") == 0 && value)
      S->Frames = (uint32_t)strtoul(Args[++i], NULL, 10);
    else if (strcmp(Args[i], "--out") == 0 && value)
      S->Out = Args[++i];
    else if (strcmp(Args[i], "--ready") == 0 && value)
      S->Ready = Args[++i];
    else if (strcmp(Args[i], "--allow-loss") == 0)
      S->AllowLoss = true;
    else if (strcmp(Args[i], "--count") == 0)
      S->Count = true;
    else if (strcmp(Args[i], "--check") == 0 && i + 2 < Count) {
      S->CheckPlayed = Args[++i];
      S->CheckRecorded = Args[++i];
    } else
      return false;
  }
  if (S->CheckPlayed != NULL && S->Frames == 0)
    return false;
  return S->Seconds > 0 && S->Seconds <= 600;
}

std::string BesideProgram(const char *Name)
{
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(NULL, path, sizeof(path));
  std::string folder(path, length);
  return folder.substr(0, folder.rfind('\\') + 1) + Name;
}

double PeakDb(const std::vector<int32_t> &Samples)
{
  double peak = 0;
  for (int32_t s : Samples)
    peak = fmax(peak, fabs((double)s));
  return peak > 0 ? 20.0 * log10(peak / 2147483648.0) : -INFINITY;
}

struct Outcome {
  LONG Switches = 0;
  ULONG LateSwitches = 0; /* entered with the stall counter above 1 */
  uint32_t MostStalls = 0;
  size_t BlockFrames = 0;
  std::vector<std::vector<int32_t>> Played, Recorded;
};

/* Tells whoever waits for it that the stream runs: the named event,
 * made here when nobody has made it yet, stays set and open until this
 * program ends, so that a program that opens it later sees it too. */
HANDLE ReadySignal;

void SignalReady(const char *Name)
{
  ReadySignal = CreateEventA(NULL, TRUE, FALSE, Name);
  if (ReadySignal != NULL)
    SetEvent(ReadySignal);
}

bool Stream(IASIO *Driver, CardView *C, const Settings &S, Outcome *O)
{
  long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
  Driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
  long inLatency = 0, outLatency = 0;
  size_t frames = (size_t)(S.Seconds * S.Rate);
  ToneRate = S.Rate;
  ToneLead = (uint64_t)(LEAD_SECONDS * S.Rate);
  HostStreamConfig config = {};
  HostStreamAddChannels(&config, (long)STEREO, (long)STEREO);
  config.Signal = S.Count ? Count : Tone;
  config.CallOutputReady = true;
  config.SupportsTimeInfo = true;
  LONG switches = (LONG)(frames / (size_t)preferred) + 1;
  config.SwitchRoom = (size_t)switches + 64;
  config.RecordFrames = frames;
  config.StallCounter = &C->Status->AsioStallCount;
  HostStream stream = {};
  ASIOError created = HostStreamCreate(&stream, Driver, config, preferred);
  if (created != ASE_OK) {
    printf("asio: createBuffers failed: %ld\n", (long)created);
    return false;
  }
  Driver->getLatencies(&inLatency, &outLatency);
  char signal[64];
  if (S.Count)
    snprintf(signal, sizeof signal, "the count on output 1");
  else
    snprintf(signal, sizeof signal, "a %.0f Hz tone at -6 dBFS", TONE_HZ);
  printf("asio: %ld-frame buffers, latencies %ld in / %ld out frames; playing %s for %.1f s\n", preferred, inLatency,
         outLatency, signal, S.Seconds);
  bool ran = Driver->start() == ASE_OK;
  DWORD deadline = GetTickCount() + (DWORD)(S.Seconds * 2000) + EXTRA_WAIT_MS;
  const char *ready = S.Ready;
  while (ran && HostStreamSwitchCount(&stream) < switches && (LONG)(GetTickCount() - deadline) < 0) {
    HostStreamWaitSwitches(&stream, switches, METER_POLL_MS);
    CardPollMeters(C);
    if (ready != NULL && HostStreamSwitchCount(&stream) >= READY_SWITCHES) {
      SignalReady(ready);
      ready = NULL;
    }
  }
  Driver->stop();
  O->Switches = HostStreamSwitchCount(&stream);
  size_t noted = (size_t)O->Switches < stream.Switches.size() ? (size_t)O->Switches : stream.Switches.size();
  for (size_t i = 0; i < noted; i++) {
    uint32_t stalls = stream.Switches[i].StallCount;
    O->MostStalls = stalls > O->MostStalls ? stalls : O->MostStalls;
    if (stalls > 1)
      O->LateSwitches++;
  }
  O->Recorded = stream.Recorded;
  O->Played = stream.Played;
  O->BlockFrames = (size_t)preferred;
  HostStreamClose(&stream);
  return ran && O->Switches >= switches;
}

/* The comparison of what came back with what was played, and the run's
 * exit code by it. */
int Judge(const Settings &S, const std::vector<std::vector<int32_t>> &Played,
          const std::vector<std::vector<int32_t>> &Recorded, size_t BlockFrames, uint32_t Rate)
{
  LoopbackReport report = LoopbackCompare(Played, Recorded, BlockFrames);
  LoopbackPrint(report, Rate, stdout);
  if (report.Latency < 0)
    return EXIT_NO_TONE;
  if (!LoopbackLostAudio(report))
    return 0;
  printf("AUDIO LOST: %zu of %zu blocks did not come back on time%s\n", report.Late.size() + report.Lost.size(),
         report.Blocks, S.AllowLoss ? " (allowed by --allow-loss)" : "");
  return S.AllowLoss ? 0 : EXIT_LOST;
}

int Report(const Settings &S, const CardView &C, const Outcome &O, bool Streamed)
{
  printf("asio: %ld buffer switches%s; stalls: %lu switches found a period missed (stall counter up to %u)\n",
         (long)O.Switches, Streamed ? "" : " (the stream stopped early)", (unsigned long)O.LateSwitches, O.MostStalls);
  printf("meters (peak seen, 0-255): outputs %u %u %u %u, inputs %u %u %u %u\n", C.PeakMeters[0], C.PeakMeters[1],
         C.PeakMeters[2], C.PeakMeters[3], C.PeakMeters[4], C.PeakMeters[5], C.PeakMeters[6], C.PeakMeters[7]);
  if (O.Recorded.empty() || O.Played.empty())
    return EXIT_NO_TONE;
  printf("levels: played %.1f dBFS, recorded %.1f / %.1f dBFS (inputs 1/2)\n", PeakDb(O.Played[0]),
         PeakDb(O.Recorded[0]), PeakDb(O.Recorded[1]));
  std::string played = S.Out + "-played.wav", recorded = S.Out + "-recorded.wav";
  bool written = WavWrite(played.c_str(), O.Played, S.Rate) && WavWrite(recorded.c_str(), O.Recorded, S.Rate);
  printf("wrote %s (what the host put in its output buffers) and %s%s\n", played.c_str(), recorded.c_str(),
         written ? "" : " (FAILED)");
  int judged = Judge(S, O.Played, O.Recorded, O.BlockFrames, S.Rate);
  if (judged != 0)
    return judged;
  return Streamed && written ? 0 : EXIT_NO_TONE;
}

/* --check: two files of an earlier run. */
int Check(const Settings &S)
{
  std::vector<std::vector<int32_t>> played, recorded;
  uint32_t rate = 0, recordedRate = 0;
  if (!WavRead(S.CheckPlayed, &played, &rate) || !WavRead(S.CheckRecorded, &recorded, &recordedRate) ||
      rate != recordedRate || played.size() != recorded.size()) {
    fprintf(stderr, "vkplay: %s and %s are not a pair of this program's WAV files\n", S.CheckPlayed, S.CheckRecorded);
    return 2;
  }
  return Judge(S, played, recorded, S.Frames, rate);
}

int Run(const Settings &S)
{
  CardView card;
  if (!CardOpen(&card, S.Rate, S.Frames)) {
    fprintf(stderr, "vkplay: no card answered\n");
    CardClose(&card);
    return EXIT_NO_CARD;
  }
  int result = EXIT_DRIVER;
  IASIO *driver = NULL;
  CLSID classId;
  if (HostRegisterDriver(DRIVER_NAME, CLSID_AsioDriver, BesideProgram(DRIVER_DLL).c_str()) &&
      HostFindDriver(DRIVER_NAME, &classId) && SUCCEEDED(HostCreateDriver(classId, &driver))) {
    HostDescription description = HostDescribe(driver);
    printf("asio: driver \"%s\" %s, %ld inputs, %ld outputs, rate %.0f Hz\n", description.DriverName.c_str(),
           description.Initialised ? "ready" : "did not initialise", description.Inputs, description.Outputs,
           description.SampleRate);
    if (description.Initialised) {
      Outcome outcome;
      bool streamed = Stream(driver, &card, S, &outcome);
      result = Report(S, card, outcome, streamed);
    } else {
      printf("asio: %s\n", description.ErrorText.c_str());
    }
    driver->Release();
  } else {
    fprintf(stderr, "vkplay: the ASIO driver could not be created\n");
  }
  HostUnregisterDriver(DRIVER_NAME, CLSID_AsioDriver);
  CardClose(&card);
  return result;
}

} // namespace

int main(int argc, char **argv)
{
  setvbuf(stdout, NULL, _IOLBF, 0);
  Settings settings;
  if (!Parse(argc, argv, &settings)) {
    fprintf(stderr, "usage: vkplay [--seconds S] [--rate HZ] [--frames N] [--out PREFIX] [--ready EVENTNAME]\n"
                    "              [--allow-loss] [--count]\n"
                    "       vkplay --check PLAYED.wav RECORDED.wav --frames N [--allow-loss]\n");
    return 2;
  }
  if (settings.CheckPlayed != NULL)
    return Check(settings);
  CoInitialize(NULL);
  int result = Run(settings);
  CoUninitialize();
  return result;
}
