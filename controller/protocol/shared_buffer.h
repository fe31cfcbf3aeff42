/*
 * shared_buffer.h - the one driver-wide buffer in which the ASIO driver
 * places the halves of its channels: allocated for a handle and mapped
 * into that handle's process, pointed into by the ASIO client halves of
 * any card, and freed on request, at that handle's cleanup or at unload.
 * A buffer that another handle replaces (its client no longer answers)
 * leaves every card's halves at once, but its pages stay mapped in its
 * owner's process until the owner frees a buffer or its handle is cleaned
 * up, so that a program that still uses it never touches unmapped memory.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PROTOCOL_SHARED_BUFFER_H
#define VK_CONTROLLER_PROTOCOL_SHARED_BUFFER_H

#include <stdint.h>

struct CardAdapter;
struct HandleContext;

/* The most the ASIO driver asks for: 1024 frames of 64 channel halves of
 * 8 bytes. */
#define SHARED_AUDIO_MAX_BYTES (1024u * 64u * 8u)

/* PASSIVE_LEVEL, in the caller's thread: ASIO_ALLOC_BUFFER. Size 0 frees
 * the buffers that Owner allocated (STATUS_SUCCESS, nothing written at
 * BufferPointer); one of another handle stays in use. Else the
 * caller's 8-byte variable at BufferPointer is checked for writing first
 * (the exception's status and nothing changed when it cannot be written)
 * and then receives the user address of a new zeroed buffer, or 0 with:
 * STATUS_INVALID_PARAMETER above SHARED_AUDIO_MAX_BYTES,
 * STATUS_UNSUCCESSFUL while a live ASIO client of the adapter's card holds
 * the buffer there, STATUS_FILE_CLOSED when the handle Owner has been
 * cleaned up, STATUS_INSUFFICIENT_RESOURCES when it cannot be made. */
NTSTATUS AllocateSharedAudioBuffer(CardAdapter *Adapter, ULONG Size, uint64_t BufferPointer, HandleContext *Owner,
                                   KPROCESSOR_MODE Mode);

/* PASSIVE_LEVEL: ASIO_SET_BUFFER. Points one ASIO client half of the
 * adapter's card at BufferAddress, a user address inside the buffer, or
 * empties it for 0. Nothing without a buffer; STATUS_INVALID_PARAMETER,
 * the half unchanged, for a direction, channel or half out of range, an
 * address outside the buffer or a stride below 1. */
NTSTATUS SetSharedBufferHalf(CardAdapter *Adapter, ULONG Capture, ULONG Channel, ULONG Half, uint64_t BufferAddress,
                             ULONG Stride);

/* PASSIVE_LEVEL. Whether the buffer exists. */
BOOLEAN SharedAudioBufferExists(VOID);

/* PASSIVE_LEVEL, under the user memory mutex. Frees the buffers that the
 * handle Owner allocated (the one in use and those given up), or all of
 * them; forgets the adapter's halves in the buffer. */
VOID ReleaseHandleSharedBuffersLocked(HandleContext *Owner);
VOID FreeAllSharedAudioBuffersLocked(VOID);
VOID ForgetSharedBufferUserLocked(CardAdapter *Adapter);

#endif
