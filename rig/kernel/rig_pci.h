/*
 * rig_pci.h - the machine's PCI bus: functions plugged into bus 0, each
 * with its configuration space, an optional memory window, an interrupt
 * line and a power state, as a device model offers them through a table of
 * operations. The bus assigns the window's address and the line, programs
 * them into the function's configuration space as the firmware would, and
 * reports the function to the plug-and-play manager (enumerated at the next
 * RigPnpSettle). Drivers reach configuration space through the bus
 * interface (GUID_BUS_INTERFACE_STANDARD), IRP_MN_READ_CONFIG and
 * IRP_MN_WRITE_CONFIG, or configuration mechanism #1 at ports 0xCF8 and
 * 0xCFC.
 *
 * Include it after <windows.h> or after the DDK headers.
 */
#ifndef RIG_KERNEL_RIG_PCI_H
#define RIG_KERNEL_RIG_PCI_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

#include "rig/kernel/rig_api.h"

struct _DEVICE_OBJECT;
struct RigPciFunction;

/* A device model's side of a function. Configuration accesses are of
 * Width 1, 2 or 4 bytes inside one dword of the 256-byte space; memory
 * accesses are at offsets inside the window. SetPowerState gets 0 (D0) to
 * 3 (D3) when the function's power state changes. Every member must be
 * set. */
struct RigPciFunctionOps {
  ULONG (*ConfigRead)(void *Context, ULONG Offset, ULONG Width);
  void (*ConfigWrite)(void *Context, ULONG Offset, ULONG Width, ULONG Value);
  ULONG (*MemoryRead)(void *Context, ULONG Offset, ULONG Width);
  void (*MemoryWrite)(void *Context, ULONG Offset, ULONG Width, ULONG Value);
  void (*SetPowerState)(void *Context, ULONG State);
};

/* Faults in what the function asks for, to test drivers against. */
const ULONG RIG_PCI_NO_MEMORY = 1;    /* no memory range among its resources */
const ULONG RIG_PCI_NO_INTERRUPT = 2; /* no interrupt among its resources */
const ULONG RIG_PCI_EXTRA_PORT = 4;   /* an I/O port range before the others */

struct RigPciFunctionConfig {
  const RigPciFunctionOps *Ops;
  void *Context;
  UCHAR Device;               /* 0 to 31 */
  UCHAR Function;             /* 0 to 7 */
  ULONG MemoryBytes;          /* the window (BAR 0), a power of two; 0: none */
  ULONG InterruptLine;        /* 0: the bus chooses a line of its own */
  ULONG Faults;               /* RIG_PCI_* */
  const wchar_t *Description; /* the device text; NULL: a generic one */
};

/* Plugs a function in; NULL when the slot is taken, the configuration is
 * incomplete or memory is short. Valid until the kernel shuts down. */
RIG_API struct RigPciFunction *RigPciAddFunction(const struct RigPciFunctionConfig *Config);
/* Takes the function off the bus at once: its window and configuration
 * space stop answering, and the manager learns of it at the next settle. */
RIG_API void RigPciUnplug(struct RigPciFunction *Function);

RIG_API struct _DEVICE_OBJECT *RigPciFunctionPdo(struct RigPciFunction *Function);
RIG_API LONGLONG RigPciFunctionMemoryBase(struct RigPciFunction *Function);
RIG_API ULONG RigPciFunctionLine(struct RigPciFunction *Function);
/* 0 (D0) to 3 (D3), as the last power request set it. */
RIG_API ULONG RigPciFunctionPowerState(struct RigPciFunction *Function);
/* The function's interrupt pin (level-sensitive). */
RIG_API void RigPciSetInterrupt(struct RigPciFunction *Function, BOOLEAN Asserted);

#endif
