/*
 * direct_calls.h - the command routine of the direct-call interface that
 * the child device hands to the WDM driver (controller_interface.h holds
 * the codes and their parameter blocks).
 *
 * The command context is the card's FdoExtension, which lives as long as
 * the card's device: the WDM driver keeps the interface for its whole life,
 * across stops and restarts of the card, while the adapter behind it is
 * destroyed and rebuilt. Each call holds the adapter for as long as it
 * works on it, as a device-control request does.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_DIRECT_CALLS_H
#define VK_CONTROLLER_DIRECT_CALLS_H

#include "controller_interface.h"

/* Codes 3, 4 and 17 at PASSIVE_LEVEL (they wait); 6, 12 and 18 up to
 * DISPATCH_LEVEL; the others up to DISPATCH_LEVEL too, except an
 * unregistration that is to wait for a running period (PASSIVE_LEVEL).
 * CommandContext is the card's FdoExtension. Codes above 19 do nothing;
 * while the card has no adapter a call changes nothing and zeroes the
 * block's out-values (CtlFormatParams.Status: STATUS_DEVICE_NOT_READY). */
VOID NTAPI ControllerCommand(PVOID CommandContext, uint32_t Code, PVOID Params);

#endif
