/*
 * asio_output.h - the ASIO client's way into the period engine: its halves,
 * starting and stopping its channels, and the output-ready command that
 * plays and routes the half the host has just filled.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PERIOD_ASIO_OUTPUT_H
#define VK_CONTROLLER_PERIOD_ASIO_OUTPUT_H

struct PeriodEngine;

/* PASSIVE_LEVEL, from the ASIO driver's streaming thread; takes only
 * EngineLock, never the reconfiguration mutex. Copies (or, where a WDM
 * client plays the same output, adds) each open ASIO output's ReadyHalf
 * into the card's idle playback half and feeds its wires. ReadyHalf comes
 * from user mode: only 0 and 1 name a half, anything else is refused with
 * STATUS_INVALID_PARAMETER and changes nothing. ReadyFlag is not used. */
NTSTATUS MixAsioOutputs(PeriodEngine *Engine, ULONG ReadyHalf, ULONG ReadyFlag);

/* Up to DISPATCH_LEVEL. One ASIO client half (Capture: 1 input, 0 output). */
VOID SetAsioClientBuffer(PeriodEngine *Engine, ULONG Capture, ULONG Channel, ULONG Half, PVOID Address, LONG Stride,
                         ULONG Span);

/* Up to DISPATCH_LEVEL. The running N changes from Frames: the ASIO client
 * laid its halves out for Frames frames each, one after the other, so a
 * half keeps at most the bytes of Frames frames until the client sets it
 * again. A half that cannot hold the new N is then skipped (silent)
 * instead of reaching into its neighbour. */
VOID KeepAsioHalvesToFrames(PeriodEngine *Engine, ULONG Frames);

/* PASSIVE_LEVEL. Opens (Run nonzero) or closes the ASIO outputs and inputs
 * of the masks' bits 0-3, then clears the playback halves and mix pages.
 * Returns the playback half. */
LONG SwitchAsioChannels(PeriodEngine *Engine, ULONG OutputMask, ULONG InputMask, ULONG Run);

/* The wide mask: bits 0-15 outputs, 16-31 inputs. */
#define WIDE_INPUT_SHIFT  16u
#define WIDE_CHANNEL_BITS 16u

/* PASSIVE_LEVEL. Bits 0-15 outputs, 16-31 inputs; only channels 0-3 exist.
 * Clears the playback halves and mix pages only when stopping. Returns the
 * playback half. */
LONG SwitchAsioChannelsWide(PeriodEngine *Engine, ULONG WideMask, ULONG Run);

#endif
