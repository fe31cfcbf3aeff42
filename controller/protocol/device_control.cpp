/*
 * device_control.cpp - the group dispatch of the command block that
 * IOCTL_PANEL_COMMAND carries, and the device group.
 *
 * Every command answers in place; for a failed status the I/O manager
 * copies nothing back, so the caller keeps what it sent.
 */
#include "ddk.h"

#include "command_block.h"
#include "controller/protocol/commands.h"
#include "controller/protocol/device_control.h"

static VOID Identify(CommandBlock *Block)
{
  RtlCopyMemory(Block->ProductTag, VK_PRODUCT_TAG, VK_TAG_BYTES);
  RtlCopyMemory(Block->EditionTag, VK_EDITION_TAG, VK_TAG_BYTES);
}

static NTSTATUS ExecuteDeviceCommand(CommandBlock *Block)
{
  switch (Block->Command) {
  case DEVICE_IDENTIFY:
    Identify(Block);
    return STATUS_SUCCESS;
  case DEVICE_RESERVED_QUERY:
    Block->Param1C = 0;
    return STATUS_SUCCESS;
  case DEVICE_RESERVED_SET:
    return STATUS_SUCCESS;
  default:
    /* Also the WDM driver's own commands 6 and 7. */
    return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS ExecuteCommandBlock(CardAdapter *Adapter, PVOID Block, const CommandCaller *Caller)
{
  PAGED_CODE();
  CommandBlock *block = (CommandBlock *)Block;
  switch (block->Group) {
  case CMD_GROUP_DEVICE:
    return ExecuteDeviceCommand(block);
  case CMD_GROUP_ASIO:
    return ExecuteAsioCommand(Adapter, block, Caller);
  case CMD_GROUP_MIXER:
    return ExecuteMixerCommand(Adapter, block, Caller);
  default:
    return STATUS_INVALID_PARAMETER;
  }
}
