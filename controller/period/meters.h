/*
 * meters.h - the meter refresh of MIXER_UPDATE_METERS.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PERIOD_METERS_H
#define VK_CONTROLLER_PERIOD_METERS_H

struct HwController;

/* Up to DISPATCH_LEVEL. Reads the digital input's state and the eight
 * meters from the card into the status block. */
VOID RefreshMeters(HwController *Hw);

#endif
