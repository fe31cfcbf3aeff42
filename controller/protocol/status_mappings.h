/*
 * status_mappings.h - mappings of a card's status block into the user
 * processes that ask for it (MIXER_MAP_STATUS).
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PROTOCOL_STATUS_MAPPINGS_H
#define VK_CONTROLLER_PROTOCOL_STATUS_MAPPINGS_H

#include <stdint.h>

struct CardAdapter;
struct HandleContext;

/* PASSIVE_LEVEL, in the caller's thread. MapRequest MAP_REQUEST_MAP maps
 * the adapter's status block into the calling process for the handle
 * Owner and answers its user address and a mapping identifier (both 0 and
 * STATUS_INSUFFICIENT_RESOURCES when it cannot be mapped, or
 * STATUS_FILE_CLOSED when the handle has been cleaned up meanwhile). Any
 * other value undoes the calling process's mapping that the identifier
 * and the address name, whichever card it shows (STATUS_INVALID_PARAMETER,
 * nothing changed, when they name none); both come back as sent. */
NTSTATUS MapStatusBlockToCaller(CardAdapter *Adapter, ULONG MapRequest, uint64_t *StatusMapping,
                                uint64_t *StatusAddress, HandleContext *Owner);

/* PASSIVE_LEVEL, under the user memory mutex. Undo the mappings made
 * through a handle, or all that are left, in their processes. */
VOID ReleaseHandleStatusMappingsLocked(HandleContext *Owner);
VOID ReleaseAllStatusMappingsLocked(VOID);
/* PASSIVE_LEVEL, under the user memory mutex. The adapter goes: mappings
 * of its block keep its common buffer, freed with the last of them; TRUE
 * when there are any. */
BOOLEAN KeepCommonBufferLocked(CardAdapter *Adapter);

#endif
