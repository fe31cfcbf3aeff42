/*
 * period_engine.h - the card's interrupt routine and the deferred routine
 * that moves one buffer period of audio between the DMA area and the
 * clients.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PERIOD_PERIOD_ENGINE_H
#define VK_CONTROLLER_PERIOD_PERIOD_ENGINE_H

struct HwController;

/* Events that DecodeInterrupt reports. */
#define CARD_EVENT_REC12        0x00000100u
#define CARD_EVENT_REC34        0x00000200u
#define CARD_EVENT_PLAY12       0x00000300u     /* both period bits at once */
#define CARD_EVENT_PLAY34       0x00000002u     /* not used */
#define CARD_EVENT_MIDI_TX      0x00010000u     /* transmitter ready */
#define CARD_EVENT_MIDI_RX      0x00020000u     /* byte received */
#define CARD_PERIOD_EVENTS      (CARD_EVENT_REC12 | CARD_EVENT_REC34)

/* At the card's DIRQL, holding the interrupt's lock; Context is the card
 * adapter. TRUE when the interrupt was the card's (the line is shared). */
BOOLEAN NTAPI ControllerIsr(PKINTERRUPT Interrupt, PVOID Context);

/* DISPATCH_LEVEL; Context is the card adapter. */
VOID NTAPI PeriodDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2);

/* At DIRQL (from the interrupt routine) or below. Reads and acknowledges
 * every interrupt source of the card; returns the OR of the events. */
ULONG DecodeInterrupt(HwController *Hw);

/* At DIRQL. Notes the idle playback half and marks both parts of the
 * period pending. */
VOID SamplePeriodEnd(HwController *Hw);

#endif
