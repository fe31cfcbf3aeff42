/*
 * loader.h - what the rest of the rig kernel asks of the driver loader.
 */
#ifndef RIG_KERNEL_LOADER_H
#define RIG_KERNEL_LOADER_H

#include "rig/kernel/rigk.h"

/* The loaded driver whose image holds CodeAddress; NULL for the kernel,
 * a test or a host program. */
PDRIVER_OBJECT LoaderOwnerOf(const void *CodeAddress);

/* The plug-and-play manager's unload of a driver that has no device left:
 * at once when its device objects are all freed, else when the last of
 * them is (a file or a reference may still hold a deleted one). A driver
 * without an unload routine stays loaded. */
void LoaderUnloadWhenGone(PDRIVER_OBJECT Driver);

/* Unloads every driver still loaded, last loaded first (rig shutdown). */
void LoaderUnloadAll(void);

#endif
