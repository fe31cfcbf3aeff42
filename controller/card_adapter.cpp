/*
 * card_adapter.cpp - creation, resources and teardown of the card adapter.
 *
 * The creation runs in the order that makes every piece usable before the
 * next one relies on it: hardware object, common buffer, the hardware's
 * first initialisation, the DPCs, the interrupt, and last the engines, which
 * make the card interrupt at every half buffer. The teardown undoes it in
 * the opposite order and skips what does not exist, so it also serves a
 * creation that stopped half way.
 */
#include "ddk.h"

#include "vk_ids.h"
#include "controller/card_adapter.h"
#include "controller/hw/hw_controller.h"
#include "controller/midi_ports.h"
#include "controller/pci_config.h"
#include "controller/period/channels.h"
#include "controller/period/period_engine.h"
#include "controller/protocol/rate_changes.h"
#include "controller/protocol/user_memory.h"
#include "controller/vkdrv.h"

static PKDPC AllocateDpc(PKDEFERRED_ROUTINE Routine, PVOID Context)
{
  PKDPC dpc = (PKDPC)ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), DPC_OBJECT_TAG);
  if (dpc != NULL)
    KeInitializeDpc(dpc, Routine, Context);
  return dpc;
}

/* Takes the DPC out of the queue, waits until no processor runs it any
 * more and frees it. */
static VOID FreeDpc(PKDPC *Slot)
{
  if (*Slot == NULL)
    return;
  while (KeRemoveQueueDpc(*Slot)) {
  }
  KeFlushQueuedDpcs();
  ExFreePoolWithTag(*Slot, DPC_OBJECT_TAG);
  *Slot = NULL;
}

static NTSTATUS CreateHardware(CardAdapter *Adapter, PHYSICAL_ADDRESS Window)
{
  HwController *hw = AllocateHwController();
  if (hw == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(ConstructHwController(hw, Adapter->Pdo, Window))) {
    /* The construction leaves nothing behind but the object. */
    FreeHwController(hw);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Adapter->Hardware = hw;
  return STATUS_SUCCESS;
}

static NTSTATUS CreateCommonBuffer(CardAdapter *Adapter)
{
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = COMMON_BUFFER_HIGHEST;
  Adapter->CommonBufferSize = COMMON_BUFFER_BYTES;
  Adapter->CommonBuffer = MmAllocateContiguousMemory(COMMON_BUFFER_BYTES, highest);
  if (Adapter->CommonBuffer == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  Adapter->CommonBufferPhysical = MmGetPhysicalAddress(Adapter->CommonBuffer);
  Adapter->StatusBlockAddress = (StatusBlock *)((PUCHAR)Adapter->CommonBuffer + COMMON_BUFFER_DMA_BYTES);
  RtlZeroMemory(Adapter->CommonBuffer, COMMON_BUFFER_BYTES);
  return STATUS_SUCCESS;
}

/* The first initialisation, its rate announced once the card's device
 * has the adapter (AnnounceStartRate), then the engine's routing pages. */
static NTSTATUS InitHardware(CardAdapter *Adapter)
{
  HwController *hw = Adapter->Hardware;
  InitPeriodEngine(&Adapter->Engine, hw, Adapter->StatusBlockAddress);
  LockReconfiguration(hw);
  /* Even a failed initialisation may have programmed the engines. */
  Adapter->HardwareInitialised = 1;
  NTSTATUS status = InitNewAdapterController(Adapter);
  if (NT_SUCCESS(status))
    status = AllocateMixPages(&Adapter->Engine);
  UnlockReconfiguration(hw);
  return status;
}

static NTSTATUS CreateDpcs(CardAdapter *Adapter)
{
  Adapter->Engine.PeriodDpcObject = AllocateDpc(PeriodDpc, &Adapter->Engine);
  Adapter->Engine.MidiDpcObject = AllocateDpc(MidiDpcRoutine, Adapter);
  if (Adapter->Engine.PeriodDpcObject == NULL || Adapter->Engine.MidiDpcObject == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  return STATUS_SUCCESS;
}

static NTSTATUS ConnectInterrupt(CardAdapter *Adapter, const CardResources *Resources)
{
  NTSTATUS status =
      IoConnectInterrupt(&Adapter->Interrupt, ControllerIsr, &Adapter->Engine, NULL, Resources->Vector, Resources->Irql,
                         Resources->Irql, LevelSensitive, TRUE, Resources->Affinity, FALSE);
  /* Whatever the system reported, without an interrupt object the card
   * cannot run. */
  if (!NT_SUCCESS(status) || Adapter->Interrupt == NULL) {
    Adapter->Interrupt = NULL;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return status;
}

static VOID SetEngines(CardAdapter *Adapter, ULONG Run)
{
  LockReconfiguration(Adapter->Hardware);
  SetEnginesRunning(Adapter->Hardware, Run);
  UnlockReconfiguration(Adapter->Hardware);
}

static NTSTATUS InitAdapter(CardAdapter *Adapter, const CardResources *Resources, PDEVICE_OBJECT Pdo)
{
  Adapter->Pdo = Pdo;
  Adapter->FirstVolumePending = 1;
  /* Whether the identifier took is not looked at: the card works without. */
  PciFixup(Pdo, CardSubsystemId);

  NTSTATUS status = CreateHardware(Adapter, Resources->RegisterWindow);
  if (NT_SUCCESS(status))
    status = CreateCommonBuffer(Adapter);
  if (NT_SUCCESS(status))
    status = InitHardware(Adapter);
  if (NT_SUCCESS(status))
    status = CreateDpcs(Adapter);
  if (NT_SUCCESS(status))
    status = ConnectInterrupt(Adapter, Resources);
  if (NT_SUCCESS(status))
    SetEngines(Adapter, 1);
  return status;
}

/* Releases what InitAdapter built; safe after a creation that stopped at
 * any step. */
static VOID TeardownAdapter(CardAdapter *Adapter)
{
  HwController *hw = Adapter->Hardware;
  /* Stopped engines raise no further period interrupts. */
  if (hw != NULL && Adapter->HardwareInitialised)
    SetEngines(Adapter, 0);
  if (Adapter->Interrupt != NULL) {
    IoDisconnectInterrupt(Adapter->Interrupt);
    Adapter->Interrupt = NULL;
  }
  FreeDpc(&Adapter->Engine.PeriodDpcObject);
  FreeDpc(&Adapter->Engine.MidiDpcObject);

  /* Nothing can set an event or read a slot any more. */
  PKEVENT *slots = Adapter->Engine.EventSlots;
  for (ULONG i = 0; i < EVENT_SLOT_COUNT; i++) {
    if (slots[i] != NULL) {
      ObDereferenceObject(slots[i]);
      slots[i] = NULL;
    }
  }
  ReleaseAdapterUserMemory(Adapter);

  if (hw != NULL) {
    DestructHwController(hw);
    FreeHwController(hw);
    Adapter->Hardware = NULL;
  }
  FreeMixPages(&Adapter->Engine);
  if (Adapter->CommonBuffer != NULL) {
    /* A program may still be reading the block (marked removed by now);
     * its mapping then keeps the memory until it is undone. */
    if (!KeepCommonBufferForMappings(Adapter))
      MmFreeContiguousMemory(Adapter->CommonBuffer);
    Adapter->CommonBuffer = NULL;
    Adapter->StatusBlockAddress = NULL;
  }
}

NTSTATUS CreateAdapter(const CardResources *Resources, PDEVICE_OBJECT Pdo, CardAdapter **Adapter)
{
  PAGED_CODE();
  *Adapter = NULL;
  CardAdapter *adapter = (CardAdapter *)ExAllocatePoolWithTag(NonPagedPool, sizeof(CardAdapter), CARD_ADAPTER_TAG);
  if (adapter == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(adapter, sizeof(CardAdapter));

  NTSTATUS status = InitAdapter(adapter, Resources, Pdo);
  if (!NT_SUCCESS(status)) {
    TeardownAdapter(adapter);
    ExFreePoolWithTag(adapter, CARD_ADAPTER_TAG);
    return status;
  }
  *Adapter = adapter;
  return status;
}

VOID DestroyAdapter(CardAdapter *Adapter)
{
  PAGED_CODE();
  if (Adapter == NULL)
    return;
  TeardownAdapter(Adapter);
  ExFreePoolWithTag(Adapter, CARD_ADAPTER_TAG);
}

ULONG QuerySampleRate(CardAdapter *Adapter, ULONG Requested)
{
  PAGED_CODE();
  return AcceptSampleRate(Adapter->Hardware, Requested, ChannelsInUse(&Adapter->Engine));
}
