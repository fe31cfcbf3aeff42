/*
 * card_internal.h - the card's state and the functions its modules offer
 * one another. One module per function of the card:
 *   card.cpp         creation, time, global control and the core reset
 *   card_window.cpp  the register window: dispatch, plain storage, trace
 *   card_pci.cpp     configuration space and power state
 *   card_clock.cpp   the sample clock, GPIO and routing bytes, digital I/O
 *   card_engine.cpp  the four DMA engines and strict mode
 *   card_audio.cpp   sources, the per-frame signal path, captures, meters
 *   card_i2c.cpp     the two I2C engines, the codecs and the EEPROM
 *   card_midi.cpp    the MIDI UART
 *   card_irq.cpp     the interrupt status word, status bytes, aux events
 * Every public entry point takes the card's lock (CardGuard); the internal
 * functions below expect it held.
 */
#ifndef RIG_CARD_CARD_INTERNAL_H
#define RIG_CARD_CARD_INTERNAL_H

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "rig/card/card.h"
#include "rig/card/card_regs.h"

const int64_t CARD_UNITS_PER_SECOND = 10000000;

/* Held by every public entry point. When the outermost entry of a call
 * leaves, it passes a change of the interrupt line to the host, after the
 * lock is released (see card_irq.cpp). */
struct CardGuard {
  explicit CardGuard(Card *c);
  ~CardGuard();
  CardGuard(const CardGuard &) = delete;
  CardGuard &operator=(const CardGuard &) = delete;
  Card *C;
};

/* Register handlers work on one dword: Offset is dword aligned, Mask has
 * ones over the bytes the access covers, Value is in place within the dword. */
typedef uint32_t (*RegReadFn)(Card *c, uint32_t Offset, uint32_t Mask);
typedef void (*RegWriteFn)(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);
struct RegOps {
  RegReadFn Read;
  RegWriteFn Write;
};

/* One clock for the whole card: tick n of the current second falls at
 * Epoch + ceil(n * 10^7 / Rate), exactly, with no drift. */
struct SampleClock {
  uint32_t Rate; /* Hz, 0 = stopped */
  int64_t Epoch; /* time of tick 0 of the current second */
  uint32_t Tick; /* ticks done in the current second */
};

enum EngineMode { ENGINE_IDLE, ENGINE_RESET, ENGINE_READY, ENGINE_RUNNING };

struct EngineHalf {
  uint64_t Phys;
  uint32_t Frames;
};

struct CardEngine {
  unsigned Index;
  bool Capture;
  EngineMode Mode;
  int64_t ResetAckAt;
  bool NoResetAck;
  uint8_t IrqStatus;  /* ENG_IRQ_STATUS latches */
  uint8_t IrqControl; /* REG_ENGINE_IRQ bits 16-23 */
  uint16_t Period;
  uint16_t RateWord;
  EngineHalf Half[2];
  uint32_t Total;    /* frames of the region */
  uint32_t Position; /* frames done in the current pass, 0..Total */
  uint64_t Frames;   /* frames done since the start */
  unsigned Current;  /* half being played or filled */
  uint32_t Entry;    /* first frame of Current that this visit moves */
  int64_t EnteredAt;
  std::vector<int32_t> Data; /* Current's frames: fetched or to be stored */
  bool Fetched;              /* playback: Data holds what memory held at entry */
  uint32_t Peak[2];
  uint8_t Meter[2];
  uint64_t PeriodEvents, Missed, DmaFaults;
  bool DmaFault; /* test fault: every transfer fails */
};

struct CardI2cBus {
  uint32_t Base;
  bool Busy;
  int64_t EndAt;
  CardI2cTransfer Pending;
  uint8_t ReadData;
  bool LastNoAck;
  bool Stuck;
  bool NoAckAll;
  bool NoAck[128];
  std::vector<CardI2cTransfer> Log;
};

struct CardCodec {
  uint16_t Regs[CARD_CODEC_REGISTERS];
  std::vector<CardCodecWrite> Log;
  unsigned Resets;
};

struct CardMidi {
  bool TxBusy;
  bool TxStuck;
  int64_t TxEndAt;
  uint8_t TxByte;
  std::deque<uint8_t> Wire; /* injected, not yet arrived */
  int64_t WireNextAt;
  std::deque<uint8_t> Fifo; /* arrived, not yet read */
  uint8_t LastRead;
  uint8_t Events;
  std::vector<CardMidiByte> Sent;
  uint64_t Dropped;
};

struct CardSource {
  CardSignal Signal;
  std::vector<int32_t> Samples;
  uint64_t Index;
  double Phase;
};

struct CardPci {
  uint16_t VendorId, DeviceId;
  uint8_t Revision;
  uint32_t SubsystemDefault;
  uint16_t Command;
  uint16_t Errors;
  uint8_t CacheLine, Latency, InterruptLine;
  uint32_t Bar0;
  uint32_t Subsystem;
  uint32_t VendorControl;
  uint32_t ChipReset;
  unsigned PowerState;
};

/* The status bytes, in this order everywhere. */
enum { STATUS_1CD, STATUS_435, STATUS_455, STATUS_4A1, STATUS_I2C_EEPROM, STATUS_I2C_CODEC, STATUS_COUNT };

struct Card {
  CardHost Host;
  std::recursive_mutex Lock;
  unsigned LockDepth;
  int64_t Now;
  bool IrqLevel;     /* what the line should be */
  bool IrqDelivered; /* what the host was last told */
  std::atomic<bool> IrqAgain, IrqDelivering;
  uint8_t Plain[CardRegs::WINDOW_SIZE];
  CardPci Pci;
  SampleClock Clock;
  CardEngine Engines[CARD_ENGINE_COUNT];
  CardI2cBus I2c[CARD_I2C_COUNT];
  CardCodec Codecs[CARD_CODEC_COUNT];
  uint8_t Eeprom[CARD_EEPROM_SIZE];
  uint16_t EepromPointer;
  CardMidi Midi;
  uint8_t Aux;
  uint8_t Status[STATUS_COUNT];
  unsigned InitPulses;
  CardSource Sources[CARD_IN_COUNT];
  int32_t LastOut[CARD_OUT_COUNT];
  bool ExtLocked, ExtProfessional;
  unsigned ExtRateCode;
  bool Capturing;
  std::vector<int32_t> Captured[CARD_OUT_COUNT];
  bool Strict;
  std::vector<CardStrictViolation> Violations;
  bool Tracing;
  std::vector<CardAccess> Trace;
  std::vector<CardAccess> Unknown;
  size_t UnknownTotal;
};

/* card.cpp */
bool CardCoreRunning(Card *c);
void CardCoreReset(Card *c); /* registers and state to power-on */
void CardQuiesce(Card *c);   /* stops all activity */
uint32_t ReadGlobalControl(Card *c, uint32_t Offset, uint32_t Mask);
void WriteGlobalControl(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);
void WriteInitControl(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);

/* card_window.cpp */
uint32_t PlainRead(Card *c, uint32_t Offset);
void PlainWrite(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);
uint8_t PlainByte(Card *c, uint32_t Offset);
uint32_t ReadPlain(Card *c, uint32_t Offset, uint32_t Mask);
void WritePlain(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);
void WriteIgnored(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);
void CardLogAccess(Card *c, uint8_t Kind, uint32_t Offset, unsigned Width, uint32_t Value);

/* card_pci.cpp */
void PciPowerOn(Card *c, const CardOptions *Options);
void PciHeaderReset(Card *c);
bool PciWindowDecoded(Card *c); /* D0 and memory decoding on */
bool PciBusMaster(Card *c);
bool PciInterruptsAllowed(Card *c);

/* card_clock.cpp */
uint32_t ClockRateOfWord(uint16_t Word);
void ClockFollowRateWords(Card *c);
int64_t ClockTickTime(Card *c, uint64_t Ahead); /* Ahead >= 1; CARD_NO_EVENT stopped */
void ClockTickDone(Card *c);
uint64_t ClockSkipTo(Card *c, int64_t Now);
bool GpioPin(Card *c, uint8_t Pin); /* driven and set */
bool ConvertersWork(Card *c, unsigned Codec);
bool RouteInputDigital(Card *c, unsigned Pair); /* 0: inputs 1/2, 1: 3/4 */
bool DigitalOutEnabled(Card *c);
bool DigitalOutSource34(Card *c);
bool DigitalInLocked(Card *c);
uint32_t ReadSpdifIn(Card *c, uint32_t Offset, uint32_t Mask);
void WriteSpdifIn(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);

/* card_engine.cpp */
void EngineInit(Card *c, unsigned Index);
void EngineReset(Card *c, CardEngine *e); /* stops it and clears its state */
void EngineStop(Card *c, CardEngine *e);  /* halts, keeping position */
void EngineClearLatches(CardEngine *e);
bool EngineAnyRunning(Card *c);
int32_t EnginePlaySample(Card *c, CardEngine *e, unsigned Channel);
void EngineRecordFrame(Card *c, CardEngine *e, int32_t Left, int32_t Right);
void EngineFrameDone(Card *c, CardEngine *e);
int64_t EngineNextEvent(Card *c);
bool EngineInterrupting(Card *c, unsigned Index);
void EngineRaiseHalf(Card *c, CardEngine *e);
uint8_t EngineMeter(Card *c, unsigned Index, unsigned Channel);
uint32_t ReadEngineControl(Card *c, uint32_t Offset, uint32_t Mask);
void WriteEngineControl(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);
uint32_t ReadEnginePosition(Card *c, uint32_t Offset, uint32_t Mask);
uint32_t ReadEngineFormat(Card *c, uint32_t Offset, uint32_t Mask);
void WriteEngineFormat(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);
uint32_t ReadEngineIrq(Card *c, uint32_t Offset, uint32_t Mask);
void WriteEngineIrq(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);

/* card_audio.cpp */
void AudioInit(Card *c);
void AudioTick(Card *c); /* one frame of the whole signal path */
void AudioSkip(Card *c, uint64_t Frames);
bool AudioNeedsFrames(Card *c);
uint32_t ReadMeters(Card *c, uint32_t Offset, uint32_t Mask);

/* card_i2c.cpp */
void I2cInit(Card *c);
void I2cAbort(Card *c);
void I2cAdvance(Card *c, int64_t Now);
int64_t I2cNextEvent(Card *c);
void CodecReset(Card *c, unsigned Codec);
uint16_t CodecRegister(Card *c, unsigned Codec, unsigned Reg);
bool CodecDacPasses(Card *c, unsigned Codec, unsigned Side);
bool CodecAdcPasses(Card *c, unsigned Codec, unsigned Side);
bool CodecMonitors(Card *c, unsigned Codec);
uint32_t ReadI2cControl(Card *c, uint32_t Offset, uint32_t Mask);
void WriteI2cControl(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);
uint32_t ReadI2cData(Card *c, uint32_t Offset, uint32_t Mask);
void WriteI2cData(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);

/* card_midi.cpp */
void MidiReset(Card *c);
void MidiAdvance(Card *c, int64_t Now);
int64_t MidiNextEvent(Card *c);
uint32_t ReadMidiData(Card *c, uint32_t Offset, uint32_t Mask);
void WriteMidiData(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);
uint32_t ReadMidiStatus(Card *c, uint32_t Offset, uint32_t Mask);
void WriteMidiStatus(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);
uint32_t ReadMidiReceive(Card *c, uint32_t Offset, uint32_t Mask);

/* card_irq.cpp */
uint32_t InterruptStatus(Card *c);
void CardUpdateIrq(Card *c);  /* recomputes the line; the guard delivers it */
void CardDeliverIrq(Card *c); /* called without the lock */
void IrqClearLatches(Card *c);
uint8_t StatusByteRead(Card *c, unsigned Which, bool Clear);
uint32_t ReadStatusWord(Card *c, uint32_t Offset, uint32_t Mask);
uint32_t ReadAux(Card *c, uint32_t Offset, uint32_t Mask);
void WriteAux(Card *c, uint32_t Offset, uint32_t Value, uint32_t Mask);
uint32_t ReadInterruptStatus(Card *c, uint32_t Offset, uint32_t Mask);

/* Small helpers shared by the modules. Byte lanes of a dword: */
const uint32_t LANE0 = 0x000000FF, LANE1 = 0x0000FF00, LANE2 = 0x00FF0000, LANE3 = 0xFF000000;
const uint32_t LOW_HALF = LANE0 | LANE1, HIGH_HALF = LANE2 | LANE3;

inline uint32_t WidthMask(unsigned Width) { return Width >= 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1; }
inline uint32_t ByteOf(uint32_t Offset) { return Offset & 3; }
inline bool MaskCovers(uint32_t Mask, unsigned Byte) { return (Mask >> (Byte * 8)) & 0xFF; }
inline uint8_t ValueByte(uint32_t Value, unsigned Byte) { return (uint8_t)(Value >> (Byte * 8)); }
inline CardEngine *EngineOfOffset(Card *c, uint32_t Offset)
{
  return &c->Engines[((Offset - CardRegs::DMA_ENGINE_REC12) / CardRegs::ENGINE_BLOCK_SIZE) & 3];
}

#endif
