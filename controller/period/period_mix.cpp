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

/* Clears that a later move of the same period usually makes needless: the
 * idle playback halves cleared first and the mix pages cleared after they
 * were recorded are, while clients play and wires are live, copied over in
 * full a moment later, and nothing reads them in between. So such a clear
 * is noted with the half it found; a copy from a real source (or a clear)
 * of that same half later in the period drops it, an add into that half
 * does it first, and the end of the period does the rest. The halves come
 * out the same, sample for sample, and a busy period writes each once. */
typedef struct DeferredClears {
  ULONG Playback; /* bit k: output channel k */
  ULONG PlaybackHalf[HW_CHANNELS];
  ULONG Pages; /* bit column * LINK_PINS + pin */
  ULONG PageHalf[LINK_COLUMNS * LINK_PINS];
} DeferredClears;

/* How a move writes its target. */
typedef enum HalfWrite { WRITE_NONE, WRITE_WHOLE, WRITE_ADD } HalfWrite;

/* Copies and adds skip an empty source, clears always write. */
static HalfWrite MoveWrite(const SampleHalf &Source, BOOLEAN Add)
{
  if (Source.Address == NULL)
    return WRITE_NONE;
  return Add ? WRITE_ADD : WRITE_WHOLE;
}

/* A write of half Half of the target noted under bit Index settles its
 * deferred clear, if it has one for that half: a whole write drops it; an
 * add needs it done first (the answer TRUE). */
static BOOLEAN SettleDeferred(ULONG *Noted, const ULONG *Halves, ULONG Index, ULONG Half, HalfWrite Write)
{
  if (Write == WRITE_NONE || !(*Noted & (1u << Index)) || Halves[Index] != Half)
    return FALSE;
  *Noted &= ~(1u << Index);
  return Write == WRITE_ADD;
}

/* Before a move writes half Half of output channel K. */
static VOID PlaybackWritten(PeriodEngine *Engine, DeferredClears *Deferred, ULONG K, ULONG Half, HalfWrite Write,
                            ULONG Frames)
{
  if (SettleDeferred(&Deferred->Playback, Deferred->PlaybackHalf, K, Half, Write))
    ClearHalf(DmaHalf(Engine, HW_OUTPUT, K, Half), Frames);
}

static VOID PageWritten(PeriodEngine *Engine, DeferredClears *Deferred, ULONG Column, ULONG Pin, ULONG Half,
                        HalfWrite Write, ULONG Frames)
{
  if (SettleDeferred(&Deferred->Pages, Deferred->PageHalf, Column * LINK_PINS + Pin, Half, Write))
    ClearHalf(MixPageHalf(Engine, Column, Pin, Half), Frames);
}

static VOID DeferPageClear(DeferredClears *Deferred, ULONG Column, ULONG Pin, ULONG Half)
{
  Deferred->Pages |= 1u << (Column * LINK_PINS + Pin);
  Deferred->PageHalf[Column * LINK_PINS + Pin] = Half;
}

/* The period's first step: every idle playback half is to be cleared. */
static VOID DeferIdlePlaybackClears(PeriodEngine *Engine, DeferredClears *Deferred)
{
  Deferred->Pages = 0;
  Deferred->Playback = CHANNEL_BITS;
  for (ULONG k = 0; k < HW_CHANNELS; k++)
    Deferred->PlaybackHalf[k] = IdleHalf(Engine, HW_OUTPUT, k);
}

/* Channels 2m and 2m + 1 are one engine's interleaved pair: the moves
 * here and below take both at once where both do the same, which the
 * sample moves then run as one stretch of memory. */
static VOID ClearDeferred(PeriodEngine *Engine, DeferredClears *Deferred, ULONG Frames)
{
  for (ULONG k = 0; k < HW_CHANNELS; k += 2) {
    ULONG pair = (Deferred->Playback >> k) & 3;
    SampleHalf none = {NULL, 0, FALSE};
    SampleHalf first = pair & 1 ? DmaHalf(Engine, HW_OUTPUT, k, Deferred->PlaybackHalf[k]) : none;
    SampleHalf second = pair & 2 ? DmaHalf(Engine, HW_OUTPUT, k + 1, Deferred->PlaybackHalf[k + 1]) : none;
    ClearHalfPair(first, second, Frames);
  }
  for (ULONG i = 0; Deferred->Pages >> i; i++)
    if (Deferred->Pages & (1u << i))
      ClearHalf(MixPageHalf(Engine, i / LINK_PINS, i % LINK_PINS, Deferred->PageHalf[i]), Frames);
}

/* What input channel K of the client records this period: the routed
 * signal of its mix page when the input is wired (its clear noted in
 * Deferred), else the hardware's recorded half. */
static SampleHalf RecordSource(PeriodEngine *Engine, DeferredClears *Deferred, ULONG Client, ULONG K)
{
  if (Link(Engine, Client, K)->FanIn != 0) {
    ULONG half = IdleHalf(Engine, HW_OUTPUT, K);
    DeferPageClear(Deferred, Client, K, half);
    return MixPageHalf(Engine, Client, K, half);
  }
  return DmaHalf(Engine, HW_INPUT, K, IdleHalf(Engine, HW_INPUT, K));
}

/* Channels K and K + 1 both open: recorded together (the sample moves
 * take them as one stretch when the client's halves interleave them). */
static VOID RecordPair(PeriodEngine *Engine, DeferredClears *Deferred, ULONG Client, ULONG K, ULONG Frames)
{
  LONG *toggle0 = HalfToggleOf(Engine, Client, HW_INPUT, K), *toggle1 = HalfToggleOf(Engine, Client, HW_INPUT, K + 1);
  ULONG t0 = (ULONG)*toggle0 & 1, t1 = (ULONG)*toggle1 & 1;
  SampleHalf source0 = RecordSource(Engine, Deferred, Client, K);
  SampleHalf source1 = RecordSource(Engine, Deferred, Client, K + 1);
  MoveHalfPair(ClientHalf(Engine, Client, HW_INPUT, K, t0, Frames), source0,
               ClientHalf(Engine, Client, HW_INPUT, K + 1, t1, Frames), source1, Frames, FALSE);
  *toggle0 = (LONG)(1 - t0);
  *toggle1 = (LONG)(1 - t1);
}

/* One client's open inputs. Recorded data is always copied, never added;
 * a recorded mix page is cleared (see DeferredClears). */
static VOID RecordClient(PeriodEngine *Engine, DeferredClears *Deferred, ULONG Client, ULONG Mask, ULONG Frames)
{
  for (ULONG k = 0; k < HW_CHANNELS; k++) {
    if (!(Mask & (1u << k)))
      continue;
    if ((k & 1) == 0 && (Mask & (3u << k)) == (3u << k)) {
      RecordPair(Engine, Deferred, Client, k, Frames);
      k++;
      continue;
    }
    LONG *toggle = HalfToggleOf(Engine, Client, HW_INPUT, k);
    ULONG t = (ULONG)*toggle & 1;
    /* A wired input records the routed signal instead of the hardware's. */
    CopyHalf(ClientHalf(Engine, Client, HW_INPUT, k, t, Frames), RecordSource(Engine, Deferred, Client, k), Frames);
    *toggle = (LONG)(1 - t);
  }
}

static VOID RecordPart(PeriodEngine *Engine, DeferredClears *Deferred, ULONG Frames)
{
  for (ULONG client = 0; client < CLIENT_COUNT; client++) {
    ULONG mask = OpenMask(Engine, client, HW_INPUT);
    if (mask == 0)
      continue;
    if (client == CLIENT_ASIO)
      BumpAsioStall(Engine, 1);
    RecordClient(Engine, Deferred, client, mask, Frames);
  }
}

/* Channels K and K + 1 both open for the client, both played onto the
 * card, and both first (or both later) writers of their halves. */
static BOOLEAN PlaysPair(PeriodEngine *Engine, ULONG Client, ULONG Mask, ULONG K, const LONG *OutputCount)
{
  return (K & 1) == 0 && (Mask & (3u << K)) == (3u << K) && !RoutedOffCard(Engine, Client, K) &&
         !RoutedOffCard(Engine, Client, K + 1) && (OutputCount[K] > 0) == (OutputCount[K + 1] > 0);
}

/* Two channels' moves into their idle playback halves, the deferred
 * clears of those halves settled first. */
static VOID PlaybackPairMove(PeriodEngine *Engine, DeferredClears *Deferred, ULONG K, const SampleHalf &Source0,
                             const SampleHalf &Source1, ULONG Frames, BOOLEAN Add)
{
  ULONG h0 = IdleHalf(Engine, HW_OUTPUT, K), h1 = IdleHalf(Engine, HW_OUTPUT, K + 1);
  PlaybackWritten(Engine, Deferred, K, h0, MoveWrite(Source0, Add), Frames);
  PlaybackWritten(Engine, Deferred, K + 1, h1, MoveWrite(Source1, Add), Frames);
  MoveHalfPair(DmaHalf(Engine, HW_OUTPUT, K, h0), Source0, DmaHalf(Engine, HW_OUTPUT, K + 1, h1), Source1, Frames, Add);
}

static VOID PlaybackMove(PeriodEngine *Engine, DeferredClears *Deferred, ULONG K, const SampleHalf &Source,
                         ULONG Frames, BOOLEAN Add)
{
  ULONG h = IdleHalf(Engine, HW_OUTPUT, K);
  PlaybackWritten(Engine, Deferred, K, h, MoveWrite(Source, Add), Frames);
  CopyOrAddHalf(DmaHalf(Engine, HW_OUTPUT, K, h), Source, Frames, Add);
}

static VOID PlaybackClear(PeriodEngine *Engine, DeferredClears *Deferred, ULONG K, ULONG Frames)
{
  ULONG h = IdleHalf(Engine, HW_OUTPUT, K);
  PlaybackWritten(Engine, Deferred, K, h, WRITE_WHOLE, Frames);
  ClearHalf(DmaHalf(Engine, HW_OUTPUT, K, h), Frames);
}

static VOID PlayPair(PeriodEngine *Engine, DeferredClears *Deferred, ULONG Client, ULONG K, ULONG Frames,
                     LONG *OutputCount)
{
  OutputCount[K]++;
  OutputCount[K + 1]++;
  LONG *toggle0 = HalfToggleOf(Engine, Client, HW_OUTPUT, K), *toggle1 = HalfToggleOf(Engine, Client, HW_OUTPUT, K + 1);
  ULONG t0 = (ULONG)*toggle0 & 1, t1 = (ULONG)*toggle1 & 1;
  PlaybackPairMove(Engine, Deferred, K, ClientHalf(Engine, Client, HW_OUTPUT, K, t0, Frames),
                   ClientHalf(Engine, Client, HW_OUTPUT, K + 1, t1, Frames), Frames, OutputCount[K] > 1);
  *toggle0 = (LONG)(1 - t0);
  *toggle1 = (LONG)(1 - t1);
}

static VOID PlayClient(PeriodEngine *Engine, DeferredClears *Deferred, ULONG Client, ULONG Frames, LONG *OutputCount)
{
  ULONG mask = OpenMask(Engine, Client, HW_OUTPUT);
  for (ULONG k = 0; k < HW_CHANNELS; k++) {
    if (!(mask & (1u << k)))
      continue;
    if (PlaysPair(Engine, Client, mask, k, OutputCount)) {
      PlayPair(Engine, Deferred, Client, k, Frames, OutputCount);
      k++;
      continue;
    }
    OutputCount[k]++;
    LONG *toggle = HalfToggleOf(Engine, Client, HW_OUTPUT, k);
    ULONG t = (ULONG)*toggle & 1;
    if (RoutedOffCard(Engine, Client, k)) {
      /* Also drops what an earlier client wrote here this period. */
      PlaybackClear(Engine, Deferred, k, Frames);
    } else {
      PlaybackMove(Engine, Deferred, k, ClientHalf(Engine, Client, HW_OUTPUT, k, t, Frames), Frames,
                   OutputCount[k] > 1);
    }
    *toggle = (LONG)(1 - t);
  }
}

static VOID MonitorPart(PeriodEngine *Engine, DeferredClears *Deferred, ULONG Frames, const LONG *OutputCount)
{
  if (Engine->Hardware->SoftwareMonitor && (OutputCount[0] != 0) == (OutputCount[1] != 0)) {
    PlaybackPairMove(Engine, Deferred, 0, DmaHalf(Engine, HW_INPUT, 0, IdleHalf(Engine, HW_INPUT, 0)),
                     DmaHalf(Engine, HW_INPUT, 1, IdleHalf(Engine, HW_INPUT, 1)), Frames, OutputCount[0] != 0);
    return;
  }
  for (ULONG k = 0; k < MONITORED_CHANNELS; k++) {
    if (Engine->Hardware->SoftwareMonitor) {
      SampleHalf input = DmaHalf(Engine, HW_INPUT, k, IdleHalf(Engine, HW_INPUT, k));
      PlaybackMove(Engine, Deferred, k, input, Frames, OutputCount[k] != 0);
    } else if (OutputCount[k] == 0) {
      PlaybackClear(Engine, Deferred, k, Frames);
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

static VOID RoutePart(PeriodEngine *Engine, DeferredClears *Deferred, ULONG Frames)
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
      SampleHalf source = WireSource(Engine, column, k, Frames);
      PageWritten(Engine, Deferred, tc, tp, half, MoveWrite(source, fanIn[tc][tp] > 1), Frames);
      CopyOrAddHalf(MixPageHalf(Engine, tc, tp, half), source, Frames, fanIn[tc][tp] > 1);
    }
  }
}

VOID MixPeriod(PeriodEngine *Engine)
{
  ULONG frames = PeriodFrames(Engine);
  DeferredClears deferred;
  DeferIdlePlaybackClears(Engine, &deferred);

  /* Taken with an exchange: a period end noted by the interrupt while
   * this runs stays pending for the next run. */
  if (InterlockedExchange((volatile LONG *)&Engine->RecordPending, 0)) {
    RecordPart(Engine, &deferred, frames);
    InterlockedExchange((volatile LONG *)&Engine->CaptureNotifyPending, 1);
  }
  BOOLEAN played = InterlockedExchange((volatile LONG *)&Engine->PlaybackPending, 0) != 0;
  if (played) {
    LONG outputCount[HW_CHANNELS] = {0};
    for (ULONG i = 0; i < RTL_NUMBER_OF(PeriodPlayingClients); i++)
      PlayClient(Engine, &deferred, PeriodPlayingClients[i], frames, outputCount);
    MonitorPart(Engine, &deferred, frames, outputCount);
    RoutePart(Engine, &deferred, frames);
  }
  ClearDeferred(Engine, &deferred, frames);
  if (played)
    InterlockedExchange((volatile LONG *)&Engine->RenderNotifyPending, 1);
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
