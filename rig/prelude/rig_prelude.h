/*
 * rig_prelude.h - forced include of every kernel source in the rig build.
 *
 * The platform makes a few kernel services inline-only (the register and port
 * accessors, the IRQL on x64, the reads of the shared user data page). They
 * would touch hardware or kernel addresses in a user-mode process, so here
 * they are redirected to functions that the rig's kernel exports. Everything
 * else a driver calls is a real exported function that the rig implements.
 * Nothing in the driver sources knows about this file.
 */
#ifndef VK_RIG_PRELUDE_H
#define VK_RIG_PRELUDE_H

#ifdef __cplusplus
#include "ddk.h"
#include "rig/prelude/rig_inline.h"
#endif

#endif
