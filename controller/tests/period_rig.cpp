/*
 * period_rig.cpp - the card on the rig with the period engine running, and
 * the clients around it (see period_rig.h).
 */
#include "controller/tests/period_rig.h"

#include "controller/period/asio_output.h"
#include "controller/period/channels.h"
#include "controller/period/notify_table.h"
#include "controller/period/period_engine.h"
#include "rig/kernel/rig_io.h"
#include "rig/machine/machine.h"

namespace {

// Brings a simulated card and the period engine up in a fixed order, tears them down again, and
// plays the drivers' clients against them. A test moves time with RunPeriods: the advancing clock
// drives the card, whose line reaches the interrupt routine and the period DPC, and a stream's
// Notify then refills or copies one half. The ASIO client is not called back; the test steps it by
// hand after a period. Both clients size their memory from Frames() when constructed, so SetFrames
// has to come before them.
const LONGLONG TICKS_PER_SECOND = 10000000;
const ULONG SAMPLE_BYTES = 4;
const LONGLONG STALL_AFTER_LAYOUT_US = 50;

PHYSICAL_ADDRESS Physical(ULONGLONG Address)
{
  PHYSICAL_ADDRESS p;
  p.QuadPart = (LONGLONG)Address;
  return p;
}

const RigMmioOps WindowOps = {MachineCardRegisterRead, MachineCardRegisterWrite};

void HostSetIrq(void *, bool Asserted) { RigInterruptLineSet(PERIOD_RIG_LINE, Asserted ? TRUE : FALSE); }

const CardHost Host = {nullptr, HostSetIrq, MachineDmaRead, MachineDmaWrite};

VOID NTAPI CountMidiDpc(PKDPC, PVOID Context, PVOID, PVOID) { InterlockedIncrement((volatile LONG *)Context); }

} // namespace

int32_t Ramp(int32_t Base, ULONG Channel, uint64_t Frame)
{
  // Unsigned arithmetic lets the sum wrap without undefined behaviour. Base 0x100, channel 1,
  // frame 5 gives 0x02000105; once Base plus frame outgrows 24 bits it carries into the channel's
  // byte.
  return (int32_t)((uint32_t)Base + ((uint32_t)(Channel + 1) << 24) + (uint32_t)Frame);
}

bool PeriodRig::Start()
{
  // A failure returns at once with Error set and leaves in place what was already built; the
  // pointers and flags set along the way tell Stop what there is to undo.
  if (RigBoot() != STATUS_SUCCESS)
    return Error = "the rig did not boot", false;
  CardOptions options;
  CardDefaultOptions(&options);
  options.StartTime = RigClockNow();
  // The same address goes into the card's BAR, the rig's register window and the hardware object;
  // the three have to agree for a register access to reach this card.
  options.Bar0 = PERIOD_RIG_WINDOW;
  options.Command |= 0x0006; /* memory decoding and bus mastering on */
  Card = CardCreate(&Host, &options);
  if (Card == nullptr)
    return Error = "no card", false;
  if (RigMmioRegister(Physical(PERIOD_RIG_WINDOW), REGISTER_WINDOW_BYTES, &WindowOps, Card) < 0)
    return Error = "register window not registered", false;
  WindowRegistered = true;
  Clock = MachineCardClockClient(Card);
  RigClockAddClient(&Clock);
  ClockAdded = true;

  // The limit keeps the buffer below 4 GB, so narrowing its physical address to a ULONG loses
  // nothing.
  Buffer = (PUCHAR)MmAllocateContiguousMemory(HW_COMMON_BUFFER_BYTES, Physical(0xFFFFFFFFull));
  if (Buffer == nullptr)
    return Error = "no common buffer", false;
  RtlZeroMemory(Buffer, HW_COMMON_BUFFER_BYTES);
  BufferPhysical = (ULONG)MmGetPhysicalAddress(Buffer).QuadPart;
  Status = (StatusBlock *)(Buffer + HW_SAMPLE_AREA_BYTES);

  Hw = AllocateHwController();
  if (Hw == nullptr || ConstructHwController(Hw, nullptr, Physical(PERIOD_RIG_WINDOW)) != STATUS_SUCCESS)
    return Error = "hardware object not constructed", false;
  Constructed = true;
  InitPeriodEngine(&Engine, Hw, Status);
  LockReconfiguration(Hw);
  NTSTATUS status = InitController(Hw, Buffer, BufferPhysical, Status, HW_SAMPLE_AREA_BYTES, 0);
  if (status == STATUS_SUCCESS)
    status = AllocateMixPages(&Engine);
  UnlockReconfiguration(Hw);
  if (status != STATUS_SUCCESS)
    return Error = "InitController failed", false;

  // The interrupt routine gets the engine as its context, so both DPC objects are in place before
  // it is connected. The engines start last, when a period end already has its handler.
  KeInitializeDpc(&Dpc, PeriodDpc, &Engine);
  Engine.PeriodDpcObject = &Dpc;
  KeInitializeDpc(&MidiDpc, CountMidiDpc, &MidiDpcRuns);
  Engine.MidiDpcObject = &MidiDpc;
  if (IoConnectInterrupt(&Interrupt, ControllerIsr, &Engine, NULL, PERIOD_RIG_LINE, PERIOD_RIG_DIRQL, PERIOD_RIG_DIRQL,
                         LevelSensitive, TRUE, 1, FALSE) != STATUS_SUCCESS)
    return Error = "interrupt not connected", false;

  LockReconfiguration(Hw);
  SetEnginesRunning(Hw, 1);
  UnlockReconfiguration(Hw);
  Running = true;
  // RunPeriods divides by this rate, so a clock that stands still ends the start here.
  if (Rate() == 0)
    return Error = "the card's clock does not run", false;
  return true;
}

void PeriodRig::Stop()
{
  // Sources go quiet before what they use is freed: the engines, the interrupt, the queued DPCs,
  // and then the hardware object, the mix pages and the buffer.
  if (Running) {
    LockReconfiguration(Hw);
    SetEnginesRunning(Hw, 0);
    UnlockReconfiguration(Hw);
  }
  if (Interrupt != nullptr) {
    IoDisconnectInterrupt(Interrupt);
    Interrupt = nullptr;
  }
  // Start sets this pointer and initialises the MIDI DPC with no return in between, so the one
  // test covers both DPCs.
  if (Engine.PeriodDpcObject != nullptr) {
    KeRemoveQueueDpc(&Dpc);
    KeRemoveQueueDpc(&MidiDpc);
    KeFlushQueuedDpcs();
  }
  if (Hw != nullptr) {
    if (Constructed)
      DestructHwController(Hw);
    FreeHwController(Hw);
    FreeMixPages(&Engine);
    Hw = nullptr;
  }
  if (Buffer != nullptr)
    MmFreeContiguousMemory(Buffer);
  if (ClockAdded)
    RigClockRemoveClient(&Clock);
  if (WindowRegistered)
    RigMmioUnregister(Physical(PERIOD_RIG_WINDOW));
  if (Card != nullptr)
    CardDestroy(Card);
  RigShutdown();
}

ULONG PeriodRig::Frames() const { return GetBufferFrames(Hw); }

ULONG PeriodRig::Rate() const { return CardSampleRate(Card); }

uint64_t PeriodRig::EngineFrames(unsigned Engine) const
{
  CardEngineView v;
  CardEngineInfo(Card, Engine, &v);
  return v.Frames;
}

void PeriodRig::RunPeriods(unsigned Count)
{
  ULONG n = Frames();
  // Aiming at mid-period keeps the stop away from a period edge. With N = 48, frame 100 and Count
  // 1 the target is (2 + 1) * 48 + 24 = 168, which crosses the one period end at 144.
  uint64_t target = (EngineFrames() / n + Count) * n + n / 2;
  for (uint64_t now = EngineFrames(); now < target; now = EngineFrames()) {
    // The division rounds down and may stop short of the target, so the loop measures again; a
    // minimum of one tick guarantees progress.
    LONGLONG ticks = (LONGLONG)((target - now) * TICKS_PER_SECOND / Rate());
    RigClockAdvance(ticks > 0 ? ticks : 1);
  }
}

void PeriodRig::SetFrames(ULONG N)
{
  LockReconfiguration(Hw);
  SetEnginesRunning(Hw, 0);
  // The halves are laid out anew here, so the engines stand still around it and the lock is held
  // until they run again.
  RelayoutBuffers(Hw, Buffer, BufferPhysical, Status, HW_COMMON_BUFFER_BYTES, (LONG)N);
  KeStallExecutionProcessor(STALL_AFTER_LAYOUT_US);
  SetEnginesRunning(Hw, 1);
  UnlockReconfiguration(Hw);
}

void PeriodRig::SetInputRamps(int32_t Base)
{
  // The ramp's frame 0 is tied to the record engine's present frame, which InputAt subtracts. With
  // a start of 1000 and Base 0x500, input 0 at frame 1010 reads 0x0100050A.
  InputStart = EngineFrames(CARD_ENGINE_REC12);
  InputBase = Base;
  InputsSet = true;
  for (ULONG i = 0; i < HW_CHANNELS; i++) {
    CardSignal s = {};
    s.Kind = CARD_SIGNAL_RAMP;
    s.Value = Ramp(Base, i, 0);
    s.Step = 1;
    CardSetSource(Card, CARD_IN_1 + i, &s);
  }
}

int32_t PeriodRig::InputAt(ULONG Input, uint64_t EngineFrame) const
{
  if (!InputsSet || EngineFrame < InputStart)
    return 0;
  return Ramp(InputBase, Input, EngineFrame - InputStart);
}

void PeriodRig::StartCapture()
{
  CardCaptureStart(Card);
  CaptureStart = EngineFrames();
  for (auto &v : Captured)
    v.clear();
}

uint64_t PeriodRig::CaptureEnd() const { return CaptureStart + CardCaptureFrames(Card); }

int32_t PeriodRig::OutputAt(ULONG Output, uint64_t EngineFrame) const
{
  if (EngineFrame < CaptureStart || Output >= CARD_OUT_COUNT)
    return 0;
  size_t i = (size_t)(EngineFrame - CaptureStart);
  std::vector<int32_t> &v = Captured[Output];
  // Captured is a cache filled on demand: a request past its end rereads the whole capture from
  // the start. A frame that was not captured yields 0, just like silence, so callers need
  // CaptureEnd to tell them apart.
  if (i >= v.size()) {
    size_t have = CardCaptureFrames(Card);
    v.resize(have);
    if (have)
      CardCaptureRead(Card, Output, 0, v.data(), have);
  }
  return i < v.size() ? v[i] : 0;
}

void PeriodRig::Wire(ULONG Column, ULONG Pin, ULONG TargetColumn, ULONG TargetPin)
{
  LinkEntry &w = Link(Column, Pin);
  w.Active = 1;
  w.TargetColumn = (int32_t)TargetColumn;
  w.TargetSide = 1;
  w.TargetPin = (int32_t)TargetPin;
  Link(TargetColumn, TargetPin).FanIn++;
}

/* ---- WDM stream ---- */

WdmStream::WdmStream(PeriodRig &Rig, ULONG Client, ULONG Capture, ULONG Device, std::vector<ULONG> CardChannels,
                     ULONG Stride)
    : Rig(Rig), Client(Client), Capture(Capture), Device(Device), Pin(Capture ? WAVE_PIN_CAPTURE : WAVE_PIN_RENDER),
      Stride(Stride ? Stride : (ULONG)CardChannels.size()), Channels(CardChannels)
{
  // The parameter Stride hides the member and may be 0, so this->Stride is needed for the resolved
  // value. Two channels at N = 48 make 96 slots per half.
  HalfSamples = Rig.Frames() * this->Stride;
  Buffer.assign(2 * (size_t)HalfSamples, 0);
}

WdmStream::~WdmStream() {}

LONG *WdmStream::HalfAddress(ULONG Index, ULONG Half) { return &Buffer[(size_t)Half * HalfSamples + Index]; }

void WdmStream::SetChannelBuffer(ULONG Index, ULONG Half, LONG *Address, LONG ChannelStride, ULONG Span)
{
  SetClientBuffer(&Rig.Engine, Client, Capture, Channels[Index], Half, Address, ChannelStride, Span);
}

void WdmStream::Fill(ULONG Half)
{
  ULONG n = Rig.Frames();
  for (ULONG f = 0; f < n; f++)
    for (ULONG j = 0; j < Channels.size(); j++)
      *(HalfAddress(j, Half) + (size_t)f * Stride) = Source ? Source(j, NextFrame + f) : 0;
  NextFrame += n;
}

void WdmStream::Start(SampleSource Samples)
{
  Source = Samples;
  ULONG halfBytes = HalfSamples * SAMPLE_BYTES;
  // The span runs from a channel's first sample to the end of the half, so it shrinks by one
  // sample per index: two channels at N = 48 get 384 and 380 bytes.
  for (ULONG j = 0; j < Channels.size(); j++)
    for (ULONG h = 0; h < HW_HALVES; h++)
      SetChannelBuffer(j, h, HalfAddress(j, h), (LONG)Stride, halfBytes - SAMPLE_BYTES * j);
  if (!Capture) {
    Fill(0);
    Fill(1);
  }
  RegisterStreamNotify(&Rig.Engine, Capture, Device, Pin, Notify, this);
  for (ULONG c : Channels)
    OpenChannel(&Rig.Engine, Client, Capture, c, 1);
  FirstPeriod = Rig.Period() + 1;
  Toggle = 0;
  Started = true;
}

void WdmStream::Stop()
{
  // Clearing Started first makes a late notification return without effect; the channels close
  // before their buffers are withdrawn.
  Started = false;
  for (ULONG c : Channels)
    OpenChannel(&Rig.Engine, Client, Capture, c, 0);
  RegisterStreamNotify(&Rig.Engine, Capture, Device, Pin, NULL, NULL);
  for (ULONG j = 0; j < Channels.size(); j++)
    for (ULONG h = 0; h < HW_HALVES; h++)
      SetChannelBuffer(j, h, NULL, 0, 0);
}

void NTAPI WdmStream::Notify(uint32_t Capture, uint32_t Pin, void *Context)
{
  WdmStream *s = (WdmStream *)Context;
  if (!s->Started || Capture != s->Capture || Pin != s->Pin)
    return;
  s->Notifications++;
  if (Capture) {
    ULONG n = s->Rig.Frames();
    Delivery d;
    d.Period = s->Rig.Period(CARD_ENGINE_REC12);
    for (ULONG j = 0; j < s->Channels.size(); j++) {
      std::vector<int32_t> samples(n);
      for (ULONG f = 0; f < n; f++) {
        samples[f] = *(s->HalfAddress(j, s->Toggle) + (size_t)f * s->Stride);
        s->PoisonSamples += samples[f] == CARD_POISON;
      }
      d.Channels.push_back(samples);
    }
    if (s->KeepDeliveries)
      s->Deliveries.push_back(d);
  } else {
    s->Fill(s->Toggle);
  }
  // The notification does not say which half it is for. The stream counts along from 0, so exactly
  // one flip per accepted notification keeps it in step.
  s->Toggle ^= 1;
}

/* ---- ASIO client ---- */

AsioClient::AsioClient(PeriodRig &Rig, ULONG OutputMask, ULONG InputMask)
    : Rig(Rig), OutputMask(OutputMask), InputMask(InputMask)
{
  Memory.assign((size_t)2 * HW_CHANNELS * HW_HALVES * Rig.Frames(), 0);
}

LONG *AsioClient::Half(ULONG Capture, ULONG Channel, ULONG HalfIndex)
{
  // Memory is ordered by direction, channel, half and sample, with room for every channel whatever
  // the masks say, so the place does not depend on which are open.
  return &Memory[(((size_t)Capture * HW_CHANNELS + Channel) * HW_HALVES + HalfIndex) * Rig.Frames()];
}

void AsioClient::Start(SampleSource Samples)
{
  Source = Samples;
  ULONG span = Rig.Frames() * SAMPLE_BYTES;
  for (ULONG c = 0; c < HW_CHANNELS; c++)
    for (ULONG h = 0; h < HW_HALVES; h++) {
      if (OutputMask & (1u << c))
        SetAsioClientBuffer(&Rig.Engine, 0, c, h, Half(0, c, h), 1, span);
      if (InputMask & (1u << c))
        SetAsioClientBuffer(&Rig.Engine, 1, c, h, Half(1, c, h), 1, span);
    }
  SwitchAsioChannels(&Rig.Engine, OutputMask, InputMask, 1);
  FirstPeriod = Rig.Period() + 1;
  Index = 0;
  Started = true;
}

void AsioClient::Stop()
{
  Started = false;
  SwitchAsioChannels(&Rig.Engine, OutputMask, InputMask, 0);
}

NTSTATUS AsioClient::Step() { return StepReporting(Index); }

NTSTATUS AsioClient::StepReporting(ULONG ReadyHalf)
{
  ULONG n = Rig.Frames();
  Switch s;
  s.Period = Rig.Period();
  for (ULONG c = 0; c < HW_CHANNELS; c++) {
    if (InputMask & (1u << c)) {
      // Inputs holds the open channels in ascending order, not by channel number: with a mask of
      // 0xC, channel 2 is Inputs[0].
      s.Inputs.push_back(std::vector<int32_t>(Half(1, c, Index), Half(1, c, Index) + n));
      for (int32_t v : s.Inputs.back())
        PoisonSamples += v == CARD_POISON;
    }
    if (OutputMask & (1u << c))
      for (ULONG f = 0; f < n; f++)
        Half(0, c, Index)[f] = Source ? Source(c, NextFrame + f) : 0;
  }
  if (KeepSwitches)
    Switches.push_back(s);
  NextFrame += n;
  Index ^= 1;
  if (ClearsStallCount)
    Rig.Status->AsioStallCount = 0;
  // ReadyHalf was passed by value, so from Step it still names the half just filled although Index
  // has already moved on to the next.
  return MixAsioOutputs(&Rig.Engine, ReadyHalf, 1);
}
