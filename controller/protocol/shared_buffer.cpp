/*
 * shared_buffer.cpp - the driver-wide shared audio buffer (see
 * shared_buffer.h).
 *
 * The buffer is mapped into a user process, which can then read and write
 * every byte of the pages it lies in; so it is made of whole pages of its
 * own (pool allocations of a page or more start on a page), zeroed before
 * the mapping. Its descriptor remembers the process it is mapped into
 * (referenced), the context of the handle that allocated it, and the cards
 * whose ASIO client halves point into it: before the buffer is given up,
 * those halves are emptied under each card's EngineLock, so the period
 * engine never touches freed memory. A buffer given up on another handle's
 * request (replaced since its client no longer answers) waits, still
 * mapped, among the given-up buffers until its owner frees a buffer or is
 * cleaned up.
 *
 * Everything here runs under the user memory mutex; the period engine sees
 * only the client halves.
 */
#include "ddk.h"

#include "controller/card_adapter.h"
#include "controller/hw/hw_controller.h"
#include "controller/period/asio_output.h"
#include "controller/period/channels.h"
#include "controller/protocol/caller_memory.h"
#include "controller/protocol/handle_context.h"
#include "controller/protocol/shared_buffer.h"
#include "controller/protocol/user_memory_lock.h"
#include "controller/vkdrv.h"

/* A card whose ASIO client halves point into the buffer. */
typedef struct BufferUser {
  LIST_ENTRY Link;
  CardAdapter *Adapter;
} BufferUser;

typedef struct SharedAudioBuffer {
  PMDL Mdl;
  PVOID KernelAddress;
  PVOID UserAddress;    /* in Process */
  ULONG Size;           /* bytes asked for */
  ULONG AllocatedBytes; /* whole pages */
  PEPROCESS Process;    /* referenced */
  HandleContext *Owner; /* the handle that allocated it */
  LIST_ENTRY Users;     /* BufferUser */
  LIST_ENTRY GivenUp;   /* in GivenUpBuffers once given up */
} SharedAudioBuffer;

static SharedAudioBuffer *TheBuffer;
static LIST_ENTRY GivenUpBuffers = {&GivenUpBuffers, &GivenUpBuffers};

static VOID EmptyAsioHalves(CardAdapter *Adapter)
{
  for (ULONG capture = 0; capture <= HW_INPUT; capture++) {
    for (ULONG channel = 0; channel < HW_CHANNELS; channel++) {
      for (ULONG half = 0; half < HW_HALVES; half++)
        SetAsioClientBuffer(&Adapter->Engine, capture, channel, half, NULL, 0, 0);
    }
  }
}

/* No card's halves point into the buffer any more. */
static VOID LeaveUsers(SharedAudioBuffer *Buffer)
{
  while (!IsListEmpty(&Buffer->Users)) {
    BufferUser *user = CONTAINING_RECORD(RemoveHeadList(&Buffer->Users), BufferUser, Link);
    EmptyAsioHalves(user->Adapter);
    ExFreePoolWithTag(user, SHARED_AUDIO_TAG);
  }
}

/* Frees a descriptor and what it holds, also one only partly built. */
static VOID DestroyBuffer(SharedAudioBuffer *Buffer)
{
  LeaveUsers(Buffer);
  if (Buffer->UserAddress != NULL)
    UnmapFromProcess(Buffer->Mdl, Buffer->UserAddress, Buffer->Process);
  if (Buffer->Process != NULL)
    ObDereferenceObject(Buffer->Process);
  if (Buffer->Mdl != NULL)
    IoFreeMdl(Buffer->Mdl);
  if (Buffer->KernelAddress != NULL)
    ExFreePoolWithTag(Buffer->KernelAddress, SHARED_AUDIO_TAG);
  ExFreePoolWithTag(Buffer, SHARED_AUDIO_TAG);
}

/* A zeroed buffer of Size bytes mapped into the calling process for Owner. */
static NTSTATUS CreateBuffer(ULONG Size, HandleContext *Owner, SharedAudioBuffer **Result)
{
  SharedAudioBuffer *buffer =
      (SharedAudioBuffer *)ExAllocatePoolWithTag(NonPagedPool, sizeof(SharedAudioBuffer), SHARED_AUDIO_TAG);
  if (buffer == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(buffer, sizeof(*buffer));
  InitializeListHead(&buffer->Users);
  InitializeListHead(&buffer->GivenUp);
  buffer->Size = Size;
  buffer->AllocatedBytes = (ULONG)ROUND_TO_PAGES(Size);
  buffer->Owner = Owner;

  buffer->KernelAddress = ExAllocatePoolWithTag(NonPagedPool, buffer->AllocatedBytes, SHARED_AUDIO_TAG);
  if (buffer->KernelAddress != NULL) {
    RtlZeroMemory(buffer->KernelAddress, buffer->AllocatedBytes);
    buffer->Mdl = DescribeNonPagedMemory(buffer->KernelAddress, buffer->AllocatedBytes);
  }
  if (buffer->Mdl == NULL || !NT_SUCCESS(MapIntoCurrentProcess(buffer->Mdl, &buffer->UserAddress))) {
    DestroyBuffer(buffer);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  buffer->Process = IoGetCurrentProcess();
  ObReferenceObject(buffer->Process);
  *Result = buffer;
  return STATUS_SUCCESS;
}

/* The buffer in use goes: freed when Requester owns it, else given up
 * (its halves emptied, its pages left to its owner). */
static VOID DisposeBufferLocked(HandleContext *Requester)
{
  SharedAudioBuffer *buffer = TheBuffer;
  if (buffer == NULL)
    return;
  TheBuffer = NULL;
  if (buffer->Owner == Requester) {
    DestroyBuffer(buffer);
  } else {
    LeaveUsers(buffer);
    InsertTailList(&GivenUpBuffers, &buffer->GivenUp);
  }
}

/* Frees the given-up buffers of Owner, or all of them for NULL. */
static VOID FreeGivenUpLocked(HandleContext *Owner)
{
  PLIST_ENTRY e = GivenUpBuffers.Flink;
  while (e != &GivenUpBuffers) {
    SharedAudioBuffer *buffer = CONTAINING_RECORD(e, SharedAudioBuffer, GivenUp);
    e = e->Flink;
    if (Owner == NULL || buffer->Owner == Owner) {
      RemoveEntryList(&buffer->GivenUp);
      DestroyBuffer(buffer);
    }
  }
}

VOID ReleaseHandleSharedBuffersLocked(HandleContext *Owner)
{
  PAGED_CODE();
  if (Owner == NULL)
    return;
  if (TheBuffer != NULL && TheBuffer->Owner == Owner)
    DisposeBufferLocked(Owner);
  FreeGivenUpLocked(Owner);
}

VOID FreeAllSharedAudioBuffersLocked(VOID)
{
  PAGED_CODE();
  if (TheBuffer != NULL)
    DestroyBuffer(TheBuffer);
  TheBuffer = NULL;
  FreeGivenUpLocked(NULL);
}

VOID ForgetSharedBufferUserLocked(CardAdapter *Adapter)
{
  PAGED_CODE();
  if (TheBuffer == NULL)
    return;
  for (PLIST_ENTRY e = TheBuffer->Users.Flink; e != &TheBuffer->Users; e = e->Flink) {
    BufferUser *user = CONTAINING_RECORD(e, BufferUser, Link);
    if (user->Adapter == Adapter) {
      RemoveEntryList(e);
      ExFreePoolWithTag(user, SHARED_AUDIO_TAG);
      return;
    }
  }
}

BOOLEAN SharedAudioBufferExists(VOID)
{
  PAGED_CODE();
  LockUserMemory();
  BOOLEAN exists = TheBuffer != NULL;
  UnlockUserMemory();
  return exists;
}

/* A size-0 request frees the requester's own buffers. Another handle's
 * buffer in use stays: the request comes from a host that has been
 * replaced and is disposing, and the host that took over goes on. */
static NTSTATUS FreeForHandle(HandleContext *Requester)
{
  LockUserMemory();
  if (TheBuffer != NULL && TheBuffer->Owner == Requester)
    DisposeBufferLocked(Requester);
  if (Requester != NULL)
    FreeGivenUpLocked(Requester);
  UnlockUserMemory();
  return STATUS_SUCCESS;
}

/* Under the mutex: the old buffer goes only when no live client holds it. */
static NTSTATUS ReplaceBufferLocked(CardAdapter *Adapter, ULONG Size, HandleContext *Owner)
{
  /* Its cleanup has run: a buffer now would outlive the handle. */
  if (Owner == NULL || Owner->CleanedUp)
    return STATUS_FILE_CLOSED;
  if (Size > SHARED_AUDIO_MAX_BYTES)
    return STATUS_INVALID_PARAMETER;
  if (TheBuffer != NULL && AsioClientAlive(&Adapter->Engine))
    return STATUS_UNSUCCESSFUL;
  DisposeBufferLocked(Owner);
  FreeGivenUpLocked(Owner);
  return CreateBuffer(Size, Owner, &TheBuffer);
}

NTSTATUS AllocateSharedAudioBuffer(CardAdapter *Adapter, ULONG Size, uint64_t BufferPointer, HandleContext *Owner,
                                   KPROCESSOR_MODE Mode)
{
  PAGED_CODE();
  if (Size == 0)
    return FreeForHandle(Owner);

  /* Locked before anything changes, so that the answer cannot fail to
   * arrive once the buffer is mapped. */
  CallerRange variable;
  NTSTATUS status = LockCallerRange(&variable, BufferPointer, sizeof(uint64_t), Mode, IoWriteAccess);
  if (!NT_SUCCESS(status))
    return status;

  uint64_t answer = 0;
  LockUserMemory();
  status = ReplaceBufferLocked(Adapter, Size, Owner);
  if (NT_SUCCESS(status))
    answer = (uint64_t)(ULONG_PTR)TheBuffer->UserAddress;
  UnlockUserMemory();

  RtlCopyMemory(variable.System, &answer, sizeof(answer));
  UnlockCallerRange(&variable);
  return status;
}

/* Under the mutex: the adapter is among the buffer's users. */
static NTSTATUS NoteBufferUserLocked(CardAdapter *Adapter)
{
  for (PLIST_ENTRY e = TheBuffer->Users.Flink; e != &TheBuffer->Users; e = e->Flink) {
    if (CONTAINING_RECORD(e, BufferUser, Link)->Adapter == Adapter)
      return STATUS_SUCCESS;
  }
  BufferUser *user = (BufferUser *)ExAllocatePoolWithTag(NonPagedPool, sizeof(BufferUser), SHARED_AUDIO_TAG);
  if (user == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  user->Adapter = Adapter;
  InsertTailList(&TheBuffer->Users, &user->Link);
  return STATUS_SUCCESS;
}

static BOOLEAN HalfInRange(ULONG Capture, ULONG Channel, ULONG Half)
{
  return Capture <= HW_INPUT && Channel < HW_CHANNELS && Half < HW_HALVES;
}

static NTSTATUS SetHalfLocked(CardAdapter *Adapter, ULONG Capture, ULONG Channel, ULONG Half, uint64_t BufferAddress,
                              ULONG Stride)
{
  if (TheBuffer == NULL)
    return STATUS_SUCCESS;
  if (!HalfInRange(Capture, Channel, Half))
    return STATUS_INVALID_PARAMETER;
  if (BufferAddress == 0) {
    SetAsioClientBuffer(&Adapter->Engine, Capture, Channel, Half, NULL, 0, 0);
    return STATUS_SUCCESS;
  }
  /* On the full 64 bits: an address below the buffer wraps to an offset
   * far beyond its size. */
  uint64_t offset = BufferAddress - (uint64_t)(ULONG_PTR)TheBuffer->UserAddress;
  if (offset >= TheBuffer->Size || (LONG)Stride < 1)
    return STATUS_INVALID_PARAMETER;
  NTSTATUS status = NoteBufferUserLocked(Adapter);
  if (!NT_SUCCESS(status))
    return status;
  SetAsioClientBuffer(&Adapter->Engine, Capture, Channel, Half, (PUCHAR)TheBuffer->KernelAddress + offset, (LONG)Stride,
                      TheBuffer->Size - (ULONG)offset);
  return STATUS_SUCCESS;
}

NTSTATUS SetSharedBufferHalf(CardAdapter *Adapter, ULONG Capture, ULONG Channel, ULONG Half, uint64_t BufferAddress,
                             ULONG Stride)
{
  PAGED_CODE();
  /* Held across the check and the table update, so that a free cannot
   * run between them and leave a half in freed memory. */
  LockUserMemory();
  NTSTATUS status = SetHalfLocked(Adapter, Capture, Channel, Half, BufferAddress, Stride);
  UnlockUserMemory();
  return status;
}
