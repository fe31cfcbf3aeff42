/*
 * commands_asio.cpp - group 2 of the device-control protocol: the ASIO
 * driver's event, rate, buffer halves, channels, shared buffer and output
 * ready.
 *
 * Output ready arrives once per period from the ASIO streaming thread; it
 * takes only the card's EngineLock and never waits on a mutex. The
 * commands that restart engines or change the rate run under the hardware
 * object's reconfiguration mutex.
 */
#include "ddk.h"

#include "controller/card_adapter.h"
#include "controller/hw/hw_controller.h"
#include "controller/period/asio_output.h"
#include "controller/period/channels.h"
#include "controller/protocol/commands.h"
#include "controller/protocol/handle_channels.h"
#include "controller/protocol/rate_changes.h"
#include "controller/protocol/shared_buffer.h"
#include "controller/protocol/user_events.h"

/* A rate alone: no compressed stream, then the clock. The clock may refuse
 * the rate; the command succeeds all the same. */
static VOID SetFormatOrRate(CardAdapter *Adapter, ULONG Rate)
{
  HwController *hw = Adapter->Hardware;
  LockReconfiguration(hw);
  SetNonPcmFlag(hw, 0);
  SetAdapterSampleRate(Adapter, Rate);
  UnlockReconfiguration(hw);
}

static VOID RunEnginesCommand(HwController *Hw, ULONG Run)
{
  LockReconfiguration(Hw);
  SetEnginesRunning(Hw, Run != 0);
  UnlockReconfiguration(Hw);
}

/* 0 without a buffer; 1 while one exists, unless the ASIO client has its
 * first output or input open: then whether it still answers its periods. */
static ULONG QueryBusy(PeriodEngine *Engine)
{
  if (!SharedAudioBufferExists())
    return 0;
  if (IsChannelOpen(Engine, CLIENT_ASIO, HW_OUTPUT, 0) || IsChannelOpen(Engine, CLIENT_ASIO, HW_INPUT, 0))
    return AsioClientAlive(Engine);
  return 1;
}

NTSTATUS ExecuteAsioCommand(CardAdapter *Adapter, CommandBlock *Block, const CommandCaller *Caller)
{
  PAGED_CODE();
  HwController *hw = Adapter->Hardware;
  switch (Block->Command) {
  case ASIO_SET_NOTIFY_EVENT:
    return SetUserEvent(Adapter, EVENT_SLOT_ASIO, Block->AsioEvent, Caller->Mode);
  case ASIO_SET_RATE:
    SetFormatOrRate(Adapter, Block->SampleRate);
    return STATUS_SUCCESS;
  case ASIO_SET_BUFFER:
    return SetSharedBufferHalf(Adapter, Block->Capture, Block->Channel, Block->Half, Block->BufferAddress,
                               Block->Stride);
  case ASIO_START_STOP_WIDE:
    Block->Result = (uint32_t)SwitchHandleAsioChannelsWide(Adapter, Caller->Handle, Block->WideMask, Block->Run);
    return STATUS_SUCCESS;
  case ASIO_ALLOC_BUFFER:
    return AllocateSharedAudioBuffer(Adapter, Block->BufferSize, Block->BufferPointer, Caller->Handle, Caller->Mode);
  case ASIO_START_STOP:
    Block->Result =
        (uint32_t)SwitchHandleAsioChannels(Adapter, Caller->Handle, Block->OutputMask, Block->InputMask, Block->Run);
    return STATUS_SUCCESS;
  case ASIO_ENGINES_RUN:
    RunEnginesCommand(hw, Block->Run);
    return STATUS_SUCCESS;
  case ASIO_QUERY_BUSY:
    Block->Busy = QueryBusy(&Adapter->Engine);
    return STATUS_SUCCESS;
  case ASIO_OUTPUT_READY:
    return MixAsioOutputs(&Adapter->Engine, Block->ReadyHalf, Block->ReadyFlag);
  case ASIO_READ_CLEAR_COUNTER:
    Block->CounterValue = (uint32_t)InterlockedExchange((volatile LONG *)&Adapter->ClearOnReadCounter, 0);
    return STATUS_SUCCESS;
  default:
    /* ASIO_RESERVED_6 among them. */
    return STATUS_INVALID_PARAMETER;
  }
}
