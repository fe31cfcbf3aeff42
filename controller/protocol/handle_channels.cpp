/*
 * handle_channels.cpp - which handle holds each ASIO channel of a card,
 * and the closing of a handle's channels at its cleanup.
 *
 * The holders change only together with the channels, under the hardware
 * object's reconfiguration mutex, which the channel switch takes again
 * inside (the mutex is recursive): so a cleanup never closes a channel
 * that another handle opens at the same time. A channel opened again by
 * another handle is that handle's from then on. The holders are kept in
 * the adapter, whose channels they describe: a new adapter starts with
 * every channel closed and no holder.
 */
#include "ddk.h"

#include "controller/card_adapter.h"
#include "controller/hw/hw_controller.h"
#include "controller/period/asio_output.h"
#include "controller/period/channels.h"
#include "controller/protocol/handle_channels.h"

static HandleContext **HolderOf(CardAdapter *Adapter, ULONG Direction, ULONG Channel)
{
  return &Adapter->AsioChannelHolders[Direction * HW_CHANNELS + Channel];
}

/* Under the reconfiguration mutex. */
static VOID NoteHolders(CardAdapter *Adapter, HandleContext *Handle, ULONG OutputMask, ULONG InputMask, ULONG Run)
{
  HandleContext *holder = Run ? Handle : NULL;
  for (ULONG ch = 0; ch < HW_CHANNELS; ch++) {
    if ((OutputMask >> ch) & 1)
      *HolderOf(Adapter, HW_OUTPUT, ch) = holder;
    if ((InputMask >> ch) & 1)
      *HolderOf(Adapter, HW_INPUT, ch) = holder;
  }
}

LONG SwitchHandleAsioChannels(CardAdapter *Adapter, HandleContext *Handle, ULONG OutputMask, ULONG InputMask, ULONG Run)
{
  PAGED_CODE();
  LockReconfiguration(Adapter->Hardware);
  LONG half = SwitchAsioChannels(&Adapter->Engine, OutputMask, InputMask, Run);
  NoteHolders(Adapter, Handle, OutputMask, InputMask, Run);
  UnlockReconfiguration(Adapter->Hardware);
  return half;
}

LONG SwitchHandleAsioChannelsWide(CardAdapter *Adapter, HandleContext *Handle, ULONG WideMask, ULONG Run)
{
  PAGED_CODE();
  LockReconfiguration(Adapter->Hardware);
  LONG half = SwitchAsioChannelsWide(&Adapter->Engine, WideMask, Run);
  NoteHolders(Adapter, Handle, WideMask, WideMask >> WIDE_INPUT_SHIFT, Run);
  UnlockReconfiguration(Adapter->Hardware);
  return half;
}

VOID CloseHandleAsioChannels(CardAdapter *Adapter, HandleContext *Handle)
{
  PAGED_CODE();
  if (Handle == NULL)
    return;
  LockReconfiguration(Adapter->Hardware);
  ULONG masks[2] = {0, 0};
  for (ULONG dir = HW_OUTPUT; dir <= HW_INPUT; dir++)
    for (ULONG ch = 0; ch < HW_CHANNELS; ch++) {
      HandleContext **holder = HolderOf(Adapter, dir, ch);
      if (*holder != Handle)
        continue;
      *holder = NULL;
      if (IsChannelOpen(&Adapter->Engine, CLIENT_ASIO, dir, ch))
        masks[dir] |= 1u << ch;
    }
  if (masks[HW_OUTPUT] | masks[HW_INPUT])
    SwitchAsioChannels(&Adapter->Engine, masks[HW_OUTPUT], masks[HW_INPUT], 0);
  UnlockReconfiguration(Adapter->Hardware);
}
