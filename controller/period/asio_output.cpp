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
#include "controller/period/channels.h"
#include "controller/period/period_mix.h"
#include "controller/period/period_tables.h"
#include "controller/period/sample_moves.h"

/* Clients that may play a card output. */
static const ULONG PlayingClients[] = {CLIENT_MME, CLIENT_WDM, CLIENT_ASIO};

static VOID CountOutputs(PeriodEngine *Engine, LONG *OutputCount)
{
  for (ULONG k = 0; k < HW_CHANNELS; k++) {
    OutputCount[k] = 0;
    for (ULONG i = 0; i < RTL_NUMBER_OF(PlayingClients); i++) {
      if (OpenMask(Engine, PlayingClients[i], HW_OUTPUT) & (1u << k))
        OutputCount[k]++;
    }
  }
}

/* Every live wire of the table: the client columns' pins that are open for
 * output, and all pins of the hardware-input column. */
static VOID CountLiveWires(PeriodEngine *Engine, FanInCounts FanIn)
{
  for (ULONG column = 0; column < LINK_COLUMNS; column++) {
    ULONG pins = column == CLIENT_INPUT ? CHANNEL_BITS : OpenMask(Engine, column, HW_OUTPUT);
    for (ULONG k = 0; k < LINK_PINS; k++) {
      ULONG tc, tp;
      const LinkEntry *wire = Link(Engine, column, k);
      if ((pins & (1u << k)) && wire->Active != 0 && WireTarget(wire, &tc, &tp))
        FanIn[tc][tp]++;
    }
  }
}

/* Plays the open outputs; returns the idle half found for the highest of
 * them, the half the routing writes. */
static ULONG PlayAsioOutputs(PeriodEngine *Engine, ULONG Mask, ULONG ReadyHalf, ULONG Frames)
{
  LONG outputCount[HW_CHANNELS];
  CountOutputs(Engine, outputCount);
  ULONG routingHalf = 0;
  for (ULONG k = 0; k < HW_CHANNELS; k++) {
    if (!(Mask & (1u << k)))
      continue;
    BumpAsioStall(Engine, 1);
    routingHalf = IdleHalf(Engine, HW_OUTPUT, k);
    SampleHalf target = DmaHalf(Engine, HW_OUTPUT, k, routingHalf);
    if (RoutedOffCard(Engine, CLIENT_ASIO, k))
      ClearHalf(target, Frames);
    else
      CopyOrAddHalf(target, ClientHalf(Engine, CLIENT_ASIO, HW_OUTPUT, k, ReadyHalf, Frames), Frames,
                    outputCount[k] > 1);
  }
  return routingHalf;
}

static VOID RouteAsioOutputs(PeriodEngine *Engine, ULONG Mask, ULONG ReadyHalf, ULONG RoutingHalf, ULONG Frames)
{
  FanInCounts fanIn = {{0}};
  CountLiveWires(Engine, fanIn);
  for (ULONG k = 0; k < HW_CHANNELS; k++) {
    ULONG tc, tp;
    const LinkEntry *wire = Link(Engine, CLIENT_ASIO, k);
    if (!(Mask & (1u << k)) || wire->Active == 0 || !WireTarget(wire, &tc, &tp))
      continue;
    CopyOrAddHalf(MixPageHalf(Engine, tc, tp, RoutingHalf),
                  ClientHalf(Engine, CLIENT_ASIO, HW_OUTPUT, k, ReadyHalf, Frames), Frames, fanIn[tc][tp] > 1);
  }
}

NTSTATUS MixAsioOutputs(PeriodEngine *Engine, ULONG ReadyHalf, ULONG ReadyFlag)
{
  UNREFERENCED_PARAMETER(ReadyFlag);
  if (ReadyHalf >= HW_HALVES)
    return STATUS_INVALID_PARAMETER;

  KIRQL irql;
  KeAcquireSpinLock(EngineLockOf(Engine), &irql);
  ULONG frames = PeriodFrames(Engine);
  ULONG mask = OpenMask(Engine, CLIENT_ASIO, HW_OUTPUT);
  ULONG routingHalf = PlayAsioOutputs(Engine, mask, ReadyHalf, frames);
  RouteAsioOutputs(Engine, mask, ReadyHalf, routingHalf, frames);
  KeReleaseSpinLock(EngineLockOf(Engine), irql);
  return STATUS_SUCCESS;
}

VOID SetAsioClientBuffer(PeriodEngine *Engine, ULONG Capture, ULONG Channel, ULONG Half, PVOID Address, LONG Stride,
                         ULONG Span)
{
  SetClientBuffer(Engine, CLIENT_ASIO, Capture, Channel, Half, Address, Stride, Span);
}

VOID KeepAsioHalvesToFrames(PeriodEngine *Engine, ULONG Frames)
{
  KIRQL irql;
  KeAcquireSpinLock(EngineLockOf(Engine), &irql);
  for (ULONG dir = 0; dir <= HW_INPUT; dir++)
    for (ULONG ch = 0; ch < HW_CHANNELS; ch++)
      for (ULONG h = 0; h < HW_HALVES; h++) {
        ClientBufferEntry *e = &Engine->ClientBufferTable[ClientBufferIndex(CLIENT_ASIO, dir, ch, h)];
        ULONGLONG laidOut = FramesSpan(e->Stride, Frames);
        if (e->Address != NULL && laidOut < (ULONGLONG)e->Span)
          e->Span = (ULONG)laidOut;
      }
  KeReleaseSpinLock(EngineLockOf(Engine), irql);
}

/* Channel by channel, each output before its input. */
static VOID SwitchChannel(PeriodEngine *Engine, ULONG Channel, BOOLEAN Output, BOOLEAN Input, ULONG Run)
{
  if (Output)
    OpenChannel(Engine, CLIENT_ASIO, HW_OUTPUT, Channel, Run);
  if (Input)
    OpenChannel(Engine, CLIENT_ASIO, HW_INPUT, Channel, Run);
}

LONG SwitchAsioChannels(PeriodEngine *Engine, ULONG OutputMask, ULONG InputMask, ULONG Run)
{
  PAGED_CODE();
  for (ULONG i = 0; i < HW_CHANNELS; i++)
    SwitchChannel(Engine, i, (OutputMask >> i) & 1, (InputMask >> i) & 1, Run);
  ClearPlaybackAndMixPages(Engine);
  return Engine->PlaybackHalf;
}

LONG SwitchAsioChannelsWide(PeriodEngine *Engine, ULONG WideMask, ULONG Run)
{
  PAGED_CODE();
  /* Channels 4-15 do not exist; OpenChannel ignores them. */
  for (ULONG i = 0; i < WIDE_CHANNEL_BITS; i++)
    SwitchChannel(Engine, i, (WideMask >> i) & 1, (WideMask >> (WIDE_INPUT_SHIFT + i)) & 1, Run);
  if (!Run)
    ClearPlaybackAndMixPages(Engine);
  return Engine->PlaybackHalf;
}
