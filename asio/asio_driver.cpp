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

AsioDirectSound::AsioDirectSound(IUnknown *Outer, HRESULT *Result)
    : CUnknown(ASIO_DRIVER_NAME, Outer, Result)
{
    m_ProcessNow = m_UseOutReady = m_OutLatency = m_InLatency = DEFAULT_SETTING;
    ReadSetting("ProcessNow", &m_ProcessNow);
    ReadSetting("UseOutReady", &m_UseOutReady);
    ReadSetting("OutLatency", &m_OutLatency);
    ReadSetting("InLatency", &m_InLatency);

    m_Opened = m_BuffersCreated = m_Running = 0;
    m_Callbacks = NULL;
    m_SamplePosition = m_TimeStampMs = m_TotalSamples = 0;
    m_BufferSize = 0;
    m_ActiveInputs = m_ActiveOutputs = 0;
    m_NumInputs = m_NumOutputs = 0;
    memset(m_InputBuffers, 0, sizeof(m_InputBuffers));
    memset(m_OutputBuffers, 0, sizeof(m_OutputBuffers));
    memset(m_InputChannels, 0, sizeof(m_InputChannels));
    memset(m_OutputChannels, 0, sizeof(m_OutputChannels));
    m_BufferIndex = m_LastBufferIndex = 0;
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
        m_Opened = 0;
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

ULONG STDMETHODCALLTYPE AsioDirectSound::AddRef()
{
    return Owner()->AddRef();
}

ULONG STDMETHODCALLTYPE AsioDirectSound::Release()
{
    return Owner()->Release();
}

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

/* A second init on an open object changes nothing; while another object
 * of the process holds the cards, this one cannot open them. */
ASIOBool AsioDirectSound::init(void *sysHandle)
{
    (void)sysHandle;
    if (m_Opened)
        return ASIOTrue;
    if (g_deviceList != NULL || !OpenDevices()) {
        m_Opened = 0;
        SetErrorText("%s", OPEN_FAILS_TEXT);
        return ASIOFalse;
    }
    m_Opened = 1;
    g_asioDriver = this;
    g_blockFrames = GetBlockFrames();
    m_SampleRate = (double)GetStatusRate();
    m_NumOutputs = m_NumInputs = (int16_t)(ASIO_CHANNELS_PER_CARD * GetCardCount());
    m_RateHz = INITIAL_TABLE_RATE;
    g_blockFrames = GetBlockFrames();
    return ASIOTrue;
}

void AsioDirectSound::getDriverName(char *name)
{
    CopyText(name, ASIO_DRIVER_NAME_CHARS, ASIO_DRIVER_NAME);
}

long AsioDirectSound::getDriverVersion()
{
    return ASIO_DRIVER_VERSION;
}

void AsioDirectSound::getErrorMessage(char *string)
{
    CopyText(string, ASIO_ERROR_MESSAGE_CHARS, m_ErrorText);
}

ASIOError AsioDirectSound::getChannels(long *numInputChannels, long *numOutputChannels)
{
    if (!m_Opened)
        return ASE_NotPresent;
    m_NumOutputs = m_NumInputs = (int16_t)(ASIO_CHANNELS_PER_CARD * GetCardCount());
    *numInputChannels = m_NumInputs;
    *numOutputChannels = m_NumOutputs;
    return ASE_OK;
}

ASIOError AsioDirectSound::getLatencies(long *inputLatency, long *outputLatency)
{
    if (!m_Opened)
        return ASE_NotPresent;
    *inputLatency = m_InLatency * g_blockFrames;
    *outputLatency = m_OutLatency * g_blockFrames;
    return ASE_OK;
}

ASIOError AsioDirectSound::getBufferSize(long *minSize, long *maxSize, long *preferredSize,
                                         long *granularity)
{
    if (!m_Opened)
        return ASE_NotPresent;
    *minSize = *maxSize = *preferredSize = g_blockFrames;
    *granularity = 0;
    return ASE_OK;
}

ASIOError AsioDirectSound::canSampleRate(ASIOSampleRate sampleRate)
{
    if (!m_Opened)
        return ASE_NotPresent;
    return TableRate(sampleRate) != 0 ? ASE_OK : ASE_NoClock;
}

/* Always the card's rate, whatever was asked for before. */
ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate *sampleRate)
{
    if (!m_Opened)
        return ASE_NotPresent;
    m_SampleRate = (double)GetStatusRate();
    *sampleRate = m_SampleRate;
    return ASE_OK;
}

ASIOError AsioDirectSound::setSampleRate(ASIOSampleRate sampleRate)
{
    if (!m_Opened)
        return ASE_NotPresent;
    int32_t tableRate = TableRate(sampleRate);
    if (tableRate == 0)
        return ASE_NoClock;
    if (sampleRate == m_SampleRate)
        return ASE_OK;
    double previousRate = m_SampleRate;
    m_SampleRate = sampleRate;
    m_RateHz = tableRate;
    if (!SetRateAllDevices((uint32_t)m_RateHz)) {
        /* The rate was not set: asking for it again must send it again. */
        m_SampleRate = previousRate;
        SetErrorText(RATE_FAILS_FORMAT, m_RateHz);
        return ASE_NoClock;
    }
    if (m_Callbacks != NULL && m_Callbacks->sampleRateDidChange != NULL)
        m_Callbacks->sampleRateDidChange(m_SampleRate);
    return ASE_OK;
}

/* One internal clock. The record is written only into an array the host
 * says has room; the count then says how many clocks there are. */
ASIOError AsioDirectSound::getClockSources(ASIOClockSource *clocks, long *numSources)
{
    if (*numSources >= 1) {
        clocks[0].index = 0;
        clocks[0].associatedChannel = NO_ASSOCIATION;
        clocks[0].associatedGroup = NO_ASSOCIATION;
        clocks[0].isCurrentSource = ASIOTrue;
        CopyText(clocks[0].name, sizeof(clocks[0].name), ASIO_CLOCK_NAME);
    }
    *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDirectSound::setClockSource(long reference)
{
    return reference == 0 ? ASE_OK : ASE_InvalidParameter;
}

/* The activity, group and type are filled before the channel is checked,
 * so a host sees them also for a channel that does not exist. */
ASIOError AsioDirectSound::getChannelInfo(ASIOChannelInfo *info)
{
    if (!m_Opened)
        return ASE_NotPresent;
    if (info->channel < 0)
        return ASE_InvalidParameter;
    info->isActive = ASIOTrue;
    info->channelGroup = 0;
    info->type = ASIOSTInt32LSB;
    long count = info->isInput ? m_NumInputs : m_NumOutputs;
    if (info->channel >= count)
        return ASE_InvalidParameter;
    long c = info->channel;
    if (c % 2 == 0)
        snprintf(info->name, sizeof(info->name), "%s %ld/%ld:L", ASIO_DRIVER_NAME, c + 1, c + 2);
    else
        snprintf(info->name, sizeof(info->name), "%s %ld/%ld:R", ASIO_DRIVER_NAME, c, c + 1);
    return ASE_OK;
}

ASIOError AsioDirectSound::future(long selector, void *opt)
{
    (void)opt;
    switch (selector) {
    case kAsioEnableTimeCodeRead:
    case kAsioDisableTimeCodeRead:
    case kAsioSetInputMonitor:
        return ASE_SUCCESS;
    default:
        return ASE_NotPresent;
    }
}

ASIOError AsioDirectSound::controlPanel()
{
    return ASE_OK;
}

/* The first call of the object's life only arms the mechanism; every
 * later one tells the selected card that the host has filled the outputs
 * of the last switch's half. */
ASIOError AsioDirectSound::outputReady()
{
    if (!m_UseOutReady)
        return ASE_NotPresent;
    if (!m_OutputReadyArmed) {
        m_OutputReadyArmed = 1;
        return ASE_OK;
    }
    if (m_Opened)
        SendOutputReady((uint32_t)m_LastBufferIndex, 1);
    return ASE_OK;
}
