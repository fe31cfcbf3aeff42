/*
 * caller.cpp - this program as the rig's caller: its record at the rig
 * (one per boot of the rig) and the handles it holds on the rig's devices.
 */
#include "rig/bridge/bridge.h"

#include <map>

#include "rig/bridge/rig_bridge.h"

namespace {

struct HandleEntry {
  ULONG64 Rig;
  ULONG Generation;
};

SRWLOCK Lock = SRWLOCK_INIT;
void *Process;
ULONG ProcessGeneration;

/* Built on first use: the platform's own start-up may close handles through
 * the bridge before this file's objects are constructed. */
std::map<HANDLE, HandleEntry> &Table(void)
{
  static std::map<HANDLE, HandleEntry> *table = new std::map<HANDLE, HandleEntry>();
  return *table;
}

} // namespace

void *BridgeCaller(const BridgeTransport *Transport)
{
  ULONG generation = Transport->Generation();
  AcquireSRWLockExclusive(&Lock);
  if (Process == NULL || ProcessGeneration != generation) {
    Process = Transport->ProcessOpen();
    ProcessGeneration = generation;
  }
  void *process = Process;
  ReleaseSRWLockExclusive(&Lock);
  return process;
}

HANDLE BridgeHandleAdd(ULONG64 RigHandle, ULONG Generation)
{
  HANDLE stand = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (stand == NULL)
    return NULL;
  AcquireSRWLockExclusive(&Lock);
  Table()[stand] = HandleEntry{RigHandle, Generation};
  ReleaseSRWLockExclusive(&Lock);
  return stand;
}

bool BridgeHandleFind(HANDLE Handle, ULONG64 *RigHandle, ULONG *Generation)
{
  AcquireSRWLockShared(&Lock);
  auto found = Table().find(Handle);
  bool ours = found != Table().end();
  if (ours) {
    *RigHandle = found->second.Rig;
    *Generation = found->second.Generation;
  }
  ReleaseSRWLockShared(&Lock);
  return ours;
}

bool BridgeHandleRemove(HANDLE Handle, ULONG64 *RigHandle, ULONG *Generation)
{
  AcquireSRWLockExclusive(&Lock);
  auto found = Table().find(Handle);
  bool ours = found != Table().end();
  if (ours) {
    *RigHandle = found->second.Rig;
    *Generation = found->second.Generation;
    Table().erase(found);
  }
  ReleaseSRWLockExclusive(&Lock);
  return ours;
}

void BridgeHandlesTakeAll(std::vector<HANDLE> *Handles)
{
  AcquireSRWLockExclusive(&Lock);
  for (auto &entry : Table())
    Handles->push_back(entry.first);
  Table().clear();
  ReleaseSRWLockExclusive(&Lock);
}

ULONG BridgeHandleCount(void)
{
  AcquireSRWLockShared(&Lock);
  ULONG count = (ULONG)Table().size();
  ReleaseSRWLockShared(&Lock);
  return count;
}

extern "C" void RigBridgeProcessExit(void)
{
  std::vector<HANDLE> handles;
  BridgeHandlesTakeAll(&handles);
  for (HANDLE h : handles)
    BridgeRealCalls().CloseHandle(h);
  const BridgeTransport *transport = BridgeTransportNow();
  AcquireSRWLockExclusive(&Lock);
  void *process = Process;
  bool current = transport != NULL && process != NULL && ProcessGeneration == transport->Generation();
  Process = NULL;
  ReleaseSRWLockExclusive(&Lock);
  /* The rig closes what the program left open, as at a real exit. */
  if (current)
    transport->ProcessExit(process);
}

extern "C" ULONG RigBridgeOpenHandles(void) { return BridgeHandleCount(); }
