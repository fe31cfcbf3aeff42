/*
 * fdo_pnp.h - plug and play of the card's FDO: start, stop and removal
 * with their queries and cancels, surprise removal, the bus relations that
 * report the child, and the capabilities the bus driver answers.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_FDO_PNP_H
#define VK_CONTROLLER_FDO_PNP_H

#include "controller/device_extensions.h"

/* PASSIVE_LEVEL. Every plug-and-play request of the card's FDO. */
NTSTATUS FdoPnp(PDEVICE_OBJECT Fdo, PIRP Irp);

/* PASSIVE_LEVEL. Registers the controller interface on the card's PDO and
 * enables it; the link name is kept in the extension (one copy). Returns
 * the status of the first call that failed. */
NTSTATUS EnableControllerInterface(FdoExtension *Extension);

#endif
