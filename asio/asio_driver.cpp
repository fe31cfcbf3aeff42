/*
 * asio_driver.cpp - AsioDirectSound: creation and destruction, the registry
 * settings, init, and the methods that describe the driver (name, version,
 * error text, channels, latencies, buffer size, rates, clock sources,
 * channel information, future and control panel).
 *
 * Every text handed to the host is copied with the bound of the host's
 * buffer as the interface publishes it.
 */
#include "asio/asio_driver.h"

#include "asio/asio_call_guard.h"
#include "asio/registry_key.h"
#include "devaccess/device_commands.h"
#include "vk_ids.h"
#include "vk_rates.h"

#include <mmsystem.h>

#include <new>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

AsioDirectSound *g_asioDriver;

/* The table rate that init records as last asked for. */
static const int32_t INITIAL_TABLE_RATE = 44100;

static const CRegistryKey SettingsKey = {ASIO_SETTINGS_KEY};

/* Length limit of a formatted error message before the driver name goes
 * in front of it. */
static const size_t ERROR_MESSAGE_CHARS = 256;

/* Text of a failed init and of a refused rate. */
static const char OPEN_FAILS_TEXT[] = "ASIO Open Fails";
static const char RATE_FAILS_FORMAT[] = "Sample Rate Can't cahnge to %dKhz\nPlease setup by audio panel";

/* Every setting is 1 unless the registry says otherwise; the latencies
 * are whole blocks. */
static const int32_t DEFAULT_SETTING = 1;

/* The internal clock belongs to no channel and no group. */
static const long NO_ASSOCIATION = -1;

static void CopyText(char *Target, size_t TargetChars, const char *Source)
{
  snprintf(Target, TargetChars, "%s", Source);
}

/* The offered rate that Rate, cut to an integer, equals; 0 when none. A
 * rate outside the integer range (NaN included) has none: its conversion
 * would be undefined. */
static int32_t TableRate(double Rate)
{
  if (!(Rate >= -2147483648.0 && Rate < 2147483648.0))
    return 0;
  int32_t whole = (int32_t)Rate;
  return whole > 0 && VkIsOfferedRate((uint32_t)whole) ? whole : 0;
}

/* Replaces Setting with the registry value when it can be read. */
static void ReadSetting(const char *Name, int32_t *Setting)
{
  DWORD value = 0;
  if (ReadDword(&SettingsKey, Name, &value))
    *Setting = (int32_t)value;
}

/* The smallest period the multimedia timer offers, at least 1 ms; 0 when
 * its capabilities cannot be read. */
static uint32_t BeginTimerPeriod(void)
{
  TIMECAPS caps;
  if (timeGetDevCaps(&caps, sizeof(caps)) != TIMERR_NOERROR)
    return 0;
  UINT period = caps.wPeriodMin > 1 ? caps.wPeriodMin : 1;
  if (period > caps.wPeriodMax)
    period = caps.wPeriodMax;
  timeBeginPeriod(period);
  return period;
}

AsioDirectSound::AsioDirectSound(IUnknown *Outer, HRESULT *Result) : CUnknown(ASIO_DRIVER_NAME, Outer, Result)
{
  m_ProcessNow = m_UseOutReady = m_OutLatency = m_InLatency = DEFAULT_SETTING;
  ReadSetting("ProcessNow", &m_ProcessNow);
  ReadSetting("UseOutReady", &m_UseOutReady);
  ReadSetting("OutLatency", &m_OutLatency);
  ReadSetting("InLatency", &m_InLatency);

  m_State = ASIO_STATE_CREATED;
  m_Callbacks = NULL;
  memset(&m_CallbackRecord, 0, sizeof(m_CallbackRecord));
  m_SamplePosition = m_TimeStampMs = m_TotalSamples = 0;
  m_BufferSize = 0;
  m_ActiveInputs = m_ActiveOutputs = 0;
  m_NumInputs = m_NumOutputs = 0;
  memset(m_InputBuffers, 0, sizeof(m_InputBuffers));
  memset(m_OutputBuffers, 0, sizeof(m_OutputBuffers));
  memset(m_InputChannels, 0, sizeof(m_InputChannels));
  memset(m_OutputChannels, 0, sizeof(m_OutputChannels));
  m_BufferIndex = m_LastBufferIndex = 0;
  m_HalfPhase = -1;
  m_SampleRate = 0.0;
  m_RateHz = 0;
  memset(&m_AsioTime, 0, sizeof(m_AsioTime));
  m_TimeInfoMode = 0;
  m_OutputReadyArmed = 0;
  m_SharedBuffer = 0;
  m_StartEvent = NULL;
  CopyText(m_ErrorText, sizeof(m_ErrorText), ASIO_DRIVER_NAME);

  m_TimerPeriod = BeginTimerPeriod();
  if (g_asioDriver == NULL)
    g_asioDriver = this;
}

/* Releases, in order, the timer period, the streaming, the buffers, the
 * status mapping and the cards. */
AsioDirectSound::~AsioDirectSound()
{
  if (m_TimerPeriod != 0)
    timeEndPeriod(m_TimerPeriod);
  if (m_Opened) {
    ReleaseStreaming();
    CloseDevices();
    EnterState(ASIO_STATE_CREATED);
  }
  if (g_asioDriver == this)
    g_asioDriver = NULL;
}

CUnknown *CreateAsioDriver(IUnknown *Outer, HRESULT *Result)
{
  return new (std::nothrow) AsioDirectSound(Outer, Result);
}

HRESULT STDMETHODCALLTYPE AsioDirectSound::QueryInterface(REFIID Iid, void **Object)
{
  return Owner()->QueryInterface(Iid, Object);
}

ULONG STDMETHODCALLTYPE AsioDirectSound::AddRef() { return Owner()->AddRef(); }

ULONG STDMETHODCALLTYPE AsioDirectSound::Release() { return Owner()->Release(); }

HRESULT STDMETHODCALLTYPE AsioDirectSound::NonDelegatingQueryInterface(REFIID Iid, void **Object)
{
  if (IsEqualIID(Iid, CLSID_AsioDriver))
    return GetInterface(static_cast<IASIO *>(this), Object);
  return CUnknown::NonDelegatingQueryInterface(Iid, Object);
}

void AsioDirectSound::SetErrorText(const char *Format, ...)
{
  char message[ERROR_MESSAGE_CHARS];
  va_list arguments;
  va_start(arguments, Format);
  vsnprintf(message, sizeof(message), Format, arguments);
  va_end(arguments);
  snprintf(m_ErrorText, sizeof(m_ErrorText), "%s%s", ASIO_DRIVER_NAME, message);
}

/* ---- The bodies of the calls; the guard has checked the state ---- */

/* While another object of the process holds the cards, this one cannot
 * open them. */
static ASIOError Init(AsioDirectSound *Driver, AsioReport *Report)
{
  if (g_deviceList != NULL || !OpenDevices())
    return AsioFail(Report, ASE_NotPresent, "%s", OPEN_FAILS_TEXT);
  Driver->EnterState(ASIO_STATE_OPEN);
  g_asioDriver = Driver;
  g_blockFrames = GetBlockFrames();
  Driver->m_SampleRate = (double)GetStatusRate();
  Driver->m_NumOutputs = Driver->m_NumInputs = (int16_t)(ASIO_CHANNELS_PER_CARD * GetCardCount());
  Driver->m_RateHz = INITIAL_TABLE_RATE;
  g_blockFrames = GetBlockFrames();
  return ASE_OK;
}

static ASIOError GetChannels(AsioDirectSound *Driver, long *Inputs, long *Outputs)
{
  if (Inputs == NULL || Outputs == NULL)
    return ASE_InvalidParameter;
  Driver->m_NumOutputs = Driver->m_NumInputs = (int16_t)(ASIO_CHANNELS_PER_CARD * GetCardCount());
  *Inputs = Driver->m_NumInputs;
  *Outputs = Driver->m_NumOutputs;
  return ASE_OK;
}

static ASIOError GetLatencies(AsioDirectSound *Driver, long *Input, long *Output)
{
  if (Input == NULL || Output == NULL)
    return ASE_InvalidParameter;
  *Input = Driver->m_InLatency * g_blockFrames;
  *Output = Driver->m_OutLatency * g_blockFrames;
  return ASE_OK;
}

static ASIOError GetBufferSize(long *Minimum, long *Maximum, long *Preferred, long *Granularity)
{
  if (Minimum == NULL || Maximum == NULL || Preferred == NULL || Granularity == NULL)
    return ASE_InvalidParameter;
  *Minimum = *Maximum = *Preferred = g_blockFrames;
  *Granularity = 0;
  return ASE_OK;
}

/* Always the card's rate, whatever was asked for before. */
static ASIOError GetSampleRate(AsioDirectSound *Driver, ASIOSampleRate *Rate)
{
  if (Rate == NULL)
    return ASE_InvalidParameter;
  Driver->m_SampleRate = (double)GetStatusRate();
  *Rate = Driver->m_SampleRate;
  return ASE_OK;
}

static ASIOError SetSampleRate(AsioDirectSound *Driver, ASIOSampleRate Rate, AsioReport *Report)
{
  int32_t tableRate = TableRate(Rate);
  if (tableRate == 0)
    return ASE_NoClock;
  if (Rate == Driver->m_SampleRate)
    return ASE_OK;
  double previousRate = Driver->m_SampleRate;
  Driver->m_SampleRate = Rate;
  Driver->m_RateHz = tableRate;
  if (!SetRateAllDevices((uint32_t)Driver->m_RateHz)) {
    /* The rate was not set: asking for it again must send it again. */
    Driver->m_SampleRate = previousRate;
    return AsioFail(Report, ASE_NoClock, RATE_FAILS_FORMAT, Driver->m_RateHz);
  }
  ASIOCallbacks *callbacks = Driver->m_Callbacks;
  if (callbacks != NULL && callbacks->sampleRateDidChange != NULL)
    callbacks->sampleRateDidChange(Driver->m_SampleRate);
  return ASE_OK;
}

/* One internal clock. The record is written only into an array the host
 * says has room; the count then says how many clocks there are. */
static ASIOError GetClockSources(ASIOClockSource *Clocks, long *Count)
{
  if (Count == NULL || (*Count >= 1 && Clocks == NULL))
    return ASE_InvalidParameter;
  if (*Count >= 1) {
    Clocks[0].index = 0;
    Clocks[0].associatedChannel = NO_ASSOCIATION;
    Clocks[0].associatedGroup = NO_ASSOCIATION;
    Clocks[0].isCurrentSource = ASIOTrue;
    CopyText(Clocks[0].name, sizeof(Clocks[0].name), ASIO_CLOCK_NAME);
  }
  *Count = 1;
  return ASE_OK;
}

/* The activity, group and type are filled before the channel is checked,
 * so a host sees them also for a channel that does not exist. */
static ASIOError GetChannelInfo(AsioDirectSound *Driver, ASIOChannelInfo *Info)
{
  if (Info == NULL)
    return ASE_InvalidParameter;
  if (Info->channel < 0)
    return ASE_InvalidParameter;
  Info->isActive = ASIOTrue;
  Info->channelGroup = 0;
  Info->type = ASIOSTInt32LSB;
  long count = Info->isInput ? Driver->m_NumInputs : Driver->m_NumOutputs;
  if (Info->channel >= count)
    return ASE_InvalidParameter;
  long c = Info->channel;
  if (c % 2 == 0)
    snprintf(Info->name, sizeof(Info->name), "%s %ld/%ld:L", ASIO_DRIVER_NAME, c + 1, c + 2);
  else
    snprintf(Info->name, sizeof(Info->name), "%s %ld/%ld:R", ASIO_DRIVER_NAME, c, c + 1);
  return ASE_OK;
}

static ASIOError Future(long Selector)
{
  switch (Selector) {
  case kAsioEnableTimeCodeRead:
  case kAsioDisableTimeCodeRead:
  case kAsioSetInputMonitor:
    return ASE_SUCCESS;
  default:
    return ASE_NotPresent;
  }
}

/* ---- IASIO: every call enters through the guard ---- */

ASIOBool AsioDirectSound::init(void *sysHandle)
{
  (void)sysHandle;
  ASIOError answer = AsioEnter(this, ASIO_CALL_INIT, [&](AsioReport *r) { return Init(this, r); });
  return answer == ASE_OK ? ASIOTrue : ASIOFalse;
}

void AsioDirectSound::getDriverName(char *name)
{
  AsioEnter(this, ASIO_CALL_GET_DRIVER_NAME, [&](AsioReport *) {
    CopyText(name, ASIO_DRIVER_NAME_CHARS, ASIO_DRIVER_NAME);
    return ASE_OK;
  });
}

long AsioDirectSound::getDriverVersion()
{
  return AsioEnter(this, ASIO_CALL_GET_DRIVER_VERSION, [](AsioReport *) { return (ASIOError)ASIO_DRIVER_VERSION; });
}

void AsioDirectSound::getErrorMessage(char *string)
{
  AsioEnter(this, ASIO_CALL_GET_ERROR_MESSAGE, [&](AsioReport *) {
    CopyText(string, ASIO_ERROR_MESSAGE_CHARS, m_ErrorText);
    return ASE_OK;
  });
}

ASIOError AsioDirectSound::getChannels(long *numInputChannels, long *numOutputChannels)
{
  return AsioEnter(this, ASIO_CALL_GET_CHANNELS,
                   [&](AsioReport *) { return GetChannels(this, numInputChannels, numOutputChannels); });
}

ASIOError AsioDirectSound::getLatencies(long *inputLatency, long *outputLatency)
{
  return AsioEnter(this, ASIO_CALL_GET_LATENCIES,
                   [&](AsioReport *) { return GetLatencies(this, inputLatency, outputLatency); });
}

ASIOError AsioDirectSound::getBufferSize(long *minSize, long *maxSize, long *preferredSize, long *granularity)
{
  return AsioEnter(this, ASIO_CALL_GET_BUFFER_SIZE,
                   [&](AsioReport *) { return GetBufferSize(minSize, maxSize, preferredSize, granularity); });
}

ASIOError AsioDirectSound::canSampleRate(ASIOSampleRate sampleRate)
{
  return AsioEnter(this, ASIO_CALL_CAN_SAMPLE_RATE,
                   [&](AsioReport *) { return TableRate(sampleRate) != 0 ? ASE_OK : ASE_NoClock; });
}

ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate *sampleRate)
{
  return AsioEnter(this, ASIO_CALL_GET_SAMPLE_RATE, [&](AsioReport *) { return GetSampleRate(this, sampleRate); });
}

ASIOError AsioDirectSound::setSampleRate(ASIOSampleRate sampleRate)
{
  return AsioEnter(this, ASIO_CALL_SET_SAMPLE_RATE, [&](AsioReport *r) { return SetSampleRate(this, sampleRate, r); });
}

ASIOError AsioDirectSound::getClockSources(ASIOClockSource *clocks, long *numSources)
{
  return AsioEnter(this, ASIO_CALL_GET_CLOCK_SOURCES,
                   [&](AsioReport *) { return GetClockSources(clocks, numSources); });
}

ASIOError AsioDirectSound::setClockSource(long reference)
{
  return AsioEnter(this, ASIO_CALL_SET_CLOCK_SOURCE,
                   [&](AsioReport *) { return reference == 0 ? ASE_OK : ASE_InvalidParameter; });
}

ASIOError AsioDirectSound::getChannelInfo(ASIOChannelInfo *info)
{
  return AsioEnter(this, ASIO_CALL_GET_CHANNEL_INFO, [&](AsioReport *) { return GetChannelInfo(this, info); });
}

ASIOError AsioDirectSound::future(long selector, void *opt)
{
  (void)opt;
  return AsioEnter(this, ASIO_CALL_FUTURE, [&](AsioReport *) { return Future(selector); });
}

ASIOError AsioDirectSound::controlPanel()
{
  return AsioEnter(this, ASIO_CALL_CONTROL_PANEL, [&](AsioReport *) { return ASE_OK; });
}
