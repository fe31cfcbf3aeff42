/*
 * child_dma.h - the emulated DMA adapter that the child device's bus
 * interface hands to the port class driver. Nothing is ever transferred
 * through it: the WDM driver moves its audio by processor copies. It only
 * lets the port create the DMA channel that the wave miniport asks for.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_CHILD_DMA_H
#define VK_CONTROLLER_CHILD_DMA_H

/* The operations table has the published 64-bit size: its size field and
 * 34 operation slots, of which the headers may declare fewer. */
#define CHILD_DMA_OPERATIONS_BYTES 0x118u
#define CHILD_DMA_OPERATION_SLOTS  34u

/* Each map register stands for this much of the channel's buffer. */
#define CHILD_DMA_MAP_REGISTER_BYTES 4096u

/* PASSIVE_LEVEL, at driver entry: the adapter's lock. */
VOID InitChildDma(VOID);
/* PASSIVE_LEVEL, at unload: frees the buffers the adapter still holds. */
VOID ReleaseChildDma(VOID);

/* Any IRQL up to DISPATCH_LEVEL. The one adapter of the driver, the same
 * for every caller; the number of map registers is not written. */
PDMA_ADAPTER NTAPI ChildGetDmaAdapter(PVOID Context, PDEVICE_DESCRIPTION Description, PULONG NumberOfMapRegisters);

#endif
