/*
 * handle_context.cpp - the contexts of the handles on the card (see
 * handle_context.h), kept in the file object's FsContext and, for unload,
 * in one list under the user memory mutex.
 */
#include "ddk.h"

#include "controller/protocol/handle_context.h"
#include "controller/protocol/user_memory_lock.h"
#include "controller/vkdrv.h"

static LIST_ENTRY HandleContexts = {&HandleContexts, &HandleContexts};

NTSTATUS CreateHandleContext(PFILE_OBJECT File)
{
  PAGED_CODE();
  if (File == NULL)
    return STATUS_INVALID_PARAMETER;
  HandleContext *context = (HandleContext *)ExAllocatePoolWithTag(NonPagedPool, sizeof(HandleContext), PNP_POWER_TAG);
  if (context == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(context, sizeof(*context));
  context->File = File;
  LockUserMemory();
  InsertTailList(&HandleContexts, &context->Link);
  UnlockUserMemory();
  File->FsContext = context;
  return STATUS_SUCCESS;
}

HandleContext *HandleContextOf(PFILE_OBJECT File) { return File != NULL ? (HandleContext *)File->FsContext : NULL; }

static VOID FreeContextLocked(HandleContext *Context)
{
  RemoveEntryList(&Context->Link);
  Context->File->FsContext = NULL;
  ExFreePoolWithTag(Context, PNP_POWER_TAG);
}

VOID FreeHandleContext(PFILE_OBJECT File)
{
  PAGED_CODE();
  LockUserMemory();
  HandleContext *context = HandleContextOf(File);
  if (context != NULL)
    FreeContextLocked(context);
  UnlockUserMemory();
}

VOID FreeLeftHandleContextsLocked(VOID)
{
  PAGED_CODE();
  while (!IsListEmpty(&HandleContexts))
    FreeContextLocked(CONTAINING_RECORD(HandleContexts.Flink, HandleContext, Link));
}
