/*
 * child_dma.cpp - the emulated DMA adapter (see child_dma.h).
 *
 * One static adapter serves every caller. It remembers the channel's
 * buffer and the last common buffer in two slots under a spin lock: a
 * common buffer allocated while a channel is held is never taken for the
 * channel's, and the channel's buffer is freed exactly once, by whichever
 * of FreeAdapterChannel and FreeMapRegisters comes first. While a channel
 * is held, another channel request gets no buffer (its routine is not
 * called), as when memory is short.
 */
#include "ddk.h"

#include "controller/child_dma.h"
#include "controller/vkdrv.h"

#include <stddef.h>

/* The operations record: the headers' table, then the slots they may not
 * declare, which stay empty. */
typedef struct ChildDmaOperationsRecord {
  DMA_OPERATIONS Declared;
  PVOID Later[CHILD_DMA_OPERATION_SLOTS - (sizeof(DMA_OPERATIONS) - sizeof(PVOID)) / sizeof(PVOID)];
} ChildDmaOperationsRecord;

static_assert(sizeof(ChildDmaOperationsRecord) ==
                  FIELD_OFFSET(DMA_OPERATIONS, PutDmaAdapter) + CHILD_DMA_OPERATION_SLOTS * sizeof(PVOID),
              "the operations record is the size field and 34 slots");
#if defined(_WIN64)
static_assert(sizeof(ChildDmaOperationsRecord) == CHILD_DMA_OPERATIONS_BYTES, "0x118 bytes in 64-bit builds");
#endif

typedef struct ChildDmaAdapterRecord {
  DMA_ADAPTER Adapter; /* first: the caller's PDMA_ADAPTER */
  KSPIN_LOCK Lock;
  PVOID ChannelBuffer; /* the held channel's map register base */
  PVOID CommonBuffer;  /* the last common buffer handed out */
} ChildDmaAdapterRecord;

static VOID NTAPI ChildPutDmaAdapter(PDMA_ADAPTER DmaAdapter) { UNREFERENCED_PARAMETER(DmaAdapter); }

static PVOID NTAPI ChildAllocateCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                             BOOLEAN CacheEnabled);
static VOID NTAPI ChildFreeCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                                        PVOID VirtualAddress, BOOLEAN CacheEnabled);
static NTSTATUS NTAPI ChildAllocateAdapterChannel(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject,
                                                  ULONG NumberOfMapRegisters, PDRIVER_CONTROL ExecutionRoutine,
                                                  PVOID Context);
static VOID NTAPI ChildFreeAdapterChannel(PDMA_ADAPTER DmaAdapter);
static VOID NTAPI ChildFreeMapRegisters(PDMA_ADAPTER DmaAdapter, PVOID MapRegisterBase, ULONG NumberOfMapRegisters);

static BOOLEAN NTAPI ChildFlushAdapterBuffers(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase, PVOID CurrentVa,
                                              ULONG Length, BOOLEAN WriteToDevice)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  UNREFERENCED_PARAMETER(Mdl);
  UNREFERENCED_PARAMETER(MapRegisterBase);
  UNREFERENCED_PARAMETER(CurrentVa);
  UNREFERENCED_PARAMETER(Length);
  UNREFERENCED_PARAMETER(WriteToDevice);
  return TRUE;
}

static PHYSICAL_ADDRESS NTAPI ChildMapTransfer(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase,
                                               PVOID CurrentVa, PULONG Length, BOOLEAN WriteToDevice)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  UNREFERENCED_PARAMETER(Mdl);
  UNREFERENCED_PARAMETER(MapRegisterBase);
  UNREFERENCED_PARAMETER(CurrentVa);
  UNREFERENCED_PARAMETER(Length);
  UNREFERENCED_PARAMETER(WriteToDevice);
  PHYSICAL_ADDRESS none;
  none.QuadPart = 0;
  return none;
}

static ULONG NTAPI ChildGetDmaAlignment(PDMA_ADAPTER DmaAdapter)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  return 0;
}

static ULONG NTAPI ChildReadDmaCounter(PDMA_ADAPTER DmaAdapter)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  return 0;
}

/* The scatter-gather operations succeed and do nothing: no execution
 * routine is called, no list is written or built. */
static NTSTATUS NTAPI ChildGetScatterGatherList(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl,
                                                PVOID CurrentVa, ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine,
                                                PVOID Context, BOOLEAN WriteToDevice)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Mdl);
  UNREFERENCED_PARAMETER(CurrentVa);
  UNREFERENCED_PARAMETER(Length);
  UNREFERENCED_PARAMETER(ExecutionRoutine);
  UNREFERENCED_PARAMETER(Context);
  UNREFERENCED_PARAMETER(WriteToDevice);
  return STATUS_SUCCESS;
}

static VOID NTAPI ChildPutScatterGatherList(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                                            BOOLEAN WriteToDevice)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  UNREFERENCED_PARAMETER(ScatterGather);
  UNREFERENCED_PARAMETER(WriteToDevice);
}

static NTSTATUS NTAPI ChildCalculateScatterGatherList(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID CurrentVa, ULONG Length,
                                                      PULONG ScatterGatherListSize, PULONG NumberOfMapRegisters)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  UNREFERENCED_PARAMETER(Mdl);
  UNREFERENCED_PARAMETER(CurrentVa);
  UNREFERENCED_PARAMETER(Length);
  UNREFERENCED_PARAMETER(ScatterGatherListSize);
  UNREFERENCED_PARAMETER(NumberOfMapRegisters);
  return STATUS_SUCCESS;
}

static NTSTATUS NTAPI ChildBuildScatterGatherList(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl,
                                                  PVOID CurrentVa, ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine,
                                                  PVOID Context, BOOLEAN WriteToDevice, PVOID ScatterGatherBuffer,
                                                  ULONG ScatterGatherLength)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Mdl);
  UNREFERENCED_PARAMETER(CurrentVa);
  UNREFERENCED_PARAMETER(Length);
  UNREFERENCED_PARAMETER(ExecutionRoutine);
  UNREFERENCED_PARAMETER(Context);
  UNREFERENCED_PARAMETER(WriteToDevice);
  UNREFERENCED_PARAMETER(ScatterGatherBuffer);
  UNREFERENCED_PARAMETER(ScatterGatherLength);
  return STATUS_SUCCESS;
}

static NTSTATUS NTAPI ChildBuildMdlFromScatterGatherList(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                                                         PMDL OriginalMdl, PMDL *TargetMdl)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  UNREFERENCED_PARAMETER(ScatterGather);
  UNREFERENCED_PARAMETER(OriginalMdl);
  UNREFERENCED_PARAMETER(TargetMdl);
  return STATUS_SUCCESS;
}

static ChildDmaOperationsRecord ChildDmaOperations = {
    {
        sizeof(ChildDmaOperationsRecord),
        ChildPutDmaAdapter,
        ChildAllocateCommonBuffer,
        ChildFreeCommonBuffer,
        ChildAllocateAdapterChannel,
        ChildFlushAdapterBuffers,
        ChildFreeAdapterChannel,
        ChildFreeMapRegisters,
        ChildMapTransfer,
        ChildGetDmaAlignment,
        ChildReadDmaCounter,
        ChildGetScatterGatherList,
        ChildPutScatterGatherList,
        ChildCalculateScatterGatherList,
        ChildBuildScatterGatherList,
        ChildBuildMdlFromScatterGatherList,
    },
    {},
};

/* The adapter's Size is that of the published structure in 64-bit builds. */
#define CHILD_DMA_ADAPTER_BYTES 16u

static ChildDmaAdapterRecord ChildDmaAdapter = {
    {1, CHILD_DMA_ADAPTER_BYTES, &ChildDmaOperations.Declared},
    0,
    NULL,
    NULL,
};

static PVOID AllocateDmaBuffer(SIZE_T Bytes) { return ExAllocatePoolWithTag(NonPagedPool, Bytes, CHILD_DMA_TAG); }

/* Takes the buffer out of *Slot when it is there: TRUE when the caller is
 * the one to free it. */
static BOOLEAN TakeSlot(PVOID *Slot, PVOID Buffer)
{
  KIRQL irql;
  KeAcquireSpinLock(&ChildDmaAdapter.Lock, &irql);
  BOOLEAN taken = Buffer != NULL && *Slot == Buffer;
  if (taken)
    *Slot = NULL;
  KeReleaseSpinLock(&ChildDmaAdapter.Lock, irql);
  return taken;
}

static PVOID NTAPI ChildAllocateCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                             BOOLEAN CacheEnabled)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  UNREFERENCED_PARAMETER(CacheEnabled);
  PVOID buffer = Length > 0 ? AllocateDmaBuffer(Length) : NULL;
  if (LogicalAddress != NULL)
    LogicalAddress->QuadPart = 0;
  KIRQL irql;
  KeAcquireSpinLock(&ChildDmaAdapter.Lock, &irql);
  ChildDmaAdapter.CommonBuffer = buffer;
  KeReleaseSpinLock(&ChildDmaAdapter.Lock, irql);
  return buffer;
}

/* Every common buffer belongs to its caller, who frees it here; the
 * channel's buffer is not one of them. */
static VOID NTAPI ChildFreeCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                                        PVOID VirtualAddress, BOOLEAN CacheEnabled)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  UNREFERENCED_PARAMETER(Length);
  UNREFERENCED_PARAMETER(LogicalAddress);
  UNREFERENCED_PARAMETER(CacheEnabled);
  if (VirtualAddress == NULL)
    return;
  KIRQL irql;
  KeAcquireSpinLock(&ChildDmaAdapter.Lock, &irql);
  BOOLEAN channel = VirtualAddress == ChildDmaAdapter.ChannelBuffer;
  if (!channel && VirtualAddress == ChildDmaAdapter.CommonBuffer)
    ChildDmaAdapter.CommonBuffer = NULL;
  KeReleaseSpinLock(&ChildDmaAdapter.Lock, irql);
  if (!channel)
    ExFreePoolWithTag(VirtualAddress, CHILD_DMA_TAG);
}

static NTSTATUS NTAPI ChildAllocateAdapterChannel(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject,
                                                  ULONG NumberOfMapRegisters, PDRIVER_CONTROL ExecutionRoutine,
                                                  PVOID Context)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  PVOID buffer = NULL;
  if (NumberOfMapRegisters > 0 && NumberOfMapRegisters <= MAXULONG / CHILD_DMA_MAP_REGISTER_BYTES)
    buffer = AllocateDmaBuffer((SIZE_T)NumberOfMapRegisters * CHILD_DMA_MAP_REGISTER_BYTES);
  if (buffer != NULL) {
    KIRQL irql;
    KeAcquireSpinLock(&ChildDmaAdapter.Lock, &irql);
    BOOLEAN held = ChildDmaAdapter.ChannelBuffer != NULL;
    if (!held)
      ChildDmaAdapter.ChannelBuffer = buffer;
    KeReleaseSpinLock(&ChildDmaAdapter.Lock, irql);
    if (held) {
      ExFreePoolWithTag(buffer, CHILD_DMA_TAG);
      buffer = NULL;
    }
  }
  if (buffer != NULL && ExecutionRoutine != NULL)
    ExecutionRoutine(DeviceObject, DeviceObject != NULL ? DeviceObject->CurrentIrp : NULL, buffer, Context);
  return STATUS_SUCCESS;
}

static VOID FreeChannelBuffer(PVOID Buffer)
{
  if (TakeSlot(&ChildDmaAdapter.ChannelBuffer, Buffer))
    ExFreePoolWithTag(Buffer, CHILD_DMA_TAG);
}

static VOID NTAPI ChildFreeAdapterChannel(PDMA_ADAPTER DmaAdapter)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  FreeChannelBuffer(*(PVOID volatile *)&ChildDmaAdapter.ChannelBuffer);
}

static VOID NTAPI ChildFreeMapRegisters(PDMA_ADAPTER DmaAdapter, PVOID MapRegisterBase, ULONG NumberOfMapRegisters)
{
  UNREFERENCED_PARAMETER(DmaAdapter);
  UNREFERENCED_PARAMETER(NumberOfMapRegisters);
  FreeChannelBuffer(MapRegisterBase);
}

VOID InitChildDma(VOID)
{
  KeInitializeSpinLock(&ChildDmaAdapter.Lock);
  ChildDmaAdapter.ChannelBuffer = NULL;
  ChildDmaAdapter.CommonBuffer = NULL;
}

/* Only the channel's buffer is the adapter's own; common buffers are
 * their callers' to free. */
VOID ReleaseChildDma(VOID)
{
  PAGED_CODE();
  FreeChannelBuffer(ChildDmaAdapter.ChannelBuffer);
  ChildDmaAdapter.CommonBuffer = NULL;
}

PDMA_ADAPTER NTAPI ChildGetDmaAdapter(PVOID Context, PDEVICE_DESCRIPTION Description, PULONG NumberOfMapRegisters)
{
  UNREFERENCED_PARAMETER(Context);
  UNREFERENCED_PARAMETER(Description);
  UNREFERENCED_PARAMETER(NumberOfMapRegisters);
  return &ChildDmaAdapter.Adapter;
}
