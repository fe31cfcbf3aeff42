/*
 * asio_driver.h - AsioDirectSound, the object an ASIO host creates through
 * COM and drives through IASIO, and the process-wide state it owns while it
 * is open.
 *
 * The object serves every card the device access library finds: four
 * inputs and four outputs per card, one internal clock, the five offered
 * rates and the one buffer size the controller is set to. Failures are the
 * published ASIO codes, and the one error text (the driver name followed by
 * the message) is what getErrorMessage answers. No method shows anything.
 *
 * One object at a time may be open in a process: the cards' list, the
 * status mapping and the streaming state are process-wide, and a second
 * object's init fails while another object holds them.
 */
#ifndef VK_ASIO_ASIO_DRIVER_H
#define VK_ASIO_ASIO_DRIVER_H

#include "asio/asio_interface.h"
#include "asio/com_server.h"

#include "devaccess/device_list.h"
#include "status_block.h"
#include "vk_ids.h"

#include <stdint.h>

/* The driver's texts for hosts. */
#define ASIO_CLOCK_NAME     "KWO VELK44 Qvo Clock"
#define ASIO_DRIVER_VERSION 2

/* The settings key under HKEY_LOCAL_MACHINE, shared with the panel. */
#define ASIO_SETTINGS_KEY "Software\\KWO\\VELK44Qvo"

#define ASIO_CHANNELS_PER_CARD   4
#define ASIO_MAX_ACTIVE_CHANNELS 64
#define ASIO_ERROR_TEXT_CHARS    128

/* The object's lifetime. Each state holds only while what it names exists:
 *   created   nothing held (a new object, or one whose init failed)
 *   open      the cards held and card 0's status block mapped
 *   prepared  the shared buffer allocated, the halves attached, the
 *             channels closed
 *   running   the channels open and the streaming thread waiting
 * The calls each state allows are the guard's rules
 * (asio_call_guard.cpp). */
enum AsioState { ASIO_STATE_CREATED, ASIO_STATE_OPEN, ASIO_STATE_PREPARED, ASIO_STATE_RUNNING, ASIO_STATE_COUNT };

/* A flag of the lifetime as a view of the state: 1 while the state is at
 * least Level. It cannot be written; the state changes only through
 * EnterState. */
class AsioStateFlag {
public:
  AsioStateFlag(const volatile LONG *State, AsioState Level) : m_State(State), m_Level(Level) {}
  operator int32_t() const { return *m_State >= m_Level ? 1 : 0; }

private:
  const volatile LONG *m_State;
  AsioState m_Level;
};

/* IASIO comes first in the layout: hosts hold the pointer they got for
 * the driver's interface and call its slots directly, and the interface's
 * pointer is then also the object's address. */
class AsioDirectSound : public IASIO, public CUnknown {
public:
  AsioDirectSound(IUnknown *Outer, HRESULT *Result);
  ~AsioDirectSound() override;

  /* IUnknown of IASIO: forwarded to the owner. */
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID Iid, void **Object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  /* Answers IASIO under the class identifier, as hosts ask for it. */
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID Iid, void **Object) override;

  ASIOBool init(void *sysHandle) override;
  void getDriverName(char *name) override;
  long getDriverVersion() override;
  void getErrorMessage(char *string) override;
  ASIOError start() override;
  ASIOError stop() override;
  ASIOError getChannels(long *numInputChannels, long *numOutputChannels) override;
  ASIOError getLatencies(long *inputLatency, long *outputLatency) override;
  ASIOError getBufferSize(long *minSize, long *maxSize, long *preferredSize, long *granularity) override;
  ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getSampleRate(ASIOSampleRate *sampleRate) override;
  ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getClockSources(ASIOClockSource *clocks, long *numSources) override;
  ASIOError setClockSource(long reference) override;
  ASIOError getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp) override;
  ASIOError getChannelInfo(ASIOChannelInfo *info) override;
  ASIOError createBuffers(ASIOBufferInfo *bufferInfos, long numChannels, long bufferSize,
                          ASIOCallbacks *callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;
  ASIOError future(long selector, void *opt) override;
  ASIOError outputReady() override;

  AsioState State() const { return (AsioState)m_State; }
  /* Read by the streaming thread while the host's threads change it. */
  void EnterState(AsioState State) { InterlockedExchange(&m_State, State); }

  /* Sets the error text to the driver name followed by the message. */
  void SetErrorText(const char *Format, ...);

  /* Stops the streaming and releases the buffers, as destruction does
   * before the cards are closed (asio_streaming.cpp). */
  void ReleaseStreaming();

  volatile LONG m_State; /* an AsioState */
  const AsioStateFlag m_Opened{&m_State, ASIO_STATE_OPEN};
  const AsioStateFlag m_BuffersCreated{&m_State, ASIO_STATE_PREPARED};
  const AsioStateFlag m_Running{&m_State, ASIO_STATE_RUNNING};
  ASIOCallbacks *m_Callbacks;     /* the host's callbacks while buffers exist, else NULL */
  ASIOCallbacks m_CallbackRecord; /* a copy of the host's record: hosts may free theirs */
  uint64_t m_SamplePosition;      /* frame position of the current switch */
  uint32_t m_TimeStampMs;
  uint64_t m_TotalSamples; /* frames switched since start */
  int32_t m_BufferSize;    /* frames per half, as the host asked */
  int32_t m_ActiveInputs;
  int32_t m_ActiveOutputs;
  int16_t m_NumInputs; /* 4 per card */
  int16_t m_NumOutputs;
  void *m_InputBuffers[ASIO_MAX_ACTIVE_CHANNELS]; /* half 0 of each active channel */
  void *m_OutputBuffers[ASIO_MAX_ACTIVE_CHANNELS];
  int32_t m_InputChannels[ASIO_MAX_ACTIVE_CHANNELS]; /* channel number of each */
  int32_t m_OutputChannels[ASIO_MAX_ACTIVE_CHANNELS];
  int32_t m_BufferIndex;     /* half of the next switch */
  int32_t m_LastBufferIndex; /* half of the last switch */
  int32_t m_HalfPhase;       /* card 0's playback half xor the ASIO half; -1 until the first switch */
  char m_ErrorText[ASIO_ERROR_TEXT_CHARS];
  double m_SampleRate; /* the card's rate as last read or set, Hz */
  int32_t m_RateHz;    /* the table rate last asked for */
  ASIOTime m_AsioTime;
  int32_t m_TimeInfoMode;
  int32_t m_OutputReadyArmed; /* 0 until the first outputReady */
  uint32_t m_TimerPeriod;     /* the period this object began, 0 when none */
  uint64_t m_SharedBuffer;    /* user address of the shared audio buffer */
  int32_t m_ProcessNow;       /* registry settings, each 1 by default */
  int32_t m_UseOutReady;
  int32_t m_OutLatency;
  int32_t m_InLatency;
  HANDLE m_StartEvent; /* a new streaming thread reports with it */
};

/* The factory's Create routine. */
CUnknown *CreateAsioDriver(IUnknown *Outer, HRESULT *Result);

/* Process-wide state of the open object. */
extern AsioDirectSound *g_asioDriver;
extern DeviceList *g_deviceList;   /* NULL while no object is open */
extern StatusBlock *g_statusBlock; /* card 0's mapped status block */
extern uint64_t g_statusMapping;
extern int32_t g_blockFrames; /* the controller's frames per half */

/* The cards, for the open object (asio_devices.cpp). */
int OpenDevices(void);
void CloseDevices(void);
int32_t GetCardCount(void);
uint32_t GetStatusRate(void);
int32_t GetBlockFrames(void);
int SetRateAllDevices(uint32_t Rate);
/* To every card whose bit is set in Cards. */
BOOL SendOutputReady(uint32_t Cards, uint32_t Half, uint32_t Flag);

#endif
