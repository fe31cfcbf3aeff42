/*
 * commands.h - the command groups of the device-control protocol, and what
 * a command needs to know of the request that carries it.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_PROTOCOL_COMMANDS_H
#define VK_CONTROLLER_PROTOCOL_COMMANDS_H

#include "command_block.h"

struct CardAdapter;
struct HandleContext;

typedef struct CommandCaller {
  KPROCESSOR_MODE Mode;         /* caller addresses are probed and handles referenced for it */
  struct HandleContext *Handle; /* the handle's context: owner of what the command maps */
} CommandCaller;

/* PASSIVE_LEVEL, in the caller's thread, with the adapter held for the
 * request. Each carries out one command of its group in Block, which is
 * kernel memory, and leaves the results there; a command the group does
 * not have answers STATUS_INVALID_PARAMETER and changes nothing. */
NTSTATUS ExecuteAsioCommand(CardAdapter *Adapter, CommandBlock *Block, const CommandCaller *Caller);
NTSTATUS ExecuteMixerCommand(CardAdapter *Adapter, CommandBlock *Block, const CommandCaller *Caller);

#endif
