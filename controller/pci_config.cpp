/*
 * pci_config.cpp - the card's PCI configuration space.
 *
 * NOT BUILT YET: the chip reset through its vendor register and the
 * programming of the subsystem identifier, with the save and restore of
 * the configuration header across D3, plug in here (they belong with the
 * power path). Until then PciFixup touches nothing and says that the
 * identifier was not set; no caller acts on its answer.
 */
#include "ddk.h"

#include "controller/pci_config.h"

ULONG PciFixup(PDEVICE_OBJECT Pdo, ULONG SubsystemId)
{
  PAGED_CODE();
  UNREFERENCED_PARAMETER(Pdo);
  UNREFERENCED_PARAMETER(SubsystemId);
  return 0;
}
