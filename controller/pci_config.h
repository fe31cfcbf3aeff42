/*
 * pci_config.h - the card's PCI configuration space: the chip reset and the
 * subsystem identifier programmed at every start and return to D0.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PCI_CONFIG_H
#define VK_CONTROLLER_PCI_CONFIG_H

/* PASSIVE_LEVEL. 1 when nothing had to be done or the card carries
 * SubsystemId afterwards, 0 when setting it failed. */
ULONG PciFixup(PDEVICE_OBJECT Pdo, ULONG SubsystemId);

#endif
