/*
 * channels.cpp - client halves, open channels and the engine restart.
 *
 * A channel's state is one bit of the open masks; the period engine moves
 * a channel while its bit is set, beginning with client half 0 in the
 * first period after the open. When the first channel opens or the last
 * one closes, the engines are stopped, the playback halves and mix pages
 * cleared, and the buffers laid out and started again, so that every
 * client starts on a silent, freshly aligned double buffer. With software
 * monitoring on the engines keep running instead, so the monitored inputs
 * are never interrupted.
 *
 * The tables change under EngineLock; the restart runs under the hardware
 * object's reconfiguration mutex, with the spin lock taken only around its
 * table updates.
 */
#include "ddk.h"

#include "controller/period/channels.h"
#include "controller/period/period_mix.h"
#include "controller/period/period_tables.h"

/* The pause between stopping and starting the engines, 100-ns units. */
#define ENGINE_RESTART_PAUSE 200000ll       /* 20 ms */

/* Which clear a restart does. */
#define RESTART_FIRST_OPEN 0xFFFFFFFFu      /* else: the channel last closed */

static BOOLEAN AnyOpenLocked(HwController *Hw)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(Hw->OpenMasks); i++) {
        if (Hw->OpenMasks[i] & CHANNEL_BITS)
            return TRUE;
    }
    return FALSE;
}

ULONG IsChannelOpen(HwController *Hw, ULONG Client, ULONG Direction, ULONG Channel)
{
    if (Client >= CLIENT_COUNT || Direction > HW_INPUT || Channel >= HW_CHANNELS)
        return 0;
    return Hw->OpenMasks[Client * 2 + Direction] & (1u << Channel);
}

ULONG AnyChannelOpen(HwController *Hw)
{
    return AnyOpenLocked(Hw) ? 1 : 0;
}

VOID SetClientBuffer(HwController *Hw, ULONG Client, ULONG Direction, ULONG Channel, ULONG Half,
                     PVOID Address, LONG Stride, ULONG Span)
{
    if (Client >= CLIENT_COUNT || Direction > HW_INPUT || Channel >= HW_CHANNELS || Half >= HW_HALVES)
        return;
    ClientBufferEntry entry = { NULL, 0, 0 };
    if (Address != NULL) {
        entry.Address = (LONG *)Address;
        entry.Stride = Stride;
        entry.Span = Span;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Hw->EngineLock, &irql);
    Hw->ClientBufferTable[ClientBufferIndex(Client, Direction, Channel, Half)] = entry;
    KeReleaseSpinLock(&Hw->EngineLock, irql);
}

/* PASSIVE_LEVEL, under ReconfigMutex, EngineLock not held. */
static VOID RestartEngines(HwController *Hw, ULONG Clear)
{
    SetEnginesRunning(Hw, 0);

    KIRQL irql;
    KeAcquireSpinLock(&Hw->EngineLock, &irql);
    if (Clear == RESTART_FIRST_OPEN)
        ClearPlaybackAndMixPagesLocked(Hw);
    else
        ClearChannelPlaybackAndMixPages(Hw, Clear);
    KeReleaseSpinLock(&Hw->EngineLock, irql);

    StallWait(ENGINE_RESTART_PAUSE);
    LayoutBuffers(Hw);
    SetEnginesRunning(Hw, 1);
}

LONG OpenChannel(HwController *Hw, ULONG Client, ULONG Direction, ULONG Channel, ULONG Open)
{
    PAGED_CODE();
    if (Client >= CLIENT_COUNT || Direction > HW_INPUT || Channel >= HW_CHANNELS)
        return Hw->PlaybackHalf;

    /* Held across the decision and the restart, so that two first opens
     * cannot both restart, nor a restart overlap another reconfiguration. */
    KeWaitForSingleObject(&Hw->ReconfigMutex, Executive, KernelMode, FALSE, NULL);

    KIRQL irql;
    KeAcquireSpinLock(&Hw->EngineLock, &irql);
    BOOLEAN wasOpen = AnyOpenLocked(Hw);
    ULONG *mask = &Hw->OpenMasks[Client * 2 + Direction];
    if (Open)
        *mask |= 1u << Channel;
    else
        *mask &= ~(1u << Channel);
    BOOLEAN isOpen = AnyOpenLocked(Hw);
    *HalfToggleOf(Hw, Client, Direction, Channel) = 0;
    BOOLEAN restart = !Hw->SoftwareMonitor && (Open ? !wasOpen : !isOpen);
    KeReleaseSpinLock(&Hw->EngineLock, irql);

    if (restart)
        RestartEngines(Hw, Open ? RESTART_FIRST_OPEN : Channel);

    KeReleaseMutex(&Hw->ReconfigMutex, FALSE);
    return Hw->PlaybackHalf;
}

VOID SetLastWdmDevice(HwController *Hw, ULONG Value)
{
    if (Hw->StatusBlock != NULL)
        Hw->StatusBlock->LastWdmDevice = Value;
}

ULONG AsioClientAlive(HwController *Hw)
{
    StatusBlock *status = Hw->StatusBlock;
    if (status == NULL)
        return 0;
    if ((OpenMask(Hw, CLIENT_ASIO, HW_OUTPUT) | OpenMask(Hw, CLIENT_ASIO, HW_INPUT)) == 0)
        return 0;
    /* The mapped block is writable by user mode: read it once. */
    ULONG stalls = *(volatile ULONG *)&status->AsioStallCount;
    return stalls <= ASIO_ALIVE_LIMIT ? 1 : 0;
}
