/*
 * status_mappings.cpp - mappings of a card's status block into user
 * processes (see status_mappings.h).
 *
 * Every mapping has a record in one driver-wide list, under the user memory
 * mutex: the descriptor of the block, the user address, the process it is
 * mapped into (referenced, so that the record can always attach to it) and
 * the context of the handle it was made through. A request names a mapping
 * by the record's identifier, a counter that never repeats and is no
 * kernel address, and by its address; only the process that holds the
 * mapping may undo it. The records are pool of the user mappings' tag, the
 * shared audio buffer's.
 *
 * A mapping stays valid in its process until the process undoes it or
 * closes the handle, also when the card goes away under a program that is
 * still reading the block (which then says DeviceRemoved): the card's
 * common buffer, in which the block lies, is then kept by its mappings and
 * freed with the last of them.
 */
#include "ddk.h"

#include "command_block.h"
#include "controller/card_adapter.h"
#include "controller/protocol/caller_memory.h"
#include "controller/protocol/handle_context.h"
#include "controller/protocol/status_mappings.h"
#include "controller/protocol/user_memory_lock.h"
#include "controller/vkdrv.h"

typedef struct StatusMappingRecord {
  LIST_ENTRY Link;
  uint64_t Id;
  CardAdapter *Adapter; /* whose block is mapped; NULL once it has gone */
  PVOID KeptBuffer;     /* the gone card's common buffer, kept for the mapping */
  PMDL Mdl;
  PVOID UserAddress;
  PEPROCESS Process;    /* referenced */
  HandleContext *Owner; /* the handle that owns the mapping */
} StatusMappingRecord;

static LIST_ENTRY StatusMappings = {&StatusMappings, &StatusMappings};
static uint64_t NextMappingId = 1;

static BOOLEAN BufferStillKept(PVOID Buffer)
{
  for (PLIST_ENTRY e = StatusMappings.Flink; e != &StatusMappings; e = e->Flink) {
    if (CONTAINING_RECORD(e, StatusMappingRecord, Link)->KeptBuffer == Buffer)
      return TRUE;
  }
  return FALSE;
}

static VOID FreeMapping(StatusMappingRecord *Record)
{
  RemoveEntryList(&Record->Link);
  UnmapFromProcess(Record->Mdl, Record->UserAddress, Record->Process);
  IoFreeMdl(Record->Mdl);
  ObDereferenceObject(Record->Process);
  if (Record->KeptBuffer != NULL && !BufferStillKept(Record->KeptBuffer))
    MmFreeContiguousMemory(Record->KeptBuffer);
  ExFreePoolWithTag(Record, SHARED_AUDIO_TAG);
}

static NTSTATUS MapStatusBlock(CardAdapter *Adapter, uint64_t *StatusMapping, uint64_t *StatusAddress,
                               HandleContext *Owner)
{
  *StatusMapping = 0;
  *StatusAddress = 0;
  /* Its cleanup has run: a mapping now would outlive the handle. */
  if (Owner == NULL || Owner->CleanedUp)
    return STATUS_FILE_CLOSED;
  StatusMappingRecord *record =
      (StatusMappingRecord *)ExAllocatePoolWithTag(NonPagedPool, sizeof(StatusMappingRecord), SHARED_AUDIO_TAG);
  if (record == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(record, sizeof(*record));
  record->Mdl = DescribeNonPagedMemory(Adapter->StatusBlockAddress, STATUS_BLOCK_BYTES);
  if (record->Mdl == NULL || !NT_SUCCESS(MapIntoCurrentProcess(record->Mdl, &record->UserAddress))) {
    if (record->Mdl != NULL)
      IoFreeMdl(record->Mdl);
    ExFreePoolWithTag(record, SHARED_AUDIO_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  record->Adapter = Adapter;
  record->Owner = Owner;
  record->Process = IoGetCurrentProcess();
  ObReferenceObject(record->Process);
  record->Id = NextMappingId++;
  InsertTailList(&StatusMappings, &record->Link);

  *StatusMapping = record->Id;
  *StatusAddress = (uint64_t)(ULONG_PTR)record->UserAddress;
  return STATUS_SUCCESS;
}

static NTSTATUS UnmapStatusBlock(uint64_t StatusMapping, uint64_t StatusAddress)
{
  PEPROCESS process = IoGetCurrentProcess();
  for (PLIST_ENTRY e = StatusMappings.Flink; e != &StatusMappings; e = e->Flink) {
    StatusMappingRecord *record = CONTAINING_RECORD(e, StatusMappingRecord, Link);
    if (record->Id == StatusMapping && record->Process == process &&
        (uint64_t)(ULONG_PTR)record->UserAddress == StatusAddress) {
      FreeMapping(record);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS MapStatusBlockToCaller(CardAdapter *Adapter, ULONG MapRequest, uint64_t *StatusMapping,
                                uint64_t *StatusAddress, HandleContext *Owner)
{
  PAGED_CODE();
  LockUserMemory();
  NTSTATUS status = MapRequest == MAP_REQUEST_MAP ? MapStatusBlock(Adapter, StatusMapping, StatusAddress, Owner)
                                                  : UnmapStatusBlock(*StatusMapping, *StatusAddress);
  UnlockUserMemory();
  return status;
}

VOID ReleaseHandleStatusMappingsLocked(HandleContext *Owner)
{
  PAGED_CODE();
  PLIST_ENTRY e = StatusMappings.Flink;
  while (e != &StatusMappings) {
    StatusMappingRecord *record = CONTAINING_RECORD(e, StatusMappingRecord, Link);
    e = e->Flink;
    if (record->Owner == Owner)
      FreeMapping(record);
  }
}

VOID ReleaseAllStatusMappingsLocked(VOID)
{
  PAGED_CODE();
  while (!IsListEmpty(&StatusMappings))
    FreeMapping(CONTAINING_RECORD(StatusMappings.Flink, StatusMappingRecord, Link));
}

BOOLEAN KeepCommonBufferLocked(CardAdapter *Adapter)
{
  PAGED_CODE();
  BOOLEAN kept = FALSE;
  for (PLIST_ENTRY e = StatusMappings.Flink; e != &StatusMappings; e = e->Flink) {
    StatusMappingRecord *record = CONTAINING_RECORD(e, StatusMappingRecord, Link);
    if (record->Adapter == Adapter) {
      record->Adapter = NULL;
      record->KeptBuffer = Adapter->CommonBuffer;
      kept = TRUE;
    }
  }
  return kept;
}
