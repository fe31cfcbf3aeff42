/*
 * fakectl_rig.h - the machine side of the device access tests on the rig,
 * kept apart from the user-mode side (which sees only the platform's
 * user-mode headers): the rig booted with fake controller cards on its PCI
 * bus, and a test's hold on each card's setup and records.
 */
#ifndef VK_DEVACCESS_TESTS_RIG_FAKECTL_RIG_H
#define VK_DEVACCESS_TESTS_RIG_FAKECTL_RIG_H

#include "devaccess/tests/rig/fakectl_protocol.h"

#define FAKECTL_RIG_MAX_CARDS 10

/* Boots the rig with Cards fake controller cards (PCI slots in order) and
 * starts them; false when something did not come up. */
bool FakeCtlRigBoot(unsigned Cards);
void FakeCtlRigShutdown(void);

/* The card's answers from now on. */
bool FakeCtlRigSetup(unsigned Card, const FakeCtlSetup *Setup);
/* What the card received since the last take, taken. */
bool FakeCtlRigTake(unsigned Card, FakeCtlRecords *Records);

/* A card as it starts: the system's tags, every command as the model. */
void FakeCtlDefaultSetup(FakeCtlSetup *Setup);

#endif
