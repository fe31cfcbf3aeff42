/*
 * handle_context.h - what the driver keeps for one handle on the card: a
 * context made when the handle is opened and freed when its file object
 * ends. The memory a handle owns (status block mappings, the shared audio
 * buffer) is owned by its context, never by the file object's address,
 * which a later handle may reuse.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PROTOCOL_HANDLE_CONTEXT_H
#define VK_CONTROLLER_PROTOCOL_HANDLE_CONTEXT_H

typedef struct HandleContext {
  LIST_ENTRY Link;   /* among all contexts, under the user memory mutex */
  PFILE_OBJECT File; /* whose FsContext holds it; never an owner's name */
  /* Set by the handle's cleanup, under the user memory mutex: a request
   * still running on the handle then makes nothing that would outlive it. */
  BOOLEAN CleanedUp;
} HandleContext;

/* PASSIVE_LEVEL, at IRP_MJ_CREATE: the file object's context, or
 * STATUS_INSUFFICIENT_RESOURCES. */
NTSTATUS CreateHandleContext(PFILE_OBJECT File);
/* The context of a file object opened on the card, or NULL. */
HandleContext *HandleContextOf(PFILE_OBJECT File);
/* PASSIVE_LEVEL, at IRP_MJ_CLOSE, once no request uses the file object. */
VOID FreeHandleContext(PFILE_OBJECT File);
/* PASSIVE_LEVEL, under the user memory mutex, at unload: the contexts of
 * handles still open (only a test machine unloads a driver under open
 * handles) are freed and their file objects forget them. */
VOID FreeLeftHandleContextsLocked(VOID);

#endif
