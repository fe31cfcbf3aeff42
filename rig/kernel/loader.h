/*
 * loader.h - what the rest of the rig kernel asks of the driver loader.
 */
#ifndef RIG_KERNEL_LOADER_H
#define RIG_KERNEL_LOADER_H

#include "rig/kernel/rigk.h"

/* The loaded driver whose image holds CodeAddress; NULL for the kernel,
 * a test or a host program. */
PDRIVER_OBJECT LoaderOwnerOf(const void *CodeAddress);

/* Unloads every driver still loaded, last loaded first (rig shutdown). */
void LoaderUnloadAll(void);

#endif
