/*
 * mixer_record.h - the record of every mixer setting, with the routing
 * table at its end.
 *
 * The record is read and written whole through the device-control protocol
 * and kept in the registry by the controller and the panel, so its layout
 * is the same in every process: 135 little-endian signed 32-bit integers,
 * 540 bytes. The ranges given below are what the panel produces; a record
 * can come from any process, so whoever indexes a table with a field (the
 * routing targets above all) checks it first.
 */
#ifndef VK_SHARED_MIXER_RECORD_H
#define VK_SHARED_MIXER_RECORD_H

#include "vk_base.h"
#include "vk_clients.h"
#include "vk_rates.h"

#define MIXER_RECORD_BYTES    540
#define MIXER_RECORD_INTEGERS 135

/* Routing table: one column per client (vk_clients.h order), four pins. */
#define LINK_COLUMNS CLIENT_COUNT
#define LINK_PINS    4

/* One routing entry: source pin p of column c is wired to a target pin. */
typedef struct LinkEntry {
  int32_t Active;       /* not 0: this source pin is wired */
  int32_t FanIn;        /* wires ending at this pin; not 0: the client
                           records the routed signal on this input */
  int32_t TargetColumn; /* destination column, 0-3 */
  int32_t TargetSide;   /* always 1 (destination side); not read */
  int32_t TargetPin;    /* destination pin, 0-3 */
  int32_t OutMute;      /* pin 0 only: 1 keeps the column's wired
                           channels off the card's outputs */
} LinkEntry;

typedef struct LinkTable {
  LinkEntry Entry[LINK_COLUMNS][LINK_PINS]; /* [column][pin] */
} LinkTable;

/* Factory values and ranges are given per field; every field not listed
 * with a factory value is 0. Level units are the codec's steps. */
typedef struct MixerRecord {
  int32_t Input12Mute;            /* 0x00 0/1 */
  int32_t Input12LevelL;          /* 0x04 0-96, factory 96 */
  int32_t Input12LevelR;          /* 0x08 0-96, factory 96 */
  int32_t Input34Mute;            /* 0x0C 0/1 */
  int32_t Input34LevelL;          /* 0x10 0-96, factory 96 */
  int32_t Input34LevelR;          /* 0x14 0-96, factory 96 */
  int32_t Output12Mute;           /* 0x18 0/1 */
  int32_t Output12LevelL;         /* 0x1C 0-96, factory 96 */
  int32_t Output12LevelR;         /* 0x20 0-96, factory 96 */
  int32_t Output34Mute;           /* 0x24 0/1 */
  int32_t Output34LevelL;         /* 0x28 0-96, factory 96 */
  int32_t Output34LevelR;         /* 0x2C 0-96, factory 96 */
  int32_t MasterMute;             /* 0x30 0/1, added to both output mutes */
  int32_t MasterLevelL;           /* 0x34 0-96, factory 96; outputs 1 and 3 */
  int32_t MasterLevelR;           /* 0x38 0-96, factory 96; outputs 2 and 4 */
  int32_t Mix12Mute;              /* 0x3C 0/1, factory 1: MIX 1/2 path off */
  int32_t Mix12LevelL;            /* 0x40 0-48, factory 48 */
  int32_t Mix12LevelR;            /* 0x44 0-48, factory 48; stored only */
  int32_t Mix34Mute;              /* 0x48 0/1, factory 1 */
  int32_t Mix34LevelL;            /* 0x4C 0-48, factory 48 */
  int32_t Mix34LevelR;            /* 0x50 0-48, factory 48; stored only */
  int32_t Monitor12;              /* 0x54 0/1 hardware monitoring of inputs 1/2 */
  int32_t Monitor34;              /* 0x58 0/1 */
  int32_t Input12Gain;            /* 0x5C 0-48, added to both input 1/2 levels */
  int32_t Input34Gain;            /* 0x60 0-48 */
  int32_t Input12Source;          /* 0x64 0 line, 1 mic, 2 mic with 48 V, 3 digital */
  int32_t Input34Source;          /* 0x68 0 line, 1 guitar (2 accepted too) */
  int32_t DigitalOutSource;       /* 0x6C 0 outputs 1/2, 1 outputs 3/4 */
  int32_t DigitalOutProfessional; /* 0x70 0 consumer, 1 professional */
  int32_t DigitalInLoopback;      /* 0x74 0 connector, 1 loopback */
  int32_t DigitalInProfessional;  /* 0x78 panel's copy of the status block field */
  int32_t DigitalInRate;          /* 0x7C panel's copy of the status block field */
  int32_t SampleRate;             /* 0x80 Hz, factory 44100 */
  int32_t BufferFrames;           /* 0x84 48-1024, factory 256; used at the next init */
  int32_t Reserved88;             /* 0x88 copied to the status block's Reserved20 */
  int32_t WheelStep;              /* 0x8C panel: 1, 2, 4, 8, 16, factory 1 */
  int32_t PanelTouched;           /* 0x90 panel: 0/1 */
  int32_t LinkFaders;             /* 0x94 panel: 0/1, factory 1 */
  int32_t Reserved98;             /* 0x98 panel */
  LinkTable Links;                /* 0x9C to the end */
} MixerRecord;

#define MIXER_LEVEL_MAX             96
#define MIXER_MIX_LEVEL_MAX         48
#define MIXER_FACTORY_BUFFER_FRAMES 256

/* Fills Record with the factory settings: the record the controller applies
 * when the registry holds none, and the panel's factory default. */
static inline void InitFactoryMixerRecord(MixerRecord *Record)
{
  Record->Input12Mute = 0;
  Record->Input12LevelL = MIXER_LEVEL_MAX;
  Record->Input12LevelR = MIXER_LEVEL_MAX;
  Record->Input34Mute = 0;
  Record->Input34LevelL = MIXER_LEVEL_MAX;
  Record->Input34LevelR = MIXER_LEVEL_MAX;
  Record->Output12Mute = 0;
  Record->Output12LevelL = MIXER_LEVEL_MAX;
  Record->Output12LevelR = MIXER_LEVEL_MAX;
  Record->Output34Mute = 0;
  Record->Output34LevelL = MIXER_LEVEL_MAX;
  Record->Output34LevelR = MIXER_LEVEL_MAX;
  Record->MasterMute = 0;
  Record->MasterLevelL = MIXER_LEVEL_MAX;
  Record->MasterLevelR = MIXER_LEVEL_MAX;
  Record->Mix12Mute = 1;
  Record->Mix12LevelL = MIXER_MIX_LEVEL_MAX;
  Record->Mix12LevelR = MIXER_MIX_LEVEL_MAX;
  Record->Mix34Mute = 1;
  Record->Mix34LevelL = MIXER_MIX_LEVEL_MAX;
  Record->Mix34LevelR = MIXER_MIX_LEVEL_MAX;
  Record->Monitor12 = 0;
  Record->Monitor34 = 0;
  Record->Input12Gain = 0;
  Record->Input34Gain = 0;
  Record->Input12Source = 0;
  Record->Input34Source = 0;
  Record->DigitalOutSource = 0;
  Record->DigitalOutProfessional = 0;
  Record->DigitalInLoopback = 0;
  Record->DigitalInProfessional = 0;
  Record->DigitalInRate = 0;
  Record->SampleRate = VK_FACTORY_SAMPLE_RATE;
  Record->BufferFrames = MIXER_FACTORY_BUFFER_FRAMES;
  Record->Reserved88 = 0;
  Record->WheelStep = 1;
  Record->PanelTouched = 0;
  Record->LinkFaders = 1;
  Record->Reserved98 = 0;
  for (int column = 0; column < LINK_COLUMNS; column++) {
    for (int pin = 0; pin < LINK_PINS; pin++) {
      LinkEntry *entry = &Record->Links.Entry[column][pin];
      entry->Active = 0;
      entry->FanIn = 0;
      entry->TargetColumn = 0;
      entry->TargetSide = 0;
      entry->TargetPin = 0;
      entry->OutMute = 0;
    }
  }
}

#endif
