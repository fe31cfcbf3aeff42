/*
 * pci_config.h - the card's PCI configuration space: the header saved at
 * D3 and written back at D0, and the chip reset with the programming of the
 * subsystem identifier at every start and every return to D0.
 *
 * Every access goes through the bus driver's configuration interface, so
 * that no other configuration access of the system comes between the
 * address and the data of one of ours.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PCI_CONFIG_H
#define VK_CONTROLLER_PCI_CONFIG_H

#define PCI_SAVE_WORDS 16 /* configuration dwords 0x00-0x3C */

/* One per card: the header as saved at the last D3. */
typedef struct PciSaveArea {
  ULONG Words[PCI_SAVE_WORDS];
  ULONG Filled; /* a save has filled Words */
} PciSaveArea;

/* PASSIVE_LEVEL. Restore 0 saves the header into Area, 1 writes Area back
 * (only when a save filled it). Either way bus mastering and decoding are
 * turned on first when the command register has them off. */
VOID PciConfigSaveRestore(PciSaveArea *Area, ULONG Restore, PDEVICE_OBJECT Pdo);

/* PASSIVE_LEVEL. 1 when nothing had to be done or the card carries
 * SubsystemId afterwards, 0 when setting it failed. */
ULONG PciFixup(PDEVICE_OBJECT Pdo, ULONG SubsystemId);

#endif
