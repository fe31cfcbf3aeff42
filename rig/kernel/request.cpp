/*
 * request.cpp - requests that the rig itself sends to devices, for tests,
 * host programs and the rig's own areas (see rig_io.h): an IRP with one
 * stack location of the requester's, whose completion the request sees and
 * keeps, so that the requester reads the result and frees the IRP.
 */
#include "rig/kernel/iomgr.h"

#include <string.h>

#include "rig/kernel/host.h"
#include "rig/kernel/pool.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_verifier.h"

struct RigIoRequest {
  PIRP Irp;
  PDEVICE_OBJECT Top; /* referenced */
  /* Completion is told under the lock, with no host object: a request
   * costs no call to the host's kernel unless its requester must wait. */
  HostLock Lock;
  HostCondition Done;
  volatile LONG Sent;
  volatile LONG Completed;
  IO_STATUS_BLOCK Result;
};

static NTSTATUS NTAPI RequestCompleted(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
  (void)Device;
  RigIoRequest *request = static_cast<RigIoRequest *>(Context);
  request->Result = Irp->IoStatus;
  HostLockEnter(&request->Lock);
  InterlockedExchange(&request->Completed, 1);
  HostConditionWakeAll(&request->Done);
  HostLockLeave(&request->Lock);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

RIG_EXPORT RigIoRequest *RigIoRequestCreate(PDEVICE_OBJECT Device, UCHAR Major, UCHAR Minor, PFILE_OBJECT File)
{
  if (ObjectTypeOf(Device) != &DeviceObjectType || Major > IRP_MJ_MAXIMUM_FUNCTION)
    return NULL;
  RigIoRequest *request =
      static_cast<RigIoRequest *>(PoolAllocateKernel(NonPagedPool, sizeof(RigIoRequest), TAG_REQUEST));
  if (request == NULL)
    return NULL;
  memset(request, 0, sizeof(*request)); /* also makes the lock and the condition ready */
  request->Top = IoGetAttachedDeviceReference(Device);
  request->Irp = IoAllocateIrp((CCHAR)(request->Top->StackSize + 1), FALSE);
  if (request->Irp == NULL) {
    ObjectDereference(request->Top);
    PoolFreeKernel(request);
    return NULL;
  }
  PIRP irp = request->Irp;
  IrpSetFinal(irp);
  IoSetNextIrpStackLocation(irp); /* the requester's own location */
  irp->RequestorMode = KernelMode;
  irp->Tail.Overlay.Thread = IoThreadToken();
  irp->Tail.Overlay.OriginalFileObject = File;
  if (Major == IRP_MJ_PNP)
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = Major;
  next->MinorFunction = Minor;
  next->FileObject = File;
  IoSetCompletionRoutine(irp, RequestCompleted, request, TRUE, TRUE, TRUE);
  return request;
}

RIG_EXPORT PIRP RigIoRequestIrp(RigIoRequest *Request) { return Request->Irp; }

RIG_EXPORT LONG RigIoRequestSend(RigIoRequest *Request)
{
  if (InterlockedExchange(&Request->Sent, 1) != 0) {
    RigBugCheck("RIG_REQUEST_SENT_TWICE: request %p (IRP %p) sent a second time", Request, Request->Irp);
    return STATUS_INVALID_DEVICE_STATE;
  }
  return IofCallDriver(Request->Top, Request->Irp);
}

RIG_EXPORT BOOLEAN RigIoRequestCompleted(RigIoRequest *Request) { return Request->Completed ? TRUE : FALSE; }

RIG_EXPORT LONG RigIoRequestWait(RigIoRequest *Request, ULONG Milliseconds)
{
  if (!Request->Sent)
    return STATUS_INVALID_DEVICE_STATE;
  int64_t deadline = HostMonotonicNow() + (int64_t)Milliseconds * 10000;
  HostLockEnter(&Request->Lock);
  while (!Request->Completed) {
    uint32_t wait = HOST_INFINITE;
    if (Milliseconds != HOST_INFINITE) {
      int64_t left = deadline - HostMonotonicNow();
      if (left <= 0)
        break;
      wait = (uint32_t)((left + 9999) / 10000);
    }
    HostConditionWait(&Request->Done, &Request->Lock, wait);
  }
  bool completed = Request->Completed != 0;
  HostLockLeave(&Request->Lock);
  return completed ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

RIG_EXPORT LONG RigIoRequestStatus(RigIoRequest *Request, ULONG_PTR *Information)
{
  if (!Request->Completed)
    return STATUS_PENDING;
  if (Information != NULL)
    *Information = Request->Result.Information;
  return Request->Result.Status;
}

RIG_EXPORT void RigIoRequestFree(RigIoRequest *Request)
{
  if (Request->Sent && !Request->Completed) {
    RigBugCheck("RIG_REQUEST_FREED_PENDING: request %p (IRP %p) freed before it completed", Request, Request->Irp);
    return;
  }
  /* The completion may still be leaving the lock. */
  HostLockEnter(&Request->Lock);
  HostLockLeave(&Request->Lock);
  PIRP irp = Request->Irp;
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 && irp->AssociatedIrp.SystemBuffer != NULL)
    PoolFreeKernel(irp->AssociatedIrp.SystemBuffer);
  IoFreeIrp(irp);
  ObjectDereference(Request->Top);
  PoolFreeKernel(Request);
}

RIG_EXPORT LONG RigIoControl(PDEVICE_OBJECT Device, PFILE_OBJECT File, ULONG Code, BOOLEAN Internal, const void *Input,
                             ULONG InputBytes, void *Output, ULONG OutputBytes, ULONG_PTR *Information,
                             ULONG Milliseconds)
{
  if (Information != NULL)
    *Information = 0;
  UCHAR major = Internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  RigIoRequest *request = RigIoRequestCreate(Device, major, 0, File);
  if (request == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  PIRP irp = request->Irp;
  NTSTATUS status = IrpSetIoctlBuffers(irp, Code, const_cast<void *>(Input), InputBytes, Output, OutputBytes);
  if (!NT_SUCCESS(status)) {
    RigIoRequestFree(request);
    return status;
  }
  RigIoRequestSend(request);
  if (!NT_SUCCESS(RigIoRequestWait(request, Milliseconds)))
    return STATUS_TIMEOUT; /* the IRP is still with the driver: it stays allocated */
  ULONG_PTR information = 0;
  status = RigIoRequestStatus(request, &information);
  if ((irp->Flags & IRP_BUFFERED_IO) != 0 && (irp->Flags & IRP_INPUT_OPERATION) != 0 && !NT_ERROR(status) &&
      Output != NULL)
    memcpy(Output, irp->AssociatedIrp.SystemBuffer, information < OutputBytes ? information : OutputBytes);
  if (Information != NULL)
    *Information = information;
  RigIoRequestFree(request);
  return status;
}
