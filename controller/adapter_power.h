/*
 * adapter_power.h - the card adapter's own work at the device power
 * transitions: stopped and saved before D3, restored and initialised again
 * after D0.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_ADAPTER_POWER_H
#define VK_CONTROLLER_ADAPTER_POWER_H

struct CardAdapter;

/* PASSIVE_LEVEL, with its long busy waits. Nothing for a NULL adapter.
 * ToD0 0: before the D3 request goes down; 1: once the lower drivers have
 * completed the D0 request, so that the card answers again. */
VOID AdapterPowerTransition(struct CardAdapter *Adapter, ULONG ToD0);

#endif
