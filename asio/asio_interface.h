/*
 * asio_interface.h - the ASIO driver interface as hosts call it: the IASIO
 * interface, the records it exchanges, the host's callbacks and the
 * published codes.
 *
 * Written from the published description of the interface. Integers are
 * the platform's long (32 bits in both Windows data models); 64-bit sample
 * positions and time stamps travel as a pair of 32-bit halves, high first.
 * The records' layouts are the published ones and hosts depend on them, so
 * their sizes are checked below. On x64 there is one calling convention.
 */
#ifndef VK_ASIO_ASIO_INTERFACE_H
#define VK_ASIO_ASIO_INTERFACE_H

#include <windows.h>

#include <stddef.h>

static_assert(sizeof(long) == 4, "the interface's integers are 32 bits");

typedef long ASIOBool;
enum { ASIOFalse = 0, ASIOTrue = 1 };

typedef long ASIOError;
enum {
  ASE_OK = 0,                  /* the call succeeded */
  ASE_SUCCESS = 0x3F4847A0,    /* the answer of future() to a selector it handled */
  ASE_NotPresent = -1000,      /* hardware input or output is not present or available */
  ASE_HWMalfunction = -999,    /* hardware is malfunctioning */
  ASE_InvalidParameter = -998, /* an input parameter is invalid */
  ASE_InvalidMode = -997,      /* the hardware is in a bad mode or used in a bad mode */
  ASE_SPNotAdvancing = -996,   /* the hardware is not running when the sample position is read */
  ASE_NoClock = -995,          /* the sample clock or rate cannot be determined or is not present */
  ASE_NoMemory = -994          /* not enough memory to complete the request */
};

typedef double ASIOSampleRate;

/* 64-bit quantities as two 32-bit halves, the high one first. */
typedef struct ASIOSamples {
  unsigned long hi;
  unsigned long lo;
} ASIOSamples;

typedef struct ASIOTimeStamp {
  unsigned long hi;
  unsigned long lo;
} ASIOTimeStamp;

typedef long ASIOSampleType;
enum {
  ASIOSTInt16MSB = 0,
  ASIOSTInt24MSB = 1,
  ASIOSTInt32MSB = 2,
  ASIOSTFloat32MSB = 3,
  ASIOSTFloat64MSB = 4,
  ASIOSTInt32MSB16 = 8,
  ASIOSTInt32MSB18 = 9,
  ASIOSTInt32MSB20 = 10,
  ASIOSTInt32MSB24 = 11,
  ASIOSTInt16LSB = 16,
  ASIOSTInt24LSB = 17,
  ASIOSTInt32LSB = 18,
  ASIOSTFloat32LSB = 19,
  ASIOSTFloat64LSB = 20,
  ASIOSTInt32LSB16 = 24,
  ASIOSTInt32LSB18 = 25,
  ASIOSTInt32LSB20 = 26,
  ASIOSTInt32LSB24 = 27,
  ASIOSTDSDInt8LSB1 = 32,
  ASIOSTDSDInt8MSB1 = 33,
  ASIOSTDSDInt8NER8 = 40
};

/* Text buffers that hosts pass, in characters with the terminator. */
#define ASIO_DRIVER_NAME_CHARS   32
#define ASIO_ERROR_MESSAGE_CHARS 124
#define ASIO_CHANNEL_NAME_CHARS  32
#define ASIO_CLOCK_NAME_CHARS    32

typedef struct ASIOClockSource {
  long index;             /* as passed to setClockSource */
  long associatedChannel; /* -1: no channel */
  long associatedGroup;   /* -1: no group */
  ASIOBool isCurrentSource;
  char name[ASIO_CLOCK_NAME_CHARS];
} ASIOClockSource;

typedef struct ASIOChannelInfo {
  long channel;                       /* in: the channel asked for */
  ASIOBool isInput;                   /* in */
  ASIOBool isActive;                  /* out */
  long channelGroup;                  /* out */
  ASIOSampleType type;                /* out */
  char name[ASIO_CHANNEL_NAME_CHARS]; /* out */
} ASIOChannelInfo;

typedef struct ASIOBufferInfo {
  ASIOBool isInput; /* in */
  long channelNum;  /* in */
  void *buffers[2]; /* out: the two halves */
} ASIOBufferInfo;

/* timeInfo.flags */
enum {
  kSystemTimeValid = 1,
  kSamplePositionValid = 1 << 1,
  kSampleRateValid = 1 << 2,
  kSpeedValid = 1 << 3,
  kSampleRateChanged = 1 << 4,
  kClockSourceChanged = 1 << 5
};

/* timeCode.flags */
enum {
  kTcValid = 1,
  kTcRunning = 1 << 1,
  kTcReverse = 1 << 2,
  kTcOnspeed = 1 << 3,
  kTcStill = 1 << 4,
  kTcSpeedValid = 1 << 8
};

typedef struct AsioTimeInfo {
  double speed;             /* 1.0 at nominal speed */
  ASIOTimeStamp systemTime; /* nanoseconds of the system clock */
  ASIOSamples samplePosition;
  ASIOSampleRate sampleRate;
  unsigned long flags;
  char reserved[12];
} AsioTimeInfo;

typedef struct ASIOTimeCode {
  double speed;
  ASIOSamples timeCodeSamples;
  unsigned long flags;
  char future[64];
} ASIOTimeCode;

typedef struct ASIOTime {
  long reserved[4];
  AsioTimeInfo timeInfo;
  ASIOTimeCode timeCode;
} ASIOTime;

/* The host's callbacks, given to createBuffers. */
typedef struct ASIOCallbacks {
  void (*bufferSwitch)(long doubleBufferIndex, ASIOBool directProcess);
  void (*sampleRateDidChange)(ASIOSampleRate sRate);
  long (*asioMessage)(long selector, long value, void *message, double *opt);
  ASIOTime *(*bufferSwitchTimeInfo)(ASIOTime *params, long doubleBufferIndex, ASIOBool directProcess);
} ASIOCallbacks;

/* Selectors of the host's asioMessage. */
enum {
  kAsioSelectorSupported = 1,
  kAsioEngineVersion,
  kAsioResetRequest,
  kAsioBufferSizeChange,
  kAsioResyncRequest,
  kAsioLatenciesChanged,
  kAsioSupportsTimeInfo,
  kAsioSupportsTimeCode,
  kAsioMMCCommand,
  kAsioSupportsInputMonitor,
  kAsioSupportsInputGain,
  kAsioSupportsInputMeter,
  kAsioSupportsOutputGain,
  kAsioSupportsOutputMeter,
  kAsioOverload
};

/* Selectors of the driver's future(). */
enum {
  kAsioEnableTimeCodeRead = 1,
  kAsioDisableTimeCodeRead,
  kAsioSetInputMonitor,
  kAsioTransport,
  kAsioSetInputGain,
  kAsioGetInputMeter,
  kAsioSetOutputGain,
  kAsioGetOutputMeter,
  kAsioCanInputMonitor,
  kAsioCanTimeInfo,
  kAsioCanTimeCode,
  kAsioCanTransport,
  kAsioCanInputGain,
  kAsioCanInputMeter,
  kAsioCanOutputGain,
  kAsioCanOutputMeter,
  kAsioOptionalOne,
  kAsioSetIoFormat = 0x23111961,
  kAsioGetIoFormat = 0x23111983,
  kAsioCanDoIoFormat = 0x23112004,
  kAsioCanReportOverload = 0x24042012,
  kAsioGetInternalBufferSamples = 0x25042012,
  kAsioSupportsInputResampling = 0x26092017
};

/* The driver's interface, after the three methods of IUnknown. Hosts ask
 * for it under the driver's class identifier. */
struct IASIO : public IUnknown {
  virtual ASIOBool init(void *sysHandle) = 0;
  virtual void getDriverName(char *name) = 0;
  virtual long getDriverVersion() = 0;
  virtual void getErrorMessage(char *string) = 0;
  virtual ASIOError start() = 0;
  virtual ASIOError stop() = 0;
  virtual ASIOError getChannels(long *numInputChannels, long *numOutputChannels) = 0;
  virtual ASIOError getLatencies(long *inputLatency, long *outputLatency) = 0;
  virtual ASIOError getBufferSize(long *minSize, long *maxSize, long *preferredSize, long *granularity) = 0;
  virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
  virtual ASIOError getSampleRate(ASIOSampleRate *sampleRate) = 0;
  virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
  virtual ASIOError getClockSources(ASIOClockSource *clocks, long *numSources) = 0;
  virtual ASIOError setClockSource(long reference) = 0;
  virtual ASIOError getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp) = 0;
  virtual ASIOError getChannelInfo(ASIOChannelInfo *info) = 0;
  virtual ASIOError createBuffers(ASIOBufferInfo *bufferInfos, long numChannels, long bufferSize,
                                  ASIOCallbacks *callbacks) = 0;
  virtual ASIOError disposeBuffers() = 0;
  virtual ASIOError controlPanel() = 0;
  virtual ASIOError future(long selector, void *opt) = 0;
  virtual ASIOError outputReady() = 0;
};

/* The published layouts. */
static_assert(sizeof(ASIOSamples) == 8 && offsetof(ASIOSamples, lo) == 4, "ASIOSamples");
static_assert(sizeof(ASIOTimeStamp) == 8 && offsetof(ASIOTimeStamp, lo) == 4, "ASIOTimeStamp");
static_assert(sizeof(ASIOClockSource) == 48, "ASIOClockSource");
static_assert(sizeof(ASIOChannelInfo) == 52, "ASIOChannelInfo");
static_assert(offsetof(ASIOBufferInfo, buffers) == 8, "ASIOBufferInfo");
static_assert(sizeof(AsioTimeInfo) == 48 && offsetof(AsioTimeInfo, flags) == 32, "AsioTimeInfo");
static_assert(offsetof(ASIOTimeCode, flags) == 16 && offsetof(ASIOTimeCode, future) == 20, "ASIOTimeCode");
static_assert(offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 16 + sizeof(AsioTimeInfo),
              "ASIOTime");

#endif
