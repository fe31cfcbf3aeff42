/*
 * rig_session.h - the test host on the rig's machine: one PC with one card
 * and the controller driver started on it, the ASIO driver built against
 * the rig's bridge loaded from its DLL, and the host's own handles on the
 * card (as a second program would hold them) for what a host cannot ask
 * the ASIO driver: the mixer settings, the buffer size, the mapped status
 * block.
 *
 * Include it after <windows.h>.
 */
#ifndef VK_RIG_HOSTS_RIG_SESSION_H
#define VK_RIG_HOSTS_RIG_SESSION_H

#include "devaccess/device_list.h"
#include "rig/kernel/rig_ke.h"
#include "status_block.h"

#include <stdint.h>

struct Card;
struct Machine;

struct IASIO;

#define RIG_SESSION_MAX_CARDS 4

struct RigSession {
  Machine *Pc;
  ULONG CardCount;
  ULONG MachineIndex[RIG_SESSION_MAX_CARDS]; /* the machine's card of each card of the list */
  HMODULE DriverModule;
  DeviceList *Cards;
  StatusBlock *Status;
  uint64_t Mapping;
};

/* Boots the machine in Mode with the controller started on its card,
 * loads DriverDll (a file name beside the program), the ASIO driver, opens
 * the card and maps its status block. False when any step fails. */
bool RigSessionBoot(RigSession *Session, RigClockMode Mode, const char *DriverDll);
/* The same with Cards cards (at most RIG_SESSION_MAX_CARDS); cards are
 * numbered as the device list (and so the ASIO driver) numbers them, and
 * the status block is card 0's. */
bool RigSessionBootCards(RigSession *Session, RigClockMode Mode, const char *DriverDll, ULONG Cards);
/* The same with one card and the drivers bound as the package's
 * installation data says (the WDM driver on the card's child too). */
bool RigSessionBootInstalled(RigSession *Session, RigClockMode Mode, const char *DriverDll);
/* Undoes the mapping, closes the card and shuts the machine down; the bug checks recorded meanwhile are returned in
 * *BugChecks (may be NULL). */
void RigSessionShutdown(RigSession *Session, unsigned *BugChecks);

Card *RigSessionCard(RigSession *Session);
/* Card Index of the device list (the ASIO driver's card Index too). */
Card *RigSessionCardAt(RigSession *Session, ULONG Index);

/* Creates the driver straight from its DLL's class factory, without the
 * registration: other programs of the same system may register and
 * unregister the driver's class meanwhile. The HRESULT of the creation. */
HRESULT RigSessionCreateDriver(RigSession *Session, IASIO **Driver);

/* Frames per half of every card (MIXER_SET_LATENCY, never refused). */
bool RigSessionSetFrames(RigSession *Session, uint32_t Frames);
/* The mixer record of every card with the rate and, when Loopback is set,
 * inputs 1/2 fed from the digital input looped back from the digital
 * output, which carries outputs 1/2. */
bool RigSessionSetMixer(RigSession *Session, uint32_t Rate, bool Loopback);

/* Moves the virtual clock until card 0's next period has ended. */
void RigSessionNextPeriod(RigSession *Session);
/* Period ends card 0 has raised since it started. */
uint64_t RigSessionPeriods(RigSession *Session);

#endif
