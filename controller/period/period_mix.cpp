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
static const ULONG PeriodRoutedColumns[] = {CLIENT_MME, CLIENT_WDM, CLIENT_INPUT};
/* Clients whose playback the period mixes, in this order. */
static const ULONG PeriodPlayingClients[] = {CLIENT_MME, CLIENT_WDM};

ULONG IdleHalf(PeriodEngine *Engine, ULONG Direction, ULONG Channel)
{
  ULONG frames = PeriodFrames(Engine);
  ULONG p = ReadEnginePosition(Engine->Hardware, Direction == HW_INPUT, Channel) / FRAME_BYTES;
  return ((p > 0 && p < frames) || p == 2 * frames) ? 1 : 0;
}

static SampleHalf IdlePlayback(PeriodEngine *Engine, ULONG Channel)
{
  return DmaHalf(Engine, HW_OUTPUT, Channel, IdleHalf(Engine, HW_OUTPUT, Channel));
}

/* Channels 2m and 2m + 1 are one engine's interleaved pair: the moves
 * below take both at once where both do the same, which the sample moves
 * then run as one stretch of memory. */
static VOID ClearIdlePlayback(PeriodEngine *Engine, ULONG Frames)
{
  for (ULONG k = 0; k < HW_CHANNELS; k += 2)
    ClearHalfPair(IdlePlayback(Engine, k), IdlePlayback(Engine, k + 1), Frames);
}

/* What input channel K of the client records this period: the routed
 * signal of its mix page when the input is wired, else the hardware's
 * recorded half; *Page gets the page to clear afterwards (none: empty). */
static SampleHalf RecordSource(PeriodEngine *Engine, ULONG Client, ULONG K, SampleHalf *Page)
{
  SampleHalf none = {NULL, 0, FALSE};
  *Page = none;
  if (Link(Engine, Client, K)->FanIn != 0) {
    *Page = MixPageHalf(Engine, Client, K, IdleHalf(Engine, HW_OUTPUT, K));
    return *Page;
  }
  return DmaHalf(Engine, HW_INPUT, K, IdleHalf(Engine, HW_INPUT, K));
}

/* Channels K and K + 1 both open: recorded together (the sample moves
 * take them as one stretch when the client's halves interleave them). */
static VOID RecordPair(PeriodEngine *Engine, ULONG Client, ULONG K, ULONG Frames)
{
  LONG *toggle0 = HalfToggleOf(Engine, Client, HW_INPUT, K), *toggle1 = HalfToggleOf(Engine, Client, HW_INPUT, K + 1);
  ULONG t0 = (ULONG)*toggle0 & 1, t1 = (ULONG)*toggle1 & 1;
  SampleHalf page0, page1;
  SampleHalf source0 = RecordSource(Engine, Client, K, &page0);
  SampleHalf source1 = RecordSource(Engine, Client, K + 1, &page1);
  MoveHalfPair(ClientHalf(Engine, Client, HW_INPUT, K, t0, Frames), source0,
               ClientHalf(Engine, Client, HW_INPUT, K + 1, t1, Frames), source1, Frames, FALSE);
  ClearHalf(page0, Frames);
  ClearHalf(page1, Frames);
  *toggle0 = (LONG)(1 - t0);
  *toggle1 = (LONG)(1 - t1);
}

/* One client's open inputs. Recorded data is always copied, never added. */
static VOID RecordClient(PeriodEngine *Engine, ULONG Client, ULONG Mask, ULONG Frames)
{
  for (ULONG k = 0; k < HW_CHANNELS; k++) {
    if (!(Mask & (1u << k)))
      continue;
    if ((k & 1) == 0 && (Mask & (3u << k)) == (3u << k)) {
      RecordPair(Engine, Client, k, Frames);
      k++;
      continue;
    }
    LONG *toggle = HalfToggleOf(Engine, Client, HW_INPUT, k);
    ULONG t = (ULONG)*toggle & 1;
    SampleHalf target = ClientHalf(Engine, Client, HW_INPUT, k, t, Frames);
    if (Link(Engine, Client, k)->FanIn != 0) {
      /* Wired input: the routed signal instead of the hardware's. */
      SampleHalf page = MixPageHalf(Engine, Client, k, IdleHalf(Engine, HW_OUTPUT, k));
      CopyHalf(target, page, Frames);
      ClearHalf(page, Frames);
    } else {
      CopyHalf(target, DmaHalf(Engine, HW_INPUT, k, IdleHalf(Engine, HW_INPUT, k)), Frames);
    }
    *toggle = (LONG)(1 - t);
  }
}

static VOID RecordPart(PeriodEngine *Engine, ULONG Frames)
{
  for (ULONG client = 0; client < CLIENT_COUNT; client++) {
    ULONG mask = OpenMask(Engine, client, HW_INPUT);
    if (mask == 0)
      continue;
    if (client == CLIENT_ASIO)
      BumpAsioStall(Engine, 1);
    RecordClient(Engine, client, mask, Frames);
  }
}

/* Channels K and K + 1 both open for the client, both played onto the
 * card, and both first (or both later) writers of their halves. */
static BOOLEAN PlaysPair(PeriodEngine *Engine, ULONG Client, ULONG Mask, ULONG K, const LONG *OutputCount)
{
  return (K & 1) == 0 && (Mask & (3u << K)) == (3u << K) && !RoutedOffCard(Engine, Client, K) &&
         !RoutedOffCard(Engine, Client, K + 1) && (OutputCount[K] > 0) == (OutputCount[K + 1] > 0);
}

static VOID PlayPair(PeriodEngine *Engine, ULONG Client, ULONG K, ULONG Frames, LONG *OutputCount)
{
  OutputCount[K]++;
  OutputCount[K + 1]++;
  LONG *toggle0 = HalfToggleOf(Engine, Client, HW_OUTPUT, K), *toggle1 = HalfToggleOf(Engine, Client, HW_OUTPUT, K + 1);
  ULONG t0 = (ULONG)*toggle0 & 1, t1 = (ULONG)*toggle1 & 1;
  MoveHalfPair(IdlePlayback(Engine, K), ClientHalf(Engine, Client, HW_OUTPUT, K, t0, Frames),
               IdlePlayback(Engine, K + 1), ClientHalf(Engine, Client, HW_OUTPUT, K + 1, t1, Frames), Frames,
               OutputCount[K] > 1);
  *toggle0 = (LONG)(1 - t0);
  *toggle1 = (LONG)(1 - t1);
}

static VOID PlayClient(PeriodEngine *Engine, ULONG Client, ULONG Frames, LONG *OutputCount)
{
  ULONG mask = OpenMask(Engine, Client, HW_OUTPUT);
  for (ULONG k = 0; k < HW_CHANNELS; k++) {
    if (!(mask & (1u << k)))
      continue;
    if (PlaysPair(Engine, Client, mask, k, OutputCount)) {
      PlayPair(Engine, Client, k, Frames, OutputCount);
      k++;
      continue;
    }
    OutputCount[k]++;
    LONG *toggle = HalfToggleOf(Engine, Client, HW_OUTPUT, k);
    ULONG t = (ULONG)*toggle & 1;
    SampleHalf target = IdlePlayback(Engine, k);
    if (RoutedOffCard(Engine, Client, k)) {
      /* Also drops what an earlier client wrote here this period. */
      ClearHalf(target, Frames);
    } else {
      CopyOrAddHalf(target, ClientHalf(Engine, Client, HW_OUTPUT, k, t, Frames), Frames, OutputCount[k] > 1);
    }
    *toggle = (LONG)(1 - t);
  }
}

static VOID MonitorPart(PeriodEngine *Engine, ULONG Frames, const LONG *OutputCount)
{
  if (Engine->Hardware->SoftwareMonitor && (OutputCount[0] != 0) == (OutputCount[1] != 0)) {
    MoveHalfPair(IdlePlayback(Engine, 0), DmaHalf(Engine, HW_INPUT, 0, IdleHalf(Engine, HW_INPUT, 0)),
                 IdlePlayback(Engine, 1), DmaHalf(Engine, HW_INPUT, 1, IdleHalf(Engine, HW_INPUT, 1)), Frames,
                 OutputCount[0] != 0);
    return;
  }
  for (ULONG k = 0; k < MONITORED_CHANNELS; k++) {
    if (Engine->Hardware->SoftwareMonitor) {
      SampleHalf input = DmaHalf(Engine, HW_INPUT, k, IdleHalf(Engine, HW_INPUT, k));
      CopyOrAddHalf(IdlePlayback(Engine, k), input, Frames, OutputCount[k] != 0);
    } else if (OutputCount[k] == 0) {
      ClearHalf(IdlePlayback(Engine, k), Frames);
    }
  }
}

/* What a wire of the column carries this period: the hardware input's
 * recorded half, or the client half that the playback part just played. */
static SampleHalf WireSource(PeriodEngine *Engine, ULONG Column, ULONG Pin, ULONG Frames)
{
  if (Column == CLIENT_INPUT)
    return DmaHalf(Engine, HW_INPUT, Pin, IdleHalf(Engine, HW_OUTPUT, Pin));
  ULONG played = 1 - ((ULONG)*HalfToggleOf(Engine, Column, HW_OUTPUT, Pin) & 1);
  return ClientHalf(Engine, Column, HW_OUTPUT, Pin, played, Frames);
}

static VOID RoutePart(PeriodEngine *Engine, ULONG Frames)
{
  FanInCounts fanIn = {{0}};
  ULONG half = (ULONG)Engine->PlaybackHalf & 1;
  for (ULONG i = 0; i < RTL_NUMBER_OF(PeriodRoutedColumns); i++) {
    ULONG column = PeriodRoutedColumns[i];
    ULONG pins = column == CLIENT_INPUT ? CHANNEL_BITS : OpenMask(Engine, column, HW_OUTPUT);
    for (ULONG k = 0; k < LINK_PINS; k++) {
      ULONG tc, tp;
      const LinkEntry *wire = Link(Engine, column, k);
      if (!(pins & (1u << k)) || wire->Active == 0 || !WireTarget(wire, &tc, &tp))
        continue;
      fanIn[tc][tp]++;
      CopyOrAddHalf(MixPageHalf(Engine, tc, tp, half), WireSource(Engine, column, k, Frames), Frames,
                    fanIn[tc][tp] > 1);
    }
  }
}

VOID MixPeriod(PeriodEngine *Engine)
{
  ULONG frames = PeriodFrames(Engine);
  ClearIdlePlayback(Engine, frames);

  /* Taken with an exchange: a period end noted by the interrupt while
   * this runs stays pending for the next run. */
  if (InterlockedExchange((volatile LONG *)&Engine->RecordPending, 0)) {
    RecordPart(Engine, frames);
    InterlockedExchange((volatile LONG *)&Engine->CaptureNotifyPending, 1);
  }
  if (InterlockedExchange((volatile LONG *)&Engine->PlaybackPending, 0)) {
    LONG outputCount[HW_CHANNELS] = {0};
    for (ULONG i = 0; i < RTL_NUMBER_OF(PeriodPlayingClients); i++)
      PlayClient(Engine, PeriodPlayingClients[i], frames, outputCount);
    MonitorPart(Engine, frames, outputCount);
    RoutePart(Engine, frames);
    InterlockedExchange((volatile LONG *)&Engine->RenderNotifyPending, 1);
  }
}

static VOID ClearPinPages(PeriodEngine *Engine, ULONG Column, ULONG Pin, ULONG Frames)
{
  for (ULONG h = 0; h < HW_HALVES; h++)
    ClearHalf(MixPageHalf(Engine, Column, Pin, h), Frames);
}

VOID ClearChannelPlaybackAndMixPages(PeriodEngine *Engine, ULONG Channel)
{
  ULONG frames = PeriodFrames(Engine);
  if (Channel >= HW_CHANNELS)
    return;
  for (ULONG h = 0; h < HW_HALVES; h++)
    ClearHalf(DmaHalf(Engine, HW_OUTPUT, Channel, h), frames);
  for (ULONG column = CLIENT_MME; column <= CLIENT_ASIO; column++)
    ClearPinPages(Engine, column, Channel, frames);
}

VOID ClearPlaybackAndMixPagesLocked(PeriodEngine *Engine)
{
  /* Every page belongs to one pin of a client column. */
  for (ULONG k = 0; k < HW_CHANNELS; k++)
    ClearChannelPlaybackAndMixPages(Engine, k);
}

VOID ClearPlaybackAndMixPages(PeriodEngine *Engine)
{
  KIRQL irql;
  KeAcquireSpinLock(EngineLockOf(Engine), &irql);
  ClearPlaybackAndMixPagesLocked(Engine);
  KeReleaseSpinLock(EngineLockOf(Engine), irql);
}
