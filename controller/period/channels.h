/*
 * channels.h - the clients' part in the period engine: where their halves
 * lie, which of their channels are open, and the engine restart that the
 * first open and the last close cause.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PERIOD_CHANNELS_H
#define VK_CONTROLLER_PERIOD_CHANNELS_H

struct PeriodEngine;

/* Up to DISPATCH_LEVEL. Nonzero when the client has the channel open in
 * that direction (0 output, 1 input). */
ULONG IsChannelOpen(PeriodEngine *Engine, ULONG Client, ULONG Direction, ULONG Channel);
/* Up to DISPATCH_LEVEL. 1 when any channel of any client is open. */
ULONG AnyChannelOpen(PeriodEngine *Engine);
/* Up to DISPATCH_LEVEL. Whether a channel is open or an ASIO client half
 * in place: the rate must not change under them. */
BOOLEAN ChannelsInUse(PeriodEngine *Engine);

/* Up to DISPATCH_LEVEL. Points one client half at Address (NULL empties
 * it); Span is the number of bytes usable from Address. Arguments outside
 * client 0-3, direction 0-1, channel 0-3, half 0-1 are ignored. */
VOID SetClientBuffer(PeriodEngine *Engine, ULONG Client, ULONG Direction, ULONG Channel, ULONG Half, PVOID Address,
                     LONG Stride, ULONG Span);

/* PASSIVE_LEVEL (waits 20 ms when it restarts the engines). Opens (Open
 * nonzero) or closes a channel; its client half starts again at 0. The
 * first open and the last close restart the engines unless software
 * monitoring is on. An out-of-range argument changes nothing. Returns the
 * playback half noted at the last period end. */
LONG OpenChannel(PeriodEngine *Engine, ULONG Client, ULONG Direction, ULONG Channel, ULONG Open);

/* Up to DISPATCH_LEVEL. Publishes the WDM device (index + 1) last started. */
VOID SetLastWdmDevice(PeriodEngine *Engine, ULONG Value);

/* Up to DISPATCH_LEVEL. 1 while the ASIO client has a channel open and
 * answers its periods (stall counter at most 9), else 0. */
ULONG AsioClientAlive(PeriodEngine *Engine);

#endif
