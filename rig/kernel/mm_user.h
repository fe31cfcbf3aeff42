/*
 * mm_user.h - what the memory-descriptor area (mdl.cpp) and the user
 * mapping area (usermap.cpp) share, and what the bridge asks of them when a
 * caller process goes away.
 *
 * A descriptor whose pages were locked from a caller's memory holds a copy
 * of those pages in kernel memory (the caller may live in another
 * process); its system address is the copy. A descriptor of kernel memory
 * is locked in place.
 */
#ifndef RIG_KERNEL_MM_USER_H
#define RIG_KERNEL_MM_USER_H

#include "rig/kernel/process.h"

/* Pool tag of the descriptors that IoAllocateMdl makes. */
const ULONG TAG_MDL = ' ldM';

/* The kernel address of the descriptor's first byte (its copy, or the
 * memory itself when it is locked in place or built for nonpaged memory);
 * NULL when the descriptor has neither locked pages nor a nonpaged source. */
void *MdlSystemAddress(PMDL Mdl);

/* User mappings still made from the descriptor (IoFreeMdl refuses them). */
ULONG UserMappingsOf(PMDL Mdl);

/* A caller process is going away: every mapping and lock that drivers left
 * in it is a bug check (drivers undo them at the handle's cleanup); what is
 * left is then undone so that the rig can go on. */
void UserMappingsProcessExit(RigProcess *Process);
void MdlLocksProcessExit(RigProcess *Process);

#endif
