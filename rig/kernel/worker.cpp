/*
 * worker.cpp - the kernel's worker threads (see worker.h).
 */
#include "rig/kernel/worker.h"

static unsigned long WorkerRun(void *Context)
{
  RigWorker *w = static_cast<RigWorker *>(Context);
  HostLockEnter(&w->Lock);
  for (;;) {
    while (w->Jobs.empty() && !w->Stopping)
      HostConditionWait(&w->Changed, &w->Lock, HOST_INFINITE);
    if (w->Jobs.empty())
      break;
    std::function<void()> job = std::move(w->Jobs.front());
    w->Jobs.pop_front();
    HostLockLeave(&w->Lock);
    job();
    HostLockEnter(&w->Lock);
  }
  HostLockLeave(&w->Lock);
  return 0;
}

bool WorkerStart(RigWorker *Worker)
{
  HostLockEnter(&Worker->Lock);
  Worker->Jobs.clear();
  Worker->Stopping = false;
  HostLockLeave(&Worker->Lock);
  Worker->Thread = HostThreadStart(WorkerRun, Worker);
  return Worker->Thread != NULL;
}

void WorkerPost(RigWorker *Worker, std::function<void()> Job)
{
  HostLockEnter(&Worker->Lock);
  Worker->Jobs.push_back(std::move(Job));
  HostConditionWakeAll(&Worker->Changed);
  HostLockLeave(&Worker->Lock);
}

void WorkerStop(RigWorker *Worker)
{
  HostLockEnter(&Worker->Lock);
  Worker->Stopping = true;
  HostConditionWakeAll(&Worker->Changed);
  HostLockLeave(&Worker->Lock);
  if (Worker->Thread != NULL) {
    HostThreadJoin(Worker->Thread);
    HostHandleClose(Worker->Thread);
    Worker->Thread = NULL;
  }
}
