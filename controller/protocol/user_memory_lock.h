/*
 * user_memory_lock.h - the one driver-wide mutex of the memory shared with
 * user processes: the status block mappings and the shared audio buffer.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PROTOCOL_USER_MEMORY_LOCK_H
#define VK_CONTROLLER_PROTOCOL_USER_MEMORY_LOCK_H

/* PASSIVE_LEVEL. It may be taken again by its holder. Taken before a
 * card's EngineLock, never after it. */
VOID LockUserMemory(VOID);
VOID UnlockUserMemory(VOID);

#endif
