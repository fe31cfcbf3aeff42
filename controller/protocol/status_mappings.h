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

/* PASSIVE_LEVEL, in the caller's thread. MapRequest MAP_REQUEST_MAP maps
 * the adapter's status block into the calling process for the handle File
 * and answers its user address and a mapping identifier (both 0 and
 * STATUS_INSUFFICIENT_RESOURCES when it cannot be mapped). Any other value
 * undoes the calling process's mapping that the identifier and the address
 * name, whichever card it shows (STATUS_INVALID_PARAMETER, nothing
 * changed, when they name none); both come back as sent. */
NTSTATUS MapStatusBlockToCaller(CardAdapter *Adapter, ULONG MapRequest, uint64_t *StatusMapping,
                                uint64_t *StatusAddress, PFILE_OBJECT File);

/* PASSIVE_LEVEL, under the user memory mutex. Undo the mappings made
 * through a handle, or of one card's block, in their processes. */
VOID ReleaseHandleStatusMappingsLocked(PFILE_OBJECT File);
VOID ReleaseAdapterStatusMappingsLocked(CardAdapter *Adapter);

#endif
