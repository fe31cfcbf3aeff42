/*
 * commands_mixer.cpp - group 3 of the device-control protocol: the mixer
 * record, the status block's mappings and meters, the buffer size, the
 * panel's event and the EEPROM.
 *
 * A record from the caller is copied whole into kernel memory before it is
 * applied, and a record for the caller is a snapshot taken under the spin
 * lock that every change of the stored record takes, so a reader never
 * gets half of a change and never waits behind a reconfiguration (the
 * panel reads from its window thread). The caller's memory is reached
 * only outside any lock.
 */
#include "ddk.h"

#include "mixer_record.h"
#include "controller/card_adapter.h"
#include "controller/hw/hw_controller.h"
#include "controller/period/asio_output.h"
#include "controller/period/channels.h"
#include "controller/period/meters.h"
#include "controller/protocol/caller_memory.h"
#include "controller/protocol/commands.h"
#include "controller/protocol/rate_changes.h"
#include "controller/protocol/status_mappings.h"
#include "controller/protocol/user_events.h"

/* The settle between the new layout and the engines' start, 100-ns units. */
#define LATENCY_SETTLE 500ll /* 50 us */

/* RefuseIfBusy: only this value refuses while channels are open. */
#define REFUSE_IF_BUSY 1u

static NTSTATUS ReadState(HwController *Hw, const CommandBlock *Block, const CommandCaller *Caller)
{
  MixerRecord snapshot;
  SnapshotStoredMixerRecord(Hw, &snapshot);
  return WriteCallerMemory(Block->RecordAddress, &snapshot, MIXER_RECORD_BYTES, Caller->Mode);
}

/* The registry write's status is not the caller's concern: the record is
 * applied and stored whatever it says. */
static NTSTATUS WriteState(CardAdapter *Adapter, const CommandBlock *Block, const CommandCaller *Caller,
                           BOOLEAN SaveAgain)
{
  HwController *hw = Adapter->Hardware;
  MixerRecord record;
  NTSTATUS status = ReadCallerMemory(Block->RecordAddress, &record, MIXER_RECORD_BYTES, Caller->Mode);
  if (!NT_SUCCESS(status))
    return status;
  LockReconfiguration(hw);
  ApplyAdapterMixerRecord(Adapter, &record);
  if (SaveAgain)
    SaveMixerRecord(hw, GetStoredMixerRecord(hw), MIXER_RECORD_BYTES);
  UnlockReconfiguration(hw);
  return STATUS_SUCCESS;
}

static NTSTATUS MapStatus(CardAdapter *Adapter, CommandBlock *Block, const CommandCaller *Caller)
{
  uint64_t mapping = Block->StatusMapping;
  uint64_t address = Block->StatusAddress;
  NTSTATUS status = MapStatusBlockToCaller(Adapter, Block->MapRequest, &mapping, &address, Caller->Handle);
  Block->StatusMapping = mapping;
  Block->StatusAddress = address;
  return status;
}

/* A new N for the running engines; the mixer record's BufferFrames stays. */
static NTSTATUS SetLatencyFrames(CardAdapter *Adapter, ULONG Frames, ULONG RefuseIfBusy)
{
  HwController *hw = Adapter->Hardware;
  NTSTATUS status = STATUS_SUCCESS;
  LockReconfiguration(hw);
  if (RefuseIfBusy == REFUSE_IF_BUSY && AnyChannelOpen(&Adapter->Engine)) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    ULONG before = GetBufferFrames(hw);
    SetEnginesRunning(hw, 0);
    RelayoutBuffers(hw, Adapter->CommonBuffer, Adapter->CommonBufferPhysical.LowPart, Adapter->StatusBlockAddress,
                    Adapter->CommonBufferSize, (LONG)Frames);
    KeepAsioHalvesToFrames(&Adapter->Engine, before);
    StallWait(LATENCY_SETTLE);
    SetEnginesRunning(hw, 1);
  }
  UnlockReconfiguration(hw);
  return status;
}

static UCHAR ReadEeprom(HwController *Hw, ULONG Address)
{
  LockReconfiguration(Hw);
  UCHAR data = ReadEepromByte(Hw, (USHORT)Address);
  UnlockReconfiguration(Hw);
  return data;
}

NTSTATUS ExecuteMixerCommand(CardAdapter *Adapter, CommandBlock *Block, const CommandCaller *Caller)
{
  PAGED_CODE();
  HwController *hw = Adapter->Hardware;
  switch (Block->Command) {
  case MIXER_READ_STATE:
    return ReadState(hw, Block, Caller);
  case MIXER_WRITE_STATE:
    return WriteState(Adapter, Block, Caller, FALSE);
  case MIXER_WRITE_SAVE_STATE:
    return WriteState(Adapter, Block, Caller, TRUE);
  case MIXER_MAP_STATUS:
    return MapStatus(Adapter, Block, Caller);
  case MIXER_SET_LATENCY:
    return SetLatencyFrames(Adapter, Block->BufferFrames, Block->RefuseIfBusy);
  case MIXER_GET_LATENCY:
    Block->BufferFrames = GetBufferFrames(hw);
    return STATUS_SUCCESS;
  case MIXER_UPDATE_METERS:
    RefreshMeters(hw);
    return STATUS_SUCCESS;
  case MIXER_SET_NOTIFY_EVENT:
    return SetUserEvent(Adapter, EVENT_SLOT_PANEL, Block->MixerEvent, Caller->Mode);
  case MIXER_GET_BUSY_CLIENT:
    Block->BusyClient = AnyChannelOpen(&Adapter->Engine);
    return STATUS_SUCCESS;
  case MIXER_RESERVED_12:
    Block->Param50 = 0;
    return STATUS_SUCCESS;
  case MIXER_READ_EEPROM:
    Block->EepromData = ReadEeprom(hw, Block->EepromAddress);
    return STATUS_SUCCESS;
  case MIXER_RESERVED_7:
  case MIXER_RESERVED_9:
    return STATUS_SUCCESS;
  default:
    return STATUS_INVALID_PARAMETER;
  }
}
