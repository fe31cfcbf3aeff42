/*
 * wdm_rig.h - the machine of the end-to-end tests: one card with the
 * controller driver, and the WDM driver's wave filters on the card's child
 * device.
 */
#ifndef VK_WDM_TESTS_WDM_RIG_H
#define VK_WDM_TESTS_WDM_RIG_H

#include <string>

struct Machine;

/* Boots in virtual time; true when the card's stack and its child's
 * started, else *Error says what did not (and nothing is left booted). */
bool WdmRigBoot(Machine **Pc, std::string *Error);
void WdmRigShutdown(Machine *Pc);

#endif
