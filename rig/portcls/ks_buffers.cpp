/*
 * ks_buffers.cpp - the caller's side of kernel-streaming requests: the
 * buffers of METHOD_NEITHER requests, locked through memory descriptors
 * for the requestor's mode (so a caller in another process is reached
 * through the rig's process handle, and a bad address fails the request
 * instead of the machine), and the answers of property requests with the
 * platform's size rules and the routing to the miniports' automation
 * tables.
 */
#include "rig/portcls/pc_private.h"

#include "guarded_call.h"
#include "rig/kernel/rig_verifier.h"

struct ProbeRequest {
  PMDL Mdl;
  KPROCESSOR_MODE Mode;
  LOCK_OPERATION Operation;
};

static NTSTATUS ProbeAndLock(PVOID Context)
{
  ProbeRequest *request = static_cast<ProbeRequest *>(Context);
  MmProbeAndLockPages(request->Mdl, request->Mode, request->Operation);
  return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. */
NTSTATUS PcBufferLock(PcBuffer *Buffer, KPROCESSOR_MODE Mode, PVOID Address, ULONG Bytes, LOCK_OPERATION Operation)
{
  Buffer->Mdl = NULL;
  Buffer->System = NULL;
  Buffer->Bytes = 0;
  if (Bytes == 0)
    return STATUS_SUCCESS;
  if (Address == NULL)
    return STATUS_INVALID_USER_BUFFER;
  PMDL mdl = IoAllocateMdl(Address, Bytes, FALSE, FALSE, NULL);
  if (mdl == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  ProbeRequest probe = {mdl, Mode, Operation};
  NTSTATUS status = GuardedCall(ProbeAndLock, &probe);
  if (!NT_SUCCESS(status)) {
    IoFreeMdl(mdl);
    return status;
  }
  PVOID system = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  if (system == NULL) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Buffer->Mdl = mdl;
  Buffer->System = system;
  Buffer->Bytes = Bytes;
  return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL, or any level for a buffer locked in kernel mode. */
void PcBufferUnlock(PcBuffer *Buffer)
{
  if (Buffer->Mdl != NULL) {
    MmUnlockPages(Buffer->Mdl);
    IoFreeMdl(Buffer->Mdl);
  }
  Buffer->Mdl = NULL;
  Buffer->System = NULL;
  Buffer->Bytes = 0;
}

NTSTATUS PcAnswerValue(PcPropertyCall *Call, const void *Value, ULONG Bytes)
{
  if (Call->ValueBytes == 0) {
    Call->Information = Bytes;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (Call->ValueBytes < Bytes) {
    Call->Information = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  RtlCopyMemory(Call->Value, Value, Bytes);
  Call->Information = Bytes;
  return STATUS_SUCCESS;
}

static ULONG Padded(ULONG Bytes, ULONG Align) { return Align == 0 ? Bytes : (Bytes + Align - 1) & ~(Align - 1); }

NTSTATUS PcAnswerMultiple(PcPropertyCall *Call, ULONG Count, ULONG (*ItemBytes)(void *, ULONG),
                          const void *(*Item)(void *, ULONG), void *Context, ULONG AlignBytes)
{
  ULONG total = sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < Count; i++)
    total += Padded(ItemBytes(Context, i), AlignBytes);
  KSMULTIPLE_ITEM header = {total, Count};
  if (Call->ValueBytes == 0) {
    Call->Information = total;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (Call->ValueBytes == sizeof(KSMULTIPLE_ITEM) && total > sizeof(KSMULTIPLE_ITEM)) {
    RtlCopyMemory(Call->Value, &header, sizeof(header));
    Call->Information = sizeof(header);
    return STATUS_SUCCESS;
  }
  if (Call->ValueBytes < total) {
    Call->Information = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  RtlCopyMemory(Call->Value, &header, sizeof(header));
  ULONG at = sizeof(header);
  for (ULONG i = 0; i < Count; i++) {
    ULONG bytes = ItemBytes(Context, i);
    RtlZeroMemory(Call->Value + at, Padded(bytes, AlignBytes));
    RtlCopyMemory(Call->Value + at, Item(Context, i), bytes);
    at += Padded(bytes, AlignBytes);
  }
  Call->Information = total;
  return STATUS_SUCCESS;
}

static const ULONG VERBS = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

NTSTATUS PcAutomationProperty(PcPropertyCall *Call, const PCAUTOMATION_TABLE *Table, IUnknown *Major, IUnknown *Minor,
                              ULONG Node, ULONG InstanceOffset, PIRP Irp)
{
  if (Table == NULL || Table->Properties == NULL)
    return STATUS_NOT_FOUND;
  const PCPROPERTY_ITEM *item = NULL;
  for (ULONG i = 0; i < Table->PropertyCount && item == NULL; i++) {
    const PCPROPERTY_ITEM *candidate = reinterpret_cast<const PCPROPERTY_ITEM *>(
        reinterpret_cast<const UCHAR *>(Table->Properties) + (SIZE_T)i * Table->PropertyItemSize);
    if (candidate->Set != NULL && IsEqualGUID(*candidate->Set, Call->Property->Set) &&
        candidate->Id == Call->Property->Id)
      item = candidate;
  }
  if (item == NULL)
    return STATUS_NOT_FOUND;
  ULONG verb = Call->Flags & VERBS;
  if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT)
    return STATUS_INVALID_PARAMETER;
  if ((item->Flags & verb) == 0 || item->Handler == NULL) {
    if (verb != KSPROPERTY_TYPE_BASICSUPPORT)
      return STATUS_INVALID_DEVICE_REQUEST;
    /* The support of an item without a handler for it: its access. */
    ULONG access = item->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
    return PcAnswerValue(Call, &access, sizeof(access));
  }
  PCPROPERTY_REQUEST request = {};
  request.MajorTarget = Major;
  request.MinorTarget = Minor;
  request.Node = Node;
  request.PropertyItem = item;
  request.Verb = verb;
  request.InstanceSize = Call->InputBytes > InstanceOffset ? Call->InputBytes - InstanceOffset : 0;
  request.Instance = request.InstanceSize > 0 ? const_cast<UCHAR *>(Call->Input) + InstanceOffset : NULL;
  request.ValueSize = Call->ValueBytes;
  request.Value = Call->ValueBytes > 0 ? Call->Value : NULL;
  request.Irp = Irp;
  NTSTATUS status = item->Handler(&request);
  if (status == STATUS_PENDING) {
    RigBugCheck("NOT_IMPLEMENTED: the rig's port class does not complete pending property requests "
                "(handler %p)",
                (void *)item->Handler);
    return STATUS_NOT_IMPLEMENTED;
  }
  Call->Information = request.ValueSize <= Call->ValueBytes || status == STATUS_BUFFER_OVERFLOW ? request.ValueSize : 0;
  return status;
}

NTSTATUS PcPropertyRequest(PIRP Irp, NTSTATUS (*Handler)(void *, PcPropertyCall *, PIRP), void *Context)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ULONG inputBytes = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outputBytes = stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (inputBytes < sizeof(KSPROPERTY))
    return STATUS_INVALID_BUFFER_SIZE;
  PcBuffer input, output;
  NTSTATUS status = PcBufferLock(&input, Irp->RequestorMode, stack->Parameters.DeviceIoControl.Type3InputBuffer,
                                 inputBytes, IoReadAccess);
  if (!NT_SUCCESS(status))
    return status;
  status = PcBufferLock(&output, Irp->RequestorMode, Irp->UserBuffer, outputBytes, IoModifyAccess);
  if (!NT_SUCCESS(status)) {
    PcBufferUnlock(&input);
    return status;
  }
  PcPropertyCall call = {};
  call.Property = static_cast<const KSPROPERTY *>(input.System);
  call.Flags = call.Property->Flags;
  call.Input = static_cast<const UCHAR *>(input.System);
  call.InputBytes = inputBytes;
  call.Value = static_cast<UCHAR *>(output.System);
  call.ValueBytes = outputBytes;
  status = Handler(Context, &call, Irp);
  Irp->IoStatus.Information = NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? call.Information : 0;
  PcBufferUnlock(&output);
  PcBufferUnlock(&input);
  return status;
}
