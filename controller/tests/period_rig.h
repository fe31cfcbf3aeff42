/*
 * period_rig.h - the period engine on the rig, as the card adapter runs it:
 * a card plugged into a freshly booted rig in virtual time, the hardware
 * object constructed and initialised on its window and common buffer, the
 * period engine on it with its DPC and the interrupt routine connected to
 * the card's line, and the engines running. Used by the period engine's tests and benchmark.
 *
 * Around it, clients that take part in the periods the way the WDM and
 * ASIO drivers do: a WDM stream with its staging buffer and notification,
 * and an ASIO client with its halves and output-ready calls. Their samples
 * come from ramps, so that every sample names its place in the stream and
 * a test can say exactly what each output and client half must hold.
 */
#ifndef VK_CONTROLLER_TESTS_PERIOD_RIG_H
#define VK_CONTROLLER_TESTS_PERIOD_RIG_H

#include "ddk.h"
#include "rig/prelude/rig_inline.h"
#include "rig/kernel/rig_ke.h"
#include "rig/card/card.h"
#include "controller/hw/hw_controller.h"
#include "controller/period/period_engine.h"

#include <stdint.h>

#include <functional>
#include <vector>

const ULONG PERIOD_RIG_WINDOW = 0xFE000000u;
const ULONG PERIOD_RIG_LINE = 11;
const KIRQL PERIOD_RIG_DIRQL = 8;

/* A sample of a stream: channel j (of the stream or the card), frame s. */
typedef std::function<int32_t(ULONG Channel, uint64_t Frame)> SampleSource;

/* A ramp that tells channel and frame apart and never saturates in the
 * sums the tests make: (Channel + 1) << 24 | Frame, plus Base. */
int32_t Ramp(int32_t Base, ULONG Channel, uint64_t Frame);

class PeriodRig {
public:
  /* Boots the rig and starts everything; false (with the reason in Error)
   * when something did not come up. */
  bool Start();
  void Stop();
  const char *Error = nullptr;

  ULONG Frames() const; /* N */
  ULONG Rate() const;
  uint64_t EngineFrames(unsigned Engine = CARD_ENGINE_PLAY12) const;
  /* The period that ended last: engine frames / N. */
  uint64_t Period(unsigned Engine = CARD_ENGINE_PLAY12) const { return EngineFrames(Engine) / Frames(); }

  /* Runs the clock to the middle of the Count-th period from now, so that
   * Count more period ends and their DPCs have happened. */
  void RunPeriods(unsigned Count);
  /* A new buffer size, as the latency command lays it out. */
  void SetFrames(ULONG Frames);
  /* The period engine's software-monitoring flag. */
  void SetSoftwareMonitor(ULONG On) { Hw->SoftwareMonitor = On; }

  /* Card inputs 1-4: a ramp from now on; InputAt gives the value that the
   * record engines took at an engine frame. */
  void SetInputRamps(int32_t Base);
  int32_t InputAt(ULONG Input, uint64_t EngineFrame) const;

  /* Card outputs: capture from now, read by engine frame. */
  void StartCapture();
  int32_t OutputAt(ULONG Output, uint64_t EngineFrame) const;
  uint64_t CaptureEnd() const; /* first engine frame not captured */

  /* The routing table of the stored mixer record. */
  LinkEntry &Link(ULONG Column, ULONG Pin) { return Hw->StoredRecord.Links.Entry[Column][Pin]; }
  /* A wire from (Column, Pin) to (TargetColumn, TargetPin), with the
   * target's fan-in counted. */
  void Wire(ULONG Column, ULONG Pin, ULONG TargetColumn, ULONG TargetPin);

  ::Card *Card = nullptr;
  HwController *Hw = nullptr;
  StatusBlock *Status = nullptr;
  PeriodEngine Engine = {};
  PKINTERRUPT Interrupt = nullptr;
  /* Runs of the MIDI DPC that the interrupt routine queued. */
  ULONG MidiDpcRuns = 0;

private:
  RigClockClient Clock = {};
  bool WindowRegistered = false;
  bool ClockAdded = false;
  PUCHAR Buffer = nullptr;
  ULONG BufferPhysical = 0;
  KDPC Dpc = {};
  KDPC MidiDpc = {};
  bool Constructed = false;
  bool Running = false;
  uint64_t InputStart = 0;
  int32_t InputBase = 0;
  bool InputsSet = false;
  uint64_t CaptureStart = 0;
  mutable std::vector<int32_t> Captured[CARD_OUT_COUNT];
  mutable bool CaptureRead = false;
};

/* A WDM stream: its staging buffer of two halves of N frames of Stride
 * slots, its card channels for one client, its notification. A render
 * stream refills the half just played from Source at each notification; a
 * capture stream keeps what each notification delivered, with the period
 * in which it came. */
class WdmStream {
public:
  WdmStream(PeriodRig &Rig, ULONG Client, ULONG Capture, ULONG Device, std::vector<ULONG> CardChannels,
            ULONG Stride = 0);
  ~WdmStream();

  /* Attaches the buffer, registers the notification, opens the channels. */
  void Start(SampleSource Source = nullptr);
  /* Closes the channels, unregisters, detaches. */
  void Stop();
  /* Leaves the buffer attached but lets a half be too small for N samples
   * (Span of Bytes), or gives a channel a stride of its own. */
  void SetChannelBuffer(ULONG Index, ULONG Half, LONG *Address, LONG Stride, ULONG Span);
  LONG *HalfAddress(ULONG Index, ULONG Half);

  /* Capture: what channel Index received in each notification. */
  struct Delivery {
    uint64_t Period;
    std::vector<std::vector<int32_t>> Channels;
  };
  std::vector<Delivery> Deliveries;
  bool KeepDeliveries = true;
  /* Delivered samples that held the card's poison: a half read while the
   * record engine was filling it. */
  uint64_t PoisonSamples = 0;
  /* Render: the first period whose DPC played the stream's frame 0. */
  uint64_t FirstPeriod = 0;
  ULONG Notifications = 0;

  std::vector<LONG> Buffer;

private:
  static void NTAPI Notify(uint32_t Capture, uint32_t Pin, void *Context);
  void Fill(ULONG Half);
  PeriodRig &Rig;
  ULONG Client, Capture, Device, Pin, Stride, HalfSamples;
  std::vector<ULONG> Channels;
  SampleSource Source;
  uint64_t NextFrame = 0;
  ULONG Toggle = 0;
  bool Started = false;
};

/* The ASIO client: one plain run of N samples per half and channel. Each
 * Step is one buffer switch of the host: it takes the input half of this
 * switch, fills the output half and reports it ready. */
class AsioClient {
public:
  AsioClient(PeriodRig &Rig, ULONG OutputMask, ULONG InputMask);
  void Start(SampleSource Source = nullptr);
  void Stop();
  /* After a period: one buffer switch. ReadyHalf is what output ready
   * reports (the half just filled, unless a test says otherwise). */
  NTSTATUS Step();
  NTSTATUS StepReporting(ULONG ReadyHalf);

  LONG *Half(ULONG Capture, ULONG Channel, ULONG HalfIndex);
  /* Per switch: the period it followed and each open input's samples. */
  struct Switch {
    uint64_t Period;
    std::vector<std::vector<int32_t>> Inputs;
  };
  std::vector<Switch> Switches;
  bool KeepSwitches = true;
  uint64_t PoisonSamples = 0;
  uint64_t FirstPeriod = 0; /* period of the first switch */
  /* The ASIO driver clears the stall counter after every switch. */
  bool ClearsStallCount = true;

private:
  PeriodRig &Rig;
  ULONG OutputMask, InputMask;
  std::vector<LONG> Memory;
  SampleSource Source;
  uint64_t NextFrame = 0;
  ULONG Index = 0;
  bool Started = false;
};

#endif
