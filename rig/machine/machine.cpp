/*
 * machine.cpp - the emulated PC with its cards (see machine.h): the glue
 * between each card and the rig (its PCI function, clock client, interrupt
 * pin and bus-master access to physical memory) and the boot that brings
 * the machine up.
 */
#include <windows.h>

#include "rig/machine/machine.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_pci.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_power.h"
#include "rig/kernel/rig_reg.h"
#include "vk_install.h"

namespace {

/* The board's diagnostic port, which drivers read as a short delay. */
const USHORT DIAGNOSTIC_PORT = 0x80;
const ULONG DIAGNOSTIC_VALUE = 0xFF;
const size_t HARDWARE_ID_CHARS = 32;

struct MachineCardSlot {
  Card *Model;
  RigPciFunction *Function;
  RigClockClient Clock;
  wchar_t HardwareId[HARDWARE_ID_CHARS];
};

/* The card moves only when asked: it is brought to the machine's time
 * before every access. */
Card *CardNow(void *Context)
{
  Card *card = static_cast<Card *>(Context);
  CardAdvanceTo(card, RigClockNow());
  return card;
}

ULONG ConfigRead(void *Context, ULONG Offset, ULONG Width) { return CardConfigRead(CardNow(Context), Offset, Width); }

void ConfigWrite(void *Context, ULONG Offset, ULONG Width, ULONG Value)
{
  CardConfigWrite(CardNow(Context), Offset, Width, Value);
}

void SetPowerState(void *Context, ULONG State) { CardSetPowerState(CardNow(Context), State); }

const RigPciFunctionOps FUNCTION_OPS = {ConfigRead, ConfigWrite, MachineCardRegisterRead, MachineCardRegisterWrite,
                                        SetPowerState};

void ClockAdvanceTo(void *Context, LONGLONG Now) { CardAdvanceTo(static_cast<Card *>(Context), Now); }

LONGLONG ClockNextEvent(void *Context)
{
  int64_t next = CardNextEvent(static_cast<Card *>(Context));
  return next == CARD_NO_EVENT ? -1 : next;
}

void HostSetIrq(void *Context, bool Asserted)
{
  MachineCardSlot *slot = static_cast<MachineCardSlot *>(Context);
  if (slot->Function != NULL)
    RigPciSetInterrupt(slot->Function, Asserted ? TRUE : FALSE);
}

void *PhysicalBytes(uint64_t Physical, size_t Length)
{
  PHYSICAL_ADDRESS p;
  p.QuadPart = (LONGLONG)Physical;
  return RigPhysToHost(p, Length);
}

ULONG DiagnosticRead(void *Context, USHORT Offset, ULONG Width)
{
  (void)Context;
  (void)Offset;
  return Width >= 4 ? 0xFFFFFFFF : (DIAGNOSTIC_VALUE << 8 | DIAGNOSTIC_VALUE) & ((1UL << (8 * Width)) - 1);
}

void DiagnosticWrite(void *Context, USHORT Offset, ULONG Width, ULONG Value)
{
  (void)Context;
  (void)Offset;
  (void)Width;
  (void)Value;
}

const RigPortOps DIAGNOSTIC_OPS = {DiagnosticRead, DiagnosticWrite};

bool Succeeded(LONG Status) { return Status >= 0; }

} // namespace

ULONG MachineCardRegisterRead(void *Model, ULONG Offset, ULONG Width)
{
  return CardMmioRead(CardNow(Model), Offset, Width);
}

void MachineCardRegisterWrite(void *Model, ULONG Offset, ULONG Width, ULONG Value)
{
  CardMmioWrite(CardNow(Model), Offset, Width, Value);
}

const RigPciFunctionOps *MachineCardFunctionOps(void) { return &FUNCTION_OPS; }

bool MachinePlugDiagnosticPort(void) { return Succeeded(RigPortRegister(DIAGNOSTIC_PORT, 1, &DIAGNOSTIC_OPS, NULL)); }

void MachineUnplugDiagnosticPort(void) { RigPortUnregister(DIAGNOSTIC_PORT); }

RigClockClient MachineCardClockClient(Card *Model) { return RigClockClient{Model, ClockAdvanceTo, ClockNextEvent}; }

bool MachineDmaRead(void *Context, uint64_t Physical, void *Destination, size_t Length)
{
  (void)Context;
  void *memory = PhysicalBytes(Physical, Length);
  if (memory != NULL)
    memcpy(Destination, memory, Length);
  return memory != NULL;
}

bool MachineDmaWrite(void *Context, uint64_t Physical, const void *Source, size_t Length)
{
  (void)Context;
  void *memory = PhysicalBytes(Physical, Length);
  if (memory != NULL)
    memcpy(memory, Source, Length);
  return memory != NULL;
}

struct Machine {
  ULONG Cards;
  MachineCardSlot Slots[MACHINE_MAX_CARDS];
  bool PortRegistered;
};

static void Unplug(Machine *M)
{
  for (ULONG i = 0; i < M->Cards; i++) {
    MachineCardSlot &slot = M->Slots[i];
    if (slot.Clock.Context != NULL)
      RigClockRemoveClient(&slot.Clock);
    slot.Function = NULL;
    if (slot.Model != NULL)
      CardDestroy(slot.Model);
    slot.Model = NULL;
  }
}

static LONG PlugCard(Machine *M, ULONG Index, const MachineConfig *Config)
{
  MachineCardSlot &slot = M->Slots[Index];
  CardOptions options;
  if (Config->Options != NULL)
    options = Config->Options[Index];
  else
    CardDefaultOptions(&options);
  options.StartTime = RigClockNow();
  CardHost host = {&slot, HostSetIrq, MachineDmaRead, MachineDmaWrite};
  slot.Model = CardCreate(&host, &options);
  if (slot.Model == NULL)
    return (LONG)0xC000009A; /* STATUS_INSUFFICIENT_RESOURCES */
  swprintf(slot.HardwareId, HARDWARE_ID_CHARS, L"PCI\\VEN_%04X&DEV_%04X", options.VendorId, options.DeviceId);
  slot.Clock = MachineCardClockClient(slot.Model);
  RigClockAddClient(&slot.Clock);

  RigPciFunctionConfig function = {};
  function.Ops = &FUNCTION_OPS;
  function.Context = slot.Model;
  function.Device = (UCHAR)(MACHINE_FIRST_CARD_SLOT + Index);
  function.MemoryBytes = CARD_WINDOW_SIZE;
  function.Faults = Config->PciFaults;
  function.Description = L"PCI audio card";
  slot.Function = RigPciAddFunction(&function);
  return slot.Function != NULL ? 0 : (LONG)0xC0000001; /* STATUS_UNSUCCESSFUL */
}

void MachineRigImage(const wchar_t *Image, wchar_t *RigImage, size_t Chars)
{
  const wchar_t *dot = wcsrchr(Image, L'.');
  size_t stem = dot != NULL ? (size_t)(dot - Image) : wcslen(Image);
  swprintf(RigImage, Chars, L"%.*ls.dll", (int)stem, Image);
}

/* The registry's form of a GUID: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}. */
static void GuidText(const GUID &G, wchar_t *Text, size_t Chars)
{
  swprintf(Text, Chars, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned long)G.Data1, G.Data2,
           G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
}

LONG MachineInstallPackage(void)
{
  LONG status = 0;
  for (const VkInstallDriver &driver : VkInstallDrivers) {
    wchar_t image[MAX_PATH];
    MachineRigImage(driver.Image, image, MAX_PATH);
    for (size_t i = 0; i < VK_INSTALL_MAX_IDS && driver.HardwareIds[i] != NULL && Succeeded(status); i++)
      status = RigPnpSetDriver(driver.HardwareIds[i], image, driver.Service);
  }
  for (const VkInstallName &name : VkInstallNames) {
    wchar_t guid[40], key[160];
    GuidText(*name.Id, guid, 40);
    swprintf(key, 160, L"\\Registry\\Machine\\%ls\\%ls", VK_MEDIA_CATEGORIES_KEY, guid);
    if (Succeeded(status))
      status = RigRegistrySetValue(key, VK_MEDIA_NAME_VALUE, REG_SZ, name.DisplayName,
                                   (ULONG)((wcslen(name.DisplayName) + 1) * sizeof(wchar_t)));
  }
  return status;
}

static LONG BindDrivers(Machine *M, const MachineConfig *Config)
{
  if (Config->Installed)
    return MachineInstallPackage();
  LONG status = 0;
  for (ULONG i = 0; i < M->Cards && Succeeded(status) && Config->CardDriver != NULL; i++)
    status = RigPnpSetDriver(M->Slots[i].HardwareId, Config->CardDriver, Config->CardService);
  if (Succeeded(status) && Config->ChildDriver != NULL)
    status = RigPnpSetDriver(Config->ChildHardwareId, Config->ChildDriver, Config->ChildService);
  return status;
}

LONG MachineBoot(const MachineConfig *Config, Machine **Booted)
{
  *Booted = NULL;
  if (Config->Cards > MACHINE_MAX_CARDS)
    return (LONG)0xC000000D; /* STATUS_INVALID_PARAMETER */
  LONG status = RigBoot();
  if (!Succeeded(status))
    return status;
  RigClockSetMode(Config->Clock);
  Machine *machine = new Machine();
  machine->Cards = Config->Cards;
  machine->PortRegistered = MachinePlugDiagnosticPort();
  for (ULONG i = 0; i < Config->Cards && Succeeded(status); i++)
    status = PlugCard(machine, i, Config);
  if (Succeeded(status))
    status = BindDrivers(machine, Config);
  if (!Succeeded(status)) {
    MachineShutdown(machine);
    return status;
  }
  RigPnpSettle();
  *Booted = machine;
  return 0;
}

void MachineShutdown(Machine *M)
{
  /* The devices go with the kernel, before their cards. */
  RigShutdown();
  if (M->PortRegistered)
    MachineUnplugDiagnosticPort();
  Unplug(M);
  delete M;
}

LONG MachineSleep(Machine *M, SYSTEM_POWER_STATE State)
{
  (void)M; /* the power manager serves the whole device tree */
  return RigPowerSleep(State);
}

LONG MachineWake(Machine *M)
{
  (void)M;
  return RigPowerWake();
}

ULONG MachineCardCount(Machine *M) { return M->Cards; }

Card *MachineCard(Machine *M, ULONG Index) { return Index < M->Cards ? M->Slots[Index].Model : NULL; }

RigPciFunction *MachineCardFunction(Machine *M, ULONG Index)
{
  return Index < M->Cards ? M->Slots[Index].Function : NULL;
}

RigPnpDevice *MachineCardDevice(Machine *M, ULONG Index)
{
  RigPciFunction *function = MachineCardFunction(M, Index);
  return function != NULL ? RigPnpFromPdo(RigPciFunctionPdo(function)) : NULL;
}

const wchar_t *MachineCardHardwareId(Machine *M, ULONG Index)
{
  return Index < M->Cards ? M->Slots[Index].HardwareId : NULL;
}
