/*
 * card_on_bus.h - the emulated card plugged into the rig's PCI bus: its
 * configuration space and register window behind a PCI function, its
 * interrupt pin, its clock moving with the rig's and its DMA reaching the
 * rig's physical memory.
 *
 * Include "ddk.h" (or <windows.h>) before this header.
 */
#ifndef VK_CONTROLLER_TESTS_CARD_ON_BUS_H
#define VK_CONTROLLER_TESTS_CARD_ON_BUS_H

#include "rig/card/card.h"
#include "rig/kernel/rig_ke.h"
#include "rig/kernel/rig_pci.h"

/* The hardware identifier the driver table binds the controller to. */
#define CARD_HARDWARE_ID L"PCI\\VEN_1F44&DEV_4404"

struct CardOnBus {
  Card *Model = nullptr;
  RigPciFunction *Function = nullptr;
  RigClockClient Clock = {};
  /* Extra windows at other physical addresses that reach the same card
   * (a bus that moved the card's window). */
  PHYSICAL_ADDRESS Aliases[4] = {};
  ULONG AliasCount = 0;
  volatile LONG AliasAccesses = 0; /* register accesses through them */
  bool DiagnosticPort = false;     /* the board's port 0x80 is registered */
};

/* Plugs the card into PCI slot Device with the bus's faults (RIG_PCI_*),
 * as Options describe it (NULL: the card's defaults). False when the card
 * or the function cannot be made. */
bool PlugCard(CardOnBus *Slot, UCHAR Device, ULONG PciFaults, const CardOptions *Options = nullptr);
/* Takes the card off the clock and destroys it (the function stays on the
 * bus until the kernel shuts down). */
void UnplugCard(CardOnBus *Slot);
/* Makes the card's registers answer at Physical too. */
bool AddCardWindowAlias(CardOnBus *Slot, PHYSICAL_ADDRESS Physical);

#endif
