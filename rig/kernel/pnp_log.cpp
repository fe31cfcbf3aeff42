/*
 * pnp_log.cpp - the log of the requests that the plug-and-play and power
 * managers send (see rig_pnp.h): an entry is made when a request is sent,
 * so the log reads in the order of sending, and gets its status when the
 * request completes.
 */
#include "rig/kernel/pnp_private.h"

#include <deque>
#include <stdio.h>

#include "rig/kernel/host.h"

// Keeps a bounded queue of sent requests that a reader can drain and print. PnpLogSent appends a
// record and hands back its number, with which PnpLogCompleted later finds the record and fills in
// the status. Numbers are given and records appended under one lock, and records leave only from
// the front or all at once, so the numbers in the queue are always consecutive. RigPnpLogTake
// moves entries out to the caller, and RigPnpLogFormat turns one into a line of text.
struct LogRecord {
  ULONG64 Number;
  RigPnpLogEntry Entry;
};

static HostLock LogLock;
static std::deque<LogRecord> Records;
static ULONG64 NextNumber = 1;

ULONG64 PnpLogSent(RigPnpDevice *Node, UCHAR Major, UCHAR Minor, ULONG Detail)
{
  HostLockEnter(&LogLock);
  ULONG64 number = NextNumber++;
  Records.push_back(LogRecord{number, RigPnpLogEntry{Node, Major, Minor, Detail, STATUS_PENDING}});
  // Drops the oldest records beyond the limit; their requests may still be under way.
  while (Records.size() > RIG_PNP_LOG_KEPT)
    Records.pop_front();
  HostLockLeave(&LogLock);
  return number;
}

void PnpLogCompleted(ULONG64 Entry, NTSTATUS Status)
{
  HostLockEnter(&LogLock);
  // A record that was dropped, taken or cleared has a number below the front one, and its
  // completion is ignored. With 5 at the front, entry 7 is at index 2.
  if (!Records.empty() && Entry >= Records.front().Number) {
    size_t index = (size_t)(Entry - Records.front().Number);
    if (index < Records.size())
      Records[index].Entry.Status = Status;
  }
  HostLockLeave(&LogLock);
}

void PnpLogReset(void)
{
  HostLockEnter(&LogLock);
  // NextNumber is not set back, so a late completion from before the reset can't match a newer
  // record.
  Records.clear();
  HostLockLeave(&LogLock);
}

RIG_EXPORT ULONG RigPnpLogTake(RigPnpLogEntry *Entries, ULONG Max)
{
  ULONG taken = 0;
  HostLockEnter(&LogLock);
  while (taken < Max && !Records.empty()) {
    // The caller gets a copy: an entry taken while still STATUS_PENDING keeps that status for
    // good.
    Entries[taken++] = Records.front().Entry;
    Records.pop_front();
  }
  HostLockLeave(&LogLock);
  return taken;
}

RIG_EXPORT ULONG RigPnpLogCount(void)
{
  HostLockEnter(&LogLock);
  ULONG count = (ULONG)Records.size();
  HostLockLeave(&LogLock);
  return count;
}

RIG_EXPORT void RigPnpLogClear(void) { PnpLogReset(); }

// Indexed by the minor code, so the order matters; "(0x0E)" fills a gap and keeps READ_CONFIG at
// 0x0F.
static const char *const PNP_MINOR_NAMES[] = {
    "START_DEVICE",
    "QUERY_REMOVE_DEVICE",
    "REMOVE_DEVICE",
    "CANCEL_REMOVE_DEVICE",
    "STOP_DEVICE",
    "QUERY_STOP_DEVICE",
    "CANCEL_STOP_DEVICE",
    "QUERY_DEVICE_RELATIONS",
    "QUERY_INTERFACE",
    "QUERY_CAPABILITIES",
    "QUERY_RESOURCES",
    "QUERY_RESOURCE_REQUIREMENTS",
    "QUERY_DEVICE_TEXT",
    "FILTER_RESOURCE_REQUIREMENTS",
    "(0x0E)",
    "READ_CONFIG",
    "WRITE_CONFIG",
    "EJECT",
    "SET_LOCK",
    "QUERY_ID",
    "QUERY_PNP_DEVICE_STATE",
    "QUERY_BUS_INFORMATION",
    "DEVICE_USAGE_NOTIFICATION",
    "SURPRISE_REMOVAL",
};
static const char *const POWER_MINOR_NAMES[] = {"WAIT_WAKE", "POWER_SEQUENCE", "SET_POWER", "QUERY_POWER"};

RIG_EXPORT ULONG RigPnpLogFormat(const RigPnpLogEntry *Entry, char *Text, ULONG Chars)
{
  char device[256];
  const RigPnpDevice *node = Entry->Device;
  // A node without a parent is the root.
  if (node == NULL || node->Parent == NULL)
    snprintf(device, sizeof(device), "%s", node == NULL ? "(none)" : "(root)");
  else if (node->DeviceId.empty())
    snprintf(device, sizeof(device), "(device %p)", (void *)node->Pdo);
  else
    snprintf(device, sizeof(device), "%ls", node->DeviceId.c_str());
  const char *minor = "(unknown)";
  const char *prefix = "IRP_MN_";
  if (Entry->Major == IRP_MJ_PNP && Entry->Minor < sizeof(PNP_MINOR_NAMES) / sizeof(PNP_MINOR_NAMES[0]))
    minor = PNP_MINOR_NAMES[Entry->Minor];
  else if (Entry->Major == IRP_MJ_POWER && Entry->Minor < sizeof(POWER_MINOR_NAMES) / sizeof(POWER_MINOR_NAMES[0]))
    minor = POWER_MINOR_NAMES[Entry->Minor];
  // The status is padded to ten characters, so STATUS_PENDING shows as 0x00000103.
  int length = snprintf(Text, Chars, "%s: %s%s(%#lx) -> %#010lx", device, prefix, minor, (unsigned long)Entry->Detail,
                        (unsigned long)Entry->Status);
  // As snprintf does, this gives the length of the whole line even when Text was too small for it.
  return length < 0 ? 0 : (ULONG)length;
}
