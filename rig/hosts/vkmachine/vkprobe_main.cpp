/*
 * vkprobe_main.cpp - vkprobe.exe, a second program beside the machine: it
 * finds the cards through their device interface with the device access
 * library, as the panel and the ASIO driver do, and reads the card's state
 * through the device-control protocol; with --stream it also streams as
 * an ASIO client does (the shared audio buffer mapped into it, its own
 * event set every half buffer, a tone written to outputs 1/2 and handed
 * over with output ready) and reads the meters while it plays.
 *
 *   vkprobe                          what the card says
 *   vkprobe --stream PERIODS         streams that many halves (0: until killed)
 *           [--ready EVENTNAME]      sets the named event after the first half
 *   vkprobe --after EVENTNAME        first waits (60 s at most) until another
 *                                    program sets the named event (vkplay's
 *                                    --ready: its stream has started)
 *
 * Exit code 0 when every request succeeded.
 */
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "devaccess/device_commands.h"

namespace {

const int ASIO_CHANNELS = 4;
const int HALVES = 2;
const DWORD PERIOD_WAIT_MS = 5000;
const double TONE_HZ = 1000.0;
const double TONE_AMPLITUDE = 0.5;
const int EXIT_NO_CARD = 3;
const int EXIT_REQUEST_FAILED = 4;
const int EXIT_NOT_STARTED = 5;
const DWORD AFTER_WAIT_MS = 60000;

struct Stream {
  DeviceList *List;
  StatusBlock *Status;
  uint64_t Mapping;
  uint64_t Buffer; /* the shared audio buffer's address in this process */
  uint32_t Frames;
  HANDLE Event;
  double Phase;
};

int32_t *HalfOf(Stream *S, int Capture, int Channel, int Half)
{
  size_t index = ((size_t)Capture * ASIO_CHANNELS + (size_t)Channel) * HALVES + (size_t)Half;
  return reinterpret_cast<int32_t *>((ULONG_PTR)S->Buffer) + index * S->Frames;
}

const char *const INPUT_SOURCES[] = {"line", "microphone", "microphone with 48 V", "digital"};

const char *SourceName(int32_t Source)
{
  return Source >= 0 && Source < (int32_t)(sizeof(INPUT_SOURCES) / sizeof(INPUT_SOURCES[0])) ? INPUT_SOURCES[Source]
                                                                                             : "unknown";
}

void PrintMeters(const StatusBlock *Status)
{
  printf("vkprobe: meters (peak, 0-255): output 1 %u, output 2 %u, output 3 %u, output 4 %u, input 1 %u, "
         "input 2 %u, input 3 %u, input 4 %u\n",
         Status->Meters[0], Status->Meters[1], Status->Meters[2], Status->Meters[3], Status->Meters[4],
         Status->Meters[5], Status->Meters[6], Status->Meters[7]);
  if (Status->DigitalInRate != 0)
    printf("vkprobe: digital input: locked at %u Hz\n", Status->DigitalInRate);
  else
    printf("vkprobe: digital input: not locked\n");
}

bool Report(DeviceList *List, StatusBlock **Status, uint64_t *Mapping)
{
  MixerRecord record;
  memset(&record, 0, sizeof(record));
  bool ok = ReadMixerState(List, &record) != FALSE;
  uint32_t frames = GetLatency(List);
  MapStatusBlock(List, MAP_REQUEST_MAP, Mapping, Status);
  if (!ok || *Status == NULL) {
    fprintf(stderr, "vkprobe: the card did not answer (mixer record %s, status block %s)\n", ok ? "read" : "failed",
            *Status != NULL ? "mapped" : "not mapped");
    return false;
  }
  uint32_t rate = (*Status)->SampleRate;
  printf("vkprobe: card: sample rate %u Hz, buffer %u frames a half (%.2f ms), latency command %u frames\n", rate,
         (*Status)->BufferFrames, rate != 0 ? 1000.0 * (*Status)->BufferFrames / rate : 0.0, frames);
  printf("vkprobe: mixer record: sample rate %d Hz, buffer %d frames, output 1/2 level %d/%d of 96%s, "
         "input 1/2 level %d/%d of 96%s, input 1/2 source %s, hardware monitoring of inputs 1/2 %s, 3/4 %s\n",
         record.SampleRate, record.BufferFrames, record.Output12LevelL, record.Output12LevelR,
         record.Output12Mute ? " (muted)" : "", record.Input12LevelL, record.Input12LevelR,
         record.Input12Mute ? " (muted)" : "", SourceName(record.Input12Source), record.Monitor12 ? "on" : "off",
         record.Monitor34 ? "on" : "off");
  ok = UpdateMeters(List) != FALSE;
  PrintMeters(*Status);
  return ok;
}

/* One half of tone on outputs 1 and 2. */
void FillTone(Stream *S, int Half)
{
  double step = 2.0 * M_PI * TONE_HZ / (S->Status->SampleRate != 0 ? S->Status->SampleRate : 48000);
  int32_t *left = HalfOf(S, 0, 0, Half);
  int32_t *right = HalfOf(S, 0, 1, Half);
  for (uint32_t i = 0; i < S->Frames; i++) {
    int32_t sample = (int32_t)(sin(S->Phase) * TONE_AMPLITUDE * 2147483647.0);
    left[i] = sample;
    right[i] = sample;
    S->Phase += step;
  }
  S->Phase = fmod(S->Phase, 2.0 * M_PI);
}

bool StreamSetUp(Stream *S)
{
  uint32_t bytes = (uint32_t)(2 * ASIO_CHANNELS * HALVES) * S->Frames * sizeof(int32_t);
  if (!AllocAsioBuffer(S->List, &S->Buffer, bytes) || S->Buffer == 0)
    return false;
  for (int capture = 0; capture < 2; capture++)
    for (int channel = 0; channel < ASIO_CHANNELS; channel++)
      for (int half = 0; half < HALVES; half++)
        if (!SetAsioBuffer(S->List, (uint32_t)capture, (uint32_t)channel, (uint32_t)half,
                           HalfOf(S, capture, channel, half)))
          return false;
  S->Event = CreateEventW(NULL, FALSE, FALSE, NULL);
  if (S->Event == NULL || !SetAsioNotifyEvent(S->List, S->Event))
    return false;
  FillTone(S, 0);
  FillTone(S, 1);
  StartStopAsio(S->List, 0xF, 0xF, 1);
  return true;
}

int StreamRun(Stream *S, unsigned long Periods, const char *ReadyName)
{
  for (unsigned long done = 0; Periods == 0 || done < Periods; done++) {
    if (WaitForSingleObject(S->Event, PERIOD_WAIT_MS) != WAIT_OBJECT_0) {
      fprintf(stderr, "vkprobe: no period came after %lu\n", done);
      return EXIT_REQUEST_FAILED;
    }
    /* The driver plays the half it is not in; ours to fill is that one. */
    int half = (int)(S->Status->PlaybackHalf & 1);
    FillTone(S, half);
    if (!AsioOutputReady(S->List, (uint32_t)half, 1))
      return EXIT_REQUEST_FAILED;
    if (done == 0 && ReadyName != NULL) {
      HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, ReadyName);
      if (ready != NULL) {
        SetEvent(ready);
        CloseHandle(ready);
      }
    }
  }
  UpdateMeters(S->List);
  printf("vkprobe: streamed %lu halves; ASIO stall counter %u (periods without output ready, at most 10)\n", Periods,
         S->Status->AsioStallCount);
  PrintMeters(S->Status);
  StartStopAsio(S->List, 0xF, 0xF, 0);
  SetAsioNotifyEvent(S->List, NULL);
  AllocAsioBuffer(S->List, &S->Buffer, 0);
  return 0;
}

} // namespace

int main(int argc, char **argv)
{
  setvbuf(stdout, NULL, _IOLBF, 0);
  bool stream = false;
  unsigned long periods = 0;
  const char *ready = NULL, *after = NULL;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--stream") == 0 && i + 1 < argc) {
      stream = true;
      periods = strtoul(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--ready") == 0 && i + 1 < argc) {
      ready = argv[++i];
    } else if (strcmp(argv[i], "--after") == 0 && i + 1 < argc) {
      after = argv[++i];
    } else {
      fprintf(stderr, "usage: vkprobe [--stream PERIODS [--ready EVENTNAME]] [--after EVENTNAME]\n");
      return 2;
    }
  }
  if (after != NULL) {
    /* Made here if the other program has not made it yet: it sets it then. */
    HANDLE started = CreateEventA(NULL, TRUE, FALSE, after);
    DWORD waited = started != NULL ? WaitForSingleObject(started, AFTER_WAIT_MS) : WAIT_FAILED;
    if (started != NULL)
      CloseHandle(started);
    if (waited != WAIT_OBJECT_0) {
      fprintf(stderr, "vkprobe: the stream did not start within %lu s\n", (unsigned long)(AFTER_WAIT_MS / 1000));
      return EXIT_NOT_STARTED;
    }
  }
  DeviceList *list = CreateDeviceList();
  int cards = list != NULL ? EnsureOpen(list) : 0;
  printf("vkprobe: %d card(s) found (%d-bit program)\n", cards, (int)(sizeof(void *) * 8));
  if (cards == 0)
    return EXIT_NO_CARD;
  SelectDevice(list, 0);
  Stream s = {};
  s.List = list;
  int result = Report(list, &s.Status, &s.Mapping) ? 0 : EXIT_REQUEST_FAILED;
  if (result == 0 && stream) {
    s.Frames = s.Status->BufferFrames;
    result = StreamSetUp(&s) ? StreamRun(&s, periods, ready) : EXIT_REQUEST_FAILED;
  }
  if (s.Status != NULL)
    MapStatusBlock(list, MAP_REQUEST_UNMAP, &s.Mapping, &s.Status);
  CloseAllDevices(list);
  DeleteDeviceList(list);
  return result;
}
