/*
 * handle_channels.h - the ASIO channels that handles on the card hold.
 * An ASIO host opens its channels through its handle and may die without
 * closing them; its handle's cleanup then closes the channels that the
 * handle opened and that no other handle has opened since, so that a
 * dead host leaves no channel open to refuse latency changes or keep the
 * period engine moving its halves. The WDM driver's channels, opened by
 * direct calls, belong to no handle.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PROTOCOL_HANDLE_CHANNELS_H
#define VK_CONTROLLER_PROTOCOL_HANDLE_CHANNELS_H

struct CardAdapter;
struct HandleContext;

/* PASSIVE_LEVEL. ASIO_START_STOP and ASIO_START_STOP_WIDE for the request
 * of Handle (NULL: no handle holds what it opens): the channels switched
 * as the period engine does, and Handle noted as the holder of those it
 * opened. Return the playback half. */
LONG SwitchHandleAsioChannels(CardAdapter *Adapter, struct HandleContext *Handle, ULONG OutputMask, ULONG InputMask,
                              ULONG Run);
LONG SwitchHandleAsioChannelsWide(CardAdapter *Adapter, struct HandleContext *Handle, ULONG WideMask, ULONG Run);

/* PASSIVE_LEVEL, at the handle's cleanup. Closes the ASIO channels that
 * Handle holds, as the host's own stop would. Nothing for NULL. */
VOID CloseHandleAsioChannels(CardAdapter *Adapter, struct HandleContext *Handle);

#endif
