/*
 * channels.cpp - client halves, open channels and the engine restart.
 *
 * A channel's state is one bit of the open masks; the period engine moves
 * a channel while its bit is set, beginning with client half 0 in the
 * first period after the open. When the first channel opens or the last
 * one closes, the engines are stopped, the playback halves and mix pages
 * cleared, and the buffers laid out and started again, so that every
 * client starts on a silent, freshly aligned double buffer. With software
 * monitoring on the engines keep running instead, so the monitored inputs
 * are never interrupted.
 *
 * The tables change under EngineLock; the restart runs under the hardware
 * object's reconfiguration mutex, with the spin lock taken only around its
 * table updates.
 */
#include "ddk.h"

#include "controller/period/channels.h"
#include "controller/period/period_mix.h"
#include "controller/period/period_tables.h"

/* The pause between stopping and starting the engines, 100-ns units. */
#define ENGINE_RESTART_PAUSE 200000ll /* 20 ms */

/* Which clear a restart does. */
#define RESTART_FIRST_OPEN 0xFFFFFFFFu /* else: the channel last closed */

ULONG IsChannelOpen(PeriodEngine *Engine, ULONG Client, ULONG Direction, ULONG Channel)
{
  if (Client >= CLIENT_COUNT || Direction > HW_INPUT || Channel >= HW_CHANNELS)
    return 0;
  return Engine->OpenMasks[Client * 2 + Direction] & (1u << Channel);
}

ULONG AnyChannelOpen(PeriodEngine *Engine)
{
  for (ULONG i = 0; i < RTL_NUMBER_OF(Engine->OpenMasks); i++) {
    if (Engine->OpenMasks[i] & CHANNEL_BITS)
      return 1;
  }
  return 0;
}

BOOLEAN ChannelsInUse(PeriodEngine *Engine)
{
  if (AnyChannelOpen(Engine))
    return TRUE;
  for (ULONG dir = HW_OUTPUT; dir <= HW_INPUT; dir++)
    for (ULONG ch = 0; ch < HW_CHANNELS; ch++)
      for (ULONG h = 0; h < HW_HALVES; h++) {
        if (Engine->ClientBufferTable[ClientBufferIndex(CLIENT_ASIO, dir, ch, h)].Address != NULL)
          return TRUE;
      }
  return FALSE;
}

VOID SetClientBuffer(PeriodEngine *Engine, ULONG Client, ULONG Direction, ULONG Channel, ULONG Half, PVOID Address,
                     LONG Stride, ULONG Span)
{
  if (Client >= CLIENT_COUNT || Direction > HW_INPUT || Channel >= HW_CHANNELS || Half >= HW_HALVES)
    return;
  ClientBufferEntry entry = {NULL, 0, 0};
  if (Address != NULL) {
    entry.Address = (LONG *)Address;
    entry.Stride = Stride;
    entry.Span = Span;
  }
  KIRQL irql;
  KeAcquireSpinLock(EngineLockOf(Engine), &irql);
  Engine->ClientBufferTable[ClientBufferIndex(Client, Direction, Channel, Half)] = entry;
  KeReleaseSpinLock(EngineLockOf(Engine), irql);
}

/* PASSIVE_LEVEL, under ReconfigMutex, EngineLock not held. */
static VOID RestartEngines(PeriodEngine *Engine, ULONG Clear)
{
  HwController *hw = Engine->Hardware;
  SetEnginesRunning(hw, 0);

  KIRQL irql;
  KeAcquireSpinLock(EngineLockOf(Engine), &irql);
  if (Clear == RESTART_FIRST_OPEN)
    ClearPlaybackAndMixPagesLocked(Engine);
  else
    ClearChannelPlaybackAndMixPages(Engine, Clear);
  KeReleaseSpinLock(EngineLockOf(Engine), irql);

  StallWait(ENGINE_RESTART_PAUSE);
  LayoutBuffers(hw);
  SetEnginesRunning(hw, 1);
}

LONG OpenChannel(PeriodEngine *Engine, ULONG Client, ULONG Direction, ULONG Channel, ULONG Open)
{
  PAGED_CODE();
  if (Client >= CLIENT_COUNT || Direction > HW_INPUT || Channel >= HW_CHANNELS)
    return Engine->PlaybackHalf;

  /* Held across the decision and the restart, so that two first opens
   * cannot both restart, nor a restart overlap another reconfiguration. */
  LockReconfiguration(Engine->Hardware);

  KIRQL irql;
  KeAcquireSpinLock(EngineLockOf(Engine), &irql);
  ULONG wasOpen = AnyChannelOpen(Engine);
  ULONG *mask = &Engine->OpenMasks[Client * 2 + Direction];
  if (Open)
    *mask |= 1u << Channel;
  else
    *mask &= ~(1u << Channel);
  ULONG isOpen = AnyChannelOpen(Engine);
  *HalfToggleOf(Engine, Client, Direction, Channel) = 0;
  BOOLEAN restart = !Engine->Hardware->SoftwareMonitor && (Open ? !wasOpen : !isOpen);
  KeReleaseSpinLock(EngineLockOf(Engine), irql);

  if (restart)
    RestartEngines(Engine, Open ? RESTART_FIRST_OPEN : Channel);

  UnlockReconfiguration(Engine->Hardware);
  return Engine->PlaybackHalf;
}

VOID SetLastWdmDevice(PeriodEngine *Engine, ULONG Value)
{
  if (Engine->StatusBlock != NULL)
    Engine->StatusBlock->LastWdmDevice = Value;
}

ULONG AsioClientAlive(PeriodEngine *Engine)
{
  StatusBlock *status = Engine->StatusBlock;
  if (status == NULL)
    return 0;
  if ((OpenMask(Engine, CLIENT_ASIO, HW_OUTPUT) | OpenMask(Engine, CLIENT_ASIO, HW_INPUT)) == 0)
    return 0;
  /* The mapped block is writable by user mode: read it once. */
  ULONG stalls = *(volatile ULONG *)&status->AsioStallCount;
  return stalls <= ASIO_ALIVE_LIMIT ? 1 : 0;
}
