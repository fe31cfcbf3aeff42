/*
 * asio_output.cpp - the ASIO client's halves, channels and output path.
 *
 * The ASIO host fills an output half after the period event and reports it
 * with the output-ready command. The period that just ended has already
 * written the WDM clients' part into the card's idle halves, so an ASIO
 * output is added where a WDM client plays the same output and copied
 * where it plays alone. Its wires go into the mix pages of the same
 * playback half that the period's own routing wrote, counted against every
 * live wire of the table, so that the routed client records it two periods
 * later like any other routed signal.
 */
#include "ddk.h"

#include "controller/period/asio_output.h"
#include "controller/card_adapter.h"
#include "controller/period/channels.h"
#include "controller/period/period_mix.h"
#include "controller/period/period_tables.h"

#define WIDE_INPUT_SHIFT    16u
#define WIDE_CHANNEL_BITS   16u

/* Clients that may play a card output. */
static const ULONG PlayingClients[] = { CLIENT_MME, CLIENT_WDM, CLIENT_ASIO };

static VOID CountOutputs(HwController *Hw, LONG *OutputCount)
{
    for (ULONG k = 0; k < HW_CHANNELS; k++) {
        OutputCount[k] = 0;
        for (ULONG i = 0; i < RTL_NUMBER_OF(PlayingClients); i++) {
            if (OpenMask(Hw, PlayingClients[i], HW_OUTPUT) & (1u << k))
                OutputCount[k]++;
        }
    }
}

/* Every live wire of the table: the client columns' pins that are open for
 * output, and all pins of the hardware-input column. */
static VOID CountLiveWires(HwController *Hw, FanInCounts FanIn)
{
    for (ULONG column = 0; column < LINK_COLUMNS; column++) {
        ULONG pins = column == CLIENT_INPUT ? CHANNEL_BITS : OpenMask(Hw, column, HW_OUTPUT);
        for (ULONG k = 0; k < LINK_PINS; k++) {
            ULONG tc, tp;
            const LinkEntry *wire = Link(Hw, column, k);
            if ((pins & (1u << k)) && wire->Active != 0 && WireTarget(wire, &tc, &tp))
                FanIn[tc][tp]++;
        }
    }
}

/* Plays the open outputs; returns the idle half found for the highest of
 * them, the half the routing writes. */
static ULONG PlayAsioOutputs(HwController *Hw, ULONG Mask, ULONG ReadyHalf, ULONG Frames)
{
    LONG outputCount[HW_CHANNELS];
    CountOutputs(Hw, outputCount);
    ULONG routingHalf = 0;
    for (ULONG k = 0; k < HW_CHANNELS; k++) {
        if (!(Mask & (1u << k)))
            continue;
        BumpAsioStall(Hw, 1);
        routingHalf = IdleHalf(Hw, HW_OUTPUT, k);
        SampleHalf target = DmaHalf(Hw, HW_OUTPUT, k, routingHalf);
        if (RoutedOffCard(Hw, CLIENT_ASIO, k))
            ClearHalf(target, Frames);
        else
            CopyOrAddHalf(target, ClientHalf(Hw, CLIENT_ASIO, HW_OUTPUT, k, ReadyHalf, Frames),
                          Frames, outputCount[k] > 1);
    }
    return routingHalf;
}

static VOID RouteAsioOutputs(HwController *Hw, ULONG Mask, ULONG ReadyHalf, ULONG RoutingHalf,
                             ULONG Frames)
{
    FanInCounts fanIn = { { 0 } };
    CountLiveWires(Hw, fanIn);
    for (ULONG k = 0; k < HW_CHANNELS; k++) {
        ULONG tc, tp;
        const LinkEntry *wire = Link(Hw, CLIENT_ASIO, k);
        if (!(Mask & (1u << k)) || wire->Active == 0 || !WireTarget(wire, &tc, &tp))
            continue;
        CopyOrAddHalf(MixPageHalf(Hw, tc, tp, RoutingHalf),
                      ClientHalf(Hw, CLIENT_ASIO, HW_OUTPUT, k, ReadyHalf, Frames), Frames,
                      fanIn[tc][tp] > 1);
    }
}

NTSTATUS MixAsioOutputs(HwController *Hw, ULONG ReadyHalf, ULONG ReadyFlag)
{
    UNREFERENCED_PARAMETER(ReadyFlag);
    if (ReadyHalf >= HW_HALVES)
        return STATUS_INVALID_PARAMETER;

    KIRQL irql;
    KeAcquireSpinLock(&Hw->EngineLock, &irql);
    ULONG frames = PeriodFrames(Hw);
    ULONG mask = OpenMask(Hw, CLIENT_ASIO, HW_OUTPUT);
    ULONG routingHalf = PlayAsioOutputs(Hw, mask, ReadyHalf, frames);
    RouteAsioOutputs(Hw, mask, ReadyHalf, routingHalf, frames);
    KeReleaseSpinLock(&Hw->EngineLock, irql);
    return STATUS_SUCCESS;
}

VOID SetAsioClientBuffer(CardAdapter *Adapter, ULONG Capture, ULONG Channel, ULONG Half,
                         PVOID Address, LONG Stride, ULONG Span)
{
    SetClientBuffer(Adapter->Hardware, CLIENT_ASIO, Capture, Channel, Half, Address, Stride, Span);
}

/* Channel by channel, each output before its input. */
static VOID SwitchChannel(HwController *Hw, ULONG Channel, BOOLEAN Output, BOOLEAN Input, ULONG Run)
{
    if (Output)
        OpenChannel(Hw, CLIENT_ASIO, HW_OUTPUT, Channel, Run);
    if (Input)
        OpenChannel(Hw, CLIENT_ASIO, HW_INPUT, Channel, Run);
}

LONG SwitchAsioChannels(CardAdapter *Adapter, ULONG OutputMask, ULONG InputMask, ULONG Run)
{
    PAGED_CODE();
    HwController *hw = Adapter->Hardware;
    for (ULONG i = 0; i < HW_CHANNELS; i++)
        SwitchChannel(hw, i, (OutputMask >> i) & 1, (InputMask >> i) & 1, Run);
    ClearPlaybackAndMixPages(hw);
    return hw->PlaybackHalf;
}

LONG SwitchAsioChannelsWide(CardAdapter *Adapter, ULONG WideMask, ULONG Run)
{
    PAGED_CODE();
    HwController *hw = Adapter->Hardware;
    /* Channels 4-15 do not exist; OpenChannel ignores them. */
    for (ULONG i = 0; i < WIDE_CHANNEL_BITS; i++)
        SwitchChannel(hw, i, (WideMask >> i) & 1, (WideMask >> (WIDE_INPUT_SHIFT + i)) & 1, Run);
    if (!Run)
        ClearPlaybackAndMixPages(hw);
    return hw->PlaybackHalf;
}
