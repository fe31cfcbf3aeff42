/*
 * card_engine.cpp - the four DMA engines (record 1/2, record 3/4, playback
 * 1/2, playback 3/4) and strict mode.
 *
 * How an engine works, as this card implements it:
 * - ENG_CONTROL's low byte is a command on write: 1 stops and resets the
 *   engine (status bit 0 reads 1 once the reset is taken, ENGINE_RESET_LATENCY
 *   later), 0 releases it from a taken reset (it is then ready), 2 halts it.
 *   On read, bit 1 is 1 while the engine does not run. The top byte is
 *   ENG_IRQ_STATUS: bit 2 the half latch, bit 0 a failed transfer; writing
 *   ones clears them.
 * - A ready engine starts when its period word (the low half of
 *   REG_ENGINE_IRQ) is written nonzero: it fetches its two descriptors
 *   {address low, address high, length, flags} from ENG_DESCRIPTOR (high
 *   dword +0x1C), which must describe two halves of whole frames that fill
 *   ENG_LENGTH; otherwise it latches a fault and stays stopped.
 * - It moves one stereo frame of two 32-bit samples per tick of the card's
 *   sample clock. A playback engine fetches a half when it enters it and
 *   plays that copy; a record engine stores a half when it leaves it (or the
 *   part it filled when it is stopped).
 * - Every Period frames it sets both half latches: REG_ENGINE_IRQ bit 17 and
 *   ENG_IRQ_STATUS bit 2. Bit 16 of REG_ENGINE_IRQ masks the engine's
 *   interrupt; bits 17 and 18 (fault) clear when written with ones; bits
 *   19-23 are stored.
 * - ENG_POSITION is the byte count of the frames done in the current pass,
 *   8 to 16N while running: it reads 16N, not 0, right after the last frame
 *   of the region, so it always names the half just finished.
 * - The setup byte and words at +0x0C, +0x0E and +0x10 are stored only, as
 *   is REG_DESCRIPTOR_BASE: the engines take their slots from ENG_DESCRIPTOR.
 * - Lock-step start: an engine that starts while another runs with the same
 *   period and halves joins it at its position, so the engines' half ends
 *   fall on the same tick and reach the driver in one interrupt.
 */
#include "rig/card/card_internal.h"

#include <string.h>

using namespace CardRegs;

namespace {

const int64_t ENGINE_RESET_LATENCY = 100; /* 10 us */
const size_t DESCRIPTOR_BYTES = 32;
const uint32_t FRAME_BYTES = 8;
const uint8_t CONTROL_MASKED = ENGIRQ_MASKED >> 16;
const uint8_t CONTROL_HALF = ENGIRQ_HALF >> 16;
const uint8_t CONTROL_FAULT = ENGIRQ_FAULT >> 16;
const uint8_t CONTROL_LATCHES = CONTROL_HALF | CONTROL_FAULT;
const unsigned METER_SHIFT = 23; /* the top 8 bits of a 31-bit magnitude */
const uint32_t METER_MAX = 255;

uint32_t Le32(const uint8_t *p) { return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

uint32_t EngineBase(const CardEngine *e) { return DMA_ENGINE_REC12 + e->Index * ENGINE_BLOCK_SIZE; }

uint32_t HalfStart(const CardEngine *e, unsigned Half) { return Half ? e->Half[0].Frames : 0; }

unsigned HalfOfFrame(const CardEngine *e, uint32_t Frame) { return Frame < e->Half[0].Frames ? 0 : 1; }

/* Frame of the region that the engine moves next. */
uint32_t NextFrame(const CardEngine *e) { return e->Position % e->Total; }

uint32_t OffsetInHalf(const CardEngine *e) { return NextFrame(e) - HalfStart(e, e->Current); }

void EngineFault(CardEngine *e)
{
  e->DmaFaults++;
  e->IrqControl |= CONTROL_FAULT;
  e->IrqStatus |= ENG_IRQ_FAULT;
}

bool EngineDma(Card *c, CardEngine *e, bool Write, uint64_t Phys, void *Buffer, size_t Bytes)
{
  if (!Bytes)
    return true;
  bool ok = !e->DmaFault && PciBusMaster(c) &&
            (Write ? c->Host.DmaWrite && c->Host.DmaWrite(c->Host.Context, Phys, Buffer, Bytes)
                   : c->Host.DmaRead && c->Host.DmaRead(c->Host.Context, Phys, Buffer, Bytes));
  if (!ok)
    EngineFault(e);
  return ok;
}

uint64_t FramePhys(const CardEngine *e, unsigned Half, uint32_t Frame)
{
  return e->Half[Half].Phys + (uint64_t)Frame * FRAME_BYTES;
}

void EnterHalf(Card *c, CardEngine *e, unsigned Half, uint32_t Entry)
{
  uint32_t frames = e->Half[Half].Frames;
  e->Current = Half;
  e->Entry = Entry;
  e->EnteredAt = c->Now;
  e->Peak[0] = e->Peak[1] = 0;
  e->Data.assign(2 * (size_t)frames, 0);
  int32_t *ahead = e->Data.data() + 2 * (size_t)Entry;
  size_t bytes = (size_t)(frames - Entry) * FRAME_BYTES;
  e->Fetched = false;
  if (!e->Capture) {
    e->Fetched = EngineDma(c, e, false, FramePhys(e, Half, Entry), ahead, bytes);
    if (!e->Fetched)
      memset(ahead, 0, bytes); /* plays silence */
  } else if (c->Strict) {
    std::vector<int32_t> poison(bytes / 4, CARD_POISON);
    EngineDma(c, e, true, FramePhys(e, Half, Entry), poison.data(), bytes);
  }
}

/* Reports the first byte of the played part that memory no longer holds. */
void CheckPlayedHalf(Card *c, CardEngine *e, uint32_t End)
{
  size_t bytes = (size_t)(End - e->Entry) * FRAME_BYTES;
  std::vector<uint8_t> now(bytes);
  if (!bytes || !EngineDma(c, e, false, FramePhys(e, e->Current, e->Entry), now.data(), bytes))
    return;
  const uint8_t *fetched = (const uint8_t *)(e->Data.data() + 2 * (size_t)e->Entry);
  for (size_t i = 0; i < bytes; i++) {
    if (now[i] != fetched[i]) {
      c->Violations.push_back(
          CardStrictViolation{e->Index, e->Current, e->EnteredAt, c->Now, (uint32_t)(e->Entry * FRAME_BYTES + i)});
      return;
    }
  }
}

uint8_t MeterOf(uint32_t Peak)
{
  uint32_t m = Peak >> METER_SHIFT;
  return (uint8_t)(m > METER_MAX ? METER_MAX : m);
}

/* End: offset in the current half where this visit stops. */
void LeaveHalf(Card *c, CardEngine *e, uint32_t End)
{
  if (End > e->Entry) {
    if (e->Capture)
      EngineDma(c, e, true, FramePhys(e, e->Current, e->Entry), e->Data.data() + 2 * (size_t)e->Entry,
                (size_t)(End - e->Entry) * FRAME_BYTES);
    else if (c->Strict && e->Fetched)
      CheckPlayedHalf(c, e, End);
  }
  e->Meter[0] = MeterOf(e->Peak[0]);
  e->Meter[1] = MeterOf(e->Peak[1]);
}

void TrackPeak(CardEngine *e, unsigned Channel, int32_t Sample)
{
  uint32_t magnitude = Sample < 0 ? 0u - (uint32_t)Sample : (uint32_t)Sample;
  if (magnitude > e->Peak[Channel])
    e->Peak[Channel] = magnitude;
}

CardEngine *FindLeader(Card *c, const CardEngine *e)
{
  for (unsigned k = 0; k < CARD_ENGINE_COUNT; k++) {
    CardEngine *o = &c->Engines[k];
    if (o != e && o->Mode == ENGINE_RUNNING && o->Period == e->Period && o->Total == e->Total &&
        o->Half[0].Frames == e->Half[0].Frames)
      return o;
  }
  return nullptr;
}

bool FetchDescriptors(Card *c, CardEngine *e)
{
  uint32_t base = EngineBase(e);
  uint64_t slot = PlainRead(c, base + ENG_DESCRIPTOR) | (uint64_t)PlainRead(c, base + ENG_DESCRIPTOR_HIGH) << 32;
  uint8_t d[DESCRIPTOR_BYTES];
  if (!EngineDma(c, e, false, slot, d, sizeof d))
    return false;
  for (unsigned h = 0; h < 2; h++) {
    const uint8_t *p = d + 16 * h;
    uint32_t bytes = Le32(p + 8);
    if (!bytes || bytes % FRAME_BYTES)
      return false;
    e->Half[h].Phys = Le32(p) | (uint64_t)Le32(p + 4) << 32;
    e->Half[h].Frames = bytes / FRAME_BYTES;
  }
  e->Total = e->Half[0].Frames + e->Half[1].Frames;
  return (uint64_t)e->Total * FRAME_BYTES == PlainRead(c, base + ENG_LENGTH);
}

void EngineStart(Card *c, CardEngine *e)
{
  e->Mode = ENGINE_IDLE;
  if (!CardCoreRunning(c))
    return; /* a core held in reset starts nothing */
  if (!FetchDescriptors(c, e)) {
    e->Total = 0;
    EngineFault(e);
    return;
  }
  const CardEngine *leader = FindLeader(c, e);
  e->Position = leader ? leader->Position : 0;
  e->Frames = leader ? leader->Frames : 0;
  e->Mode = ENGINE_RUNNING;
  uint32_t next = NextFrame(e);
  unsigned half = HalfOfFrame(e, next);
  EnterHalf(c, e, half, next - HalfStart(e, half));
}

bool ResetTaken(Card *c, const CardEngine *e)
{
  return e->Mode == ENGINE_RESET && !e->NoResetAck && c->Now >= e->ResetAckAt;
}

void EngineCommand(Card *c, CardEngine *e, uint8_t Command)
{
  switch (Command) {
  case ENG_CMD_RESET:
    EngineStop(c, e);
    e->Position = 0;
    e->Frames = 0;
    e->Mode = ENGINE_RESET;
    e->ResetAckAt = c->Now + ENGINE_RESET_LATENCY;
    break;
  case ENG_CMD_RELEASE:
    if (e->Mode == ENGINE_RESET)
      e->Mode = ResetTaken(c, e) ? ENGINE_READY : ENGINE_IDLE; /* released too early: no start */
    break;
  case ENG_CMD_HALT:
    EngineStop(c, e);
    break;
  default:
    break; /* other command values do nothing */
  }
}

void SetHalfLatches(CardEngine *e)
{
  e->IrqControl |= CONTROL_HALF;
  e->IrqStatus |= ENG_IRQ_HALF;
}

} // namespace

void EngineInit(Card *c, unsigned Index)
{
  CardEngine *e = &c->Engines[Index];
  *e = CardEngine();
  e->Index = Index;
  e->Capture = Index == CARD_ENGINE_REC12 || Index == CARD_ENGINE_REC34;
}

void EngineReset(Card *c, CardEngine *e)
{
  EngineStop(c, e);
  e->Mode = ENGINE_IDLE;
  e->Position = 0;
  e->Frames = 0;
  e->IrqStatus = 0;
  e->IrqControl = 0;
  e->Period = 0;
  e->RateWord = 0;
  e->Total = 0;
  e->Half[0] = e->Half[1] = EngineHalf();
}

void EngineClearLatches(CardEngine *e)
{
  e->IrqStatus = 0;
  e->IrqControl &= (uint8_t)~CONTROL_LATCHES;
}

void EngineStop(Card *c, CardEngine *e)
{
  if (e->Mode == ENGINE_RUNNING)
    LeaveHalf(c, e, OffsetInHalf(e));
  e->Mode = ENGINE_IDLE;
  e->Meter[0] = e->Meter[1] = 0;
}

bool EngineAnyRunning(Card *c)
{
  for (const CardEngine &e : c->Engines)
    if (e.Mode == ENGINE_RUNNING)
      return true;
  return false;
}

int32_t EnginePlaySample(Card *c, CardEngine *e, unsigned Channel)
{
  (void)c;
  if (e->Mode != ENGINE_RUNNING)
    return 0;
  int32_t s = e->Data[2 * (size_t)OffsetInHalf(e) + Channel];
  TrackPeak(e, Channel, s);
  return s;
}

void EngineRecordFrame(Card *c, CardEngine *e, int32_t Left, int32_t Right)
{
  (void)c;
  if (e->Mode != ENGINE_RUNNING)
    return;
  size_t i = 2 * (size_t)OffsetInHalf(e);
  e->Data[i] = Left;
  e->Data[i + 1] = Right;
  TrackPeak(e, 0, Left);
  TrackPeak(e, 1, Right);
}

void EngineFrameDone(Card *c, CardEngine *e)
{
  if (e->Mode != ENGINE_RUNNING)
    return;
  uint32_t done = NextFrame(e) + 1;
  e->Position = done;
  e->Frames++;
  bool halfEnd = done - HalfStart(e, e->Current) == e->Half[e->Current].Frames;
  if (halfEnd)
    LeaveHalf(c, e, e->Half[e->Current].Frames);
  if (e->Period && e->Frames % e->Period == 0)
    EngineRaiseHalf(c, e);
  if (halfEnd)
    EnterHalf(c, e, e->Current ^ 1, 0);
}

void EngineRaiseHalf(Card *, CardEngine *e)
{
  e->PeriodEvents++;
  if (e->IrqControl & CONTROL_HALF)
    e->Missed++;
  SetHalfLatches(e);
}

int64_t EngineNextEvent(Card *c)
{
  int64_t next = CARD_NO_EVENT;
  for (const CardEngine &e : c->Engines) {
    if (e.Mode != ENGINE_RUNNING)
      continue;
    uint64_t ahead = e.Half[e.Current].Frames - OffsetInHalf(&e);
    if (e.Period) {
      uint64_t toPeriod = e.Period - e.Frames % e.Period;
      if (toPeriod < ahead)
        ahead = toPeriod;
    }
    int64_t t = ClockTickTime(c, ahead);
    if (t < next)
      next = t;
  }
  return next;
}

bool EngineInterrupting(Card *c, unsigned Index)
{
  const CardEngine &e = c->Engines[Index];
  return !(e.IrqControl & CONTROL_MASKED) && ((e.IrqControl & CONTROL_HALF) || (e.IrqStatus & ENG_IRQ_HALF));
}

uint8_t EngineMeter(Card *c, unsigned Index, unsigned Channel) { return c->Engines[Index].Meter[Channel]; }

uint32_t ReadEngineControl(Card *c, uint32_t Offset, uint32_t)
{
  CardEngine *e = EngineOfOffset(c, Offset);
  uint32_t status = 0;
  if (e->Mode != ENGINE_RUNNING)
    status |= ENG_STAT_HALTED;
  if (ResetTaken(c, e))
    status |= ENG_STAT_RESET_ACK;
  return status | (PlainRead(c, Offset) & (LANE1 | LANE2)) | (uint32_t)e->IrqStatus << 24;
}

void WriteEngineControl(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask)
{
  CardEngine *e = EngineOfOffset(c, Offset);
  if (MaskCovers(Mask, 3))
    e->IrqStatus &= (uint8_t)~ValueByte(Value, 3);
  PlainWrite(c, Offset, Value, Mask & (LANE1 | LANE2));
  if (MaskCovers(Mask, 0))
    EngineCommand(c, e, ValueByte(Value, 0));
}

uint32_t ReadEnginePosition(Card *c, uint32_t Offset, uint32_t)
{
  return EngineOfOffset(c, Offset)->Position * FRAME_BYTES;
}

uint32_t ReadEngineFormat(Card *c, uint32_t Offset, uint32_t)
{
  return (PlainRead(c, Offset) & LOW_HALF) | (uint32_t)EngineOfOffset(c, Offset)->RateWord << 16;
}

void WriteEngineFormat(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask)
{
  CardEngine *e = EngineOfOffset(c, Offset);
  PlainWrite(c, Offset, Value, Mask & LOW_HALF);
  if (Mask & HIGH_HALF) {
    uint32_t m = Mask >> 16;
    e->RateWord = (uint16_t)((e->RateWord & ~m) | ((Value >> 16) & m));
    ClockFollowRateWords(c);
  }
}

uint32_t ReadEngineIrq(Card *c, uint32_t Offset, uint32_t)
{
  const CardEngine &e = c->Engines[(Offset - REG_ENGINE_IRQ) / 4];
  return e.Period | (uint32_t)e.IrqControl << 16 | (PlainRead(c, Offset) & LANE3);
}

void WriteEngineIrq(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask)
{
  CardEngine *e = &c->Engines[(Offset - REG_ENGINE_IRQ) / 4];
  if (MaskCovers(Mask, 2)) {
    uint8_t b = ValueByte(Value, 2);
    e->IrqControl = (uint8_t)((e->IrqControl & CONTROL_LATCHES & ~b) | (b & ~CONTROL_LATCHES));
  }
  PlainWrite(c, Offset, Value, Mask & LANE3);
  if (Mask & ENGIRQ_PERIOD_MASK) {
    uint32_t m = Mask & ENGIRQ_PERIOD_MASK;
    e->Period = (uint16_t)((e->Period & ~m) | (Value & m));
    if (e->Period && e->Mode == ENGINE_READY)
      EngineStart(c, e);
  }
}

void CardEngineInfo(Card *c, unsigned Engine, CardEngineView *Out)
{
  CardGuard guard(c);
  const CardEngine &e = c->Engines[Engine % CARD_ENGINE_COUNT];
  Out->Running = e.Mode == ENGINE_RUNNING;
  Out->PositionBytes = e.Position * FRAME_BYTES;
  Out->Frames = e.Frames;
  Out->PeriodFrames = e.Period;
  for (unsigned h = 0; h < 2; h++) {
    Out->HalfPhys[h] = e.Half[h].Phys;
    Out->HalfBytes[h] = e.Half[h].Frames * FRAME_BYTES;
  }
  Out->PeriodEvents = e.PeriodEvents;
  Out->MissedEvents = e.Missed;
  Out->DmaFaults = e.DmaFaults;
}

void CardSetEngineNoResetAck(Card *c, unsigned Engine, bool NoAck)
{
  CardGuard guard(c);
  c->Engines[Engine % CARD_ENGINE_COUNT].NoResetAck = NoAck;
}

void CardSetEngineDmaFault(Card *c, unsigned Engine, bool Fault)
{
  CardGuard guard(c);
  c->Engines[Engine % CARD_ENGINE_COUNT].DmaFault = Fault;
}

void CardInjectEngineEvent(Card *c, unsigned Engine)
{
  CardGuard guard(c);
  SetHalfLatches(&c->Engines[Engine % CARD_ENGINE_COUNT]);
  CardUpdateIrq(c);
}

void CardSetStrict(Card *c, bool Strict)
{
  CardGuard guard(c);
  c->Strict = Strict;
}

size_t CardStrictViolationCount(Card *c)
{
  CardGuard guard(c);
  return c->Violations.size();
}

bool CardStrictViolationEntry(Card *c, size_t Index, CardStrictViolation *Out)
{
  CardGuard guard(c);
  if (Index >= c->Violations.size())
    return false;
  *Out = c->Violations[Index];
  return true;
}
