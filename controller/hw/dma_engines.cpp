/*
 * dma_engines.cpp - the layout of the DMA area in the common buffer and the
 * four DMA engines that run over it.
 *
 * The sample area holds four regions of 16N bytes (two halves of N stereo
 * frames of 32-bit samples), playback first; above its middle lies the
 * descriptor area with one 256-byte slot per engine, record first. Each
 * slot starts with two descriptors, one per half. What differs between the
 * engines is in one table, so the code that programs, starts, stops and
 * reads them has no branches on the engine.
 */
#include "ddk.h"
#include "controller/hw/hw_private.h"

#define ENGINE_POLL_US   100
#define LAYOUT_SETTLE_US 50
#define SAMPLE_BYTES     4u
#define DMA_STRIDE       2 /* samples between a channel's samples */

/* By engine index k (= descriptor slot). */
static const EngineInfo Engines[DMA_ENGINE_COUNT] = {
    {DMA_ENGINE_REC12, 0, TRUE, HW_INPUT, 0, ENGINE_IRQ_STATE_STOPPED, CARD_EVENT_REC12},
    {DMA_ENGINE_REC34, 1, TRUE, HW_INPUT, 2, ENGINE_IRQ_STATE_STOPPED, CARD_EVENT_REC34},
    {DMA_ENGINE_PLAY12, 2, FALSE, HW_OUTPUT, 0, ENGINE_IRQ_STATE_STOPPED_PLAY12, CARD_EVENT_PLAY12},
    {DMA_ENGINE_PLAY34, 3, FALSE, HW_OUTPUT, 2, ENGINE_IRQ_STATE_STOPPED, CARD_EVENT_PLAY34},
};

enum { ENG_REC12 = 0, ENG_REC34 = 1, ENG_PLAY12 = 2, ENG_PLAY34 = 3 };

/* Engines of the regions, in buffer order. */
static const ULONG RegionEngines[HW_ENGINE_REGIONS] = {ENG_PLAY12, ENG_PLAY34, ENG_REC12, ENG_REC34};
/* Orders of stopping and starting. */
static const ULONG StopOrder[DMA_ENGINE_COUNT] = {ENG_REC34, ENG_REC12, ENG_PLAY34, ENG_PLAY12};
static const ULONG StartOrder[DMA_ENGINE_COUNT] = {ENG_PLAY12, ENG_PLAY34, ENG_REC12, ENG_REC34};

const EngineInfo *EngineAt(ULONG Index) { return &Engines[Index]; }

static const EngineInfo *EngineFor(ULONG Capture, ULONG Second)
{
  if (Capture)
    return &Engines[Second ? ENG_REC34 : ENG_REC12];
  return &Engines[Second ? ENG_PLAY34 : ENG_PLAY12];
}

static const EngineInfo *EngineByBlock(ULONG Block)
{
  for (ULONG k = 0; k < DMA_ENGINE_COUNT; k++) {
    if (Engines[k].Block == Block)
      return &Engines[k];
  }
  return NULL;
}

static ULONG SlotPhysical(HwController *Hw, const EngineInfo *Engine)
{
  return Hw->DescriptorAreaPhysical + HW_DESCRIPTOR_SLOT_BYTES * Engine->Index;
}

ULONG ClampBufferFrames(LONG Frames)
{
  ULONG frames = (ULONG)Frames;
  if (frames < VK_MIN_BUFFER_FRAMES || frames > VK_MAX_BUFFER_FRAMES)
    return VK_MAX_BUFFER_FRAMES;
  return frames;
}

/* PASSIVE_LEVEL. Waits for the engine to take its load command, for at
 * most 2 s: STATUS_IO_TIMEOUT when it gave up. While the card is not
 * accessible the bit reads 0 for ever and the programming has no effect
 * anyway, so there is nothing to wait for. */
static NTSTATUS WaitEngineLoaded(HwController *Hw, const EngineInfo *Engine)
{
  if (!Hw->AccessFlag)
    return STATUS_SUCCESS;
  return HwPoll32(Hw, Engine->Block + ENG_CONTROL, ENG_CONTROL_READY, ENG_CONTROL_READY, ENGINE_POLL_US);
}

/* PASSIVE_LEVEL. The engine programming sequence. */
static VOID ProgramEngineRegisters(HwController *Hw, const EngineInfo *Engine, ULONG SlotPhys, ULONG HalfBytes)
{
  ULONG e = Engine->Block;
  HwWrite32(Hw, e + ENG_CONTROL, ENG_CONTROL_HALT_WORD);
  HwWrite8(Hw, REG_ENGINE_IRQ_STATE(Engine->Index), ENGINE_IRQ_STATE_ARMED);
  HwWrite8(Hw, e + ENG_CONTROL, ENG_CONTROL_LOAD);
  /* An engine that does not answer costs the wait and is programmed on
   * regardless: its caller has no other way to start it. */
  (VOID) WaitEngineLoaded(Hw, Engine);
  HwWrite8(Hw, e + ENG_CONTROL, ENG_CONTROL_IDLE);
  HwWrite32(Hw, e + ENG_DESCRIPTOR, SlotPhys);
  HwWrite32(Hw, e + ENG_DESCRIPTOR_HIGH, 0);
  HwWrite16(Hw, e + ENG_FORMAT, Engine->Record ? ENG_FORMAT_RECORD : ENG_FORMAT_PLAYBACK);
  HwWrite16(Hw, e + ENG_SETUP_WORD, ENG_SETUP_WORD_VALUE);
  HwWrite8(Hw, e + ENG_SETUP_BYTE, ENG_SETUP_BYTE_VALUE);
  HwWrite32(Hw, e + ENG_LENGTH, 2 * HalfBytes);
  HwWrite16(Hw, REG_ENGINE_IRQ(Engine->Index), (USHORT)(HalfBytes / FRAME_BYTES));
}

/* PASSIVE_LEVEL. Does nothing for a null area. */
VOID SetDescriptorBase(HwController *Hw, PUCHAR Area, ULONG AreaPhysical)
{
  PAGED_CODE();
  if (Area == NULL)
    return;
  /* The first 256-byte boundary strictly above the given address. */
  ULONG aligned = (AreaPhysical + HW_DESCRIPTOR_SLOT_BYTES) & ~(HW_DESCRIPTOR_SLOT_BYTES - 1);
  Hw->DescriptorAreaPhysical = aligned;
  Hw->DescriptorAreaAddress = Area + (aligned - AreaPhysical);
  HwWrite32(Hw, REG_DESCRIPTOR_BASE, aligned + DESCRIPTOR_BASE_BIAS);
}

/* PASSIVE_LEVEL. */
VOID ProgramEngine(HwController *Hw, ULONG Capture, ULONG Second, ULONG RegionPhysical, ULONG RegionBytes)
{
  PAGED_CODE();
  const EngineInfo *engine = EngineFor(Capture, Second);
  ULONG half = RegionBytes / 2;
  Hw->EngineHalfBytes = half;

  ULONG *slot = (ULONG *)(Hw->DescriptorAreaAddress + HW_DESCRIPTOR_SLOT_BYTES * engine->Index);
  slot[0] = RegionPhysical;
  slot[1] = 0;
  slot[2] = half;
  slot[3] = 0;
  slot[4] = RegionPhysical + half;
  slot[5] = 0;
  slot[6] = half;
  slot[7] = 0;

  ProgramEngineRegisters(Hw, engine, SlotPhysical(Hw, engine), half);
}

/* PASSIVE_LEVEL. The programming sequence without new descriptors; an
 * offset that is no engine block does nothing. */
VOID RestartEngine(HwController *Hw, ULONG Engine, ULONG SlotPhys, ULONG HalfBytes)
{
  PAGED_CODE();
  const EngineInfo *engine = EngineByBlock(Engine);
  if (engine != NULL)
    ProgramEngineRegisters(Hw, engine, SlotPhys, HalfBytes);
}

/* Up to DISPATCH_LEVEL. Points the period engine's half entries at the
 * regions, under EngineLock since the period DPC reads them. */
static VOID PublishHalfBuffers(HwController *Hw, ULONG HalfBytes)
{
  ULONG region = 2 * HalfBytes;
  KIRQL irql;
  KeAcquireSpinLock(&Hw->EngineLock, &irql);
  for (ULONG r = 0; r < HW_ENGINE_REGIONS; r++) {
    const EngineInfo *engine = &Engines[RegionEngines[r]];
    PUCHAR start = Hw->CommonBufferAddress + region * r;
    for (ULONG side = 0; side < 2; side++) {
      ULONG channel = engine->FirstChannel + side;
      for (ULONG h = 0; h < HW_HALVES; h++) {
        HalfBufferEntry *entry = &Hw->HalfBuffers[HalfBufferIndex(engine->Direction, channel, h)];
        entry->Address = (LONG *)(start + h * HalfBytes + side * SAMPLE_BYTES);
        entry->Stride = DMA_STRIDE;
      }
    }
  }
  KeReleaseSpinLock(&Hw->EngineLock, irql);
}

/* PASSIVE_LEVEL. Lays the four regions out for the current N, programs the
 * engines and clears what will be played first. */
VOID LayoutBuffers(HwController *Hw)
{
  PAGED_CODE();
  ULONG frames = Hw->EngineHalfBytes / FRAME_BYTES;
  ULONG half = FRAME_BYTES * frames;
  ULONG region = 2 * half;

  PublishHalfBuffers(Hw, half);
  for (ULONG r = 0; r < HW_ENGINE_REGIONS; r++) {
    const EngineInfo *engine = &Engines[RegionEngines[r]];
    ProgramEngine(Hw, engine->Record, engine->FirstChannel != 0, Hw->CommonBufferPhysical + region * r, region);
  }

  RtlZeroMemory(Hw->CommonBufferAddress, 2 * region);
  KeStallExecutionProcessor(LAYOUT_SETTLE_US);
}

/* Publishes the layout in the status block's header. */
static VOID PublishLayout(StatusBlock *Status, ULONG Frames)
{
  if (Status == NULL)
    return;
  Status->BufferFrames = Frames;
  Status->ChannelsPerRegion = 2;
  Status->RegionBytes = 2 * FRAME_BYTES * Frames;
  Status->RegionBytesCopy = 2 * FRAME_BYTES * Frames;
}

/* PASSIVE_LEVEL, engines stopped, under ReconfigMutex. A new buffer size. */
VOID RelayoutBuffers(HwController *Hw, PVOID CommonBuffer, ULONG CommonBufferPhysical, StatusBlock *Status,
                     ULONG TotalBytes, LONG Frames)
{
  PAGED_CODE();
  ULONG area = TotalBytes - STATUS_BLOCK_BYTES;
  RtlZeroMemory(CommonBuffer, area);
  SetDescriptorBase(Hw, (PUCHAR)CommonBuffer + area / 2, CommonBufferPhysical + area / 2);
  ULONG frames = ClampBufferFrames(Frames);
  Hw->EngineHalfBytes = FRAME_BYTES * frames;
  PublishLayout(Status, frames);
  Hw->CommonBufferAddress = (PUCHAR)CommonBuffer;
  Hw->CommonBufferPhysical = CommonBufferPhysical;
  Hw->StatusBlock = Status;
  Hw->CommonBufferSize = TotalBytes;
  LayoutBuffers(Hw);
}

/* PASSIVE_LEVEL. Run 0 stops, 1 starts all four engines. */
VOID RunEngines(HwController *Hw, ULONG Run)
{
  PAGED_CODE();
  if (!Run) {
    for (ULONG i = 0; i < DMA_ENGINE_COUNT; i++) {
      const EngineInfo *engine = &Engines[StopOrder[i]];
      HwWrite8(Hw, engine->Block + ENG_IRQ_STATUS, ENG_IRQ_CLEAR_ALL);
      HwWrite8(Hw, REG_ENGINE_IRQ_STATE(engine->Index), engine->StoppedState);
      if (!(HwRead32(Hw, engine->Block + ENG_CONTROL) & ENG_CONTROL_STOPPED))
        HwWrite8(Hw, engine->Block + ENG_CONTROL, ENG_CONTROL_STOP);
    }
    return;
  }
  for (ULONG i = 0; i < DMA_ENGINE_COUNT; i++) {
    const EngineInfo *engine = &Engines[StartOrder[i]];
    ProgramEngineRegisters(Hw, engine, SlotPhysical(Hw, engine), Hw->EngineHalfBytes);
  }
}

/* PASSIVE_LEVEL, under ReconfigMutex. */
VOID SetEnginesRunning(HwController *Hw, ULONG Run)
{
  PAGED_CODE();
  if (Hw->StatusBlock != NULL)
    Hw->StatusBlock->AsioStallCount = 0;
  Hw->PeriodEvents = 0;
  RunEngines(Hw, Run);
  if (Hw->StatusBlock != NULL)
    Hw->StatusBlock->SampleRate = Hw->ClockRate;
}

/* Up to DISPATCH_LEVEL. The byte offset of the engine serving the channel. */
ULONG ReadEnginePosition(HwController *Hw, ULONG Capture, ULONG Channel)
{
  const EngineInfo *engine = EngineFor(Capture, Channel > 1);
  return HwRead32(Hw, engine->Block + ENG_POSITION);
}

/* Up to DISPATCH_LEVEL. The position in frames, 1..2N. */
ULONG GetStreamPosition(HwController *Hw, ULONG Capture, ULONG Channel)
{
  ULONG frames2 = 2 * (Hw->EngineHalfBytes / FRAME_BYTES);
  ULONG p = ReadEnginePosition(Hw, Capture, Channel) / FRAME_BYTES + 1;
  return p > frames2 ? p - frames2 : p;
}
