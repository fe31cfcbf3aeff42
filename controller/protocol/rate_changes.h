/*
 * rate_changes.h - the card's rate changes as the driver's requests make
 * them: the hardware's part (controller/hw/) followed by the announcement
 * of each newly programmed rate to the WDM driver, which re-registers its
 * endpoints under the new rate's names.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PROTOCOL_RATE_CHANGES_H
#define VK_CONTROLLER_PROTOCOL_RATE_CHANGES_H

#include "mixer_record.h"

struct CardAdapter;

/* PASSIVE_LEVEL, under the reconfiguration mutex, no spin lock held, for
 * each of these. */

/* InitController on the adapter's common buffer (Reinit 0 at creation, 1
 * at power-up); its status. */
NTSTATUS InitAdapterController(CardAdapter *Adapter, ULONG Reinit);
/* The same for a new adapter (Reinit 0), whose announcement waits for
 * AnnounceStartRate: the WDM driver answers it by asking the adapter for
 * its rate through the direct-call interface, which reaches an adapter only
 * once the card's device has it. */
NTSTATUS InitNewAdapterController(CardAdapter *Adapter);
/* SetSampleRate. */
VOID SetAdapterSampleRate(CardAdapter *Adapter, ULONG Rate);
/* ApplyMixerRecord; the status of the registry write. */
NTSTATUS ApplyAdapterMixerRecord(CardAdapter *Adapter, const MixerRecord *Record);

/* PASSIVE_LEVEL, without the reconfiguration mutex: announces the rate
 * that InitNewAdapterController programmed, once. */
VOID AnnounceStartRate(CardAdapter *Adapter);

/* Sends the stored record's rate to the WDM driver's control device and
 * waits until it has re-registered its endpoints. Without a WDM driver
 * nothing is sent. */
VOID NotifyWdmRateChange(CardAdapter *Adapter);

#endif
