/*
 * user_memory.h - the memory the driver shares with user processes: the
 * mappings of each card's status block and the driver-wide shared audio
 * buffer, both tied to the handle through which they were made.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_USER_MEMORY_H
#define VK_CONTROLLER_USER_MEMORY_H

struct CardAdapter;

/* PASSIVE_LEVEL. Undoes, in their processes, the status block mappings of
 * the adapter's card that user processes still hold (adapter teardown). */
VOID ReleaseStatusBlockMappings(CardAdapter *Adapter);

/* PASSIVE_LEVEL. Undoes what the handle FileObject holds: its status block
 * mappings and a shared audio buffer that it allocated (the handle's
 * cleanup). */
VOID ReleaseHandleMemory(PFILE_OBJECT FileObject);

/* PASSIVE_LEVEL. Frees the shared audio buffer if one is left (unload). */
VOID FreeLeftSharedAudioBuffer(VOID);

#endif
