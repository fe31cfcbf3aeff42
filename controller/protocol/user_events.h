/*
 * user_events.h - the events that user processes hand to the driver: the
 * ASIO driver's, which the period DPC sets once per period, and the
 * panel's, which a master-volume direct call sets.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PROTOCOL_USER_EVENTS_H
#define VK_CONTROLLER_PROTOCOL_USER_EVENTS_H

#include <stdint.h>

struct CardAdapter;

/* PASSIVE_LEVEL, in the caller's thread: ASIO_SET_NOTIFY_EVENT (Slot
 * EVENT_SLOT_ASIO) and MIXER_SET_NOTIFY_EVENT (EVENT_SLOT_PANEL). The slot
 * lets its previous event go; a Handle other than 0 is then referenced in
 * the caller's Mode as an event the caller may set. On failure the slot
 * stays empty and the status of the reference comes back (such as
 * STATUS_OBJECT_TYPE_MISMATCH or STATUS_INVALID_HANDLE). */
NTSTATUS SetUserEvent(CardAdapter *Adapter, ULONG Slot, uint64_t Handle, KPROCESSOR_MODE Mode);

#endif
