/*
 * irp_helpers.h - completing requests and sending them down a stack, for
 * both device objects of the driver.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_IRP_HELPERS_H
#define VK_CONTROLLER_IRP_HELPERS_H

/* Any IRQL up to DISPATCH_LEVEL. Completes with no priority boost and
 * returns Status; CompleteIrp leaves Information as it is. */
NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status);
NTSTATUS CompleteIrpWithInfo(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);

/* Any IRQL up to DISPATCH_LEVEL. Sends the request on unchanged: from the
 * FDO to the driver below it, from the child to the card's FDO. Returns what
 * the call returns. Touches no remove lock. */
NTSTATUS PassDown(PDEVICE_OBJECT Device, PIRP Irp);

/* PASSIVE_LEVEL. Sends the request to the driver below the FDO, waits until
 * it comes back and returns its status; the caller completes it. */
NTSTATUS ForwardAndWait(PDEVICE_OBJECT Fdo, PIRP Irp);

#endif
