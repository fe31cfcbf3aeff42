/*
 * clock.cpp - the card's one sample clock (all four engines and the
 * digital output), the digital output's channel-status word, the rates the
 * WDM driver may ask for, and rate changes with their announcement to the
 * WDM driver.
 *
 * Three rate tables differ on purpose: the clock's (ten rates, each with
 * its channel-status code), the channel-status codes written with the
 * digital-output settings (six rates), and the rates granted to the WDM
 * driver (seven, two of which the clock refuses).
 */
#include "ddk.h"
#include "controller/hw/hw_private.h"
#include "vk_ids.h"
#include "vk_ioctl.h"

typedef struct ClockEntry {
    ULONG Rate;
    USHORT EngineWord;      /* ENG_RATE of all four engines */
    BOOLEAN DoubleSpeed;    /* REG_GPIO_B bits 0 and 2 */
    UCHAR StatusCode;       /* REG_SPDIF_OUT_STATUS bits 12-15 */
} ClockEntry;

static const ClockEntry ClockTable[] = {
    {  8000, 0x0531, FALSE, 0x9 },
    { 11025, 0x4331, FALSE, 0x5 },
    { 16000, 0x0231, FALSE, 0x7 },
    { 22050, 0x4131, FALSE, 0x4 },
    { 24000, 0x0131, FALSE, 0x6 },
    { 32000, 0x0A31, FALSE, 0x3 },
    { 44100, 0x4031, FALSE, 0x0 },
    { 48000, 0x0031, FALSE, 0x2 },
    { 88200, 0x4831, TRUE,  0xA },
    { 96000, 0x0831, TRUE,  0xA },
};

typedef struct StatusCodeEntry {
    ULONG Rate;
    UCHAR Code;
} StatusCodeEntry;

/* Codes of the digital-output settings; every other rate sends 0. */
static const StatusCodeEntry DigitalOutCodes[] = {
    { 16000, 0x7 }, { 22050, 0x4 }, { 24000, 0x6 }, { 32000, 0x3 }, { 48000, 0x2 }, { 96000, 0xA },
};

static const ULONG GrantedRates[] = { 32000, 44100, 48000, 88200, 96000, 176000, 192000 };

#define ENGINE_RATE_OFFSET(k) (DMA_ENGINE_FIRST + DMA_ENGINE_STRIDE * (k) + ENG_RATE)

static const ClockEntry *FindClockEntry(ULONG Rate)
{
    for (ULONG i = 0; i < ARRAYSIZE(ClockTable); i++) {
        if (ClockTable[i].Rate == Rate)
            return &ClockTable[i];
    }
    return NULL;
}

static ULONG ReplaceStatusCode(ULONG Word, UCHAR Code)
{
    return (Word & ~SPDIF_OUT_RATE_MASK) | ((ULONG)Code << SPDIF_OUT_RATE_SHIFT);
}

/* PASSIVE_LEVEL. STATUS_NOT_SUPPORTED, with nothing written, for a rate
 * outside the clock table. */
NTSTATUS ProgramClock(HwController *Hw, ULONG Rate)
{
    PAGED_CODE();
    UCHAR gpio = HwRead8(Hw, REG_GPIO_B) & (UCHAR)~GPIO_B_DOUBLE_SPEED;
    const ClockEntry *entry = FindClockEntry(Rate);
    if (entry == NULL)
        return STATUS_NOT_SUPPORTED;
    if (entry->DoubleSpeed)
        gpio |= GPIO_B_DOUBLE_SPEED;

    for (ULONG k = 0; k < DMA_ENGINE_COUNT; k++)
        HwWrite16(Hw, ENGINE_RATE_OFFSET(k), entry->EngineWord);
    HwWrite8Settled(Hw, REG_GPIO_B, gpio);

    UCHAR route = HwRead8(Hw, REG_ROUTE_CONTROL_2);
    if (route & ROUTE2_CLOCK_CLEAR)
        HwWrite8(Hw, REG_ROUTE_CONTROL_2, route & (UCHAR)~ROUTE2_CLOCK_CLEAR);

    HwWrite32(Hw, REG_SPDIF_OUT_STATUS,
              ReplaceStatusCode(HwRead32(Hw, REG_SPDIF_OUT_STATUS), entry->StatusCode));
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. The digital output's source and channel status. */
VOID SetDigitalOut(HwController *Hw, LONG Source34, LONG Professional, ULONG NonPcm, ULONG Rate)
{
    PAGED_CODE();
    UCHAR code = 0;
    for (ULONG i = 0; i < ARRAYSIZE(DigitalOutCodes); i++) {
        if (DigitalOutCodes[i].Rate == Rate)
            code = DigitalOutCodes[i].Code;
    }
    ULONG v = HwRead32(Hw, REG_SPDIF_OUT_STATUS)
              & ~(SPDIF_OUT_PROFESSIONAL | SPDIF_OUT_NON_PCM | SPDIF_OUT_FROM_34);
    if (Source34)
        v |= SPDIF_OUT_FROM_34;
    if (NonPcm & 1)
        v |= SPDIF_OUT_NON_PCM;
    if (Professional & 1)
        v |= SPDIF_OUT_PROFESSIONAL;
    HwWrite32(Hw, REG_SPDIF_OUT_STATUS, ReplaceStatusCode(v, code));
}

/* Up to DISPATCH_LEVEL; reads state only. */
static BOOLEAN AnyChannelInUse(HwController *Hw)
{
    for (ULONG i = 0; i < ARRAYSIZE(Hw->OpenMasks); i++) {
        if (Hw->OpenMasks[i] & 0xF)
            return TRUE;
    }
    for (ULONG dir = 0; dir < 2; dir++)
        for (ULONG ch = 0; ch < HW_CHANNELS; ch++)
            for (ULONG h = 0; h < HW_HALVES; h++) {
                if (Hw->ClientBufferTable[ClientBufferIndex(CLIENT_ASIO, dir, ch, h)].Address != NULL)
                    return TRUE;
            }
    return FALSE;
}

/* Up to DISPATCH_LEVEL. The rate the card would use for Requested: the
 * current one while anything is open or for a rate it does not grant. */
ULONG AcceptSampleRate(HwController *Hw, ULONG Requested)
{
    if (Requested == 0 || Requested == Hw->ClockRate)
        return Hw->ClockRate;
    if (AnyChannelInUse(Hw))
        return Hw->ClockRate;
    for (ULONG i = 0; i < ARRAYSIZE(GrantedRates); i++) {
        if (GrantedRates[i] == Requested)
            return Requested;
    }
    return Hw->ClockRate;
}

/* Up to DISPATCH_LEVEL. */
VOID SetNonPcmFlag(HwController *Hw, ULONG Value)
{
    Hw->NonPcmFlag = Value;
}

/* PASSIVE_LEVEL, under ReconfigMutex. A refused rate changes nothing. */
VOID SetSampleRate(HwController *Hw, ULONG Rate)
{
    PAGED_CODE();
    if (Hw->NonPcmFlag == 0 && Rate == Hw->ClockRate)
        return;
    if (!NT_SUCCESS(ProgramClock(Hw, Rate)))
        return;
    CommitClockRate(Hw, Rate);
    NotifyWdmRateChange(Hw);
}

/* PASSIVE_LEVEL. The clock now runs at Rate: publish it. */
VOID CommitClockRate(HwController *Hw, ULONG Rate)
{
    PAGED_CODE();
    Hw->ClockRate = Rate;
    if (Hw->StatusBlock != NULL)
        Hw->StatusBlock->SampleRate = Rate;
    Hw->StoredRecord.SampleRate = (LONG)Rate;
}

/* PASSIVE_LEVEL, no spin lock held. Tells the WDM driver's control device
 * the stored record's rate and waits until it has re-registered its
 * endpoints. Without a WDM driver nothing is sent. */
VOID NotifyWdmRateChange(HwController *Hw)
{
    PAGED_CODE();
    PWSTR links = NULL;
    NTSTATUS status = IoGetDeviceInterfaces(&GUID_DEVINTERFACE_WDM_CONTROL, NULL,
                                            DEVICE_INTERFACE_INCLUDE_NONACTIVE, &links);
    if (!NT_SUCCESS(status) || links == NULL)
        return;
    if (links[0] == L'\0') {
        ExFreePool(links);
        return;
    }

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, links);
    PFILE_OBJECT file = NULL;
    PDEVICE_OBJECT device = NULL;
    status = IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device);
    if (!NT_SUCCESS(status)) {
        ExFreePool(links);
        return;
    }

    Hw->WdmRateIn = (ULONG)Hw->StoredRecord.SampleRate;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_WDM_COMMAND, device, &Hw->WdmRateIn,
                                             sizeof(Hw->WdmRateIn), &Hw->WdmRateOut,
                                             sizeof(Hw->WdmRateOut), TRUE, &done, &iosb);
    if (irp != NULL) {
        if (IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }

    ObDereferenceObject(file);
    ExFreePool(links);
}
