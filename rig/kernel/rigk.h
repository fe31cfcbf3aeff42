/*
 * rigk.h - first include of every source of the rig's kernel that sees the
 * kernel's own types. The rig kernel implements the exported functions that
 * the platform headers declare, so it includes them as the kernel itself
 * would (no import decoration), and it uses the same redirected inline
 * services as the drivers, which it exports.
 *
 * Sources that need Win32 (threads, sections, pipes, processes) do not
 * include this file: they sit behind host.h, which has no kernel types.
 */
#ifndef RIG_KERNEL_RIGK_H
#define RIG_KERNEL_RIGK_H

#define RIGAPI __declspec(dllexport)
/* The kernel also defines the run-time library routines (Rtl*, DbgPrintEx)
 * that the headers declare as imports for everybody else. */
#ifndef _NTSYSTEM_
#define _NTSYSTEM_
#endif
#include "ddk.h"
#include "rig/prelude/rig_inline.h"

/* Marks a definition that the rig kernel DLL exports to drivers and tests. */
#define RIG_EXPORT extern "C" __declspec(dllexport)

#endif
