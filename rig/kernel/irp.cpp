/*
 * irp.cpp - IRPs: allocation and reuse, IoCallDriver, IoCompleteRequest with
 * the completion routines run bottom-up, cancellation, and the IRPs that the
 * I/O manager builds for a waiting thread (IoBuildDeviceIoControlRequest,
 * IoBuildSynchronousFsdRequest).
 *
 * The IRP and its stack locations have the headers' layout, so the headers'
 * inline helpers (IoGetCurrentIrpStackLocation, IoSetCompletionRoutine,
 * IoMarkIrpPending, IoSkipCurrentIrpStackLocation ...) work on them as they
 * are. A private record before the IRP follows its life (not sent, with a
 * driver, completing, back with a driver after STATUS_MORE_PROCESSING_REQUIRED,
 * done) for the verifier's checks: completed twice, completed with
 * STATUS_PENDING or a cancel routine set, freed while a driver holds it, and
 * STATUS_PENDING returned for a stack location that was not marked pending.
 *
 * A completion routine that will return STATUS_MORE_PROCESSING_REQUIRED owns
 * the IRP as soon as it runs: it may hand it to another thread that
 * completes it again before the routine has returned. That completion takes
 * over; the one that ran the routine then leaves the IRP alone, and it is a
 * double completion only if the routine returns anything else.
 *
 * That last rule is checked where it can be decided: when the dispatch
 * returns, if the completion has already passed its location, else when the
 * completion reaches the location (a completion routine may still mark the
 * location of a driver that returned what the lower driver returned).
 */
#include "rig/kernel/iomgr.h"

#include <string.h>

#include "rig/kernel/host.h"
#include "rig/kernel/pool.h"
#include "rig/kernel/rig_verifier.h"

static const ULONG IRP_LIVE = 0x50524952; /* "RIRP" */
static const ULONG IRP_DEAD = 0x44505249;
/* Stack locations are tracked in 64-bit masks, by location number. */
static const CCHAR MAX_STACK_SIZE = 63;

enum IrpState : UCHAR {
  IRP_IDLE,       /* allocated or reused, not sent */
  IRP_SENT,       /* with a driver */
  IRP_COMPLETING, /* IoCompleteRequest is running its completion */
  IRP_RETURNED,   /* a completion routine kept it for its driver */
  IRP_DONE,       /* completed past its last location, or kept by a final owner */
};

struct RigIrp {
  ULONG Magic;
  IrpState State;
  bool Threaded;             /* built for a waiting thread: finished by the I/O manager */
  bool FreePending;          /* freed while a routine was still running on it */
  bool Final;                /* its owner, at the last location, completes it no further */
  LONG Busy;                 /* dispatch and completion routines now running on it */
  bool InRoutine;            /* the completion is in a completion routine, which may hand it on */
  ULONG Round;               /* counts the IoCompleteRequest calls that took the completion */
  ULONG OutputBytes;         /* a threaded IRP's output buffer, for the copy back */
  ULONGLONG PendingReturned; /* locations whose dispatch returned STATUS_PENDING */
  ULONGLONG Passed;          /* locations that the completion has passed */
  ULONGLONG PassedMarked;    /* ... and that were marked pending then */
  IRP Irp;                   /* last: the stack locations follow it */
};

static HostLock IrpLock; /* the records' state */
static KSPIN_LOCK CancelLock;

static ULONGLONG Bit(CCHAR Location) { return 1ULL << Location; }

PETHREAD IoThreadToken(void)
{
  static thread_local char token;
  return reinterpret_cast<PETHREAD>(&token);
}

static RigIrp *Record(PIRP Irp)
{
  if (Irp == NULL)
    return NULL;
  RigIrp *r = CONTAINING_RECORD(Irp, RigIrp, Irp);
  if (!PoolIsBlock(r) || r->Magic != IRP_LIVE)
    return NULL;
  return r;
}

static RigIrp *RecordOrBugCheck(PIRP Irp, const char *Routine)
{
  RigIrp *r = Record(Irp);
  if (r == NULL)
    RigBugCheck("INVALID_IRP: %s given %p, which is no IRP of the I/O manager (freed already?)", Routine, Irp);
  return r;
}

static void Initialize(PIRP Irp, CCHAR StackSize)
{
  memset(Irp, 0, IoSizeOfIrp(StackSize));
  Irp->Type = IO_TYPE_IRP;
  Irp->Size = IoSizeOfIrp(StackSize);
  Irp->StackCount = StackSize;
  Irp->CurrentLocation = (CCHAR)(StackSize + 1);
  Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
  InitializeListHead(&Irp->ThreadListEntry);
}

static void Release(RigIrp *Record)
{
  Record->Magic = IRP_DEAD;
  PoolFreeKernel(Record);
}

RIG_EXPORT PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
  (void)ChargeQuota;
  if (StackSize < 1 || StackSize > MAX_STACK_SIZE)
    return NULL;
  RigIrp *r = static_cast<RigIrp *>(
      PoolAllocateKernel(NonPagedPool, FIELD_OFFSET(RigIrp, Irp) + IoSizeOfIrp(StackSize), TAG_IRP));
  if (r == NULL)
    return NULL;
  r->Magic = IRP_LIVE;
  r->State = IRP_IDLE;
  Initialize(&r->Irp, StackSize);
  return &r->Irp;
}

/* Frees now, or when the last routine running on it returns. */
static void FreeRecord(RigIrp *R)
{
  HostLockEnter(&IrpLock);
  bool later = R->Busy > 0;
  if (later)
    R->FreePending = true;
  HostLockLeave(&IrpLock);
  if (!later)
    Release(R);
}

RIG_EXPORT VOID NTAPI IoFreeIrp(PIRP Irp)
{
  RigIrp *r = RecordOrBugCheck(Irp, "IoFreeIrp");
  if (r == NULL)
    return;
  HostLockEnter(&IrpLock);
  bool held = r->State == IRP_SENT;
  HostLockLeave(&IrpLock);
  if (held) {
    RigBugCheck("IRP_FREED_WHILE_IN_USE: IRP %p freed while a driver holds it", Irp);
    return;
  }
  FreeRecord(r);
}

RIG_EXPORT VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
  RigIrp *r = RecordOrBugCheck(Irp, "IoReuseIrp");
  if (r == NULL)
    return;
  HostLockEnter(&IrpLock);
  bool held = r->State == IRP_SENT;
  if (!held) {
    UCHAR flags = Irp->AllocationFlags;
    Initialize(Irp, Irp->StackCount);
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Iostatus;
    r->State = IRP_IDLE;
    r->InRoutine = false;
    r->PendingReturned = r->Passed = r->PassedMarked = 0;
  }
  HostLockLeave(&IrpLock);
  if (held)
    RigBugCheck("IRP_REUSED_WHILE_IN_USE: IRP %p reused while a driver holds it", Irp);
}

static void PendingNotMarked(PIRP Irp, PDEVICE_OBJECT Device, UCHAR Major)
{
  RigBugCheck("PENDING_NOT_MARKED: %wZ returned STATUS_PENDING for IRP %p (major %u) on device %p "
              "without marking its stack location pending (IoMarkIrpPending)",
              &Device->DriverObject->DriverName, Irp, Major, Device);
}

RIG_EXPORT NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  KIRQL irql = RigGetCurrentIrql();
  if (irql > DISPATCH_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: IoCallDriver called at IRQL %u", irql);
    return STATUS_INVALID_LEVEL;
  }
  RigIrp *r = RecordOrBugCheck(Irp, "IoCallDriver");
  if (r == NULL)
    return STATUS_INVALID_PARAMETER;
  if (ObjectTypeOf(DeviceObject) != &DeviceObjectType) {
    RigBugCheck("INVALID_DEVICE_OBJECT: IoCallDriver given %p, which is no device object", DeviceObject);
    return STATUS_INVALID_PARAMETER;
  }
  HostLockEnter(&IrpLock);
  IrpState state = r->State;
  bool noLocation = Irp->CurrentLocation <= 1;
  if (state != IRP_DONE && !noLocation) {
    r->State = IRP_SENT;
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    CCHAR location = Irp->CurrentLocation;
    r->PendingReturned &= ~Bit(location);
    r->Passed &= ~Bit(location);
    r->PassedMarked &= ~Bit(location);
    r->Busy++;
  }
  HostLockLeave(&IrpLock);
  if (state == IRP_DONE) {
    RigBugCheck("IRP_SENT_AFTER_COMPLETION: IRP %p sent again after it completed", Irp);
    return STATUS_INVALID_PARAMETER;
  }
  if (noLocation) {
    RigBugCheck("NO_MORE_IRP_STACK_LOCATIONS: IRP %p sent to device %p with no stack location left", Irp, DeviceObject);
    return STATUS_INVALID_PARAMETER;
  }

  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  CCHAR location = Irp->CurrentLocation;
  UCHAR major = stack->MajorFunction;
  stack->DeviceObject = DeviceObject;
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  PDRIVER_DISPATCH dispatch =
      major <= IRP_MJ_MAXIMUM_FUNCTION ? DeviceObject->DriverObject->MajorFunction[major] : NULL;
  if (dispatch == NULL)
    RigBugCheck("INVALID_MAJOR_FUNCTION: IRP %p with major function %u has no dispatch routine in %wZ", Irp, major,
                &DeviceObject->DriverObject->DriverName);
  else
    status = dispatch(DeviceObject, Irp);

  HostLockEnter(&IrpLock);
  bool unmarked = false;
  if (status == STATUS_PENDING) {
    if ((r->Passed & Bit(location)) != 0)
      unmarked = (r->PassedMarked & Bit(location)) == 0;
    else
      r->PendingReturned |= Bit(location);
  }
  bool release = --r->Busy == 0 && r->FreePending;
  HostLockLeave(&IrpLock);
  if (unmarked)
    PendingNotMarked(Irp, DeviceObject, major);
  if (release)
    Release(r);
  return status;
}

/* A threaded IRP at the end of its completion: the output copied back, the
 * buffer freed, the status block and the event set, the IRP freed. */
static void FinishThreaded(RigIrp *R)
{
  PIRP irp = &R->Irp;
  NTSTATUS status = irp->IoStatus.Status;
  if ((irp->Flags & IRP_BUFFERED_IO) != 0 && (irp->Flags & IRP_INPUT_OPERATION) != 0 && !NT_ERROR(status) &&
      irp->UserBuffer != NULL && irp->AssociatedIrp.SystemBuffer != NULL) {
    ULONG_PTR bytes = irp->IoStatus.Information < R->OutputBytes ? irp->IoStatus.Information : R->OutputBytes;
    memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
  }
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 && irp->AssociatedIrp.SystemBuffer != NULL)
    PoolFreeKernel(irp->AssociatedIrp.SystemBuffer);
  irp->AssociatedIrp.SystemBuffer = NULL;
  if (irp->UserIosb != NULL)
    *irp->UserIosb = irp->IoStatus;
  PKEVENT event = irp->UserEvent;
  FreeRecord(R);
  if (event != NULL)
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

static bool Invoked(UCHAR Control, NTSTATUS Status, BOOLEAN Cancel)
{
  if (NT_SUCCESS(Status) && (Control & SL_INVOKE_ON_SUCCESS) != 0)
    return true;
  if (!NT_SUCCESS(Status) && (Control & SL_INVOKE_ON_ERROR) != 0)
    return true;
  return Cancel && (Control & SL_INVOKE_ON_CANCEL) != 0;
}

/* The completion passes the current location: the IRP's PendingReturned
 * tells whether it was marked pending, and a dispatch that returned
 * STATUS_PENDING for it without the mark is reported. */
static void NotePassed(RigIrp *R, PIO_STACK_LOCATION Stack)
{
  PIRP irp = &R->Irp;
  CCHAR location = irp->CurrentLocation;
  bool marked = (Stack->Control & SL_PENDING_RETURNED) != 0;
  irp->PendingReturned = marked ? TRUE : FALSE;
  HostLockEnter(&IrpLock);
  R->Passed |= Bit(location);
  if (marked)
    R->PassedMarked |= Bit(location);
  else
    R->PassedMarked &= ~Bit(location);
  bool unmarked = !marked && (R->PendingReturned & Bit(location)) != 0;
  HostLockLeave(&IrpLock);
  if (unmarked && Stack->DeviceObject != NULL)
    PendingNotMarked(irp, Stack->DeviceObject, Stack->MajorFunction);
}

/* The completion's step at the current stack location: the location
 * passed, its completion routine run (without one, its pending mark carried
 * to the location above), and what the routine's result and other threads
 * meanwhile made of the IRP. True when the
 * completion goes on to the location above; false when the IRP is no longer
 * this completion's (kept for its driver, freed, or completed again by the
 * thread that a routine handed it to). Round is this completion's count. */
static bool CompleteLocation(RigIrp *R, ULONG Round)
{
  PIRP irp = &R->Irp;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NotePassed(R, stack);

  PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
  PVOID context = stack->Context;
  UCHAR control = stack->Control;
  stack->CompletionRoutine = NULL;
  stack->Context = NULL;
  stack->Control = 0;
  irp->CurrentLocation++;
  irp->Tail.Overlay.CurrentStackLocation++;
  bool above = irp->CurrentLocation <= irp->StackCount;

  if (routine == NULL || !Invoked(control, irp->IoStatus.Status, irp->Cancel)) {
    if (irp->PendingReturned && above)
      IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
    return true;
  }
  PDEVICE_OBJECT device = above ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : NULL;
  HostLockEnter(&IrpLock);
  R->Busy++;
  R->InRoutine = true;
  HostLockLeave(&IrpLock);
  NTSTATUS result = routine(device, irp, context);
  HostLockEnter(&IrpLock);
  bool release = --R->Busy == 0 && R->FreePending;
  bool freed = R->FreePending;
  bool takenOver = R->Round != Round; /* completed again while the routine ran */
  if (!takenOver) {
    R->InRoutine = false;
    if (result == STATUS_MORE_PROCESSING_REQUIRED && R->State == IRP_COMPLETING)
      R->State = (R->Final && irp->CurrentLocation == irp->StackCount) ? IRP_DONE : IRP_RETURNED;
  }
  HostLockLeave(&IrpLock);
  if (takenOver && result != STATUS_MORE_PROCESSING_REQUIRED) {
    RigBugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS: IRP %p completed twice (again while the completion routine %p "
                "ran, which did not return STATUS_MORE_PROCESSING_REQUIRED)",
                irp, routine);
    if (release)
      Release(R);
    return false;
  }
  if (freed && result != STATUS_MORE_PROCESSING_REQUIRED)
    RigBugCheck("IRP_FREED_IN_COMPLETION: a completion routine (%p) freed IRP %p and did not return "
                "STATUS_MORE_PROCESSING_REQUIRED",
                routine, irp);
  if (release)
    Release(R);
  return result != STATUS_MORE_PROCESSING_REQUIRED && !freed && !takenOver;
}

RIG_EXPORT VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
  (void)PriorityBoost;
  KIRQL irql = RigGetCurrentIrql();
  if (irql > DISPATCH_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: IoCompleteRequest called at IRQL %u", irql);
    return;
  }
  RigIrp *r = RecordOrBugCheck(Irp, "IoCompleteRequest");
  if (r == NULL)
    return;
  HostLockEnter(&IrpLock);
  IrpState state = r->State;
  bool allowed = state == IRP_SENT || state == IRP_RETURNED || (state == IRP_COMPLETING && r->InRoutine);
  ULONG round = 0;
  if (allowed) {
    r->State = IRP_COMPLETING;
    r->InRoutine = false;
    round = ++r->Round;
  }
  HostLockLeave(&IrpLock);
  if (!allowed) {
    if (state == IRP_IDLE)
      RigBugCheck("IRP_COMPLETED_UNSENT: IRP %p completed before it was sent to a driver", Irp);
    else
      RigBugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS: IRP %p completed twice", Irp);
    return;
  }
  if (Irp->IoStatus.Status == STATUS_PENDING)
    RigBugCheck("IRP_COMPLETED_PENDING: IRP %p completed with the status STATUS_PENDING", Irp);
  if (Irp->CancelRoutine != NULL)
    RigBugCheck("CANCEL_STATE_IN_COMPLETED_IRP: IRP %p completed with its cancel routine %p still set", Irp,
                Irp->CancelRoutine);

  while (Irp->CurrentLocation <= Irp->StackCount)
    if (!CompleteLocation(r, round))
      return;

  HostLockEnter(&IrpLock);
  r->State = IRP_DONE;
  bool threaded = r->Threaded;
  HostLockLeave(&IrpLock);
  if (threaded)
    FinishThreaded(r);
  else
    RigBugCheck("IRP_COMPLETED_TO_THE_TOP: IRP %p, allocated by a driver, completed past its first stack "
                "location; its owner's completion routine must return STATUS_MORE_PROCESSING_REQUIRED",
                Irp);
}

RIG_EXPORT VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) { *Irql = KeAcquireSpinLockRaiseToDpc(&CancelLock); }

RIG_EXPORT VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&CancelLock, Irql); }

RIG_EXPORT BOOLEAN NTAPI IoCancelIrp(PIRP Irp)
{
  if (RecordOrBugCheck(Irp, "IoCancelIrp") == NULL)
    return FALSE;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  Irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = reinterpret_cast<PDRIVER_CANCEL>(
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&Irp->CancelRoutine), NULL));
  if (routine == NULL || Irp->CurrentLocation > Irp->StackCount) {
    IoReleaseCancelSpinLock(irql);
    return routine != NULL ? TRUE : FALSE;
  }
  /* The cancel routine releases the cancel spin lock. */
  Irp->CancelIrql = irql;
  routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
  return TRUE;
}

void IrpSetFinal(PIRP Irp)
{
  RigIrp *r = RecordOrBugCheck(Irp, "IrpSetFinal");
  if (r != NULL)
    r->Final = true;
}

NTSTATUS IrpSetIoctlBuffers(PIRP Irp, ULONG Code, PVOID Input, ULONG InputBytes, PVOID Output, ULONG OutputBytes)
{
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(Irp);
  stack->Parameters.DeviceIoControl.IoControlCode = Code;
  stack->Parameters.DeviceIoControl.InputBufferLength = InputBytes;
  stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBytes;
  switch (METHOD_FROM_CTL_CODE(Code)) {
  case METHOD_BUFFERED: {
    ULONG bytes = InputBytes > OutputBytes ? InputBytes : OutputBytes;
    if (bytes > 0) {
      PVOID buffer = PoolAllocateKernel(NonPagedPool, bytes, TAG_IRP_BUFFER);
      if (buffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
      if (Input != NULL && InputBytes > 0)
        memcpy(buffer, Input, InputBytes);
      Irp->AssociatedIrp.SystemBuffer = buffer;
      Irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      if (OutputBytes > 0)
        Irp->Flags |= IRP_INPUT_OPERATION;
    }
    Irp->UserBuffer = Output;
    return STATUS_SUCCESS;
  }
  case METHOD_NEITHER:
    stack->Parameters.DeviceIoControl.Type3InputBuffer = Input;
    Irp->UserBuffer = Output;
    return STATUS_SUCCESS;
  default:
    RigBugCheck("RIG_NOT_IMPLEMENTED: the rig builds no device-control request with direct I/O (code %#x)", Code);
    return STATUS_NOT_IMPLEMENTED;
  }
}

static PIRP ThreadedIrp(PDEVICE_OBJECT Device, UCHAR Major, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
  if (ObjectTypeOf(Device) != &DeviceObjectType) {
    RigBugCheck("INVALID_DEVICE_OBJECT: an IRP built for %p, which is no device object", Device);
    return NULL;
  }
  PIRP irp = IoAllocateIrp(Device->StackSize, FALSE);
  if (irp == NULL)
    return NULL;
  Record(irp)->Threaded = true;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  irp->RequestorMode = KernelMode;
  irp->Tail.Overlay.Thread = IoThreadToken();
  IoGetNextIrpStackLocation(irp)->MajorFunction = Major;
  return irp;
}

RIG_EXPORT PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                                    ULONG InputBufferLength, PVOID OutputBuffer,
                                                    ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                                    PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
  UCHAR major = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  PIRP irp = ThreadedIrp(DeviceObject, major, Event, IoStatusBlock);
  if (irp == NULL)
    return NULL;
  if (!NT_SUCCESS(
          IrpSetIoctlBuffers(irp, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength))) {
    IoFreeIrp(irp);
    return NULL;
  }
  Record(irp)->OutputBytes = OutputBufferLength;
  return irp;
}

RIG_EXPORT PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                                   ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                                   PIO_STATUS_BLOCK IoStatusBlock)
{
  PIRP irp = ThreadedIrp(DeviceObject, (UCHAR)MajorFunction, Event, IoStatusBlock);
  if (irp == NULL || (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE))
    return irp;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->Parameters.Read.Length = Length;
  stack->Parameters.Read.ByteOffset.QuadPart = StartingOffset != NULL ? StartingOffset->QuadPart : 0;
  if ((DeviceObject->Flags & DO_DIRECT_IO) != 0) {
    RigBugCheck("RIG_NOT_IMPLEMENTED: the rig builds no read or write request with direct I/O (device %p)",
                DeviceObject);
    IoFreeIrp(irp);
    return NULL;
  }
  if ((DeviceObject->Flags & DO_BUFFERED_IO) != 0 && Length > 0) {
    PVOID buffer = PoolAllocateKernel(NonPagedPool, Length, TAG_IRP_BUFFER);
    if (buffer == NULL) {
      IoFreeIrp(irp);
      return NULL;
    }
    if (MajorFunction == IRP_MJ_WRITE)
      memcpy(buffer, Buffer, Length);
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (MajorFunction == IRP_MJ_READ ? IRP_INPUT_OPERATION : 0);
    Record(irp)->OutputBytes = MajorFunction == IRP_MJ_READ ? Length : 0;
  }
  irp->UserBuffer = Buffer;
  return irp;
}
