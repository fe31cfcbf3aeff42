/*
 * vkdrv_machine.h - the emulated PC with its cards started by the
 * controller driver, as the tests of the controller, the device access
 * library, the ASIO driver and the test hosts boot it.
 */
#ifndef VK_TESTS_SUPPORT_VKDRV_MACHINE_H
#define VK_TESTS_SUPPORT_VKDRV_MACHINE_H

#include "rig/machine/machine.h"

#include <string>

/* Boots the machine on an empty registry with Cards cards in Clock mode,
 * each bound to the rig build of vkdrv (vkdrv.dll beside the program). True
 * when it booted and every card's stack started; otherwise *Error (if
 * given) says what did not, and a machine that booted is left in *Booted
 * for the caller's MachineShutdown. */
bool VkdrvMachineBoot(ULONG Cards, RigClockMode Clock, Machine **Booted, std::string *Error = NULL);

/* The same with the drivers bound as the package's installation data says
 * (MachineInstallPackage): vkdrv on each card and the rig build of vkwdm
 * (vkwdm.dll beside the program) on each card's child device. True when
 * every card's stack and its child's started. */
bool VkMachineBootInstalled(ULONG Cards, RigClockMode Clock, Machine **Booted, std::string *Error = NULL);

#endif
