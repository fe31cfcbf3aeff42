/*
 * hw_controller.h - the card's hardware object and everything the rest of
 * the controller calls on it: the register window with its access rule and
 * shadow, the two codecs and the EEPROM behind the card's I2C engines, the
 * reset, the first initialisation and the one after power-up, the layout of
 * the DMA area in the common buffer, the four DMA engines, and the MIDI
 * UART with its rings.
 *
 * The object is one block of nonpaged pool per card, and holds the card's
 * state only: the period engine (controller/period/) keeps its own tables
 * and reads the layout's half addresses, the stored mixer record and the
 * software-monitoring flag from here, under EngineLock.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_HW_HW_CONTROLLER_H
#define VK_CONTROLLER_HW_HW_CONTROLLER_H

#include "mixer_record.h"
#include "status_block.h"
#include "vk_clients.h"
#include "controller/hw/regs.h"

/* Pool tags of the hardware object and of the codec objects. */
#define HW_CONTROLLER_TAG 'wN4P' /* "P4Nw" */
#define CODEC_DEVICE_TAG  'wN2P' /* "P2Nw" */

/* Layout of the common buffer. */
#define HW_SAMPLE_AREA_BYTES     0x20000u /* engine regions and descriptor area */
#define HW_COMMON_BUFFER_BYTES   (HW_SAMPLE_AREA_BYTES + STATUS_BLOCK_BYTES)
#define HW_DESCRIPTOR_SLOT_BYTES 256u
#define HW_ENGINE_REGIONS        4u

/* Directions of the DMA area's halves. */
#define HW_OUTPUT   0
#define HW_INPUT    1
#define HW_CHANNELS 4
#define HW_HALVES   2

/* One interleaved stereo frame: a left and a right 32-bit sample. */
#define FRAME_BYTES 8u

/* Timeouts and waits, in 100-ns units. */
#define HW_HARDWARE_TIMEOUT 20000000ull /* 2 s: I2C and engine programming */
#define HW_RESET_HOLD       2000000ll   /* 200 ms each side of the reset */

#define HW_NO_CLOCK_RATE 0xFFFFFFFFu

/* Codec register numbers and the shadow's valid bit. */
#define CODEC_REGISTER_COUNT 24
#define CODEC_POWER_UP_COUNT 23 /* R0-R22; R23 is never written */
#define CODEC_ENTRY_VALID    0x08

/* MIDI rings. */
#define HW_MIDI_PORTS      2
#define HW_MIDI_RING_BYTES 1024

/* Reading the EEPROM image failed: these bytes stand for what was not read. */
#define EEPROM_FAILED_BYTE 0xFF

struct HwController;

typedef BOOLEAN (*CodecWriteRoutine)(ULONG Device, UCHAR SubAddress, UCHAR Data, HwController *Hw);
typedef UCHAR (*CodecReadRoutine)(ULONG Device, UCHAR SubAddress, UCHAR Ignored, HwController *Hw);

typedef struct CodecRegisterEntry {
  USHORT Value; /* 9 bits used */
  UCHAR Flags;  /* CODEC_ENTRY_VALID once written */
} CodecRegisterEntry;

/* One stereo codec on the codec I2C engine, with the values last written to
 * its registers (the codec itself cannot be read back). */
typedef struct CodecDevice {
  CodecWriteRoutine Write;
  CodecReadRoutine Read;
  ULONG Device; /* 8-bit I2C address, 0x34 or 0x36 */
  HwController *Hw;
  CodecRegisterEntry Shadow[CODEC_REGISTER_COUNT];
} CodecDevice;

/* Where one half of one channel lies: its first sample and the distance
 * between samples, in 32-bit samples. */
typedef struct HalfBufferEntry {
  LONG *Address;
  LONG Stride;
} HalfBufferEntry;

typedef struct HwController {
  /* Register window. */
  PUCHAR RegisterBase;
  ULONG AccessFlag; /* 0: no access (powered down) */
  UCHAR RegisterShadow[REGISTER_SHADOW_BYTES];

  CodecDevice *Codec12; /* inputs and outputs 1/2 */
  CodecDevice *Codec34; /* inputs and outputs 3/4 */
  UCHAR EepromImage[EEPROM_IMAGE_BYTES];

  PUCHAR DescriptorAreaAddress;
  ULONG DescriptorAreaPhysical;
  ULONG EngineHalfBytes; /* 8 x BufferFrames */
  PDEVICE_OBJECT CardPdo;
  ULONG ClockRate;                                          /* HW_NO_CLOCK_RATE: none */
  MixerRecord StoredRecord;                                 /* the record last applied; its
                                                               routing table changes under
                                                               EngineLock */
  StatusBlock *StatusBlock;                                 /* where the card's state is published */
  HalfBufferEntry HalfBuffers[2 * HW_CHANNELS * HW_HALVES]; /* under EngineLock */
  ULONG NonPcmFlag;
  ULONG PeriodEvents;    /* engine events since the last period end */
  ULONG SoftwareMonitor; /* set by the mixer record's application */

  /* Inputs of LayoutBuffers. */
  PUCHAR CommonBufferAddress;
  ULONG CommonBufferPhysical;
  ULONG CommonBufferSize;

  /* MIDI UART rings. */
  LONG MidiTxWrite[HW_MIDI_PORTS];
  LONG MidiRxWrite[HW_MIDI_PORTS];
  LONG MidiTxRead[HW_MIDI_PORTS];
  LONG MidiRxRead[HW_MIDI_PORTS];
  UCHAR MidiTxRing[HW_MIDI_PORTS][HW_MIDI_RING_BYTES];
  UCHAR MidiRxRing[HW_MIDI_PORTS][HW_MIDI_RING_BYTES];

  KSPIN_LOCK EngineLock; /* the period engine's tables, and
                            what it reads here */
  KMUTEX ReconfigMutex;  /* engine restarts, layouts, rates,
                            mixer applications, power */
} HwController;

static inline ULONG HalfBufferIndex(ULONG Direction, ULONG Channel, ULONG Half)
{
  return Direction * 8 + Channel * 2 + Half;
}

/* ---- Register window (register_access.cpp) ---- */

/* PASSIVE_LEVEL. Maps the 16 KB window and opens access; STATUS_INSUFFICIENT_RESOURCES
 * when it cannot be mapped. */
NTSTATUS MapRegisterWindow(HwController *Hw, PHYSICAL_ADDRESS Physical);
VOID UnmapRegisterWindow(HwController *Hw);
/* PASSIVE_LEVEL, power path only. PowerUp 1: card -> shadow, access on;
 * PowerUp 0: shadow -> card, access off. */
VOID SaveRegisterShadow(HwController *Hw, ULONG PowerUp);

/* Every register access goes through these; any IRQL. With AccessFlag 0 a
 * read gives 0 and a write is dropped; each read settles 1 us before, each
 * write 1 us after. */
UCHAR HwRead8(HwController *Hw, ULONG Offset);
USHORT HwRead16(HwController *Hw, ULONG Offset);
ULONG HwRead32(HwController *Hw, ULONG Offset);
VOID HwWrite8(HwController *Hw, ULONG Offset, UCHAR Value);
VOID HwWrite16(HwController *Hw, ULONG Offset, USHORT Value);
VOID HwWrite32(HwController *Hw, ULONG Offset, ULONG Value);
/* The GPIO and I2C byte writes also settle 1 us before the write, and test
 * the access flag again after that settle. */
VOID HwWrite8Settled(HwController *Hw, ULONG Offset, UCHAR Value);
/* Read-modify-write of a register of Width bytes (1, 2 or 4; HW_SETTLED_BYTE
 * for a byte written as HwWrite8Settled does): the value read, with the bits
 * of Clear cleared and those of Set set, is written back, also when it is
 * unchanged, since writes to the card's registers may act by themselves.
 * TRUE when the value written differs from the value read. */
#define HW_SETTLED_BYTE 0x11u
BOOLEAN HwModify(HwController *Hw, ULONG Width, ULONG Offset, ULONG Clear, ULONG Set);
/* The same, but written only when it differs. */
BOOLEAN HwUpdate(HwController *Hw, ULONG Width, ULONG Offset, ULONG Clear, ULONG Set);
/* Meters 0-3 (Second 0) or 4-7 (Second nonzero) as one word. */
ULONG ReadMeterRegister(HwController *Hw, ULONG Second);

/* ---- I2C engines and EEPROM (i2c.cpp) ---- */

/* PASSIVE_LEVEL. STATUS_IO_TIMEOUT when the engine stays busy for 2 s; the
 * byte read is 0xFF unless the transfer completes. */
NTSTATUS I2cRead(HwController *Hw, ULONG Engine, UCHAR Device, USHORT SubAddress, UCHAR *Byte);
NTSTATUS I2cWrite(HwController *Hw, ULONG Engine, UCHAR Device, USHORT SubAddress, UCHAR Data);
/* PASSIVE_LEVEL. The EEPROM byte, 0xFF when the read fails. */
UCHAR ReadEepromByte(HwController *Hw, USHORT Address);
/* PASSIVE_LEVEL. Reads EepromImage; stops at the first timeout and leaves
 * 0xFF in the bytes it did not read. */
NTSTATUS ReadEepromImage(HwController *Hw);

/* ---- Codecs (codec.cpp) ---- */

BOOLEAN CodecI2cWrite(ULONG Device, UCHAR SubAddress, UCHAR Data, HwController *Hw);
UCHAR CodecI2cRead(ULONG Device, UCHAR SubAddress, UCHAR Ignored, HwController *Hw);
VOID InitCodecDevice(CodecDevice *Codec, CodecWriteRoutine Write, CodecReadRoutine Read, ULONG Device,
                     HwController *Hw);
VOID ClearCodecDevice(CodecDevice *Codec);
/* PASSIVE_LEVEL; a failed transfer is not reported. */
VOID CodecSetInputSelect(CodecDevice *Codec, ULONG Select);
VOID CodecSetHeadphone(CodecDevice *Codec, LONG Level, LONG Mute);
VOID CodecSetOutputMux(CodecDevice *Codec, LONG On);
VOID CodecSetVolume(CodecDevice *Codec, ULONG Type, LONG Left, LONG Right, LONG Mute);
/* PASSIVE_LEVEL. The codecs' power-up: 5 passes of R0-R22 to both codecs,
 * abandoned at the first timeout (STATUS_IO_TIMEOUT). */
NTSTATUS InitCodecs(HwController *Hw);

/* ---- Card-level mixer operations (inputs.cpp) ---- */

enum HwVolumeKind { VOLUME_INPUT12 = 0, VOLUME_INPUT34 = 1, VOLUME_OUTPUT12 = 2, VOLUME_OUTPUT34 = 3 };
VOID SetVolume(HwController *Hw, ULONG Kind, LONG Left, LONG Right, LONG Mute);
VOID SetMix12Level(HwController *Hw, LONG Level, LONG Mute);
VOID SetMix34Level(HwController *Hw, LONG Level, LONG Mute);
VOID SetMonitor12(HwController *Hw, LONG On);
VOID SetMonitor34(HwController *Hw, LONG On);
/* Input 1/2 sources; the digital input bypasses the codec, and monitoring
 * asked for it is done by the period engine. */
enum HwInput12Source { INPUT12_LINE = 0, INPUT12_MIC = 1, INPUT12_MIC_PHANTOM = 2, INPUT12_DIGITAL = 3 };
VOID SelectInput12Source(HwController *Hw, ULONG Source);
VOID SelectInput34Source(HwController *Hw, ULONG Source);
VOID SetOutputMute(HwController *Hw, LONG Mute);

/* ---- Object, reset and initialisation (hw_controller.cpp) ---- */

/* PASSIVE_LEVEL. A zeroed object from nonpaged pool, or NULL. */
HwController *AllocateHwController(VOID);
VOID FreeHwController(HwController *Hw);
/* PASSIVE_LEVEL. Maps the window and creates the codec objects on a zeroed
 * object; on failure nothing is left behind. */
NTSTATUS ConstructHwController(HwController *Hw, PDEVICE_OBJECT CardPdo, PHYSICAL_ADDRESS Window);
/* PASSIVE_LEVEL. Mutes, resets, marks the status block removed, frees the
 * codecs and the window. The engines must be stopped. */
VOID DestructHwController(HwController *Hw);
VOID ResetHardware(HwController *Hw);
/* PASSIVE_LEVEL. The reconfiguration mutex (ReconfigMutex), which
 * serialises initialisation, engine restarts, re-layouts, rate changes,
 * mixer applications and the EEPROM's I2C reads. */
VOID LockReconfiguration(HwController *Hw);
VOID UnlockReconfiguration(HwController *Hw);
/* PASSIVE_LEVEL, under ReconfigMutex. Reinit 0 at creation, 1 at power-up.
 * The clock is programmed anew for the record's rate: ClockRate is
 * HW_NO_CLOCK_RATE afterwards unless it took the rate, which the caller
 * then announces to the WDM driver. */
NTSTATUS InitController(HwController *Hw, PVOID CommonBuffer, ULONG CommonBufferPhysical, StatusBlock *Status,
                        ULONG SampleAreaBytes, ULONG Reinit);
/* Busy wait of at least Duration (100-ns units), 50 us at a time. */
VOID StallWait(LONGLONG Duration);

/* ---- Buffer layout and DMA engines (dma_engines.cpp) ---- */

/* N for a requested BufferFrames: 48-1024, else 1024. */
ULONG ClampBufferFrames(LONG Frames);
VOID SetDescriptorBase(HwController *Hw, PUCHAR Area, ULONG AreaPhysical);
VOID LayoutBuffers(HwController *Hw);
VOID RelayoutBuffers(HwController *Hw, PVOID CommonBuffer, ULONG CommonBufferPhysical, StatusBlock *Status,
                     ULONG TotalBytes, LONG Frames);
VOID ProgramEngine(HwController *Hw, ULONG Capture, ULONG Second, ULONG RegionPhysical, ULONG RegionBytes);
VOID RestartEngine(HwController *Hw, ULONG Engine, ULONG SlotPhysical, ULONG HalfBytes);
VOID RunEngines(HwController *Hw, ULONG Run);
VOID SetEnginesRunning(HwController *Hw, ULONG Run);
/* Any IRQL up to DISPATCH_LEVEL. */
ULONG ReadEnginePosition(HwController *Hw, ULONG Capture, ULONG Channel);
ULONG GetStreamPosition(HwController *Hw, ULONG Capture, ULONG Channel);
/* N, the frames of one half; inline, as the period engine asks it for
 * every half it looks at. */
static inline ULONG GetBufferFrames(HwController *Hw) { return Hw->EngineHalfBytes / FRAME_BYTES; }

/* ---- Interrupt sources (interrupt.cpp) ---- */

/* Events that DecodeInterrupt reports. */
#define CARD_EVENT_REC12   0x00000100u
#define CARD_EVENT_REC34   0x00000200u
#define CARD_EVENT_PLAY12  0x00000300u /* both period bits at once */
#define CARD_EVENT_PLAY34  0x00000002u /* not used */
#define CARD_EVENT_MIDI_TX 0x00010000u /* transmitter ready */
#define CARD_EVENT_MIDI_RX 0x00020000u /* byte received */
#define CARD_PERIOD_EVENTS (CARD_EVENT_REC12 | CARD_EVENT_REC34)

/* At DIRQL (from the interrupt routine) or below. Reads and acknowledges
 * every interrupt source of the card; returns the OR of the events. */
ULONG DecodeInterrupt(HwController *Hw);
/* At DIRQL. Adds the period events among Events to PeriodEvents; TRUE when
 * they end a buffer period (both record engines have reported since the
 * last end), and the collection starts again. */
BOOLEAN CollectPeriodEvents(HwController *Hw, ULONG Events);

/* ---- MIDI UART (midi.cpp) ---- */

/* Any IRQL; nothing here takes a lock. The open and close operations, the
 * busy test and MidiReadByte run from direct calls up to DISPATCH_LEVEL;
 * MidiService and MidiWrite run at DIRQL, in the interrupt routine or under
 * the interrupt's lock. Port is 0 or 1. */

/* Open 1: the open mode word and bit 9; otherwise the closed mode. The
 * configuration word is written and the four events acknowledged. */
VOID MidiSetMode(HwController *Hw, ULONG Open);
/* Clear the port's ring indices (discarding what the rings hold) and switch
 * the mode; closing also switches the transmit interrupt off. */
VOID MidiOpenPort(HwController *Hw, ULONG Port);
VOID MidiClosePort(HwController *Hw, ULONG Port);
VOID MidiSetTxInterrupt(HwController *Hw, ULONG On);
/* 1 while the transmitter is busy; the port is not looked at. */
ULONG MidiTxBusy(HwController *Hw);
ULONG MidiIsBusy(HwController *Hw, ULONG Port);
/* TRUE with the oldest received byte; FALSE when the receiver is empty or
 * the register window is not accessible. */
BOOLEAN MidiReceiveByte(HwController *Hw, UCHAR *Byte);
/* Waits for the transmitter and sends Byte; after 50 ms of waiting the byte
 * is dropped without a word. */
VOID MidiSendByte(HwController *Hw, UCHAR Byte);
/* MidiSendByte; always 1. */
ULONG MidiWrite(HwController *Hw, ULONG Port, UCHAR Byte);
/* The next byte of the port's receive ring, or -1 when it is empty. */
LONG MidiReadByte(HwController *Hw, ULONG Port);
/* The ports the UART serves: 1. */
ULONG GetMidiPortCount(HwController *Hw);
/* At DIRQL, for a UART event: Receive 0 sends the next byte of port 0's
 * transmit ring (0); otherwise every received byte goes into port 0's
 * receive ring and the status block, and the result is 1 when there was
 * one. */
ULONG MidiService(HwController *Hw, ULONG Receive);

/* ---- Clock and rate changes (clock.cpp) ---- */

/* PASSIVE_LEVEL. STATUS_NOT_SUPPORTED, with no register written, for a
 * rate the clock does not have. */
NTSTATUS ProgramClock(HwController *Hw, ULONG Rate);
/* PASSIVE_LEVEL. The digital output's source and channel-status word. */
VOID SetDigitalOut(HwController *Hw, LONG Source34, LONG Professional, ULONG NonPcm, ULONG Rate);
/* Up to DISPATCH_LEVEL. The rate the card would use for Requested (0: the
 * current one); ChannelsInUse (any channel open or any ASIO half in place)
 * keeps the current one. */
ULONG AcceptSampleRate(HwController *Hw, ULONG Requested, BOOLEAN ChannelsInUse);
/* PASSIVE_LEVEL, under ReconfigMutex. Programs a new rate (or, with a
 * non-PCM stream, the current one again) and publishes it; a refused rate
 * changes nothing. TRUE when the clock was programmed, which the caller
 * then announces to the WDM driver. */
BOOLEAN SetSampleRate(HwController *Hw, ULONG Rate);
/* Up to DISPATCH_LEVEL. */
VOID SetNonPcmFlag(HwController *Hw, ULONG Value);

/* ---- Mixer record (mixer_apply.cpp, mixer_store.cpp) ---- */

/* PASSIVE_LEVEL, under ReconfigMutex. Applies what differs from the stored
 * record, stores the record and saves it in the registry; returns the
 * status of the registry write. The record is kernel memory. A new rate
 * shows in ClockRate, and the caller announces it to the WDM driver. */
NTSTATUS ApplyMixerRecord(HwController *Hw, const MixerRecord *Record);
/* PASSIVE_LEVEL. Writes Length bytes of Record to the card's driver key. */
NTSTATUS SaveMixerRecord(HwController *Hw, const MixerRecord *Record, ULONG Length);
const MixerRecord *GetStoredMixerRecord(HwController *Hw);
/* Up to DISPATCH_LEVEL. A copy of the stored record taken under the lock
 * that its writers hold (EngineLock), so it waits for no reconfiguration
 * and is never half of a replacement. */
VOID SnapshotStoredMixerRecord(HwController *Hw, MixerRecord *Copy);
/* Kind 1 (the master level): 0 to 96; other kinds leave both unchanged. */
VOID GetVolumeRange(HwController *Hw, ULONG Kind, LONG *Minimum, LONG *Maximum);

#endif
