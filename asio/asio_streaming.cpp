/*
 * asio_streaming.cpp - the streaming side of AsioDirectSound: buffers in
 * the shared audio buffer, start and stop, and the sample position.
 *
 * NOT BUILT YET: createBuffers (with the streaming thread that start and
 * stop run) comes with the buffers' own work. Until then an open object
 * refuses createBuffers with ASE_NotPresent, so no object ever has buffers
 * and start, stop and disposeBuffers answer as they do without them.
 */
#include "asio/asio_driver.h"

/* The nanoseconds of a millisecond count, as two 32-bit halves. */
static ASIOTimeStamp NanosecondsOf(uint32_t Milliseconds)
{
    double nanoseconds = (double)Milliseconds * 1000000.0;
    ASIOTimeStamp stamp;
    stamp.hi = (unsigned long)(uint32_t)(uint64_t)(nanoseconds / 4294967296.0);
    stamp.lo = (unsigned long)(uint32_t)(uint64_t)nanoseconds;
    return stamp;
}

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo *bufferInfos, long numChannels,
                                         long bufferSize, ASIOCallbacks *callbacks)
{
    (void)bufferInfos;
    (void)numChannels;
    (void)bufferSize;
    (void)callbacks;
    return ASE_NotPresent;
}

/* Without buffers. */
ASIOError AsioDirectSound::disposeBuffers()
{
    return m_Opened ? ASE_InvalidMode : ASE_NotPresent;
}

ASIOError AsioDirectSound::start()
{
    return ASE_NotPresent;
}

ASIOError AsioDirectSound::stop()
{
    return ASE_NotPresent;
}

/* The position of the current switch is that of its first frame: one half
 * behind the frames switched so far. */
ASIOError AsioDirectSound::getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp)
{
    if (!m_Opened)
        return ASE_NotPresent;
    sPos->hi = 0;
    sPos->lo = m_SamplePosition != 0 ? m_SamplePosition - (uint32_t)m_BufferSize : 0;
    *tStamp = NanosecondsOf(m_TimeStampMs);
    return ASE_OK;
}
