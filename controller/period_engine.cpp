/*
 * period_engine.cpp - the card's interrupt routine and the period DPC.
 *
 * NOT BUILT YET: decoding and acknowledging the card's interrupt sources,
 * the period-end bookkeeping and the per-period copy, mix and routing plug
 * in here. Until then the routine claims no interrupt (the line is shared,
 * so the system goes on to the other routines on it) and queues nothing;
 * the DPC has nothing to do.
 */
#include "ddk.h"

#include "controller/period_engine.h"

BOOLEAN NTAPI ControllerIsr(PKINTERRUPT Interrupt, PVOID Context)
{
    UNREFERENCED_PARAMETER(Interrupt);
    UNREFERENCED_PARAMETER(Context);
    return FALSE;
}

VOID NTAPI PeriodDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
}
