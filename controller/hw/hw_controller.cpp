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

#define MIX_POOL_TAG        'WHie'      /* "eiHW" */
#define MIX_PAGE_BYTES      0x1000u
#define MIX_PAGES_BYTES     0x18000u    /* columns 0-2 x 4 pins x 2 halves */
#define MIX_COLUMN_BYTES    0x8000u
#define MIX_PIN_BYTES       0x2000u
#define MIX_PAGED_COLUMNS   3           /* the hardware-input column has none */

#define STALL_WAIT_STEP_US  50
#define INIT_RECORD_FILL    0x0F        /* every field differs from a real one */

/* PASSIVE_LEVEL. */
HwController *AllocateHwController(VOID)
{
    PAGED_CODE();
    HwController *hw = (HwController *)ExAllocatePoolWithTag(NonPagedPool, sizeof(HwController),
                                                            HW_CONTROLLER_TAG);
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
    CodecDevice *codec = (CodecDevice *)ExAllocatePoolWithTag(NonPagedPool, sizeof(CodecDevice),
                                                              CODEC_DEVICE_TAG);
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
    Hw->WdmRateIn = 0;
    Hw->WdmRateOut = 0;
    Hw->PlaybackHalf = 0;
    Hw->ClockRate = HW_NO_CLOCK_RATE;
    KeInitializeSpinLock(&Hw->EngineLock);
    KeInitializeMutex(&Hw->ReconfigMutex, 0);
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. The reset alone keeps this busy for 400 ms. */
VOID DestructHwController(HwController *Hw)
{
    PAGED_CODE();
    SetOutputMute(Hw, 1);
    ResetHardware(Hw);
    if (Hw->StatusBlock != NULL)
        Hw->StatusBlock->DeviceRemoved = 1;
    if (Hw->MixPages != NULL) {
        ExFreePoolWithTag(Hw->MixPages, MIX_POOL_TAG);
        Hw->MixPages = NULL;
        RtlZeroMemory(Hw->MixPageTable, sizeof(Hw->MixPageTable));
    }
    CloseHardwareAccess(Hw);
}

/* Any IRQL; a busy wait, so only for short, rare waits. */
VOID StallWait(LONGLONG Duration)
{
    LARGE_INTEGER start, now;
    KeQuerySystemTime(&start);
    now = start;
    while (now.QuadPart - start.QuadPart < Duration) {
        KeStallExecutionProcessor(STALL_WAIT_STEP_US);
        KeQuerySystemTime(&now);
    }
}

static VOID SetGlobalRun(HwController *Hw, BOOLEAN Run)
{
    ULONG v = HwRead32(Hw, REG_GLOBAL_CONTROL);
    v = Run ? (v | GLOBAL_CONTROL_RUN) : (v & ~GLOBAL_CONTROL_RUN);
    HwWrite32(Hw, REG_GLOBAL_CONTROL, v);
}

/* The UART in closed mode with its events acknowledged. */
static VOID ResetMidiUart(HwController *Hw)
{
    HwWrite32(Hw, REG_MIDI_STATUS, MIDI_STATUS_CLOSED);
    HwWrite16(Hw, REG_MIDI_CONFIG, MIDI_CONFIG_VALUE);
    HwWrite8(Hw, REG_MIDI_STATUS, MIDI_STATUS_EVENTS);
    HwWrite32(Hw, REG_MIDI_STATUS, HwRead32(Hw, REG_MIDI_STATUS) & ~MIDI_STATUS_OPEN_BIT);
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

    HwWrite8(Hw, REG_ROUTE_CONTROL_0, HwRead8(Hw, REG_ROUTE_CONTROL_0) & ROUTE0_RESET_KEEP);
    HwWrite8(Hw, REG_ROUTE_CONTROL_1, HwRead8(Hw, REG_ROUTE_CONTROL_1) & ROUTE1_RESET_KEEP);
    HwWrite32(Hw, REG_SPDIF_OUT_STATUS, SPDIF_OUT_RESET);
    HwWrite32(Hw, REG_SPDIF_IN_STATUS, SPDIF_IN_RESET);

    for (ULONG k = 0; k < DMA_ENGINE_COUNT; k++) {
        ULONG rate = DMA_ENGINE_FIRST + DMA_ENGINE_STRIDE * k + ENG_RATE;
        HwWrite16(Hw, rate, (USHORT)((HwRead16(Hw, rate) & ENG_RATE_RESET_KEEP) | ENG_RATE_RESET_SET));
    }

    ReadEepromImage(Hw);
    InitCodecs(Hw);
    ResetMidiUart(Hw);
}

/* PASSIVE_LEVEL. The routing scratch pages of columns 0-2. */
static NTSTATUS AllocateMixPages(HwController *Hw)
{
    LONG *pages = (LONG *)ExAllocatePoolWithTag(NonPagedPool, MIX_PAGES_BYTES, MIX_POOL_TAG);
    if (pages == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(pages, MIX_PAGES_BYTES);
    Hw->MixPages = pages;
    for (ULONG c = 0; c < MIX_PAGED_COLUMNS; c++) {
        for (ULONG pin = 0; pin < LINK_PINS; pin++) {
            for (ULONG h = 0; h < HW_HALVES; h++) {
                MixPageEntry *entry = &Hw->MixPageTable[MixPageIndex(c, pin, h)];
                entry->Address = (LONG *)((PUCHAR)pages + c * MIX_COLUMN_BYTES + pin * MIX_PIN_BYTES
                                          + h * MIX_PAGE_BYTES);
                entry->Stride = 1;
            }
        }
    }
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL, under ReconfigMutex. */
NTSTATUS InitController(HwController *Hw, PVOID CommonBuffer, ULONG CommonBufferPhysical,
                        StatusBlock *Status, ULONG SampleAreaBytes, ULONG Reinit)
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
    Hw->LayoutStatusBlock = Status;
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

    if (!Reinit)
        return AllocateMixPages(Hw);
    return STATUS_SUCCESS;
}
