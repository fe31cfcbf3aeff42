/*
 * device_commands.cpp - the command wrappers of the device-control
 * protocol.
 *
 * Every wrapper starts from a zeroed block made by NewBlock, fills only its
 * own fields and sends it with SendToSelected. Result fields are read from
 * the block after the exchange, which leaves the block as sent when the
 * request fails, so a failure hands back the sent values (0 for every result
 * field) without a branch in each wrapper.
 */
#include "devaccess/device_commands.h"

#include "vk_ioctl.h"

#include <string.h>

/* The identity fields go out filled with this byte, so that a device that
 * does not write them never matches. */
static const unsigned char UNANSWERED_TAG_BYTE = 0xFF;

static CommandBlock NewBlock(uint32_t Group, uint32_t Command)
{
  CommandBlock block;
  memset(&block, 0, sizeof(block));
  block.Group = Group;
  block.Command = Command;
  return block;
}

BOOL ExchangeCommandBlock(HANDLE Device, CommandBlock *Block)
{
  CommandBlock answer = *Block;
  DWORD returned = 0;
  if (!DeviceIoControl(Device, IOCTL_PANEL_COMMAND, &answer, sizeof(answer), &answer, sizeof(answer), &returned, NULL))
    return FALSE;
  *Block = answer;
  return TRUE;
}

BOOL IdentifyHandle(HANDLE Device, const char ProductTag[4], const char EditionTag[4])
{
  CommandBlock block = NewBlock(CMD_GROUP_DEVICE, DEVICE_IDENTIFY);
  memset(block.ProductTag, UNANSWERED_TAG_BYTE, VK_TAG_BYTES);
  memset(block.EditionTag, UNANSWERED_TAG_BYTE, VK_TAG_BYTES);
  return ExchangeCommandBlock(Device, &block) && memcmp(block.ProductTag, ProductTag, VK_TAG_BYTES) == 0 &&
         memcmp(block.EditionTag, EditionTag, VK_TAG_BYTES) == 0;
}

/* Sends Block to the selected card. Without a valid selection (before any
 * SelectDevice after an enumeration, Selected is one past the last card)
 * nothing is sent and the request counts as failed. */
static BOOL SendToSelected(DeviceList *List, CommandBlock *Block)
{
  if (List->Selected < 0 || List->Selected >= List->Count)
    return FALSE;
  return ExchangeCommandBlock(List->Handles[List->Selected], Block);
}

/* Sends a block that carries only its group and command. */
static BOOL SendBare(DeviceList *List, uint32_t Group, uint32_t Command)
{
  CommandBlock block = NewBlock(Group, Command);
  return SendToSelected(List, &block);
}

uint32_t DeviceReservedQuery(DeviceList *List, uint32_t Param28, uint32_t Param18, uint32_t Param20, uint32_t Param24)
{
  CommandBlock block = NewBlock(CMD_GROUP_DEVICE, DEVICE_RESERVED_QUERY);
  block.Param28 = Param28;
  block.Param18 = Param18;
  block.Param20 = Param20;
  block.Param24 = Param24;
  SendToSelected(List, &block);
  return block.Param1C;
}

BOOL DeviceReservedSet(DeviceList *List, uint32_t Param28, uint32_t Param18, uint32_t Param1C, uint32_t Param20,
                       uint32_t Param24)
{
  CommandBlock block = NewBlock(CMD_GROUP_DEVICE, DEVICE_RESERVED_SET);
  block.Param28 = Param28;
  block.Param18 = Param18;
  block.Param1C = Param1C;
  block.Param20 = Param20;
  block.Param24 = Param24;
  return SendToSelected(List, &block);
}

BOOL SetAsioNotifyEvent(DeviceList *List, HANDLE Event)
{
  CommandBlock block = NewBlock(CMD_GROUP_ASIO, ASIO_SET_NOTIFY_EVENT);
  block.AsioEvent = VkPointerToField(Event);
  return SendToSelected(List, &block);
}

BOOL SetAsioRate(DeviceList *List, uint32_t SampleRate)
{
  CommandBlock block = NewBlock(CMD_GROUP_ASIO, ASIO_SET_RATE);
  block.SampleRate = SampleRate;
  return SendToSelected(List, &block);
}

/* Every ASIO half is a plain run of samples of one channel. */
static const uint32_t ASIO_HALF_STRIDE = 1;

BOOL SetAsioBuffer(DeviceList *List, uint32_t Capture, uint32_t Channel, uint32_t Half, const void *BufferAddress)
{
  CommandBlock block = NewBlock(CMD_GROUP_ASIO, ASIO_SET_BUFFER);
  block.Capture = Capture;
  block.Channel = Channel;
  block.Half = Half;
  block.BufferAddress = VkPointerToField(BufferAddress);
  block.Stride = ASIO_HALF_STRIDE;
  return SendToSelected(List, &block);
}

uint32_t StartStopAsioWide(DeviceList *List, uint32_t WideMask, uint32_t Run)
{
  CommandBlock block = NewBlock(CMD_GROUP_ASIO, ASIO_START_STOP_WIDE);
  block.WideMask = WideMask;
  block.Run = Run;
  SendToSelected(List, &block);
  return block.Result;
}

BOOL AllocAsioBuffer(DeviceList *List, uint64_t *BufferVariable, uint32_t BufferSize)
{
  CommandBlock block = NewBlock(CMD_GROUP_ASIO, ASIO_ALLOC_BUFFER);
  block.BufferPointer = VkPointerToField(BufferVariable);
  block.BufferSize = BufferSize;
  return SendToSelected(List, &block);
}

uint64_t AsioReserved6(DeviceList *List, uint32_t Param0C, uint64_t *Param68, uint64_t *Param60)
{
  CommandBlock block = NewBlock(CMD_GROUP_ASIO, ASIO_RESERVED_6);
  block.Param0C = Param0C;
  block.Param68 = *Param68;
  block.Param60 = *Param60;
  SendToSelected(List, &block);
  *Param68 = block.Param68;
  *Param60 = block.Param60;
  return *Param60;
}

uint32_t StartStopAsio(DeviceList *List, uint32_t OutputMask, uint32_t InputMask, uint32_t Run)
{
  CommandBlock block = NewBlock(CMD_GROUP_ASIO, ASIO_START_STOP);
  block.OutputMask = OutputMask;
  block.InputMask = InputMask;
  block.Run = Run;
  SendToSelected(List, &block);
  return block.Result;
}

BOOL RunAsioEngines(DeviceList *List, uint32_t Run)
{
  CommandBlock block = NewBlock(CMD_GROUP_ASIO, ASIO_ENGINES_RUN);
  block.Run = Run;
  return SendToSelected(List, &block);
}

uint32_t QueryAsioBusy(DeviceList *List)
{
  CommandBlock block = NewBlock(CMD_GROUP_ASIO, ASIO_QUERY_BUSY);
  SendToSelected(List, &block);
  return block.Busy;
}

BOOL AsioOutputReady(DeviceList *List, uint32_t ReadyHalf, uint32_t ReadyFlag)
{
  CommandBlock block = NewBlock(CMD_GROUP_ASIO, ASIO_OUTPUT_READY);
  block.ReadyHalf = ReadyHalf;
  block.ReadyFlag = ReadyFlag;
  return SendToSelected(List, &block);
}

uint32_t ReadClearAsioCounter(DeviceList *List)
{
  CommandBlock block = NewBlock(CMD_GROUP_ASIO, ASIO_READ_CLEAR_COUNTER);
  SendToSelected(List, &block);
  return block.CounterValue;
}

/* The mixer record commands carry only the record's address. */
static BOOL SendRecordCommand(DeviceList *List, uint32_t Command, const MixerRecord *Record)
{
  CommandBlock block = NewBlock(CMD_GROUP_MIXER, Command);
  block.RecordAddress = VkPointerToField(Record);
  return SendToSelected(List, &block);
}

BOOL ReadMixerState(DeviceList *List, MixerRecord *Record) { return SendRecordCommand(List, MIXER_READ_STATE, Record); }

BOOL WriteMixerState(DeviceList *List, const MixerRecord *Record)
{
  return SendRecordCommand(List, MIXER_WRITE_STATE, Record);
}

uint64_t MapStatusBlock(DeviceList *List, uint32_t MapRequest, uint64_t *StatusMapping, StatusBlock **StatusAddress)
{
  CommandBlock block = NewBlock(CMD_GROUP_MIXER, MIXER_MAP_STATUS);
  block.MapRequest = MapRequest;
  block.StatusMapping = *StatusMapping;
  block.StatusAddress = VkPointerToField(*StatusAddress);
  SendToSelected(List, &block);
  *StatusMapping = block.StatusMapping;
  *StatusAddress = static_cast<StatusBlock *>(VkFieldToPointer(block.StatusAddress));
  return *StatusMapping;
}

BOOL SetLatency(DeviceList *List, uint32_t BufferFrames, uint32_t RefuseIfBusy)
{
  CommandBlock block = NewBlock(CMD_GROUP_MIXER, MIXER_SET_LATENCY);
  block.BufferFrames = BufferFrames;
  block.RefuseIfBusy = RefuseIfBusy;
  return SendToSelected(List, &block);
}

uint32_t GetLatency(DeviceList *List)
{
  CommandBlock block = NewBlock(CMD_GROUP_MIXER, MIXER_GET_LATENCY);
  SendToSelected(List, &block);
  return block.BufferFrames;
}

BOOL UpdateMeters(DeviceList *List) { return SendBare(List, CMD_GROUP_MIXER, MIXER_UPDATE_METERS); }

BOOL MixerReserved7(DeviceList *List, uint32_t Param30, uint32_t Param34, uint32_t Param38, uint32_t Param3C,
                    uint32_t Param40, uint32_t Param44)
{
  CommandBlock block = NewBlock(CMD_GROUP_MIXER, MIXER_RESERVED_7);
  block.Param30 = Param30;
  block.Param34 = Param34;
  block.Param38 = Param38;
  block.Param3C = Param3C;
  block.Param40 = Param40;
  block.Param44 = Param44;
  return SendToSelected(List, &block);
}

BOOL SetMixerNotifyEvent(DeviceList *List, HANDLE Event)
{
  CommandBlock block = NewBlock(CMD_GROUP_MIXER, MIXER_SET_NOTIFY_EVENT);
  block.MixerEvent = VkPointerToField(Event);
  return SendToSelected(List, &block);
}

BOOL MixerReserved9(DeviceList *List) { return SendBare(List, CMD_GROUP_MIXER, MIXER_RESERVED_9); }

BOOL WriteSaveMixerState(DeviceList *List, const MixerRecord *Record)
{
  return SendRecordCommand(List, MIXER_WRITE_SAVE_STATE, Record);
}

uint32_t GetBusyClient(DeviceList *List)
{
  CommandBlock block = NewBlock(CMD_GROUP_MIXER, MIXER_GET_BUSY_CLIENT);
  SendToSelected(List, &block);
  return block.BusyClient;
}

uint32_t MixerReserved12(DeviceList *List, uint32_t Param54, uint32_t Param58, uint32_t Param5C)
{
  CommandBlock block = NewBlock(CMD_GROUP_MIXER, MIXER_RESERVED_12);
  block.Param54 = Param54;
  block.Param58 = Param58;
  block.Param5C = Param5C;
  SendToSelected(List, &block);
  return block.Param50;
}
