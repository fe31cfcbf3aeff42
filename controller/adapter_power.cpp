/*
 * adapter_power.cpp - the card adapter at D3 and D0 (see adapter_power.h).
 *
 * Both directions hold the reconfiguration mutex, so that no engine
 * restart, rate change or mixer application runs against a card that is
 * going away or not yet programmed again. At D0 the card comes back from a
 * function reset: its header is written back first, then the chip is reset
 * and given its subsystem identifier, and only then are its registers
 * reached again and programmed from the stored mixer record.
 */
#include "ddk.h"

#include "vk_ids.h"
#include "controller/adapter_power.h"
#include "controller/card_adapter.h"
#include "controller/hw/hw_controller.h"
#include "controller/pci_config.h"
#include "controller/protocol/rate_changes.h"

static VOID PowerDown(CardAdapter *Adapter)
{
  HwController *hw = Adapter->Hardware;
  SetEnginesRunning(hw, 0);
  PciConfigSaveRestore(&Adapter->PciSave, 0, Adapter->Pdo);
  SaveRegisterShadow(hw, 0);
}

static VOID PowerUp(CardAdapter *Adapter)
{
  HwController *hw = Adapter->Hardware;
  PciConfigSaveRestore(&Adapter->PciSave, 1, Adapter->Pdo);
  PciFixup(Adapter->Pdo, CardSubsystemId);
  SaveRegisterShadow(hw, 1);
  Adapter->FirstVolumePending = 1;
  /* A failed initialisation still leaves the card as far as it got. */
  InitAdapterController(Adapter, 1);
  LayoutBuffers(hw);
  SetEnginesRunning(hw, 1);
}

VOID AdapterPowerTransition(CardAdapter *Adapter, ULONG ToD0)
{
  PAGED_CODE();
  if (Adapter == NULL)
    return;
  LockReconfiguration(Adapter->Hardware);
  if (ToD0)
    PowerUp(Adapter);
  else
    PowerDown(Adapter);
  UnlockReconfiguration(Adapter->Hardware);
}
