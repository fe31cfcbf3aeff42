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

static bool Boot(const MachineConfig &Config, bool Children, Machine **Booted, std::string *Error)
{
  *Booted = NULL;
  RigRegistryClear();
  LONG status = MachineBoot(&Config, Booted);
  if (status < 0)
    return Fail(Error, "the machine did not boot (status " + std::to_string(status) + ")");
  for (ULONG i = 0; i < Config.Cards; i++) {
    RigPnpDevice *card = MachineCardDevice(*Booted, i);
    if (RigPnpGetState(card) != RigPnpStarted)
      return Fail(Error, "the controller did not start on card " + std::to_string(i));
    if (Children && (RigPnpChildCount(card) == 0 || RigPnpGetState(RigPnpChild(card, 0)) != RigPnpStarted))
      return Fail(Error, "the audio driver did not start on the child of card " + std::to_string(i));
  }
  return true;
}

bool VkdrvMachineBoot(ULONG Cards, RigClockMode Clock, Machine **Booted, std::string *Error)
{
  MachineConfig config = {};
  config.Cards = Cards;
  config.Clock = Clock;
  config.CardDriver = L"vkdrv.dll";
  config.CardService = L"vkdrv";
  return Boot(config, false, Booted, Error);
}

bool VkMachineBootInstalled(ULONG Cards, RigClockMode Clock, Machine **Booted, std::string *Error)
{
  MachineConfig config = {};
  config.Cards = Cards;
  config.Clock = Clock;
  config.Installed = true;
  return Boot(config, true, Booted, Error);
}
