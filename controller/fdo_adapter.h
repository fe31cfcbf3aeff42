/*
 * fdo_adapter.h - the card FDO's hold on its adapter.
 *
 * The adapter goes away at a stop, a surprise removal or the removal, while
 * device-control requests and cleanups may still be working with it on
 * other threads. A request therefore takes the adapter with
 * ReferenceFdoAdapter and gives it back with DereferenceFdoAdapter; the
 * destruction first takes the adapter out of the FDO, so that no new
 * request gets it, then waits until the requests that have it are done.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_FDO_ADAPTER_H
#define VK_CONTROLLER_FDO_ADAPTER_H

#include "controller/device_extensions.h"

/* Any IRQL up to DISPATCH_LEVEL. */
VOID InitFdoAdapterHold(FdoExtension *Extension);
/* The adapter with a use counted on it, or NULL when the card has none;
 * a non-NULL result must be given back with DereferenceFdoAdapter. */
CardAdapter *ReferenceFdoAdapter(FdoExtension *Extension);
VOID DereferenceFdoAdapter(FdoExtension *Extension);

/* PASSIVE_LEVEL, from the PnP requests only. */
VOID InstallFdoAdapter(FdoExtension *Extension, CardAdapter *Adapter);
/* Destroys the adapter once its users are done; nothing when there is
 * none, so that whichever of stop, surprise removal and removal comes
 * first destroys it, once. */
VOID DestroyFdoAdapter(FdoExtension *Extension);

#endif
