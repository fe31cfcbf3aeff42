/*
 * command_block.h - the 128-byte block of the device-control protocol.
 *
 * User mode sends one CommandBlock with IOCTL_PANEL_COMMAND as both input
 * and output; the controller answers in place. The layout is the same for
 * 32-bit and 64-bit callers: pointers and handles travel in 8-byte fields
 * (a 32-bit caller fills the low half and leaves the high half 0; use
 * VkPointerToField), everything else in 32-bit fields. Each offset carries
 * different fields for different commands; the unions below give every name
 * a command uses at its offset. Fields no command uses are sent as 0.
 */
#ifndef VK_SHARED_COMMAND_BLOCK_H
#define VK_SHARED_COMMAND_BLOCK_H

#include "vk_base.h"

#define COMMAND_BLOCK_BYTES 128

/* Groups. */
enum CommandGroup { CMD_GROUP_DEVICE = 1, CMD_GROUP_ASIO = 2, CMD_GROUP_MIXER = 3 };

/* Group 1. Commands 6 and 7 belong to the WDM driver's own control device
 * (IOCTL_WDM_COMMAND); the controller refuses them. */
enum DeviceCommand {
  DEVICE_IDENTIFY = 1,
  DEVICE_RESERVED_QUERY = 4,
  DEVICE_RESERVED_SET = 5,
  DEVICE_REMOVE_ENDPOINTS = 6,
  DEVICE_INSTALL_ENDPOINTS = 7
};

/* Group 2. */
enum AsioCommand {
  ASIO_SET_NOTIFY_EVENT = 1,
  ASIO_SET_RATE = 2,
  ASIO_SET_BUFFER = 3,
  ASIO_START_STOP_WIDE = 4,
  ASIO_ALLOC_BUFFER = 5,
  ASIO_RESERVED_6 = 6,
  ASIO_START_STOP = 7,
  ASIO_ENGINES_RUN = 8,
  ASIO_QUERY_BUSY = 9,
  ASIO_OUTPUT_READY = 10,
  ASIO_READ_CLEAR_COUNTER = 11
};

/* Group 3. */
enum MixerCommand {
  MIXER_READ_STATE = 1,
  MIXER_WRITE_STATE = 2,
  MIXER_MAP_STATUS = 3,
  MIXER_SET_LATENCY = 4,
  MIXER_GET_LATENCY = 5,
  MIXER_UPDATE_METERS = 6,
  MIXER_RESERVED_7 = 7,
  MIXER_SET_NOTIFY_EVENT = 8,
  MIXER_RESERVED_9 = 9,
  MIXER_WRITE_SAVE_STATE = 10,
  MIXER_GET_BUSY_CLIENT = 11,
  MIXER_RESERVED_12 = 12,
  MIXER_READ_EEPROM = 13
};

/* MapRequest of MIXER_MAP_STATUS: 1 maps the status block, any other value
 * undoes the mapping that StatusMapping and StatusAddress name. */
#define MAP_REQUEST_UNMAP 0u
#define MAP_REQUEST_MAP   1u

/* The identity that DEVICE_IDENTIFY answers: 4 ASCII bytes each, the edition
 * padded with two blanks. Senders fill both fields with 0xFF first. */
#define VK_TAG_BYTES   4
#define VK_PRODUCT_TAG "VELK"
#define VK_EDITION_TAG "Zr  "

typedef struct CommandBlock {
  uint32_t Group;                  /* 0x00 CMD_GROUP_* */
  uint32_t Reserved;               /* 0x04 */
  uint32_t Command;                /* 0x08 number within the group */
  union {                          /* 0x0C */
    char ProductTag[VK_TAG_BYTES]; /* 1/1 out */
    uint32_t MapRequest;           /* 3/3 in */
    uint32_t Param0C;              /* 2/6 in */
  };
  union {                          /* 0x10 */
    char EditionTag[VK_TAG_BYTES]; /* 1/1 out, low half */
    uint64_t AsioEvent;            /* 2/1 in, event handle */
    uint64_t RecordAddress;        /* 3/1, 3/2, 3/10 in, caller's MixerRecord */
  };
  union {                   /* 0x18 */
    uint64_t StatusAddress; /* 3/3 in and out, user address */
    struct {
      uint32_t Param18; /* 0x18 1/4, 1/5 in */
      uint32_t Param1C; /* 0x1C 1/4 out, 1/5 in */
    };
  };
  union {                   /* 0x20 */
    uint64_t StatusMapping; /* 3/3 in and out, mapping identifier */
    struct {
      union {                /* 0x20 */
        uint32_t SampleRate; /* 2/2 in */
        uint32_t Param20;    /* 1/4, 1/5 in */
      };
      union {             /* 0x24 */
        uint32_t Capture; /* 2/3 in */
        uint32_t Param24; /* 1/4, 1/5 in */
      };
    };
  };
  union {                  /* 0x28 */
    uint32_t Channel;      /* 2/3 in */
    uint32_t BufferFrames; /* 3/4 in, 3/5 out */
    uint32_t Param28;      /* 1/4, 1/5 in */
  };
  union {                  /* 0x2C */
    uint32_t Half;         /* 2/3 in */
    uint32_t RefuseIfBusy; /* 3/4 in */
    uint32_t EndpointRate; /* WDM control device 1/6, 1/7 in */
  };
  union {                   /* 0x30 */
    uint64_t BufferAddress; /* 2/3 in, user address */
    struct {
      uint32_t Param30; /* 0x30 3/7 in; WDM control device 1/6 */
      uint32_t Param34; /* 0x34 3/7 in */
    };
  };
  union {             /* 0x38 */
    uint32_t Stride;  /* 2/3 in, in samples */
    uint32_t Param38; /* 3/7 in */
  };
  union {              /* 0x3C */
    uint32_t WideMask; /* 2/4 in */
    uint32_t Param3C;  /* 3/7 in */
  };
  union {                  /* 0x40 */
    uint32_t Run;          /* 2/4, 2/7, 2/8 in */
    uint32_t Result;       /* 2/4, 2/7 out */
    uint32_t Busy;         /* 2/9 out */
    uint32_t CounterValue; /* 2/11 out */
    uint32_t Param40;      /* 3/7 in */
  };
  union {                /* 0x44 */
    uint32_t BufferSize; /* 2/5 in, bytes */
    uint32_t Param44;    /* 3/7 in */
  };
  union {                   /* 0x48 */
    uint64_t BufferPointer; /* 2/5 in, caller's 8-byte variable */
    uint64_t MixerEvent;    /* 3/8 in, event handle */
  };
  union {                /* 0x50 */
    uint32_t BusyClient; /* 3/11 out */
    uint32_t EepromData; /* 3/13 out */
    uint32_t Param50;    /* 3/12 out */
  };
  uint32_t Param54;         /* 0x54 3/12 in */
  union {                   /* 0x58 */
    uint32_t OutputMask;    /* 2/7 in */
    uint32_t EepromAddress; /* 3/13 in */
    uint32_t Param58;       /* 3/12 in */
  };
  union {               /* 0x5C */
    uint32_t InputMask; /* 2/7 in */
    uint32_t Param5C;   /* 3/12 in */
  };
  uint64_t Param60;    /* 0x60 2/6 */
  uint64_t Param68;    /* 0x68 2/6 */
  uint32_t ReadyHalf;  /* 0x70 2/10 in */
  uint32_t ReadyFlag;  /* 0x74 2/10 in, not read */
  uint64_t Reserved78; /* 0x78 */
} CommandBlock;

#endif
