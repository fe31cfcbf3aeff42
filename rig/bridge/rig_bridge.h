/*
 * rig_bridge.h - what a user-mode program (or its test) asks of the bridge
 * beyond the platform's own functions, which the bridge takes over.
 */
#ifndef RIG_BRIDGE_RIG_BRIDGE_H
#define RIG_BRIDGE_RIG_BRIDGE_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ends this program's life as the rig's caller, as its exit would: the rig
 * closes every handle the program still holds on its devices (cleanup,
 * then close) and checks what drivers left mapped or locked in it. The
 * next call through the bridge starts a new caller. */
void RigBridgeProcessExit(void);

/* Handles on the rig's devices that the program holds. */
ULONG RigBridgeOpenHandles(void);

#ifdef __cplusplus
}
#endif

#endif
