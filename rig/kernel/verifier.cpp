/*
 * verifier.cpp - the rig's bug check (see rig_verifier.h).
 *
 * Every check of the rig kernel ends here. Outside a test of the checks
 * themselves the process stops at once, as the machine would, so that a
 * broken rule can never go unnoticed by a test that did not look for it.
 */
#include "rig/kernel/rigk.h"

#include <deque>
#include <string.h>

#include "rig/kernel/format.h"
#include "rig/kernel/host.h"
#include "rig/kernel/host_os.h"
#include "rig/kernel/rig_verifier.h"

static const char BUGCHECK_PREFIX[] = "RIG BUGCHECK: ";

struct BugCheckText {
  char Text[RIG_BUGCHECK_TEXT_CHARS];
};

static HostLock RecordLock;
static volatile LONG Recording;
static std::deque<BugCheckText> Recorded;

RIG_EXPORT void RigBugCheck(const char *What, ...)
{
  BugCheckText entry;
  va_list args;
  va_start(args, What);
  FormatNarrowTerminated(entry.Text, sizeof(entry.Text), What, args);
  va_end(args);

  if (Recording) {
    HostLockEnter(&RecordLock);
    Recorded.push_back(entry);
    HostLockLeave(&RecordLock);
    return;
  }
  HostErrorWrite(BUGCHECK_PREFIX);
  HostErrorWrite(entry.Text);
  HostErrorWrite("\n");
  HostProcessTerminate(RIG_BUGCHECK_EXIT_CODE);
}

RIG_EXPORT void RigVerifierRecord(int Enable)
{
  HostLockEnter(&RecordLock);
  Recorded.clear();
  InterlockedExchange(&Recording, Enable ? 1 : 0);
  HostLockLeave(&RecordLock);
}

RIG_EXPORT unsigned RigVerifierTake(char (*Records)[RIG_BUGCHECK_TEXT_CHARS], unsigned MaxRecords)
{
  unsigned taken = 0;
  HostLockEnter(&RecordLock);
  while (taken < MaxRecords && !Recorded.empty()) {
    memcpy(Records[taken], Recorded.front().Text, RIG_BUGCHECK_TEXT_CHARS);
    Recorded.pop_front();
    taken++;
  }
  HostLockLeave(&RecordLock);
  return taken;
}

RIG_EXPORT unsigned RigVerifierPending(void)
{
  HostLockEnter(&RecordLock);
  unsigned count = (unsigned)Recorded.size();
  HostLockLeave(&RecordLock);
  return count;
}
