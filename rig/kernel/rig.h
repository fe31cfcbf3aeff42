/*
 * rig.h - the whole test and host API of the rig kernel.
 *
 * Include it after <windows.h> or after the DDK headers.
 */
#ifndef RIG_KERNEL_RIG_H
#define RIG_KERNEL_RIG_H

#include "rig/kernel/rig_dbg.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_ke.h"
#include "rig/kernel/rig_mm.h"
#include "rig/kernel/rig_pci.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_pool.h"
#include "rig/kernel/rig_power.h"
#include "rig/kernel/rig_reg.h"
#include "rig/kernel/rig_user.h"
#include "rig/kernel/rig_verifier.h"

#endif
