/*
 * period_engine.h - the period engine of one card: its state, the card's
 * interrupt routine and the deferred routine that moves one buffer period
 * of audio between the DMA area and the clients.
 *
 * The engine runs on the card's hardware object, from which it reads the
 * engines' positions, the layout's halves (HalfBuffers), the stored mixer
 * record's routing table and the software-monitoring flag; its own tables
 * here say which client halves take part. All of them change under the
 * hardware object's EngineLock.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PERIOD_PERIOD_ENGINE_H
#define VK_CONTROLLER_PERIOD_PERIOD_ENGINE_H

#include "controller_interface.h"
#include "controller/hw/hw_controller.h"

#define EVENT_SLOT_COUNT 16
#define EVENT_SLOT_PANEL 0 /* set after a master-volume direct call */
#define EVENT_SLOT_ASIO  1 /* set once per period */

/* A client half: its first sample, the distance between samples in 32-bit
 * samples, and the bytes usable from the first sample. */
typedef struct ClientBufferEntry {
  LONG *Address; /* NULL: none */
  LONG Stride;
  ULONG Span;
} ClientBufferEntry;

typedef HalfBufferEntry MixPageEntry;

typedef struct PeriodEngine {
  HwController *Hardware; /* the card it runs on */
  StatusBlock *StatusBlock;
  LONG PlaybackHalf; /* idle playback half at the last period end */
  ClientBufferEntry ClientBufferTable[CLIENT_COUNT * 2 * HW_CHANNELS * HW_HALVES];
  ULONG OpenMasks[CLIENT_COUNT * 2];
  LONG HalfToggle[CLIENT_COUNT * 2 * HW_CHANNELS];
  MixPageEntry MixPageTable[CLIENT_COUNT * LINK_PINS * HW_HALVES];
  LONG *MixPages;

  ULONG PlaybackPending;
  ULONG RecordPending;
  ULONG RenderNotifyPending;
  ULONG CaptureNotifyPending;

  PKDPC PeriodDpcObject; /* runs PeriodDpc for the engine */
  PKDPC MidiDpcObject;   /* queued when the UART received */
  CtlNotifyEntry CallbackSlotTable[CALLBACK_SLOT_COUNT];
  CtlNotifyEntry NotifyTable[NOTIFY_TABLE_ENTRIES];
  PKEVENT EventSlots[EVENT_SLOT_COUNT]; /* referenced user events */
} PeriodEngine;

static inline ULONG ClientBufferIndex(ULONG Client, ULONG Direction, ULONG Channel, ULONG Half)
{
  return ((Client * 2 + Direction) * 4 + Channel) * 2 + Half;
}

static inline ULONG MixPageIndex(ULONG Column, ULONG Pin, ULONG Half) { return (Column * 4 + Pin) * 2 + Half; }

/* The lock of the engine's tables. */
static inline KSPIN_LOCK *EngineLockOf(PeriodEngine *Engine) { return &Engine->Hardware->EngineLock; }

/* PASSIVE_LEVEL, on a zeroed engine. The engine of the card Hw, which
 * publishes its state in Status. */
VOID InitPeriodEngine(PeriodEngine *Engine, HwController *Hw, StatusBlock *Status);
/* PASSIVE_LEVEL. The routing scratch pages of the three client columns;
 * STATUS_INSUFFICIENT_RESOURCES without memory. FreeMixPages gives them
 * back, also when there are none. */
NTSTATUS AllocateMixPages(PeriodEngine *Engine);
VOID FreeMixPages(PeriodEngine *Engine);

/* At the card's DIRQL, holding the interrupt's lock; Context is the period
 * engine. TRUE when the interrupt was the card's (the line is shared). */
BOOLEAN NTAPI ControllerIsr(PKINTERRUPT Interrupt, PVOID Context);

/* DISPATCH_LEVEL; Context is the period engine. */
VOID NTAPI PeriodDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2);

/* Up to DISPATCH_LEVEL. Sets the event of the slot, if one is registered.
 * The slot is read under EngineLock and the event referenced before the
 * lock is released, so that a registration replacing it meanwhile cannot
 * free it under us. */
VOID SignalEventSlot(PeriodEngine *Engine, ULONG Slot);

/* At DIRQL. Notes the idle playback half and marks both parts of the
 * period pending. */
VOID SamplePeriodEnd(PeriodEngine *Engine);

#endif
