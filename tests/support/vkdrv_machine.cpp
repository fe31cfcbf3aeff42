/*
 * vkdrv_machine.cpp - booting the machine with the controller driver.
 */
#include "tests/support/vkdrv_machine.h"

#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_reg.h"

static bool Fail(std::string *Error, const std::string &Text)
{
  if (Error != NULL)
    *Error = Text;
  return false;
}

bool VkdrvMachineBoot(ULONG Cards, RigClockMode Clock, Machine **Booted, std::string *Error)
{
  *Booted = NULL;
  RigRegistryClear();
  MachineConfig config = {};
  config.Cards = Cards;
  config.Clock = Clock;
  config.CardDriver = L"vkdrv.dll";
  config.CardService = L"vkdrv";
  LONG status = MachineBoot(&config, Booted);
  if (status < 0)
    return Fail(Error, "the machine did not boot (status " + std::to_string(status) + ")");
  for (ULONG i = 0; i < Cards; i++)
    if (RigPnpGetState(MachineCardDevice(*Booted, i)) != RigPnpStarted)
      return Fail(Error, "the controller did not start on card " + std::to_string(i));
  return true;
}
