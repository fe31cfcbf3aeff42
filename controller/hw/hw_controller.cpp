/*
 * hw_controller.cpp - the hardware object's life: construction on the
 * card's register window, the reset of the card, the first initialisation
 * and the one after power-up, and the destruction.
 *
 * InitController brings the card from whatever state to a running layout
 * with every mixer setting applied: reset, the working mixer record (the
 * stored one after power-up, else the saved or factory one), the DMA area,
 * the engines, then the record's application.
 */
#include "ddk.h"
#include "controller/hw/hw_private.h"

#define STALL_WAIT_STEP_US 50
#define INIT_RECORD_FILL   0x0F /* every field differs from a real one */

/* PASSIVE_LEVEL. */
HwController *AllocateHwController(VOID)
{
  PAGED_CODE();
  HwController *hw = (HwController *)ExAllocatePoolWithTag(NonPagedPool, sizeof(HwController), HW_CONTROLLER_TAG);
  if (hw != NULL)
    RtlZeroMemory(hw, sizeof(HwController));
  return hw;
}

/* PASSIVE_LEVEL. */
VOID FreeHwController(HwController *Hw)
{
  PAGED_CODE();
  if (Hw != NULL)
    ExFreePoolWithTag(Hw, HW_CONTROLLER_TAG);
}

static CodecDevice *CreateCodec(HwController *Hw, ULONG Device)
{
  CodecDevice *codec = (CodecDevice *)ExAllocatePoolWithTag(NonPagedPool, sizeof(CodecDevice), CODEC_DEVICE_TAG);
  if (codec == NULL)
    return NULL;
  RtlZeroMemory(codec, sizeof(CodecDevice));
  InitCodecDevice(codec, CodecI2cWrite, CodecI2cRead, Device, Hw);
  return codec;
}

static VOID DeleteCodec(CodecDevice **Codec)
{
  if (*Codec == NULL)
    return;
  ClearCodecDevice(*Codec);
  ExFreePoolWithTag(*Codec, CODEC_DEVICE_TAG);
  *Codec = NULL;
}

/* PASSIVE_LEVEL. Undoes OpenHardwareAccess, also a partial one. */
static VOID CloseHardwareAccess(HwController *Hw)
{
  DeleteCodec(&Hw->Codec12);
  DeleteCodec(&Hw->Codec34);
  UnmapRegisterWindow(Hw);
}

/* PASSIVE_LEVEL. */
static NTSTATUS OpenHardwareAccess(HwController *Hw, PHYSICAL_ADDRESS Window)
{
  NTSTATUS status = MapRegisterWindow(Hw, Window);
  if (!NT_SUCCESS(status))
    return status;
  Hw->Codec12 = CreateCodec(Hw, CODEC12_DEVICE);
  Hw->Codec34 = CreateCodec(Hw, CODEC34_DEVICE);
  if (Hw->Codec12 == NULL || Hw->Codec34 == NULL) {
    CloseHardwareAccess(Hw);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. */
NTSTATUS ConstructHwController(HwController *Hw, PDEVICE_OBJECT CardPdo, PHYSICAL_ADDRESS Window)
{
  PAGED_CODE();
  NTSTATUS status = OpenHardwareAccess(Hw, Window);
  if (!NT_SUCCESS(status))
    return status;
  Hw->CardPdo = CardPdo;
  Hw->ClockRate = HW_NO_CLOCK_RATE;
  KeInitializeSpinLock(&Hw->EngineLock);
  KeInitializeMutex(&Hw->ReconfigMutex, 0);
  return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. */
VOID LockReconfiguration(HwController *Hw)
{
  PAGED_CODE();
  KeWaitForSingleObject(&Hw->ReconfigMutex, Executive, KernelMode, FALSE, NULL);
}

VOID UnlockReconfiguration(HwController *Hw) { KeReleaseMutex(&Hw->ReconfigMutex, FALSE); }

/* PASSIVE_LEVEL. The reset alone keeps this busy for 400 ms. */
VOID DestructHwController(HwController *Hw)
{
  PAGED_CODE();
  SetOutputMute(Hw, 1);
  ResetHardware(Hw);
  if (Hw->StatusBlock != NULL)
    Hw->StatusBlock->DeviceRemoved = 1;
  CloseHardwareAccess(Hw);
}

/* Any IRQL; a busy wait, so only for short, rare waits. */
VOID StallWait(LONGLONG Duration)
{
  LARGE_INTEGER start, now;
  KeQuerySystemTime(&start);
  /* At least one stall, even for no time at all. */
  do {
    KeStallExecutionProcessor(STALL_WAIT_STEP_US);
    KeQuerySystemTime(&now);
  } while (now.QuadPart - start.QuadPart < Duration);
}

static VOID SetGlobalRun(HwController *Hw, BOOLEAN Run)
{
  HwModify(Hw, 4, REG_GLOBAL_CONTROL, GLOBAL_CONTROL_RUN, Run ? GLOBAL_CONTROL_RUN : 0);
}

/* PASSIVE_LEVEL. */
VOID ResetHardware(HwController *Hw)
{
  PAGED_CODE();
  SetGlobalRun(Hw, FALSE);
  StallWait(HW_RESET_HOLD);
  SetGlobalRun(Hw, TRUE);
  StallWait(HW_RESET_HOLD);

  HwWrite32(Hw, REG_INIT_CONFIG, INIT_CONFIG_VALUE);
  ULONG init = HwRead32(Hw, REG_INIT_CONTROL);
  for (ULONG i = 0; i < INIT_CONTROL_PULSES; i++) {
    HwWrite32(Hw, REG_INIT_CONTROL, init | INIT_CONTROL_PULSE);
    HwWrite32(Hw, REG_INIT_CONTROL, init & ~INIT_CONTROL_PULSE);
  }

  HwModify(Hw, 1, REG_ROUTE_CONTROL_0, (UCHAR)~ROUTE0_RESET_KEEP, 0);
  HwModify(Hw, 1, REG_ROUTE_CONTROL_1, (UCHAR)~ROUTE1_RESET_KEEP, 0);
  HwWrite32(Hw, REG_SPDIF_OUT_STATUS, SPDIF_OUT_RESET);
  HwWrite32(Hw, REG_SPDIF_IN_STATUS, SPDIF_IN_RESET);

  for (ULONG k = 0; k < DMA_ENGINE_COUNT; k++)
    HwModify(Hw, 2, EngineAt(k)->Block + ENG_RATE, (USHORT)~ENG_RATE_RESET_KEEP, ENG_RATE_RESET_SET);

  ReadEepromImage(Hw);
  InitCodecs(Hw);
  MidiSetMode(Hw, 0);
}

/* PASSIVE_LEVEL, under ReconfigMutex. */
NTSTATUS InitController(HwController *Hw, PVOID CommonBuffer, ULONG CommonBufferPhysical, StatusBlock *Status,
                        ULONG SampleAreaBytes, ULONG Reinit)
{
  PAGED_CODE();
  MixerRecord working;
  InitFactoryMixerRecord(&working);

  ResetHardware(Hw);

  if (Reinit)
    working = Hw->StoredRecord;
  else
    LoadSavedMixerRecord(Hw, &working);

  PUCHAR buffer = (PUCHAR)CommonBuffer;
  RtlZeroMemory(buffer, SampleAreaBytes);
  SetDescriptorBase(Hw, buffer + SampleAreaBytes / 2, CommonBufferPhysical + SampleAreaBytes / 2);

  ULONG frames = ClampBufferFrames(working.BufferFrames);
  Hw->EngineHalfBytes = 8 * frames;
  Status->BufferFrames = frames;
  Status->ChannelsPerRegion = 2;
  Status->RegionBytes = 16 * frames;
  Status->RegionBytesCopy = 16 * frames;

  Hw->StatusBlock = Status;
  Hw->CommonBufferAddress = buffer;
  Hw->CommonBufferPhysical = CommonBufferPhysical;
  Hw->CommonBufferSize = SampleAreaBytes + STATUS_BLOCK_BYTES;
  LayoutBuffers(Hw);

  Status->DeviceRemoved = 0;
  Status->Reserved20 = (ULONG)working.Reserved88;
  Status->AsioStallCount = 0;
  Status->Reserved44 = 0;

  /* Applied against a record that differs in every field, so that all of
   * it reaches the card; the stored record itself stays a valid one while
   * the period engine may read its routing table. */
  Hw->ClockRate = HW_NO_CLOCK_RATE;
  MixerRecord previous;
  RtlFillMemory(&previous, sizeof(previous), INIT_RECORD_FILL);
  ApplyMixerRecordFrom(Hw, &working, &previous);
  return STATUS_SUCCESS;
}
