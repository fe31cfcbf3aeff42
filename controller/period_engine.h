/*
 * period_engine.h - the card's interrupt routine and the deferred routine
 * that moves one buffer period of audio between the DMA area and the
 * clients.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PERIOD_ENGINE_H
#define VK_CONTROLLER_PERIOD_ENGINE_H

/* At the card's DIRQL, holding the interrupt's lock; Context is the card
 * adapter. TRUE when the interrupt was the card's (the line is shared). */
BOOLEAN NTAPI ControllerIsr(PKINTERRUPT Interrupt, PVOID Context);

/* DISPATCH_LEVEL; Context is the card adapter. */
VOID NTAPI PeriodDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2);

#endif
