/*
 * asio_streaming.cpp - the streaming side of AsioDirectSound: the host's
 * channel buffers in the shared audio buffer, start and stop of the cards'
 * ASIO channels, the streaming thread that turns the controller's period
 * event into the host's buffer switch, output ready and the sample
 * position.
 *
 * Layout of the shared audio buffer (one for all cards, allocated through
 * card 0, g_blockFrames x 64 bytes per card): entry i of the host's buffer
 * infos owns the 8 x N bytes from 8 x N x i on, half 0 first, each half N
 * 32-bit samples of one channel. The controller attaches each half by its
 * address; ASIO channel c is channel c mod 4 of card c / 4.
 *
 * The streaming thread's life: it is created by start, registered as the
 * card 0 event's waiter, and ends right after a switch that finds the
 * object stopped, at its 21st wake without a running object, or at the
 * first wake after a stop request. stop waits for its end, except when
 * the host stops from inside its own switch: the thread then ends by
 * itself when the switch returns and releases its own handles.
 *
 * No lock guards the object's fields: the host's threads and the
 * streaming thread each write their own, and the flags the thread tests
 * are read afresh at every use.
 */
#include "asio/asio_driver.h"

#include "asio/asio_call_guard.h"

#include "devaccess/device_commands.h"

#include <mmsystem.h>

#include <new>
#include <string.h>

/* The streaming thread's stack at creation. */
static const SIZE_T STREAM_STACK_BYTES = 4096;

/* Wakes without a running object after which the thread gives up. */
static const int MAX_IDLE_WAKES = 20;

/* Bytes of shared buffer per card: eight channels of two halves. */
static const int32_t SHARED_BYTES_PER_FRAME = 64;

/* timeInfo.flags of a switch, and of one after a rate change. */
static const unsigned long SWITCH_TIME_FLAGS = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;

/* The multimedia scheduler's task and its critical priority. */
static const char PRO_AUDIO_TASK[] = "Pro Audio";
static const int MMCSS_PRIORITY_CRITICAL = 2;

/* One streaming thread: its handle, the event it waits on, and how it is
 * asked to end. A thread stopped from inside its own switch is detached:
 * it closes its handle and event and frees this record itself.
 *
 * The record counts as a live object of the DLL (DllCanUnloadNow) for as
 * long as its thread may run the DLL's code, and the thread holds a
 * reference on the DLL that it gives up only as it exits, so that a host
 * that releases the driver from inside its switch cannot unload the code
 * under the thread. */
struct StreamThread : CBaseObject {
  HANDLE Thread;
  HANDLE Event;
  DWORD ThreadId;
  HMODULE Module; /* the thread's reference on this DLL */
  volatile LONG StopRequested;
  volatile LONG Detached;
};

/* The process's streaming thread with its event (NULL while none runs),
 * the last thread detached by a stop inside its own switch (a handle of
 * its own, NULL when none), and the multimedia scheduler's task of the
 * streaming thread. */
static StreamThread *CurrentStream;
static HANDLE DetachedThread;
static DWORD DetachedThreadId;
static HANDLE g_mmcssTask;

/* ---- Small helpers ---- */

static AsioDirectSound *CurrentDriver(void) { return *(AsioDirectSound *const volatile *)&g_asioDriver; }

/* A 64-bit count as the interface's two 32-bit halves. */
static ASIOSamples SamplesOf(uint64_t Frames)
{
  ASIOSamples samples;
  samples.hi = (unsigned long)(uint32_t)(Frames >> 32);
  samples.lo = (unsigned long)(uint32_t)Frames;
  return samples;
}

/* The nanoseconds of a millisecond count, as two 32-bit halves. */
static ASIOTimeStamp NanosecondsOf(uint32_t Milliseconds)
{
  double nanoseconds = (double)Milliseconds * 1000000.0;
  ASIOTimeStamp stamp;
  stamp.hi = (unsigned long)(uint32_t)(uint64_t)(nanoseconds / 4294967296.0);
  stamp.lo = (unsigned long)(uint32_t)(uint64_t)nanoseconds;
  return stamp;
}

/* ---- Commands to the cards ---- */

static BOOL AllocSharedBuffer(uint64_t *Address, uint32_t BytesPerCard)
{
  SelectDevice(g_deviceList, 0);
  return AllocAsioBuffer(g_deviceList, Address, BytesPerCard * (uint32_t)GetCardCount());
}

static void SetChannelBuffer(uint32_t Capture, int32_t Channel, uint32_t Half, const void *Address)
{
  SelectDevice(g_deviceList, Channel / ASIO_CHANNELS_PER_CARD);
  SetAsioBuffer(g_deviceList, Capture, (uint32_t)(Channel % ASIO_CHANNELS_PER_CARD), Half, Address);
}

static uint32_t ChannelMask(int32_t Active, const int32_t *Channels)
{
  uint32_t mask = 0;
  for (int32_t i = 0; i < Active; i++)
    if (Channels[i] >= 0 && Channels[i] < 32)
      mask |= 1u << Channels[i];
  return mask;
}

/* Every card with an active channel gets its four bits of each mask. */
static void StartStopChannels(uint32_t Run, int32_t ActiveInputs, const int32_t *InputChannels, int32_t ActiveOutputs,
                              const int32_t *OutputChannels)
{
  uint32_t inputs = ChannelMask(ActiveInputs, InputChannels);
  uint32_t outputs = ChannelMask(ActiveOutputs, OutputChannels);
  for (int32_t card = 0; card < GetCardCount() && card < 8; card++) {
    uint32_t shift = (uint32_t)(card * ASIO_CHANNELS_PER_CARD);
    uint32_t in = (inputs >> shift) & 0xF, out = (outputs >> shift) & 0xF;
    if (in == 0 && out == 0)
      continue;
    SelectDevice(g_deviceList, card);
    StartStopAsio(g_deviceList, out, in, Run);
  }
}

static void ClearStallCount(void)
{
  if (g_statusBlock != NULL)
    *(volatile uint32_t *)&g_statusBlock->AsioStallCount = 0;
}

static uint32_t ReadStallCount(void)
{
  return g_statusBlock != NULL ? *(volatile uint32_t *)&g_statusBlock->AsioStallCount : 0;
}

static uint32_t ReadPlaybackHalf(void)
{
  return g_statusBlock != NULL ? (*(volatile uint32_t *)&g_statusBlock->PlaybackHalf & 1) : 0;
}

/* The bit of every card that has an active output; card 0 alone while
 * there is none (a report without outputs moves nothing there). */
static uint32_t OutputCards(const AsioDirectSound *Driver)
{
  uint32_t cards = 0;
  for (int32_t i = 0; i < Driver->m_ActiveOutputs; i++)
    cards |= 1u << (Driver->m_OutputChannels[i] / ASIO_CHANNELS_PER_CARD);
  return cards != 0 ? cards : 1u;
}

/* ---- The multimedia scheduler, when the system has it ---- */

typedef HANDLE(WINAPI *SetCharacteristicsRoutine)(LPCSTR, LPDWORD);
typedef BOOL(WINAPI *SetPriorityRoutine)(HANDLE, int);
typedef BOOL(WINAPI *RevertRoutine)(HANDLE);

template <typename T> static T Lookup(HMODULE Module, const char *Name)
{
  return reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(Module, Name)));
}

static void EnterProAudio(void)
{
  HMODULE avrt = LoadLibraryA("avrt.dll");
  if (avrt == NULL)
    return;
  SetCharacteristicsRoutine setCharacteristics =
      Lookup<SetCharacteristicsRoutine>(avrt, "AvSetMmThreadCharacteristicsA");
  SetPriorityRoutine setPriority = Lookup<SetPriorityRoutine>(avrt, "AvSetMmThreadPriority");
  if (setCharacteristics == NULL || setPriority == NULL)
    return;
  DWORD taskIndex = 0;
  g_mmcssTask = setCharacteristics(PRO_AUDIO_TASK, &taskIndex);
  if (g_mmcssTask != NULL)
    setPriority(g_mmcssTask, MMCSS_PRIORITY_CRITICAL);
}

static void LeaveProAudio(void)
{
  HMODULE avrt = LoadLibraryA("avrt.dll");
  if (avrt != NULL && g_mmcssTask != NULL) {
    RevertRoutine revert = Lookup<RevertRoutine>(avrt, "AvRevertMmThreadCharacteristics");
    if (revert != NULL)
      revert(g_mmcssTask);
  }
  g_mmcssTask = NULL;
}

/* ---- The streaming thread ---- */

/* The half of the current switch: the ASIO half that card 0's controller
 * has just filled with input, read from its own state rather than counted,
 * so that a period missed (two ending during one switch, or one ending
 * inside start) is a missed switch and never shifts the halves.
 *
 * The controller fills the ASIO halves 0, 1, 0, ... from the first period
 * after the channels open, while its playback half (in the status block)
 * alternates with every period. The two differ by a phase that stays the
 * same while the channels are open; the first switch of a run takes it from
 * the periods card 0 has counted since start cleared its stall counter
 * just before the open (the counter goes up once per period while ASIO
 * inputs are open). */
static long SwitchHalf(AsioDirectSound *Driver)
{
  uint32_t playbackHalf = ReadPlaybackHalf();
  if (Driver->m_HalfPhase < 0) {
    uint32_t periods = ReadStallCount();
    uint32_t filled = periods > 0 ? (periods - 1) & 1 : 0;
    Driver->m_HalfPhase = (int32_t)(playbackHalf ^ filled);
  }
  return (long)(playbackHalf ^ (uint32_t)Driver->m_HalfPhase);
}

/* One buffer switch of the running object: stamp, time record, the host's
 * switch, output ready when the host does not send it, and the stall
 * counter. Nothing after the host's switch touches a run that the host
 * has stopped meanwhile (it may already have started the next one). */
static void RunSwitch(AsioDirectSound *Driver, StreamThread *Stream)
{
  Driver->m_TimeStampMs = timeGetTime();
  Driver->m_SamplePosition = Driver->m_TotalSamples;
  if (!Driver->m_Running)
    return;
  Driver->m_BufferIndex = (int32_t)SwitchHalf(Driver);
  Driver->m_LastBufferIndex = Driver->m_BufferIndex;
  ASIOCallbacks *callbacks = Driver->m_Callbacks;
  if (Driver->m_TimeInfoMode && callbacks->bufferSwitchTimeInfo != NULL) {
    AsioTimeInfo *info = &Driver->m_AsioTime.timeInfo;
    info->flags = SWITCH_TIME_FLAGS;
    info->systemTime = NanosecondsOf(Driver->m_TimeStampMs);
    info->samplePosition = SamplesOf(Driver->m_SamplePosition);
    if (info->sampleRate != Driver->m_SampleRate)
      info->flags |= kSampleRateChanged;
    info->sampleRate = Driver->m_SampleRate;
    callbacks->bufferSwitchTimeInfo(&Driver->m_AsioTime, Driver->m_BufferIndex, Driver->m_ProcessNow);
  } else if (callbacks->bufferSwitch != NULL) {
    callbacks->bufferSwitch(Driver->m_BufferIndex, Driver->m_ProcessNow);
  }
  /* The host may have stopped, disposed or released the driver inside
   * its switch. */
  if (CurrentDriver() != Driver || Stream->StopRequested)
    return;
  Driver->m_BufferIndex = Driver->m_BufferIndex == 0 ? 1 : 0;
  Driver->m_TotalSamples += (uint32_t)Driver->m_BufferSize;
  /* Until the host has armed output ready, its outputs are reported
   * here, as when it does not use output ready at all. */
  if ((!Driver->m_UseOutReady || !Driver->m_OutputReadyArmed) && Driver->m_Opened)
    SendOutputReady(OutputCards(Driver), (uint32_t)Driver->m_LastBufferIndex, 1);
  if (Driver->m_Running)
    ClearStallCount();
}

static void ReleaseStreamRecord(StreamThread *Stream)
{
  CloseHandle(Stream->Thread);
  CloseHandle(Stream->Event);
  delete Stream;
}

static DWORD WINAPI StreamThreadProc(void *Parameter)
{
  StreamThread *stream = static_cast<StreamThread *>(Parameter);
  HMODULE module = stream->Module;
  EnterProAudio();
  AsioDirectSound *driver = CurrentDriver();
  if (driver != NULL && driver->m_StartEvent != NULL)
    SetEvent(driver->m_StartEvent);

  int idleWakes = 0;
  for (;;) {
    if (WaitForSingleObject(stream->Event, INFINITE) != WAIT_OBJECT_0)
      break;
    driver = CurrentDriver();
    if (driver == NULL || stream->StopRequested)
      break;
    if (!driver->m_Running) {
      if (++idleWakes > MAX_IDLE_WAKES)
        break;
      continue;
    }
    RunSwitch(driver, stream);
    if (stream->StopRequested)
      break;
    driver = CurrentDriver();
    if (driver == NULL || !driver->m_Running)
      break;
  }
  LeaveProAudio();
  if (stream->Detached)
    ReleaseStreamRecord(stream);
  FreeLibraryAndExitThread(module, 0);
  return 0;
}

/* The thread, waiting on a new event that card 0 then sets each period;
 * NULL with nothing left behind when any step fails. */
static StreamThread *StartStreamThread(void)
{
  StreamThread *stream = new (std::nothrow) StreamThread();
  if (stream == NULL)
    return NULL;
  stream->Event = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (stream->Event == NULL) {
    delete stream;
    return NULL;
  }
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&StreamThreadProc),
                          &stream->Module)) {
    CloseHandle(stream->Event);
    delete stream;
    return NULL;
  }
  stream->Thread = CreateThread(NULL, STREAM_STACK_BYTES, StreamThreadProc, stream, 0, &stream->ThreadId);
  if (stream->Thread == NULL) {
    FreeLibrary(stream->Module);
    CloseHandle(stream->Event);
    delete stream;
    return NULL;
  }
  SetThreadPriority(stream->Thread, THREAD_PRIORITY_TIME_CRITICAL);
  CurrentStream = stream;
  return stream;
}

/* A new run does not begin while a thread detached from the last one may
 * still be inside its switch, unless that thread is the caller (the host
 * starting again from inside the switch), which leaves the new run alone
 * once its stop request is seen. */
static void WaitForDetachedThread(void)
{
  if (DetachedThread == NULL || DetachedThreadId == GetCurrentThreadId())
    return;
  WaitForSingleObject(DetachedThread, INFINITE);
  CloseHandle(DetachedThread);
  DetachedThread = NULL;
}

/* Ends the current thread. From the thread itself (the host stopping
 * inside its switch) nothing waits: the thread ends when the switch
 * returns. Whether card 0 stopped setting the event. */
static BOOL StopStreamThread(void)
{
  StreamThread *stream = CurrentStream;
  SelectDevice(g_deviceList, 0);
  BOOL unregistered = SetAsioNotifyEvent(g_deviceList, NULL);
  CurrentStream = NULL;
  if (stream == NULL)
    return unregistered;
  stream->StopRequested = 1;
  if (GetCurrentThreadId() == stream->ThreadId) {
    HANDLE own = NULL;
    DuplicateHandle(GetCurrentProcess(), stream->Thread, GetCurrentProcess(), &own, SYNCHRONIZE, FALSE, 0);
    if (DetachedThread != NULL)
      CloseHandle(DetachedThread);
    DetachedThread = own;
    DetachedThreadId = stream->ThreadId;
    stream->Detached = 1;
    return unregistered;
  }
  SetEvent(stream->Event);
  WaitForSingleObject(stream->Thread, INFINITE);
  ReleaseStreamRecord(stream);
  return unregistered;
}

/* ---- Buffers ---- */

/* Detaches both halves of every active channel and frees the shared
 * buffer. */
static void ReleaseBuffers(AsioDirectSound *Driver)
{
  for (int32_t i = 0; i < Driver->m_ActiveInputs; i++) {
    Driver->m_InputBuffers[i] = NULL;
    SetChannelBuffer(1, Driver->m_InputChannels[i], 0, NULL);
    SetChannelBuffer(1, Driver->m_InputChannels[i], 1, NULL);
  }
  for (int32_t i = 0; i < Driver->m_ActiveOutputs; i++) {
    Driver->m_OutputBuffers[i] = NULL;
    SetChannelBuffer(0, Driver->m_OutputChannels[i], 0, NULL);
    SetChannelBuffer(0, Driver->m_OutputChannels[i], 1, NULL);
  }
  if (Driver->m_SharedBuffer != 0) {
    uint64_t none = 0;
    AllocSharedBuffer(&none, 0);
    Driver->m_SharedBuffer = 0;
  }
}

/* Places entry Index of the host's infos in the shared buffer and attaches
 * its halves; false when its channel does not exist. */
static bool AttachEntry(AsioDirectSound *Driver, ASIOBufferInfo *Info, long Index)
{
  bool input = Info->isInput != ASIOFalse;
  long channel = Info->channelNum;
  int32_t count = input ? Driver->m_NumInputs : Driver->m_NumOutputs;
  if (channel < 0 || channel >= count)
    return false;
  int32_t *active = input ? &Driver->m_ActiveInputs : &Driver->m_ActiveOutputs;
  if (*active >= count)
    return false;
  uint8_t *half0 =
      (uint8_t *)(uintptr_t)Driver->m_SharedBuffer + (size_t)8 * (size_t)Driver->m_BufferSize * (size_t)Index;
  uint8_t *half1 = half0 + (size_t)4 * (size_t)Driver->m_BufferSize;
  (input ? Driver->m_InputChannels : Driver->m_OutputChannels)[*active] = (int32_t)channel;
  (input ? Driver->m_InputBuffers : Driver->m_OutputBuffers)[*active] = half0;
  Info->buffers[0] = half0;
  Info->buffers[1] = half1;
  uint32_t capture = input ? 1 : 0;
  SetChannelBuffer(capture, (int32_t)channel, 0, half0);
  SetChannelBuffer(capture, (int32_t)channel, 1, half1);
  *active += 1;
  return true;
}

/* ---- The bodies of the calls; the guard has checked the state ---- */

/* Ends the streaming of a running object: its state first, so that the
 * thread switches no more; then the channels and the thread. */
static void StopRunning(AsioDirectSound *Driver)
{
  Driver->EnterState(ASIO_STATE_PREPARED);
  StartStopChannels(0, Driver->m_ActiveInputs, Driver->m_InputChannels, Driver->m_ActiveOutputs,
                    Driver->m_OutputChannels);
  if (CurrentStream != NULL)
    StopStreamThread();
}

/* Gives the buffers of a prepared object back, and forgets the host's
 * callbacks: hosts free them once the buffers are gone. */
static void DisposePrepared(AsioDirectSound *Driver)
{
  ReleaseBuffers(Driver);
  Driver->m_Callbacks = NULL;
  Driver->EnterState(ASIO_STATE_OPEN);
}

static ASIOError CreateBuffers(AsioDirectSound *Driver, ASIOBufferInfo *Infos, long Count, long BufferSize,
                               ASIOCallbacks *Callbacks)
{
  /* The controller moves g_blockFrames samples per half, and the shared
   * buffer has room for halves of that size only. */
  if (BufferSize != g_blockFrames)
    return ASE_InvalidMode;
  if (Callbacks == NULL || Count < 0 || (Count > 0 && Infos == NULL))
    return ASE_InvalidParameter;
  if (Driver->m_BuffersCreated)
    DisposePrepared(Driver);

  Driver->m_CallbackRecord = *Callbacks;
  Callbacks = &Driver->m_CallbackRecord;
  Driver->m_Callbacks = Callbacks;
  if (Callbacks->asioMessage != NULL)
    Callbacks->asioMessage(kAsioEngineVersion, 0, NULL, NULL);
  memset(&Driver->m_AsioTime, 0, sizeof(Driver->m_AsioTime));
  Driver->m_AsioTime.timeInfo.sampleRate = Driver->m_SampleRate;
  Driver->m_AsioTime.timeCode.speed = 1.0;
  Driver->m_TimeInfoMode = 0;
  if (Callbacks->asioMessage != NULL && Callbacks->asioMessage(kAsioSupportsTimeInfo, 0, NULL, NULL) == 1)
    Driver->m_TimeInfoMode = 1;

  Driver->m_ActiveInputs = Driver->m_ActiveOutputs = 0;
  Driver->m_BufferSize = (int32_t)BufferSize;
  for (int i = 0; i < ASIO_MAX_ACTIVE_CHANNELS; i++)
    Driver->m_InputChannels[i] = Driver->m_OutputChannels[i] = -1;

  Driver->m_SharedBuffer = 0;
  if (!AllocSharedBuffer(&Driver->m_SharedBuffer, (uint32_t)(g_blockFrames * SHARED_BYTES_PER_FRAME)) ||
      Driver->m_SharedBuffer == 0) {
    Driver->m_SharedBuffer = 0;
    Driver->m_Callbacks = NULL;
    return ASE_NoMemory;
  }
  for (long i = 0; i < Count; i++) {
    if (!AttachEntry(Driver, &Infos[i], i)) {
      ReleaseBuffers(Driver);
      Driver->m_Callbacks = NULL;
      return ASE_InvalidParameter;
    }
  }
  SetRateAllDevices((uint32_t)Driver->m_SampleRate);
  Driver->EnterState(ASIO_STATE_PREPARED);
  return ASE_OK;
}

static ASIOError DisposeBuffers(AsioDirectSound *Driver)
{
  if (Driver->m_Running)
    StopRunning(Driver);
  DisposePrepared(Driver);
  return ASE_OK;
}

static ASIOError Start(AsioDirectSound *Driver)
{
  WaitForDetachedThread();
  Driver->m_SamplePosition = 0;
  Driver->m_TotalSamples = 0;
  Driver->m_BufferIndex = Driver->m_LastBufferIndex = 0;

  Driver->m_StartEvent = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (Driver->m_StartEvent == NULL)
    return ASE_NoMemory;
  StreamThread *stream = StartStreamThread();
  if (stream == NULL) {
    CloseHandle(Driver->m_StartEvent);
    Driver->m_StartEvent = NULL;
    return ASE_NoMemory;
  }
  /* The thread reports that it runs; a thread that ended before it could
   * does not keep start waiting. */
  HANDLE started[2] = {Driver->m_StartEvent, stream->Thread};
  DWORD first = WaitForMultipleObjects(2, started, FALSE, INFINITE);
  HANDLE startEvent = Driver->m_StartEvent;
  Driver->m_StartEvent = NULL;
  CloseHandle(startEvent);

  if (first != WAIT_OBJECT_0) {
    StopStreamThread();
    return ASE_HWMalfunction;
  }
  Driver->m_BufferIndex = Driver->m_LastBufferIndex = 0;
  Driver->m_HalfPhase = -1;
  Driver->m_TimeStampMs = timeGetTime();
  ClearStallCount();
  /* The channels first, then the running state, and only then does card 0
   * set the event, so that every wake is a period of the run: a period
   * that ended while the channels opened (several cards take long enough)
   * could otherwise wake the thread, which, scheduled only once the run
   * was on, took that wake for a switch and then ran a period early. The
   * halves such periods filled are skipped: SwitchHalf reads the card. */
  StartStopChannels(1, Driver->m_ActiveInputs, Driver->m_InputChannels, Driver->m_ActiveOutputs,
                    Driver->m_OutputChannels);
  Driver->EnterState(ASIO_STATE_RUNNING);
  SelectDevice(g_deviceList, 0);
  if (!SetAsioNotifyEvent(g_deviceList, stream->Event)) {
    StopRunning(Driver);
    return ASE_HWMalfunction;
  }
  return ASE_OK;
}

/* The position of the current switch is that of its first frame: one half
 * behind the frames switched so far. */
static ASIOError GetSamplePosition(AsioDirectSound *Driver, ASIOSamples *Position, ASIOTimeStamp *Stamp)
{
  if (Position == NULL || Stamp == NULL)
    return ASE_InvalidParameter;
  uint64_t position = Driver->m_SamplePosition;
  *Position = SamplesOf(position != 0 ? position - (uint32_t)Driver->m_BufferSize : 0);
  *Stamp = NanosecondsOf(Driver->m_TimeStampMs);
  return ASE_OK;
}

/* The first call of the object's life only arms the mechanism; every
 * later one tells each card with an active output that the host has
 * filled the outputs of the last switch's half. */
static ASIOError OutputReady(AsioDirectSound *Driver)
{
  if (!Driver->m_UseOutReady)
    return ASE_NotPresent;
  if (!Driver->m_OutputReadyArmed) {
    Driver->m_OutputReadyArmed = 1;
    return ASE_OK;
  }
  if (Driver->m_Opened)
    SendOutputReady(OutputCards(Driver), (uint32_t)Driver->m_LastBufferIndex, 1);
  return ASE_OK;
}

void AsioDirectSound::ReleaseStreaming()
{
  if (m_Running)
    StopRunning(this);
  if (m_BuffersCreated)
    DisposePrepared(this);
}

/* ---- IASIO: every call enters through the guard ---- */

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo *bufferInfos, long numChannels, long bufferSize,
                                         ASIOCallbacks *callbacks)
{
  return AsioEnter(this, ASIO_CALL_CREATE_BUFFERS,
                   [&](AsioReport *) { return CreateBuffers(this, bufferInfos, numChannels, bufferSize, callbacks); });
}

ASIOError AsioDirectSound::disposeBuffers()
{
  return AsioEnter(this, ASIO_CALL_DISPOSE_BUFFERS, [&](AsioReport *) { return DisposeBuffers(this); });
}

ASIOError AsioDirectSound::start()
{
  return AsioEnter(this, ASIO_CALL_START, [&](AsioReport *) { return Start(this); });
}

ASIOError AsioDirectSound::stop()
{
  return AsioEnter(this, ASIO_CALL_STOP, [&](AsioReport *) {
    StopRunning(this);
    return ASE_OK;
  });
}

ASIOError AsioDirectSound::getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp)
{
  return AsioEnter(this, ASIO_CALL_GET_SAMPLE_POSITION,
                   [&](AsioReport *) { return GetSamplePosition(this, sPos, tStamp); });
}

ASIOError AsioDirectSound::outputReady()
{
  return AsioEnter(this, ASIO_CALL_OUTPUT_READY, [&](AsioReport *) { return OutputReady(this); });
}
