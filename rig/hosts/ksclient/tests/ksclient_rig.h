/*
 * ksclient_rig.h - the machine side of the client's tests, kept apart from
 * the program's side (which sees only the user-mode headers): the rig
 * booted with the port class test drivers (rig/portcls/tests), the
 * miniports' services run on request, and what the miniports saw.
 */
#ifndef RIG_HOSTS_KSCLIENT_TESTS_KSCLIENT_RIG_H
#define RIG_HOSTS_KSCLIENT_TESTS_KSCLIENT_RIG_H

#include <vector>

struct TdpcStats;

bool KsRigBoot(void);
void KsRigShutdown(void);
/* Runs the service of every running stream of the test miniport. */
bool KsRigTick(void);
bool KsRigStats(TdpcStats *Stats);
/* What the render stream received, from the start. */
bool KsRigReceived(std::vector<unsigned char> *Bytes);
/* Registers the subdevices again under the generation's names. */
bool KsRigRename(unsigned long Generation);

#endif
