/*
 * card_adapter.h - the per-card object of the driver.
 *
 * The card's start creates the adapter from the card's resources, and it
 * lives until the card is stopped, surprise-removed or removed. It owns the
 * connection of the card's interrupt, the one contiguous common buffer (the
 * DMA area and, at its end, the status block), the two DPC objects, the
 * hardware object and the period engine, which holds the direct-call
 * callback tables and the references to the user-mode events. Every
 * hardware-facing routine of the driver gets it: the device-control
 * commands through the card's FDO, the WDM driver as the command context of
 * the direct-call interface. The interrupt routine and the period DPC get
 * the period engine as their context.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_CARD_ADAPTER_H
#define VK_CONTROLLER_CARD_ADAPTER_H

#include "controller_interface.h"
#include "status_block.h"
#include "controller/card_resources.h"
#include "controller/pci_config.h"
#include "controller/period/period_engine.h"

/* The common buffer: the DMA area, then the status block. */
#define COMMON_BUFFER_BYTES     0x20180u
#define COMMON_BUFFER_DMA_BYTES 0x20000u      /* offset of the status block */
#define COMMON_BUFFER_HIGHEST   0xFFFFFFFFull /* the engines take 32-bit addresses */

struct HandleContext;

typedef struct CardAdapter {
  PKINTERRUPT Interrupt; /* NULL unless connected */
  PVOID CommonBuffer;
  PHYSICAL_ADDRESS CommonBufferPhysical; /* below 4 GB */
  ULONG CommonBufferSize;                /* COMMON_BUFFER_BYTES */
  ULONG MidiPortCount;                   /* never set: the MIDI commands see 0 */
  ULONG MidiOpenCount[HW_MIDI_PORTS];
  StatusBlock *StatusBlockAddress; /* CommonBuffer + COMMON_BUFFER_DMA_BYTES */
  ULONG ClearOnReadCounter;
  ULONG FirstVolumePending; /* the first master-volume call is skipped */
  PDEVICE_OBJECT Pdo;       /* the card's PCI device object */
  HwController *Hardware;
  PeriodEngine Engine; /* the period engine on Hardware */
  /* The handle whose request last opened each ASIO channel (direction x
   * channel), NULL when none did or it was closed since; under the
   * hardware object's reconfiguration mutex (handle_channels.h). */
  HandleContext *AsioChannelHolders[2 * HW_CHANNELS];

  /* Buffers of the rate announcement to the WDM driver. */
  ULONG WdmRateIn;
  ULONG WdmRateOut;
  ULONG StartRatePending; /* the first rate is still to be announced */

  ULONG HardwareInitialised; /* InitController was called on Hardware */

  PciSaveArea PciSave; /* the card's header across D3 */
} CardAdapter;

/* PASSIVE_LEVEL. Builds the adapter on the card's resources: hardware
 * object, common buffer, first initialisation, DPCs, interrupt, running
 * engines. The rate the initialisation programmed is announced to the WDM
 * driver by AnnounceStartRate (rate_changes.h) once the card's device has
 * the adapter. STATUS_INSUFFICIENT_RESOURCES for any failed allocation, a
 * failed construction of the hardware object or a failed interrupt
 * connection; the status of the hardware initialisation when that fails.
 * On failure nothing is left behind and *Adapter is NULL. */
NTSTATUS CreateAdapter(const CardResources *Resources, PDEVICE_OBJECT Pdo, CardAdapter **Adapter);

/* PASSIVE_LEVEL. Nothing for NULL; else releases everything the adapter
 * holds, in the order that keeps the interrupt routine and the DPCs off
 * freed memory, and frees it. */
VOID DestroyAdapter(CardAdapter *Adapter);

/* PASSIVE_LEVEL. The rate in Hz that the card would run at for Requested;
 * 0 asks for the rate it runs at now. */
ULONG QuerySampleRate(CardAdapter *Adapter, ULONG Requested);

#endif
