/*
 * user_memory.h - the memory the driver shares with user processes: the
 * mappings of each card's status block (status_mappings.h) and the
 * driver-wide shared audio buffer (shared_buffer.h), both owned by the
 * context of the handle through which they were made (handle_context.h)
 * and serialised by one driver-wide mutex (user_memory_lock.h); here,
 * their releases.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PROTOCOL_USER_MEMORY_H
#define VK_CONTROLLER_PROTOCOL_USER_MEMORY_H

struct CardAdapter;
struct HandleContext;

/* PASSIVE_LEVEL. The adapter's card goes away, after the period engine
 * has stopped: its halves in the shared audio buffer are forgotten. */
VOID ReleaseAdapterUserMemory(CardAdapter *Adapter);

/* PASSIVE_LEVEL, at the adapter's teardown, once its hardware object has
 * marked the status block removed. TRUE when mappings of the block that
 * user processes still hold keep the common buffer (it is freed with the
 * last of them); FALSE when the caller frees it. */
BOOLEAN KeepCommonBufferForMappings(CardAdapter *Adapter);

/* PASSIVE_LEVEL. The handle's cleanup: marks its context cleaned up and
 * undoes what it owns, its status block mappings and the shared audio
 * buffers it allocated. Nothing for NULL. */
VOID ReleaseHandleMemory(HandleContext *Handle);

/* PASSIVE_LEVEL. Undoes what user memory is left (unload). */
VOID FreeLeftUserMemory(VOID);

#endif
