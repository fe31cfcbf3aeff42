/*
 * miniports.h - the creators of the driver's two miniports, as the adapter
 * calls them when it installs a pair's subdevices: each allocates its
 * miniport zero-filled from PoolType (tag "PcCr"), constructed with
 * OuterUnknown, and returns it in *Unknown with one reference taken
 * through its primary interface. The class identifier is not used.
 *
 * The adapter argument that the port's Init hands each miniport is the
 * address of the driver's ControllerInterface record (controller_interface.h):
 * the miniports read CommandRoutine, CommandContext and, as their device
 * index, ChildIndex from it.
 *
 * PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES when the allocation fails.
 */
#ifndef VK_WDM_MINIPORTS_H
#define VK_WDM_MINIPORTS_H

#include "ddk_ks.h"

typedef NTSTATUS (*MiniportCreator)(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

/* CMiniportWave (IMiniportWavePci), miniport_wave.cpp. */
NTSTATUS CreateMiniportWave(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);
/* CMiniportTopology (IMiniportTopology), miniport_topology.cpp. */
NTSTATUS CreateMiniportTopology(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

#endif
