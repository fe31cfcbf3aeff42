/*
 * machine.h - the emulated PC with its cards, as driver tests and host
 * programs use it: it boots the rig's kernel in the chosen clock mode,
 * plugs the cards into the PCI bus (each card's register window and
 * configuration space behind a PCI function, its clock moving with the
 * rig's, its interrupt pin on the function's line, its bus-master reads
 * and writes reaching the machine's physical memory), binds the card's
 * driver and its child's driver by hardware identifier, and lets the
 * plug-and-play manager start them.
 *
 * Include it after <windows.h> or after the DDK headers. Every call is made
 * at PASSIVE_LEVEL from a thread of the test or host.
 */
#ifndef RIG_MACHINE_MACHINE_H
#define RIG_MACHINE_MACHINE_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

#include "rig/card/card.h"
#include "rig/kernel/rig_ke.h"

struct RigPciFunction;
struct RigPciFunctionOps;
struct RigPnpDevice;
struct Machine;

const ULONG MACHINE_MAX_CARDS = 8;
/* The cards sit in PCI slots from this one on. */
const UCHAR MACHINE_FIRST_CARD_SLOT = 4;

struct MachineConfig {
  ULONG Cards;
  RigClockMode Clock;
  /* The card's driver (a rig-build driver image, as for RigLoadDriver) and
   * its service; NULL: the cards are enumerated and not started. */
  const wchar_t *CardDriver;
  const wchar_t *CardService;
  /* The driver of the card driver's child device, and the hardware
   * identifier that binds it; NULL: the child is not started. */
  const wchar_t *ChildHardwareId;
  const wchar_t *ChildDriver;
  const wchar_t *ChildService;
  /* True: the drivers are bound as the package's installation data says
   * (MachineInstallPackage), and the five fields above are not used. */
  bool Installed;
  /* Per card (Cards entries), or NULL for the card's defaults; StartTime
   * is replaced by the machine's time. */
  const CardOptions *Options;
  /* RIG_PCI_* faults of every card's function. */
  ULONG PciFaults;
};

/* Boots the machine; on success *Booted holds it (the kernel stays booted
 * until MachineShutdown). Fails with the status of what did not come up:
 * the kernel's boot, a card, or the driver table. Whether the drivers
 * started is the caller's to look at (MachineCardDevice). */
LONG MachineBoot(const MachineConfig *Config, Machine **Booted);
/* Applies the package's installation data (shared/vk_install.h) to the
 * booted kernel as an installer would: each kernel driver's rig build (its
 * image's name ending in .dll) is bound to every hardware identifier that
 * the data gives it, and the display names of the name identifiers are
 * written under the registry's MediaCategories key. Devices already
 * enumerated start at the next RigPnpSettle. The status of the first step
 * that failed. */
LONG MachineInstallPackage(void);
/* The rig-build image of a production image name (vkdrv.sys: vkdrv.dll). */
void MachineRigImage(const wchar_t *Image, wchar_t *RigImage, size_t Chars);

/* Shuts the kernel down (removing every device) and unplugs the cards. */
void MachineShutdown(Machine *Machine);

/* The machine goes to sleep in State, as Windows puts a PC to sleep: the
 * system query to every started device stack, then the system set, leaves
 * first, each waited for; and wakes: the system set to the working state,
 * parents first. The drivers make their own device requests on the way.
 * The status of the first request that failed, if any. */
LONG MachineSleep(Machine *Machine, SYSTEM_POWER_STATE State);
LONG MachineWake(Machine *Machine);

ULONG MachineCardCount(Machine *Machine);
Card *MachineCard(Machine *Machine, ULONG Index);
RigPciFunction *MachineCardFunction(Machine *Machine, ULONG Index);
RigPnpDevice *MachineCardDevice(Machine *Machine, ULONG Index);
/* The hardware identifier ("PCI\VEN_xxxx&DEV_xxxx") that binds the card's
 * driver to card Index. */
const wchar_t *MachineCardHardwareId(Machine *Machine, ULONG Index);

/* The glue between one card and the rig, which the machine plugs its cards
 * with and which tests that lay a card out by hand (at a register window of
 * their own, or behind a PCI function they add) use too. Each context is
 * the card itself. */

/* The card's register window, the card brought to the rig's time first:
 * the Read and Write of a RigMmioOps. */
ULONG MachineCardRegisterRead(void *Model, ULONG Offset, ULONG Width);
void MachineCardRegisterWrite(void *Model, ULONG Offset, ULONG Width, ULONG Value);
/* Configuration space, register window and power state of a PCI function
 * whose context is the card. */
const RigPciFunctionOps *MachineCardFunctionOps(void);
/* The board's diagnostic port 0x80, which drivers read as a short delay
 * (it reads all ones); false when it cannot be registered. */
bool MachinePlugDiagnosticPort(void);
void MachineUnplugDiagnosticPort(void);
/* A clock client that moves the card with the rig's clock. */
RigClockClient MachineCardClockClient(Card *Model);
/* The card's bus-master reads and writes of the rig's physical memory (a
 * CardHost's DmaRead and DmaWrite; the context is not used). False where
 * the range is not memory. */
bool MachineDmaRead(void *Context, uint64_t Physical, void *Destination, size_t Length);
bool MachineDmaWrite(void *Context, uint64_t Physical, const void *Source, size_t Length);

#endif
