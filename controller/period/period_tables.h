/*
 * period_tables.h - how the period engine and the ASIO output path find
 * their halves in the engine's tables and the hardware's layout, and the
 * rules they share: which client halves are usable, which wires lead
 * somewhere, the ASIO liveness counter.
 *
 * Every function here expects EngineLock held, since the tables it reads
 * change under that lock.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PERIOD_PERIOD_TABLES_H
#define VK_CONTROLLER_PERIOD_PERIOD_TABLES_H

#include "controller/period/period_engine.h"
#include "controller/period/sample_moves.h"

#define CHANNEL_BITS     0x0Fu /* channels 0-3 of an open mask */
#define ASIO_STALL_LIMIT 10u   /* the counter stops here */
#define ASIO_ALIVE_LIMIT 9u    /* alive while at most this */

/* Mix pages and fan-in counts of every routing target. */
typedef LONG FanInCounts[LINK_COLUMNS][LINK_PINS];

/* N, the frames of one half: the hardware object's own value, never the
 * status block's published copy. */
static inline ULONG PeriodFrames(PeriodEngine *Engine) { return GetBufferFrames(Engine->Hardware); }

static inline ULONG OpenMask(PeriodEngine *Engine, ULONG Client, ULONG Direction)
{
  return Engine->OpenMasks[Client * 2 + Direction] & CHANNEL_BITS;
}

static inline LONG *HalfToggleOf(PeriodEngine *Engine, ULONG Client, ULONG Direction, ULONG Channel)
{
  return &Engine->HalfToggle[(Client * 2 + Direction) * HW_CHANNELS + Channel];
}

static inline SampleHalf DmaHalf(PeriodEngine *Engine, ULONG Direction, ULONG Channel, ULONG Half)
{
  const HalfBufferEntry *e = &Engine->Hardware->HalfBuffers[HalfBufferIndex(Direction, Channel, Half & 1)];
  SampleHalf h = {e->Address, e->Stride, e->Stride == 2};
  return h;
}

/* A client half that has no address or is too small for N samples at its
 * stride comes back empty, so that every move skips it. */
static inline SampleHalf ClientHalf(PeriodEngine *Engine, ULONG Client, ULONG Direction, ULONG Channel, ULONG Half,
                                    ULONG Frames)
{
  const ClientBufferEntry *e = &Engine->ClientBufferTable[ClientBufferIndex(Client, Direction, Channel, Half & 1)];
  SampleHalf h = {NULL, 0};
  if (e->Address != NULL && HalfFitsSpan(e->Stride, e->Span, Frames)) {
    h.Address = e->Address;
    h.Stride = e->Stride;
  }
  return h;
}

/* The hardware-input column has no pages: its entries stay empty. */
static inline SampleHalf MixPageHalf(PeriodEngine *Engine, ULONG Column, ULONG Pin, ULONG Half)
{
  const MixPageEntry *e = &Engine->MixPageTable[MixPageIndex(Column, Pin, Half & 1)];
  SampleHalf h = {e->Address, e->Stride};
  return h;
}

/* The routing table, read in place from the stored mixer record. */
static inline const LinkEntry *Link(PeriodEngine *Engine, ULONG Column, ULONG Pin)
{
  return &Engine->Hardware->StoredRecord.Links.Entry[Column][Pin];
}

/* Whether the column's wired channels are kept off the card's outputs
 * (the flag of pin 0 counts for the whole column). */
static inline BOOLEAN RoutedOffCard(PeriodEngine *Engine, ULONG Column, ULONG Pin)
{
  return Link(Engine, Column, Pin)->Active != 0 && Link(Engine, Column, 0)->OutMute == 1;
}

/* A wire's target, when it names a pin of the table; a wire that does not
 * is ignored before anything is counted or indexed with it. */
static inline BOOLEAN WireTarget(const LinkEntry *Wire, ULONG *Column, ULONG *Pin)
{
  ULONG column = (ULONG)Wire->TargetColumn, pin = (ULONG)Wire->TargetPin;
  if (column >= LINK_COLUMNS || pin >= LINK_PINS)
    return FALSE;
  *Column = column;
  *Pin = pin;
  return TRUE;
}

/* +Count, stopping at the limit. The ASIO driver clears the counter in the
 * mapped status block after every buffer switch. */
static inline VOID BumpAsioStall(PeriodEngine *Engine, ULONG Count)
{
  StatusBlock *status = Engine->StatusBlock;
  if (status == NULL)
    return;
  for (ULONG i = 0; i < Count; i++) {
    ULONG now = *(volatile ULONG *)&status->AsioStallCount;
    if (now >= ASIO_STALL_LIMIT)
      return;
    *(volatile ULONG *)&status->AsioStallCount = now + 1;
  }
}

#endif
