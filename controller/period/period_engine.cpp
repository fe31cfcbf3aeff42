/*
 * period_engine.cpp - the card's interrupt routine and the period DPC.
 *
 * The interrupt routine only acknowledges the card and sets flags. A
 * buffer period has ended when both record engines have reported since the
 * last period end (the 1/2 playback engine reports both at once); the
 * routine then notes the idle playback half and queues the DPC, which does
 * all sample work under EngineLock, signals the ASIO event and calls the
 * WDM streams' notifications.
 */
#include "ddk.h"

#include "controller/card_adapter.h"
#include "controller/period/notify_table.h"
#include "controller/period/period_engine.h"
#include "controller/period/period_mix.h"
#include "controller/hw/hw_controller.h"

/* REG_INTERRUPT_STATUS. */
#define IRQ_ENGINE_BITS     0x0000000Fu     /* bit k: engine k */
#define IRQ_MIDI            0x00010000u
#define IRQ_AUX_BITS        0x0000FF00u

#define MIDI_EVENT_TX       0x01u           /* low byte of REG_MIDI_STATUS */
#define MIDI_EVENT_RX       0x02u

/* The engines in interrupt-bit order, with the event each reports. */
typedef struct EngineSource {
    ULONG Block;
    ULONG Event;
} EngineSource;

static const EngineSource EngineSources[DMA_ENGINE_COUNT] = {
    { DMA_ENGINE_REC12,  CARD_EVENT_REC12 },
    { DMA_ENGINE_REC34,  CARD_EVENT_REC34 },
    { DMA_ENGINE_PLAY12, CARD_EVENT_PLAY12 },
    { DMA_ENGINE_PLAY34, CARD_EVENT_PLAY34 },
};

/* Status bits answered by one read of a status byte, in this order. */
typedef struct StatusSource {
    ULONG Bit;
    ULONG Offset;
} StatusSource;

static const StatusSource StatusSources[] = {
    { 1u << 20, REG_STATUS_435 },
    { 1u << 21, REG_STATUS_455 },
    { 1u << 18, I2C_ENGINE_EEPROM + I2C_STATUS },
    { 1u << 19, I2C_ENGINE_CODEC + I2C_STATUS },
    { 1u << 6,  REG_STATUS_1CD },
    { 1u << 7,  REG_STATUS_4A1 },
};

/* Acknowledges one engine's half latches; its event when either was set. */
static ULONG AcknowledgeEngine(HwController *Hw, ULONG Index)
{
    const EngineSource *engine = &EngineSources[Index];
    UCHAR status = HwRead8(Hw, engine->Block + ENG_IRQ_STATUS);
    ULONG irq = HwRead32(Hw, REG_ENGINE_IRQ(Index));
    BOOLEAN pending = (irq & ENGINE_IRQ_PENDING) != 0;
    if (pending)
        HwWrite8(Hw, REG_ENGINE_IRQ_STATE(Index), (UCHAR)(irq >> 16));
    BOOLEAN half = (status & ENG_IRQ_HALF) != 0;
    if (half)
        HwWrite8(Hw, engine->Block + ENG_IRQ_STATUS, status);
    return (pending || half) ? engine->Event : 0;
}

static ULONG AcknowledgeMidi(HwController *Hw)
{
    UCHAR status = HwRead8(Hw, REG_MIDI_STATUS);
    if (!(status & MIDI_STATUS_EVENTS))
        return 0;
    HwWrite8(Hw, REG_MIDI_STATUS, (UCHAR)(status | MIDI_STATUS_EVENTS));
    ULONG events = 0;
    if (status & MIDI_EVENT_RX)
        events |= CARD_EVENT_MIDI_RX;
    if (status & MIDI_EVENT_TX)
        events |= CARD_EVENT_MIDI_TX;
    return events;
}

ULONG DecodeInterrupt(HwController *Hw)
{
    ULONG sources = HwRead32(Hw, REG_INTERRUPT_STATUS);
    ULONG events = 0;
    for (ULONG k = 0; k < DMA_ENGINE_COUNT; k++) {
        if (sources & (1u << k))
            events |= AcknowledgeEngine(Hw, k);
    }
    if (sources & IRQ_MIDI)
        events |= AcknowledgeMidi(Hw);
    if (sources & IRQ_AUX_BITS) {
        UCHAR aux = HwRead8(Hw, REG_AUX_EVENT);
        if (aux != 0)
            HwWrite8(Hw, REG_AUX_EVENT, aux);
    }
    for (ULONG i = 0; i < RTL_NUMBER_OF(StatusSources); i++) {
        if (sources & StatusSources[i].Bit)
            HwRead8(Hw, StatusSources[i].Offset);
    }
    return events;
}

VOID SamplePeriodEnd(HwController *Hw)
{
    Hw->PlaybackHalf = (LONG)IdleHalf(Hw, HW_OUTPUT, 0);
    if (Hw->StatusBlock != NULL)
        Hw->StatusBlock->PlaybackHalf = (ULONG)Hw->PlaybackHalf;
    InterlockedExchange((volatile LONG *)&Hw->PlaybackPending, 1);
    InterlockedExchange((volatile LONG *)&Hw->RecordPending, 1);
}

/* NOT BUILT YET: the UART's interrupt-time services (transmit and receive
 * rings) belong to the MIDI module of the hardware layer. DecodeInterrupt
 * has acknowledged the events; until the services exist nothing takes the
 * received bytes and the MIDI DPC is not queued. */
static VOID ServiceMidi(CardAdapter *Adapter, ULONG Events)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Events);
}

BOOLEAN NTAPI ControllerIsr(PKINTERRUPT Interrupt, PVOID Context)
{
    UNREFERENCED_PARAMETER(Interrupt);
    CardAdapter *adapter = (CardAdapter *)Context;
    HwController *hw = adapter->Hardware;

    ULONG events = DecodeInterrupt(hw);
    if (events == 0) {
        if (hw->StatusBlock != NULL)
            hw->StatusBlock->SpuriousInterrupts++;
        return FALSE;
    }
    hw->PeriodEvents |= events & CARD_PERIOD_EVENTS;
    if (events & (CARD_EVENT_MIDI_TX | CARD_EVENT_MIDI_RX))
        ServiceMidi(adapter, events);

    if ((events & CARD_PERIOD_EVENTS) && hw->PeriodEvents == CARD_PERIOD_EVENTS) {
        SamplePeriodEnd(hw);
        hw->PeriodEvents = 0;
        /* Already queued: the pending flags simply stay set. */
        KeInsertQueueDpc(adapter->PeriodDpcObject, NULL, NULL);
    }
    return TRUE;
}

/* Sets the ASIO event, if one is registered. The slot is read under
 * EngineLock and the event referenced before the lock is released, so that
 * a registration replacing it meanwhile cannot free it under us. */
static VOID SignalAsioEvent(CardAdapter *Adapter)
{
    KSPIN_LOCK *lock = &Adapter->Hardware->EngineLock;
    KeAcquireSpinLockAtDpcLevel(lock);
    PKEVENT event = Adapter->EventSlots[EVENT_SLOT_ASIO];
    if (event != NULL)
        ObReferenceObject(event);
    KeReleaseSpinLockFromDpcLevel(lock);
    if (event == NULL)
        return;
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(event);
}

VOID NTAPI PeriodDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    CardAdapter *adapter = (CardAdapter *)Context;
    HwController *hw = adapter->Hardware;

    KeAcquireSpinLockAtDpcLevel(&hw->EngineLock);
    MixPeriod(hw);
    KeReleaseSpinLockFromDpcLevel(&hw->EngineLock);

    SignalAsioEvent(adapter);
    if (InterlockedExchange((volatile LONG *)&hw->CaptureNotifyPending, 0))
        CallStreamNotifications(adapter, 1);
    if (InterlockedExchange((volatile LONG *)&hw->RenderNotifyPending, 0))
        CallStreamNotifications(adapter, 0);
}
