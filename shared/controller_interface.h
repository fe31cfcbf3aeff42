/*
 * controller_interface.h - the direct-call interface between the two
 * drivers.
 *
 * The controller's child device answers IRP_MN_QUERY_INTERFACE for
 * GUID_DEVINTERFACE_CONTROLLER with a ControllerInterface; the WDM driver
 * then calls CommandRoutine(CommandContext, code, parameter block) with the
 * CTLIF_* codes below, and registers per-stream CtlNotifyRoutine callbacks
 * that the controller's period DPC calls at every half buffer.
 *
 * Both drivers are built for the same processor, so these records use
 * pointer-size fields (unlike the blocks that cross to user mode). The
 * interface record begins with the platform's INTERFACE header and can be
 * passed wherever one is expected.
 */
#ifndef VK_SHARED_CONTROLLER_INTERFACE_H
#define VK_SHARED_CONTROLLER_INTERFACE_H

#include "vk_base.h"

#define CONTROLLER_INTERFACE_VERSION 1

/* The header's reference and dereference routines (the platform's
 * PINTERFACE_REFERENCE / PINTERFACE_DEREFERENCE shape). */
typedef void(NTAPI *CtlInterfaceRoutine)(void *Context);

/* The command routine. Params points to the block of the code's shape;
 * results come back in it. Codes above CTLIF_OTHERS_OPEN do nothing. */
typedef void(NTAPI *CtlCommandRoutine)(void *CommandContext, uint32_t Code, void *Params);

/* A stream's notification, called at DISPATCH_LEVEL once per half buffer
 * with the capture flag and the wave pin it was registered for. */
typedef void(NTAPI *CtlNotifyRoutine)(uint32_t Capture, uint32_t Pin, void *Context);

typedef struct ControllerInterface {
  uint16_t Size;    /* sizeof(ControllerInterface) */
  uint16_t Version; /* CONTROLLER_INTERFACE_VERSION */
  void *Context;    /* for the two routines below */
  CtlInterfaceRoutine InterfaceReference;
  CtlInterfaceRoutine InterfaceDereference;
  CtlCommandRoutine CommandRoutine;
  void *CommandContext; /* first argument of CommandRoutine */
  uint32_t ChildIndex;  /* the child's number (1) */
  uint32_t SampleRate;  /* Hz, the rate at the card's last start */
} ControllerInterface;

/* Command codes. */
enum CtlCommandCode {
  CTLIF_REGISTER_NOTIFY = 0,    /* CtlNotifyParams */
  CTLIF_REGISTER_CALLBACK = 1,  /* CtlCallbackParams */
  CTLIF_ATTACH_BUFFER = 2,      /* CtlBufferParams */
  CTLIF_START = 3,              /* CtlChannelParams */
  CTLIF_STOP = 4,               /* CtlChannelParams */
  CTLIF_SET_FORMAT = 5,         /* CtlFormatParams */
  CTLIF_GET_SAMPLE_RATE = 6,    /* CtlRateParams */
  CTLIF_MIDI_RESET = 7,         /* CtlValueParams */
  CTLIF_MIDI_CLEAR = 8,         /* no block */
  CTLIF_MIDI_WRITE = 9,         /* CtlMidiParams */
  CTLIF_MIDI_READ = 10,         /* CtlMidiParams */
  CTLIF_MIDI_OPEN_CLOSE = 11,   /* CtlMidiParams */
  CTLIF_GET_BUFFER_FRAMES = 12, /* CtlValueParams */
  CTLIF_RESERVED_13 = 13,
  CTLIF_RESERVED_14 = 14,
  CTLIF_RESERVED_15 = 15,
  CTLIF_RESERVED_16 = 16,
  CTLIF_SET_VOLUME = 17,   /* CtlVolumeParams */
  CTLIF_GET_POSITION = 18, /* CtlPositionParams */
  CTLIF_OTHERS_OPEN = 19,  /* CtlChannelQueryParams */
  CTLIF_COMMAND_COUNT = 20
};

/* The WDM driver's device indices (the Device of every call). */
enum WdmDevice {
  WDM_DEVICE_PAIR12 = 0,       /* inputs and outputs 1/2, digital output */
  WDM_DEVICE_PAIR34 = 1,       /* inputs and outputs 3/4 */
  WDM_DEVICE_MULTICHANNEL = 2, /* the 4-channel output */
  WDM_DEVICE_COUNT = 3
};

/* Wave filter pins (the Pin of every call). */
enum WavePin { WAVE_PIN_RENDER = 0, WAVE_PIN_CAPTURE = 2, WAVE_PIN_DIGITAL_OUT = 4 };

/* CTLIF_STOP with this Capture value stops the four engines and nothing
 * else (the wave miniport sends it on entering D3). */
#define CTLIF_STOP_ALL_ENGINES 4u

typedef struct CtlNotifyParams {
  uint32_t Capture; /* 1 capture, 0 render */
  uint32_t Device;  /* WdmDevice */
  uint32_t Pin;     /* WavePin */
  CtlNotifyRoutine Callback;
  void *Context; /* NULL unregisters */
} CtlNotifyParams;

typedef struct CtlCallbackParams {
  uint32_t Slot; /* 0-15 */
  CtlNotifyRoutine Callback;
  void *Context;
} CtlCallbackParams;

typedef struct CtlBufferParams {
  uint32_t Capture;
  uint32_t Device;
  uint32_t Pin;
  uint32_t Channels;  /* the stream's channel count */
  void *Buffer;       /* the stream's staging buffer; NULL detaches */
  uint32_t HalfBytes; /* bytes from half 0 to half 1 */
  uint32_t Stride;    /* 32-bit samples between a channel's samples */
} CtlBufferParams;

typedef struct CtlChannelParams {
  uint32_t Capture; /* CTLIF_STOP_ALL_ENGINES for CTLIF_STOP */
  uint32_t Device;
  uint32_t Pin;
  uint32_t Channels;
} CtlChannelParams;

typedef struct CtlFormatParams {
  uint32_t Device;
  uint32_t SampleRate; /* Hz */
  uint32_t Channels;
  uint32_t BitsPerSample;
  uint32_t NonPcm;
  int32_t Status; /* out: an NTSTATUS */
} CtlFormatParams;

typedef struct CtlRateParams {
  uint32_t Requested; /* in: 0 asks for the current rate */
  uint32_t Rate;      /* out */
} CtlRateParams;

typedef struct CtlValueParams {
  uint32_t Value; /* out */
} CtlValueParams;

typedef struct CtlMidiParams {
  uint8_t Port; /* 0 or 1 */
  uint8_t Data;
  uint32_t Value;
} CtlMidiParams;

typedef struct CtlVolumeParams {
  uint32_t Ignore; /* not 0: nothing changes */
  uint32_t Mode;   /* 0 levels, 1 mute */
  uint32_t Left;   /* level 0-16, or the mute */
  uint32_t Right;
} CtlVolumeParams;

typedef struct CtlPositionParams {
  uint32_t Capture;
  uint32_t Channel;  /* 4 for the digital-output pin, else 0 */
  uint32_t Position; /* out: frames, 1 to 2N */
} CtlPositionParams;

typedef struct CtlChannelQueryParams {
  uint32_t Channel;
  uint32_t Result; /* out */
} CtlChannelQueryParams;

/* The controller's table of stream notifications, one entry per capture
 * flag, device and pin; also the shape of its unused callback slots. */
typedef struct CtlNotifyEntry {
  uint32_t Enabled;
  CtlNotifyRoutine Callback;
  void *Context;
} CtlNotifyEntry;

#define NOTIFY_TABLE_ENTRIES 512
#define CALLBACK_SLOT_COUNT  16
#define NOTIFY_DEVICE_LIMIT  16
#define NOTIFY_PIN_LIMIT     16

/* Whether (Capture, Device, Pin) names an entry of the notification table;
 * requests outside it are ignored. */
static inline int CtlNotifyInRange(uint32_t Capture, uint32_t Device, uint32_t Pin)
{
  return Capture < 2 && Device < NOTIFY_DEVICE_LIMIT && Pin < NOTIFY_PIN_LIMIT;
}

/* Index of an entry that CtlNotifyInRange accepts. */
static inline uint32_t CtlNotifyIndex(uint32_t Capture, uint32_t Device, uint32_t Pin)
{
  return (Capture * NOTIFY_DEVICE_LIMIT + Device) * NOTIFY_PIN_LIMIT + Pin;
}

#endif
