/*
 * protocol_blocks.cpp - command block helpers (see protocol_blocks.h).
 */
#include "controller/tests/protocol_blocks.h"

#include <string.h>

namespace {

// Small stateless helpers that build and compare command blocks, translate status codes and probe
// or allocate memory in the calling process.
const ULONG64 BELOW_4G_START = 0x10000000ull;
const ULONG64 BELOW_4G_END = 0xF0000000ull;
const ULONG64 ALLOCATION_STEP = 0x10000ull;

typedef ULONG(WINAPI *StatusToError)(LONG);

} // namespace

ULONG ErrorOf(LONG Status)
{
  static StatusToError convert =
      (StatusToError)(void *)GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlNtStatusToDosError");
  return Status == STATUS_SUCCESS ? 0 : convert(Status);
}

CommandBlock Block(uint32_t Group, uint32_t Command)
{
  CommandBlock block;
  // Clearing the whole block also zeroes any padding, which SameBytes compares along with the
  // fields.
  memset(&block, 0, sizeof(block));
  block.Group = Group;
  block.Command = Command;
  return block;
}

bool SameBytes(const CommandBlock &A, const CommandBlock &B) { return memcmp(&A, &B, sizeof(A)) == 0; }

void *AllocateBelow4G(SIZE_T Bytes)
{
  // Windows places reservations on 64 KB boundaries, so smaller steps would retry the same
  // address. An occupied range makes VirtualAlloc return NULL and the search moves on.
  for (ULONG64 at = BELOW_4G_START; at < BELOW_4G_END; at += ALLOCATION_STEP) {
    void *p = VirtualAlloc((void *)(uintptr_t)at, Bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p != NULL)
      return p;
  }
  return NULL;
}

bool Readable(const void *Address)
{
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(Address, &info, sizeof(info)) != sizeof(info) || info.State != MEM_COMMIT)
    return false;
  return (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0;
}
