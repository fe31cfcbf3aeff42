/*
 * wdm_rig.cpp - the machine of the end-to-end tests (see wdm_rig.h).
 */
#include "wdm/tests/wdm_rig.h"

#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_reg.h"
#include "rig/machine/machine.h"

/* The child device's hardware identifier, and the driver that serves it
 * here: the wave miniports behind the least adapter (testdrv_wave). */
static const wchar_t CHILD_ID[] = L"KWO\\VELK44ZR_01";

bool WdmRigBoot(Machine **Pc, std::string *Error)
{
  *Pc = NULL;
  RigRegistryClear();
  MachineConfig config = {};
  config.Cards = 1;
  config.Clock = RigClockVirtual;
  config.CardDriver = L"vkdrv.dll";
  config.CardService = L"vkdrv";
  config.ChildHardwareId = CHILD_ID;
  config.ChildDriver = L"testdrv_wave.dll";
  config.ChildService = L"tdwave";
  Machine *pc = NULL;
  LONG status = MachineBoot(&config, &pc);
  if (status < 0) {
    *Error = "the machine did not boot (status " + std::to_string(status) + ")";
    return false;
  }
  RigPnpDevice *child = RigPnpFind(CHILD_ID, 0);
  if (RigPnpGetState(MachineCardDevice(pc, 0)) != RigPnpStarted || child == NULL ||
      RigPnpGetState(child) != RigPnpStarted) {
    *Error = "the card's or its child's driver did not start";
    MachineShutdown(pc);
    return false;
  }
  *Pc = pc;
  return true;
}

void WdmRigShutdown(Machine *Pc)
{
  if (Pc != NULL)
    MachineShutdown(Pc);
}
