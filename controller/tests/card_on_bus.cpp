/*
 * card_on_bus.cpp - the glue between the emulated card and the rig's PCI
 * bus, clock, interrupt pin and physical memory.
 */
#include "ddk.h"

#include "controller/tests/card_on_bus.h"

#include <string.h>

namespace {

Card *ModelOf(void *Context) { return ((CardOnBus *)Context)->Model; }

/* The card moves only when asked: it is brought to the rig's time before
 * every access. */
Card *CardNow(void *Context)
{
    Card *card = ModelOf(Context);
    CardAdvanceTo(card, RigClockNow());
    return card;
}

ULONG ConfigRead(void *Context, ULONG Offset, ULONG Width)
{
    return CardConfigRead(CardNow(Context), Offset, Width);
}

void ConfigWrite(void *Context, ULONG Offset, ULONG Width, ULONG Value)
{
    CardConfigWrite(CardNow(Context), Offset, Width, Value);
}

ULONG MemoryRead(void *Context, ULONG Offset, ULONG Width)
{
    return CardMmioRead(CardNow(Context), Offset, Width);
}

void MemoryWrite(void *Context, ULONG Offset, ULONG Width, ULONG Value)
{
    CardMmioWrite(CardNow(Context), Offset, Width, Value);
}

void SetPowerState(void *Context, ULONG State)
{
    CardSetPowerState(CardNow(Context), State);
}

const RigPciFunctionOps FunctionOps = {ConfigRead, ConfigWrite, MemoryRead, MemoryWrite, SetPowerState};

ULONG AliasRead(void *Context, ULONG Offset, ULONG Width)
{
    InterlockedIncrement(&((CardOnBus *)Context)->AliasAccesses);
    return MemoryRead(Context, Offset, Width);
}

void AliasWrite(void *Context, ULONG Offset, ULONG Width, ULONG Value)
{
    InterlockedIncrement(&((CardOnBus *)Context)->AliasAccesses);
    MemoryWrite(Context, Offset, Width, Value);
}

const RigMmioOps AliasOps = {AliasRead, AliasWrite};

void ClockAdvanceTo(void *Context, LONGLONG Now) { CardAdvanceTo(ModelOf(Context), Now); }

LONGLONG ClockNextEvent(void *Context)
{
    int64_t next = CardNextEvent(ModelOf(Context));
    return next == CARD_NO_EVENT ? -1 : next;
}

void HostSetIrq(void *Context, bool Asserted)
{
    CardOnBus *slot = (CardOnBus *)Context;
    if (slot->Function != nullptr)
        RigPciSetInterrupt(slot->Function, Asserted ? TRUE : FALSE);
}

bool HostDmaRead(void *, uint64_t Phys, void *Dst, size_t Len)
{
    PHYSICAL_ADDRESS p;
    p.QuadPart = (LONGLONG)Phys;
    void *host = RigPhysToHost(p, Len);
    if (host == nullptr)
        return false;
    memcpy(Dst, host, Len);
    return true;
}

bool HostDmaWrite(void *, uint64_t Phys, const void *Src, size_t Len)
{
    PHYSICAL_ADDRESS p;
    p.QuadPart = (LONGLONG)Phys;
    void *host = RigPhysToHost(p, Len);
    if (host == nullptr)
        return false;
    memcpy(host, Src, Len);
    return true;
}

} // namespace

bool PlugCard(CardOnBus *Slot, UCHAR Device, ULONG PciFaults)
{
    CardHost host = {Slot, HostSetIrq, HostDmaRead, HostDmaWrite};
    CardOptions options;
    CardDefaultOptions(&options);
    options.StartTime = RigClockNow();
    Slot->Model = CardCreate(&host, &options);
    if (Slot->Model == nullptr)
        return false;
    Slot->Clock = {Slot, ClockAdvanceTo, ClockNextEvent};
    RigClockAddClient(&Slot->Clock);

    RigPciFunctionConfig config = {};
    config.Ops = &FunctionOps;
    config.Context = Slot;
    config.Device = Device;
    config.Function = 0;
    config.MemoryBytes = CARD_WINDOW_SIZE;
    config.Faults = PciFaults;
    config.Description = L"Audio card";
    Slot->Function = RigPciAddFunction(&config);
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
