/*
 * card.h - the emulated PCI audio card: its register window, its PCI
 * configuration space, its clock, and the hooks through which tests feed its
 * inputs, read its outputs and inject events and faults.
 *
 * The card is plain C++ with no platform headers. It reaches the machine it
 * is plugged into only through a CardHost: an interrupt line and bus-master
 * reads and writes of physical memory.
 *
 * Time is in 100-ns units. The card moves only inside CardAdvanceTo, so a
 * host stepping a virtual clock from one CardNextEvent to the next gets exact
 * and repeatable results, and a host following real time gets the same
 * behaviour from the same code. Register accesses take place at the card's
 * current time (the last CardAdvanceTo); a host advances the card to its
 * clock before forwarding an access.
 *
 * Behaviour a driver-side user should know (each module's opening comment
 * has the details): the card powers up with its core held in reset
 * (REG_GLOBAL_CONTROL bit 31 clear) and its sample clock stopped until all
 * four ENG_RATE words give one rate; an engine starts when its period word is
 * written after the reset handshake of ENG_CONTROL; the four engines run in
 * step on the one clock, so their half ends fall on the same tick; a
 * playback engine fetches a half as it enters it, so memory written into the
 * half it is playing is heard only at that half's next turn.
 *
 * Every function is safe to call from several threads. The card calls
 * DmaRead and DmaWrite with its own lock held (they must not wait for another
 * thread that uses the card) and SetIrq with no lock held, once per change,
 * from whichever entry point changed the line.
 */
#ifndef RIG_CARD_CARD_H
#define RIG_CARD_CARD_H

#include <stddef.h>
#include <stdint.h>

struct Card;

struct CardHost {
  void *Context;
  void (*SetIrq)(void *Context, bool Asserted); /* called on each change */
  bool (*DmaRead)(void *Context, uint64_t Phys, void *Dst, size_t Len);
  bool (*DmaWrite)(void *Context, uint64_t Phys, const void *Src, size_t Len);
};

const int64_t CARD_NO_EVENT = INT64_MAX;
const uint32_t CARD_WINDOW_SIZE = 0x4000;
const uint16_t CARD_DEFAULT_VENDOR_ID = 0x1F44;
const uint16_t CARD_DEFAULT_DEVICE_ID = 0x4404;
const uint32_t CARD_CFG_PM_CONTROL = 0x54; /* PCI power-management control and status */

/* What the card looks like when it is plugged in. */
struct CardOptions {
  int64_t StartTime; /* the card's time at creation */
  uint16_t VendorId;
  uint16_t DeviceId;
  uint8_t Revision;
  uint32_t Subsystem;    /* configuration dword 0x2C after power-on and chip reset */
  uint32_t Bar0;         /* memory base as the firmware assigned it */
  uint16_t Command;      /* command register as the firmware left it */
  const uint8_t *Eeprom; /* initial EEPROM image; NULL: the default pattern */
  size_t EepromLength;
};

void CardDefaultOptions(CardOptions *Options);

/* Options may be NULL for the defaults. Returns NULL without memory. */
Card *CardCreate(const CardHost *Host, const CardOptions *Options);
void CardDestroy(Card *Card);

/* The register window. Width is 1, 2 or 4 bytes. Outside D0 or with memory
 * decoding off, reads give all ones and writes are dropped. An access that
 * hits no register (or has a bad width or offset) reads 0, changes nothing,
 * and is logged (CardUnknownEntry). */
uint32_t CardMmioRead(Card *Card, uint32_t Offset, unsigned Width);
void CardMmioWrite(Card *Card, uint32_t Offset, unsigned Width, uint32_t Value);

/* The 256-byte PCI configuration space; width 1, 2 or 4 at any offset. */
uint32_t CardConfigRead(Card *Card, uint32_t Offset, unsigned Width);
void CardConfigWrite(Card *Card, uint32_t Offset, unsigned Width, uint32_t Value);

/* Moves the card to Now (earlier times are ignored). */
void CardAdvanceTo(Card *Card, int64_t Now);
/* The next time at which the card changes anything a host can observe, or
 * CARD_NO_EVENT. Any call into the card may change it. */
int64_t CardNextEvent(Card *Card);
int64_t CardNow(Card *Card);
bool CardIrqLevel(Card *Card);

/* The PCI power state, 0 (D0) to 3 (D3hot): the same as writing the state
 * into CARD_CFG_PM_CONTROL, for a bus that models power directly. */
void CardSetPowerState(Card *Card, unsigned State);
unsigned CardPowerState(Card *Card);

/* ---- Channels, engines, buses (index values of the hooks below) ---- */

enum { CARD_IN_1, CARD_IN_2, CARD_IN_3, CARD_IN_4, CARD_IN_DIGITAL_L, CARD_IN_DIGITAL_R, CARD_IN_COUNT };
enum { CARD_OUT_1, CARD_OUT_2, CARD_OUT_3, CARD_OUT_4, CARD_OUT_DIGITAL_L, CARD_OUT_DIGITAL_R, CARD_OUT_COUNT };
enum { CARD_ENGINE_REC12, CARD_ENGINE_REC34, CARD_ENGINE_PLAY12, CARD_ENGINE_PLAY34, CARD_ENGINE_COUNT };
enum { CARD_I2C_EEPROM, CARD_I2C_CODEC, CARD_I2C_COUNT };
enum { CARD_CODEC_12, CARD_CODEC_34, CARD_CODEC_COUNT }; /* I2C 0x34 and 0x36 */
const unsigned CARD_CODEC_REGISTERS = 24;
const unsigned CARD_EEPROM_SIZE = 256;

/* ---- Input signals ---- */

enum CardSignalKind {
  CARD_SIGNAL_SILENCE,
  CARD_SIGNAL_CONSTANT, /* Value */
  CARD_SIGNAL_RAMP,     /* Value, Value + Step, ... (wrapping) */
  CARD_SIGNAL_SINE,     /* Amplitude * sin(2 pi Frequency n / rate) */
  CARD_SIGNAL_STREAM,   /* Samples[0..Count), then silence or again (Loop) */
  CARD_SIGNAL_CABLE     /* the card's own output Output, one frame later */
};

struct CardSignal {
  CardSignalKind Kind;
  int32_t Value;
  int32_t Step;
  double Frequency;
  int32_t Amplitude;
  const int32_t *Samples; /* copied by CardSetSource */
  size_t Count;
  bool Loop;
  unsigned Output; /* CARD_OUT_* */
};

/* A source gives one sample per frame of the card's clock from the moment it
 * is set, whether or not an engine records it. */
void CardSetSource(Card *Card, unsigned Input, const CardSignal *Signal);

/* The stream at the digital input connector (CARD_IN_DIGITAL_L/R carry its
 * samples). Used while the receiver is not in loopback. */
void CardSetDigitalInput(Card *Card, bool Locked, unsigned RateCode, bool Professional);

/* ---- Captured outputs ---- */

/* Clears the capture and records every frame of the card's clock from now on:
 * the four analog outputs (silent while muted or unpowered) and the digital
 * output (silent while its transmitter is off). */
void CardCaptureStart(Card *Card);
void CardCaptureStop(Card *Card);
size_t CardCaptureFrames(Card *Card);
/* Copies up to Count samples of one output from frame First; returns how many. */
size_t CardCaptureRead(Card *Card, unsigned Output, size_t First, int32_t *Dst, size_t Count);

/* ---- Strict mode ---- */

/* In strict mode a record engine fills a half with CARD_POISON when it enters
 * it, and a playback engine checks, when it leaves a half, that memory still
 * holds what it fetched on entering: any difference is a driver write into
 * the half being played. */
const int32_t CARD_POISON = 0x5A5A5A5A;

struct CardStrictViolation {
  unsigned Engine;
  unsigned Half;
  int64_t Entered;
  int64_t Left;
  uint32_t FirstByte; /* offset in the half of the first byte that changed */
};

void CardSetStrict(Card *Card, bool Strict);
size_t CardStrictViolationCount(Card *Card);
bool CardStrictViolationEntry(Card *Card, size_t Index, CardStrictViolation *Out);

/* ---- Access trace and unknown offsets ---- */

enum CardAccessKind { CARD_MMIO_READ, CARD_MMIO_WRITE, CARD_CONFIG_READ, CARD_CONFIG_WRITE };

struct CardAccess {
  int64_t Time;
  uint32_t Offset;
  uint32_t Value;
  uint8_t Width;
  uint8_t Kind; /* CardAccessKind */
};

void CardTraceEnable(Card *Card, bool Enable);
size_t CardTraceCount(Card *Card);
bool CardTraceEntry(Card *Card, size_t Index, CardAccess *Out);
void CardTraceClear(Card *Card);
/* Window accesses that hit no register (always logged; the first 4096 kept). */
size_t CardUnknownCount(Card *Card);
bool CardUnknownEntry(Card *Card, size_t Index, CardAccess *Out);

/* ---- Injection and faults ---- */

void CardInjectEngineEvent(Card *Card, unsigned Engine); /* both half latches */
void CardInjectAuxEvent(Card *Card, uint8_t Bits);
/* Offset: 0x1CD, 0x435, 0x455, 0x4A1, 0x467 or 0x4C7; false for another. */
bool CardInjectStatusByte(Card *Card, uint32_t Offset, uint8_t Bits);
void CardInjectMidiEvent(Card *Card, uint8_t Bits); /* event bits 0-3 */
/* Bytes arrive on the MIDI input one per byte time, after those queued. */
void CardInjectMidiReceive(Card *Card, const uint8_t *Bytes, size_t Count);

void CardSetI2cStuck(Card *Card, unsigned Bus, bool Stuck);
/* Device 0: every device of the bus. */
void CardSetI2cNoAck(Card *Card, unsigned Bus, uint8_t Device, bool NoAck);
void CardSetEngineNoResetAck(Card *Card, unsigned Engine, bool NoAck);
/* Every bus-master transfer of the engine fails (fault latch, silence). */
void CardSetEngineDmaFault(Card *Card, unsigned Engine, bool Fault);
void CardSetMidiTxStuck(Card *Card, bool Stuck);

/* ---- State views ---- */

struct CardEngineView {
  bool Running;
  uint32_t PositionBytes;
  uint64_t Frames; /* since it started (one that joined others counts on theirs) */
  uint32_t PeriodFrames;
  uint64_t HalfPhys[2];
  uint32_t HalfBytes[2];
  uint64_t PeriodEvents; /* period ends raised */
  uint64_t MissedEvents; /* period ends that found the latch still set */
  uint64_t DmaFaults;
};
void CardEngineInfo(Card *Card, unsigned Engine, CardEngineView *Out);

/* The sample clock in Hz; 0 while stopped (no valid rate agreed). */
uint32_t CardSampleRate(Card *Card);

struct CardGpioState {
  uint8_t GpioA, GpioB;
  bool DoubleSpeed12, DoubleSpeed34; /* converter speed selects */
  bool Powered12, Powered34;         /* converter power */
  bool Input12Mic, Input12Phantom;   /* input 1/2: line, microphone, 48 V */
  bool Input34Line;                  /* input 3/4: line (else guitar) */
  bool OutputsMuted;
};
void CardGpio(Card *Card, CardGpioState *Out);

struct CardRouteState {
  uint8_t Bytes[4];
  bool Input12Digital, Input34Digital;
};
void CardRoute(Card *Card, CardRouteState *Out);

struct CardDigitalState {
  bool OutEnabled, OutSource34, OutProfessional, OutNonPcm;
  unsigned OutRateCode;
  bool InEnabled, InLoopback, InLocked, InProfessional;
  unsigned InRateCode;
};
void CardDigital(Card *Card, CardDigitalState *Out);

struct CardCodecWrite {
  int64_t Time;
  unsigned Reg;
  uint16_t Value;
};
uint16_t CardCodecRegister(Card *Card, unsigned Codec, unsigned Reg);
size_t CardCodecLogCount(Card *Card, unsigned Codec);
bool CardCodecLogEntry(Card *Card, unsigned Codec, size_t Index, CardCodecWrite *Out);
unsigned CardCodecResets(Card *Card, unsigned Codec);
unsigned CardInitPulses(Card *Card);

struct CardI2cTransfer {
  int64_t Start, End;
  uint8_t Device;
  uint8_t SubBytes;
  uint16_t SubAddress;
  bool Read;
  bool Acknowledged;
  uint8_t Data; /* written, or read back */
};
size_t CardI2cLogCount(Card *Card, unsigned Bus);
bool CardI2cLogEntry(Card *Card, unsigned Bus, size_t Index, CardI2cTransfer *Out);

void CardEepromLoad(Card *Card, const uint8_t *Image, size_t Length);
uint8_t CardEepromByte(Card *Card, unsigned Address);

struct CardMidiByte {
  int64_t Time; /* when its last bit left the card */
  uint8_t Byte;
};
size_t CardMidiSentCount(Card *Card);
bool CardMidiSentEntry(Card *Card, size_t Index, CardMidiByte *Out);
/* The bytes sent so far, oldest first, up to Capacity of them; the count
 * sent. */
size_t CardMidiSentBytes(Card *Card, uint8_t *Out, size_t Capacity);
uint64_t CardMidiTxDropped(Card *Card); /* written while the transmitter was busy */

#endif
