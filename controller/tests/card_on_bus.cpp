/*
 * card_on_bus.cpp - the glue between the emulated card and the rig's PCI
 * bus, clock, interrupt pin and physical memory.
 */
#include "ddk.h"

#include "controller/tests/card_on_bus.h"
#include "rig/machine/machine.h"

namespace {

CardOnBus *SlotOf(void *Context) { return (CardOnBus *)Context; }

ULONG AliasRead(void *Context, ULONG Offset, ULONG Width)
{
  InterlockedIncrement(&SlotOf(Context)->AliasAccesses);
  return MachineCardRegisterRead(SlotOf(Context)->Model, Offset, Width);
}

void AliasWrite(void *Context, ULONG Offset, ULONG Width, ULONG Value)
{
  InterlockedIncrement(&SlotOf(Context)->AliasAccesses);
  MachineCardRegisterWrite(SlotOf(Context)->Model, Offset, Width, Value);
}

const RigMmioOps AliasOps = {AliasRead, AliasWrite};

void HostSetIrq(void *Context, bool Asserted)
{
  CardOnBus *slot = SlotOf(Context);
  if (slot->Function != nullptr)
    RigPciSetInterrupt(slot->Function, Asserted ? TRUE : FALSE);
}

} // namespace

bool PlugCard(CardOnBus *Slot, UCHAR Device, ULONG PciFaults, const CardOptions *Options)
{
  CardHost host = {Slot, HostSetIrq, MachineDmaRead, MachineDmaWrite};
  CardOptions options;
  if (Options != nullptr)
    options = *Options;
  else
    CardDefaultOptions(&options);
  options.StartTime = RigClockNow();
  Slot->Model = CardCreate(&host, &options);
  if (Slot->Model == nullptr)
    return false;
  Slot->Clock = MachineCardClockClient(Slot->Model);
  RigClockAddClient(&Slot->Clock);

  RigPciFunctionConfig config = {};
  config.Ops = MachineCardFunctionOps();
  config.Context = Slot->Model;
  config.Device = Device;
  config.Function = 0;
  config.MemoryBytes = CARD_WINDOW_SIZE;
  config.Faults = PciFaults;
  config.Description = L"Audio card";
  Slot->Function = RigPciAddFunction(&config);
  Slot->DiagnosticPort = MachinePlugDiagnosticPort();
  return Slot->Function != nullptr;
}

bool AddCardWindowAlias(CardOnBus *Slot, PHYSICAL_ADDRESS Physical)
{
  if (Slot->AliasCount == sizeof(Slot->Aliases) / sizeof(Slot->Aliases[0]))
    return false;
  if (!NT_SUCCESS(RigMmioRegister(Physical, CARD_WINDOW_SIZE, &AliasOps, Slot)))
    return false;
  Slot->Aliases[Slot->AliasCount++] = Physical;
  return true;
}

void UnplugCard(CardOnBus *Slot)
{
  if (Slot->DiagnosticPort)
    MachineUnplugDiagnosticPort();
  Slot->DiagnosticPort = false;
  for (ULONG i = 0; i < Slot->AliasCount; i++)
    RigMmioUnregister(Slot->Aliases[i]);
  Slot->AliasCount = 0;
  if (Slot->Model != nullptr) {
    RigClockRemoveClient(&Slot->Clock);
    CardDestroy(Slot->Model);
    Slot->Model = nullptr;
  }
  Slot->Function = nullptr;
}
