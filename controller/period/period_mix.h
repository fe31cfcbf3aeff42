/*
 * period_mix.h - one buffer period of copying, mixing and routing between
 * the card's DMA halves, the clients' halves and the routing pages.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PERIOD_PERIOD_MIX_H
#define VK_CONTROLLER_PERIOD_PERIOD_MIX_H

struct PeriodEngine;

/* Up to DISPATCH_LEVEL. The half (0 or 1) that the engine serving the
 * direction and channel is not playing or filling, read afresh from its
 * position register. */
ULONG IdleHalf(PeriodEngine *Engine, ULONG Direction, ULONG Channel);

/* DISPATCH_LEVEL, EngineLock held. Clears the idle playback halves; when
 * the interrupt noted a period end, copies the recorded halves to the
 * recording clients, mixes the WDM clients' playback into the card's idle
 * halves, adds software monitoring and feeds the routing pages. Raises the
 * capture and render notifications for the period DPC. */
VOID MixPeriod(PeriodEngine *Engine);

/* Up to DISPATCH_LEVEL, EngineLock not held. Clears both halves of the
 * four playback channels and every mix page. */
VOID ClearPlaybackAndMixPages(PeriodEngine *Engine);
/* The same with EngineLock held. */
VOID ClearPlaybackAndMixPagesLocked(PeriodEngine *Engine);
/* EngineLock held. Both playback halves of one channel and its pin's mix
 * pages in the three client columns. */
VOID ClearChannelPlaybackAndMixPages(PeriodEngine *Engine, ULONG Channel);

#endif
