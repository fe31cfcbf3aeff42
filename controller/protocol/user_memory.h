/*
 * user_memory.h - the memory the driver shares with user processes: the
 * mappings of each card's status block (status_mappings.h) and the
 * driver-wide shared audio buffer (shared_buffer.h), both tied to the
 * handle through which they were made and serialised by one driver-wide
 * mutex (user_memory_lock.h); here, their releases.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PROTOCOL_USER_MEMORY_H
#define VK_CONTROLLER_PROTOCOL_USER_MEMORY_H

struct CardAdapter;

/* PASSIVE_LEVEL. The adapter's card goes away: its status block mappings
 * that user processes still hold are undone in their processes, and its
 * halves in the shared audio buffer are forgotten (adapter teardown, after
 * the period engine has stopped). */
VOID ReleaseAdapterUserMemory(CardAdapter *Adapter);

/* PASSIVE_LEVEL. Undoes what the handle FileObject holds: its status block
 * mappings and a shared audio buffer that it allocated (the handle's
 * cleanup). */
VOID ReleaseHandleMemory(PFILE_OBJECT FileObject);

/* PASSIVE_LEVEL. Frees the shared audio buffer if one is left (unload). */
VOID FreeLeftSharedAudioBuffer(VOID);

#endif
