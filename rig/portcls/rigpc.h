/*
 * rigpc.h - first include of every source of the rig's port class driver.
 * The DLL defines the port class functions that the platform headers
 * declare, so it sees them without import decoration (PC_NO_IMPORTS, set by
 * its build); RIG_PC_EXPORT marks each definition that it exports. What it
 * needs of the kernel below comes from rigkrnl, imported as a driver
 * imports it. The port class and kernel-streaming declarations come from
 * the platform headers through ddk_ks.h, as for the drivers.
 */
#ifndef RIG_PORTCLS_RIGPC_H
#define RIG_PORTCLS_RIGPC_H

#include "ddk_ks.h"
#include "rig/kernel/rig_ke.h"

#define RIG_PC_EXPORT extern "C" __declspec(dllexport)

#endif
