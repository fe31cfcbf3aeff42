/*
 * asio_stream.h - the streaming half of the test host: it creates the
 * driver's buffers for a list of channels, answers the driver's callbacks,
 * plays a known signal on its outputs and records what it gets.
 *
 * In each switch the host, in this order: notes the switch (half, direct
 * flag, the time record when the driver passes one, the sample position
 * the driver reports at that moment, the stall counter when it is given
 * one to watch), copies the inputs' half into its recording, fills the
 * outputs' half with the next frames of its signal, keeps a copy of what
 * the outputs' half now holds (what the driver is handed), calls the test's
 * hook, calls outputReady when it is set to, and then counts the switch as
 * done.
 *
 * The driver's callbacks carry no context, so one stream at a time is
 * active in a process. Everything the callbacks store is allocated before
 * the stream starts; a switch beyond the reserved room is counted only.
 */
#ifndef VK_RIG_HOSTS_ASIO_STREAM_H
#define VK_RIG_HOSTS_ASIO_STREAM_H

#include "asio/asio_interface.h"

#include <stdint.h>

#include <vector>

struct HostStreamChannel {
  bool IsInput;
  long Channel;
};

/* The sample that output entry Output (its index among the outputs)
 * plays at frame Frame of the stream. */
typedef int32_t (*HostSignal)(size_t Output, uint64_t Frame);

struct HostSwitch {
  long Index;
  ASIOBool Direct;
  bool TimeInfo;            /* the switch came with a time record */
  ASIOTime Time;            /* a copy of it */
  ASIOError PositionResult; /* getSamplePosition inside the switch */
  ASIOSamples Position;
  ASIOTimeStamp Stamp;
  uint32_t StallCount; /* the watched counter at the switch's entry */
  ASIOError OutputReadyResult;
  /* Performance counter at entry, just before outputReady and when done. */
  LONGLONG Entered, ReadySent, Done;
};

struct HostStream;
typedef void (*HostSwitchHook)(HostStream *Stream, long Index, void *Context);

struct HostStreamConfig {
  std::vector<HostStreamChannel> Channels;
  HostSignal Signal; /* NULL: the outputs play silence */
  bool CallOutputReady;
  bool SupportsTimeInfo;                 /* the answer to kAsioSupportsTimeInfo */
  size_t SwitchRoom;                     /* switches noted */
  size_t RecordFrames;                   /* frames recorded per input */
  const volatile uint32_t *StallCounter; /* NULL: none watched */
  HostSwitchHook Hook;                   /* NULL: none */
  void *HookContext;
};

struct HostStream {
  IASIO *Driver;
  HostStreamConfig Config;
  long BufferSize;
  std::vector<ASIOBufferInfo> Infos;
  ASIOCallbacks Callbacks;
  std::vector<HostSwitch> Switches;
  std::vector<std::vector<int32_t>> Recorded;      /* per input, in the config's order */
  std::vector<std::vector<int32_t>> Played;        /* per output: what its halves held, up to RecordFrames */
  std::vector<size_t> InputEntries, OutputEntries; /* indices into Infos */
  uint64_t FramesPlayed;
  volatile LONG SwitchCount;
  HANDLE SwitchDone;          /* set after each switch */
  std::vector<long> Messages; /* asioMessage selectors, in order */
  std::vector<ASIOSampleRate> RateChanges;
};

/* Adds inputs 0 to Inputs - 1, then outputs 0 to Outputs - 1, to the
 * config's channels. */
void HostStreamAddChannels(HostStreamConfig *Config, long Inputs, long Outputs);

/* Creates the driver's buffers (BufferSize frames) and makes the stream
 * the active one; the driver's answer. When the driver refuses, the stream
 * that was active stays so. The stream must outlive the driver's
 * buffers. */
ASIOError HostStreamCreate(HostStream *Stream, IASIO *Driver, const HostStreamConfig &Config, long BufferSize);
/* Disposes the buffers when they were created, and ends the stream's role
 * as the active one. */
void HostStreamClose(HostStream *Stream);

/* Waits until at least Count switches are done; false after TimeoutMs. */
bool HostStreamWaitSwitches(HostStream *Stream, LONG Count, DWORD TimeoutMs);
LONG HostStreamSwitchCount(const HostStream *Stream);

/* The half Half of input or output entry Entry (its index among the
 * inputs or among the outputs), as the driver placed it. */
int32_t *HostStreamHalf(HostStream *Stream, bool Input, size_t Entry, long Half);

/* Frames of input entry Input's recording in [From, To) that do not carry
 * what output entry Input played Delay frames before (its signal); the
 * frame of the first such in *First. */
size_t HostStreamLoopbackMisses(const HostStream *Stream, size_t Input, size_t From, size_t To, size_t Delay,
                                size_t *First);

#endif
