/*
 * status_block.h - the 384-byte block in which the controller publishes the
 * card's state.
 *
 * It lies at the end of the controller's contiguous buffer and any process
 * may map it (MIXER_MAP_STATUS). Offsets are the same for 32-bit and 64-bit
 * processes. No lock guards it: every field has one writing side, and
 * readers see values that the driver rewrites at any time. Since a mapping
 * is writable, the controller reads back only AsioStallCount; the other
 * fields are published copies of its own state.
 */
#ifndef VK_SHARED_STATUS_BLOCK_H
#define VK_SHARED_STATUS_BLOCK_H

#include "vk_base.h"

#define STATUS_BLOCK_BYTES 0x180

#define STATUS_METER_COUNT 8

typedef struct StatusBlock {
  uint32_t BufferFrames;                /* 0x00 N, frames per half buffer */
  uint32_t ChannelsPerRegion;           /* 0x04 2 */
  uint32_t RegionBytes;                 /* 0x08 16 x N, bytes of one engine region */
  uint32_t RegionBytesCopy;             /* 0x0C the same again */
  uint32_t PlaybackHalf;                /* 0x10 half left idle at the last period end */
  uint32_t Reserved14;                  /* 0x14 */
  uint32_t Reserved18;                  /* 0x18 */
  uint32_t SampleRate;                  /* 0x1C current hardware rate, Hz */
  uint32_t Reserved20;                  /* 0x20 the mixer record's Reserved88 */
  uint32_t DeviceRemoved;               /* 0x24 1 once the hardware object is gone */
  uint32_t SpuriousInterrupts;          /* 0x28 interrupts that were not the card's */
  uint32_t AsioStallCount;              /* 0x2C ASIO liveness counter, cleared by the ASIO driver */
  uint32_t MidiLastSent;                /* 0x30 */
  uint32_t MidiLastReceived;            /* 0x34 */
  uint32_t Reserved38;                  /* 0x38 written once by the panel */
  uint32_t Reserved3C;                  /* 0x3C */
  uint32_t LastWdmDevice;               /* 0x40 WDM device index + 1 of the last start */
  uint32_t Reserved44;                  /* 0x44 */
  uint32_t SoftwareMonitor;             /* 0x48 1 while inputs 1/2 are monitored in software */
  uint32_t DigitalInRate;               /* 0x4C Hz; 0 when unlocked or unknown */
  uint32_t DigitalInProfessional;       /* 0x50 0 consumer, 1 professional */
  uint32_t MultichannelDigitalAttached; /* 0x54 1 while WDM device 2, pin 4 has a buffer */
  uint64_t SelfAddress;                 /* 0x58 always 0: no kernel address is published */
  uint32_t Meters[STATUS_METER_COUNT];  /* 0x60 0-255: outputs 1-4, then inputs 1-4 */
  uint32_t Reserved80[64];              /* 0x80 */
} StatusBlock;

#endif
