/*
 * period_mix.cpp - the period engine's work for one buffer period.
 *
 * The order is fixed: the idle playback halves are cleared first, so that
 * a channel nobody plays is silent; then each client records its inputs
 * (the hardware input, or the routed signal of its mix page when its input
 * is wired); then the WDM clients' outputs are copied or added into the
 * idle halves, software monitoring is added, and last the routing wires
 * fill the mix pages that their targets will record two periods later.
 * The ASIO client's outputs come in through the output-ready command
 * (asio_output.cpp), not here.
 */
#include "ddk.h"

#include "controller/period/period_mix.h"
#include "controller/period/period_tables.h"

/* Software monitoring copies inputs 1/2 to outputs 1/2. */
#define MONITORED_CHANNELS 2u

/* Columns fed by the routing of a period, in this order; the ASIO column
 * is routed by its output-ready command. */
static const ULONG PeriodRoutedColumns[] = { CLIENT_MME, CLIENT_WDM, CLIENT_INPUT };
/* Clients whose playback the period mixes, in this order. */
static const ULONG PeriodPlayingClients[] = { CLIENT_MME, CLIENT_WDM };

ULONG IdleHalf(HwController *Hw, ULONG Direction, ULONG Channel)
{
    ULONG frames = PeriodFrames(Hw);
    ULONG p = ReadEnginePosition(Hw, Direction == HW_INPUT, Channel) / FRAME_BYTES;
    return ((p > 0 && p < frames) || p == 2 * frames) ? 1 : 0;
}

static SampleHalf IdlePlayback(HwController *Hw, ULONG Channel)
{
    return DmaHalf(Hw, HW_OUTPUT, Channel, IdleHalf(Hw, HW_OUTPUT, Channel));
}

static VOID ClearIdlePlayback(HwController *Hw, ULONG Frames)
{
    for (ULONG k = 0; k < HW_CHANNELS; k++)
        ClearHalf(IdlePlayback(Hw, k), Frames);
}

/* One client's open inputs. Recorded data is always copied, never added. */
static VOID RecordClient(HwController *Hw, ULONG Client, ULONG Mask, ULONG Frames)
{
    for (ULONG k = 0; k < HW_CHANNELS; k++) {
        if (!(Mask & (1u << k)))
            continue;
        LONG *toggle = HalfToggleOf(Hw, Client, HW_INPUT, k);
        ULONG t = (ULONG)*toggle & 1;
        SampleHalf target = ClientHalf(Hw, Client, HW_INPUT, k, t, Frames);
        if (Link(Hw, Client, k)->FanIn != 0) {
            /* Wired input: the routed signal instead of the hardware's. */
            SampleHalf page = MixPageHalf(Hw, Client, k, IdleHalf(Hw, HW_OUTPUT, k));
            CopyHalf(target, page, Frames);
            ClearHalf(page, Frames);
        } else {
            CopyHalf(target, DmaHalf(Hw, HW_INPUT, k, IdleHalf(Hw, HW_INPUT, k)), Frames);
        }
        *toggle = (LONG)(1 - t);
    }
}

static VOID RecordPart(HwController *Hw, ULONG Frames)
{
    for (ULONG client = 0; client < CLIENT_COUNT; client++) {
        ULONG mask = OpenMask(Hw, client, HW_INPUT);
        if (mask == 0)
            continue;
        if (client == CLIENT_ASIO)
            BumpAsioStall(Hw, 1);
        RecordClient(Hw, client, mask, Frames);
    }
}

static VOID PlayClient(HwController *Hw, ULONG Client, ULONG Frames, LONG *OutputCount)
{
    ULONG mask = OpenMask(Hw, Client, HW_OUTPUT);
    for (ULONG k = 0; k < HW_CHANNELS; k++) {
        if (!(mask & (1u << k)))
            continue;
        OutputCount[k]++;
        LONG *toggle = HalfToggleOf(Hw, Client, HW_OUTPUT, k);
        ULONG t = (ULONG)*toggle & 1;
        SampleHalf target = IdlePlayback(Hw, k);
        if (RoutedOffCard(Hw, Client, k)) {
            /* Also drops what an earlier client wrote here this period. */
            ClearHalf(target, Frames);
        } else {
            CopyOrAddHalf(target, ClientHalf(Hw, Client, HW_OUTPUT, k, t, Frames), Frames,
                          OutputCount[k] > 1);
        }
        *toggle = (LONG)(1 - t);
    }
}

static VOID MonitorPart(HwController *Hw, ULONG Frames, const LONG *OutputCount)
{
    for (ULONG k = 0; k < MONITORED_CHANNELS; k++) {
        if (Hw->SoftwareMonitor) {
            SampleHalf input = DmaHalf(Hw, HW_INPUT, k, IdleHalf(Hw, HW_INPUT, k));
            CopyOrAddHalf(IdlePlayback(Hw, k), input, Frames, OutputCount[k] != 0);
        } else if (OutputCount[k] == 0) {
            ClearHalf(IdlePlayback(Hw, k), Frames);
        }
    }
}

/* What a wire of the column carries this period: the hardware input's
 * recorded half, or the client half that the playback part just played. */
static SampleHalf WireSource(HwController *Hw, ULONG Column, ULONG Pin, ULONG Frames)
{
    if (Column == CLIENT_INPUT)
        return DmaHalf(Hw, HW_INPUT, Pin, IdleHalf(Hw, HW_OUTPUT, Pin));
    ULONG played = 1 - ((ULONG)*HalfToggleOf(Hw, Column, HW_OUTPUT, Pin) & 1);
    return ClientHalf(Hw, Column, HW_OUTPUT, Pin, played, Frames);
}

static VOID RoutePart(HwController *Hw, ULONG Frames)
{
    FanInCounts fanIn = { { 0 } };
    ULONG half = (ULONG)Hw->PlaybackHalf & 1;
    for (ULONG i = 0; i < RTL_NUMBER_OF(PeriodRoutedColumns); i++) {
        ULONG column = PeriodRoutedColumns[i];
        ULONG pins = column == CLIENT_INPUT ? CHANNEL_BITS : OpenMask(Hw, column, HW_OUTPUT);
        for (ULONG k = 0; k < LINK_PINS; k++) {
            ULONG tc, tp;
            const LinkEntry *wire = Link(Hw, column, k);
            if (!(pins & (1u << k)) || wire->Active == 0 || !WireTarget(wire, &tc, &tp))
                continue;
            fanIn[tc][tp]++;
            CopyOrAddHalf(MixPageHalf(Hw, tc, tp, half), WireSource(Hw, column, k, Frames), Frames,
                          fanIn[tc][tp] > 1);
        }
    }
}

VOID MixPeriod(HwController *Hw)
{
    ULONG frames = PeriodFrames(Hw);
    ClearIdlePlayback(Hw, frames);

    /* Taken with an exchange: a period end noted by the interrupt while
     * this runs stays pending for the next run. */
    if (InterlockedExchange((volatile LONG *)&Hw->RecordPending, 0)) {
        RecordPart(Hw, frames);
        InterlockedExchange((volatile LONG *)&Hw->CaptureNotifyPending, 1);
    }
    if (InterlockedExchange((volatile LONG *)&Hw->PlaybackPending, 0)) {
        LONG outputCount[HW_CHANNELS] = { 0 };
        for (ULONG i = 0; i < RTL_NUMBER_OF(PeriodPlayingClients); i++)
            PlayClient(Hw, PeriodPlayingClients[i], frames, outputCount);
        MonitorPart(Hw, frames, outputCount);
        RoutePart(Hw, frames);
        InterlockedExchange((volatile LONG *)&Hw->RenderNotifyPending, 1);
    }
}

static VOID ClearPinPages(HwController *Hw, ULONG Column, ULONG Pin, ULONG Frames)
{
    for (ULONG h = 0; h < HW_HALVES; h++)
        ClearHalf(MixPageHalf(Hw, Column, Pin, h), Frames);
}

VOID ClearChannelPlaybackAndMixPages(HwController *Hw, ULONG Channel)
{
    ULONG frames = PeriodFrames(Hw);
    if (Channel >= HW_CHANNELS)
        return;
    for (ULONG h = 0; h < HW_HALVES; h++)
        ClearHalf(DmaHalf(Hw, HW_OUTPUT, Channel, h), frames);
    for (ULONG column = CLIENT_MME; column <= CLIENT_ASIO; column++)
        ClearPinPages(Hw, column, Channel, frames);
}

VOID ClearPlaybackAndMixPagesLocked(HwController *Hw)
{
    /* Every page belongs to one pin of a client column. */
    for (ULONG k = 0; k < HW_CHANNELS; k++)
        ClearChannelPlaybackAndMixPages(Hw, k);
}

VOID ClearPlaybackAndMixPages(HwController *Hw)
{
    KIRQL irql;
    KeAcquireSpinLock(&Hw->EngineLock, &irql);
    ClearPlaybackAndMixPagesLocked(Hw);
    KeReleaseSpinLock(&Hw->EngineLock, irql);
}
