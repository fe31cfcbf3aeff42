/*
 * bridge_rig.h - the machine side of the bridge tests, kept apart from the
 * user-mode program's side (which sees only the platform's user-mode
 * headers): the rig booted with PCI functions served by the user-call test
 * driver.
 */
#ifndef RIG_BRIDGE_TESTS_BRIDGE_RIG_H
#define RIG_BRIDGE_TESTS_BRIDGE_RIG_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

struct RigPnpDevice;

/* Boots the rig with Functions functions (slots 5, 6, ...) and starts
 * them; false when something did not come up. */
bool BridgeRigBoot(unsigned Functions);
void BridgeRigShutdown(void);
struct RigPnpDevice *BridgeRigDevice(unsigned Index);
/* An address in the rig's kernel memory (above MmUserProbeAddress). */
unsigned long long BridgeRigKernelAddress(void);

#endif
