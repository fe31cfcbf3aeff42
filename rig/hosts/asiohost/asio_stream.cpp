/*
 * asio_stream.cpp - the test host's buffers, callbacks and recording.
 */
#include "rig/hosts/asiohost/asio_stream.h"

#include <string.h>

/* The stream the driver's callbacks serve. */
static HostStream *volatile ActiveStream;

static void NoteSwitch(HostStream *S, long Index, ASIOBool Direct, const ASIOTime *Time)
{
  LONG number = S->SwitchCount;
  if ((size_t)number >= S->Switches.size())
    return;
  HostSwitch &w = S->Switches[(size_t)number];
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  w.Entered = now.QuadPart;
  w.Index = Index;
  w.Direct = Direct;
  w.TimeInfo = Time != NULL;
  if (Time != NULL)
    w.Time = *Time;
  w.PositionResult = S->Driver->getSamplePosition(&w.Position, &w.Stamp);
  w.StallCount = S->Config.StallCounter != NULL ? *S->Config.StallCounter : 0;
}

static void MoveSamples(HostStream *S, long Index)
{
  size_t frames = (size_t)S->BufferSize;
  for (size_t k = 0; k < S->InputEntries.size(); k++) {
    std::vector<int32_t> &record = S->Recorded[k];
    const int32_t *half = HostStreamHalf(S, true, k, Index);
    size_t room = S->Config.RecordFrames - record.size();
    record.insert(record.end(), half, half + (frames < room ? frames : room));
  }
  for (size_t k = 0; k < S->OutputEntries.size(); k++) {
    int32_t *half = HostStreamHalf(S, false, k, Index);
    for (size_t i = 0; i < frames; i++)
      half[i] = S->Config.Signal != NULL ? S->Config.Signal(k, S->FramesPlayed + i) : 0;
  }
  S->FramesPlayed += frames;
}

/* What the outputs' half holds as it is handed to the driver. */
static void KeepPlayed(HostStream *S, long Index)
{
  size_t frames = (size_t)S->BufferSize;
  for (size_t k = 0; k < S->OutputEntries.size(); k++) {
    std::vector<int32_t> &played = S->Played[k];
    const int32_t *half = HostStreamHalf(S, false, k, Index);
    size_t room = S->Config.RecordFrames - played.size();
    played.insert(played.end(), half, half + (frames < room ? frames : room));
  }
}

static void Switch(long Index, ASIOBool Direct, const ASIOTime *Time)
{
  HostStream *s = ActiveStream;
  if (s == NULL)
    return;
  NoteSwitch(s, Index, Direct, Time);
  MoveSamples(s, Index);
  /* Before the hook, which may dispose of the buffers. */
  KeepPlayed(s, Index);
  if (s->Config.Hook != NULL)
    s->Config.Hook(s, Index, s->Config.HookContext);
  if ((size_t)s->SwitchCount < s->Switches.size()) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    s->Switches[(size_t)s->SwitchCount].ReadySent = now.QuadPart;
  }
  ASIOError ready = s->Config.CallOutputReady ? s->Driver->outputReady() : (ASIOError)ASE_OK;
  LONG number = s->SwitchCount;
  if ((size_t)number < s->Switches.size()) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    s->Switches[(size_t)number].OutputReadyResult = ready;
    s->Switches[(size_t)number].Done = now.QuadPart;
  }
  InterlockedIncrement(&s->SwitchCount);
  SetEvent(s->SwitchDone);
}

static void BufferSwitch(long Index, ASIOBool Direct) { Switch(Index, Direct, NULL); }

static ASIOTime *BufferSwitchTimeInfo(ASIOTime *Time, long Index, ASIOBool Direct)
{
  Switch(Index, Direct, Time);
  return Time;
}

static void SampleRateDidChange(ASIOSampleRate Rate)
{
  HostStream *s = ActiveStream;
  if (s != NULL)
    s->RateChanges.push_back(Rate);
}

static long AsioMessage(long Selector, long Value, void *Message, double *Opt)
{
  (void)Value;
  (void)Message;
  (void)Opt;
  HostStream *s = ActiveStream;
  if (s == NULL)
    return 0;
  s->Messages.push_back(Selector);
  switch (Selector) {
  case kAsioEngineVersion:
    return 2;
  case kAsioSupportsTimeInfo:
    return s->Config.SupportsTimeInfo ? 1 : 0;
  default:
    return 0;
  }
}

void HostStreamAddChannels(HostStreamConfig *Config, long Inputs, long Outputs)
{
  for (long ch = 0; ch < Inputs; ch++)
    Config->Channels.push_back({true, ch});
  for (long ch = 0; ch < Outputs; ch++)
    Config->Channels.push_back({false, ch});
}

ASIOError HostStreamCreate(HostStream *S, IASIO *Driver, const HostStreamConfig &Config, long BufferSize)
{
  S->Driver = Driver;
  S->Config = Config;
  S->BufferSize = BufferSize;
  S->Infos.clear();
  S->InputEntries.clear();
  S->OutputEntries.clear();
  for (const HostStreamChannel &c : Config.Channels) {
    ASIOBufferInfo info = {};
    info.isInput = c.IsInput ? ASIOTrue : ASIOFalse;
    info.channelNum = c.Channel;
    (c.IsInput ? S->InputEntries : S->OutputEntries).push_back(S->Infos.size());
    S->Infos.push_back(info);
  }
  S->Recorded.assign(S->InputEntries.size(), std::vector<int32_t>());
  for (std::vector<int32_t> &r : S->Recorded)
    r.reserve(Config.RecordFrames);
  S->Played.assign(S->OutputEntries.size(), std::vector<int32_t>());
  for (std::vector<int32_t> &p : S->Played)
    p.reserve(Config.RecordFrames);
  S->Switches.assign(Config.SwitchRoom, HostSwitch());
  S->Messages.clear();
  S->Messages.reserve(64);
  S->RateChanges.clear();
  S->RateChanges.reserve(64);
  S->FramesPlayed = 0;
  S->SwitchCount = 0;
  if (S->SwitchDone == NULL)
    S->SwitchDone = CreateEventA(NULL, FALSE, FALSE, NULL);
  S->Callbacks.bufferSwitch = BufferSwitch;
  S->Callbacks.sampleRateDidChange = SampleRateDidChange;
  S->Callbacks.asioMessage = AsioMessage;
  S->Callbacks.bufferSwitchTimeInfo = BufferSwitchTimeInfo;
  HostStream *previous = ActiveStream;
  ActiveStream = S;
  ASIOError result = Driver->createBuffers(S->Infos.data(), (long)S->Infos.size(), BufferSize, &S->Callbacks);
  /* A refused creation leaves the driver with the stream it had. */
  if (result != ASE_OK)
    ActiveStream = previous;
  return result;
}

void HostStreamClose(HostStream *S)
{
  if (S->Driver != NULL)
    S->Driver->disposeBuffers();
  if (ActiveStream == S)
    ActiveStream = NULL;
  if (S->SwitchDone != NULL)
    CloseHandle(S->SwitchDone);
  S->SwitchDone = NULL;
  S->Driver = NULL;
}

bool HostStreamWaitSwitches(HostStream *S, LONG Count, DWORD TimeoutMs)
{
  DWORD start = GetTickCount();
  while (S->SwitchCount < Count) {
    DWORD spent = GetTickCount() - start;
    if (spent >= TimeoutMs)
      return false;
    WaitForSingleObject(S->SwitchDone, TimeoutMs - spent);
  }
  return true;
}

LONG HostStreamSwitchCount(const HostStream *S) { return S->SwitchCount; }

int32_t *HostStreamHalf(HostStream *S, bool Input, size_t Entry, long Half)
{
  const std::vector<size_t> &entries = Input ? S->InputEntries : S->OutputEntries;
  return static_cast<int32_t *>(S->Infos[entries[Entry]].buffers[Half & 1]);
}

size_t HostStreamLoopbackMisses(const HostStream *S, size_t Input, size_t From, size_t To, size_t Delay, size_t *First)
{
  const std::vector<int32_t> &recorded = S->Recorded[Input];
  size_t misses = 0;
  *First = 0;
  for (size_t p = From; p < To && p < recorded.size(); p++) {
    int32_t expected = p >= Delay && S->Config.Signal != NULL ? S->Config.Signal(Input, p - Delay) : 0;
    if (recorded[p] != expected && misses++ == 0)
      *First = p;
  }
  return misses;
}
