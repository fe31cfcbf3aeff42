/*
 * worker.h - a system thread of the kernel that runs the jobs posted to it
 * one after another, in the order posted, at PASSIVE_LEVEL: the power
 * manager's delivery of requests and the work items.
 */
#ifndef RIG_KERNEL_WORKER_H
#define RIG_KERNEL_WORKER_H

#include <deque>
#include <functional>

#include "rig/kernel/host.h"

struct RigWorker {
  HostLock Lock;
  HostCondition Changed;
  std::deque<std::function<void()>> Jobs;
  bool Stopping;
  void *Thread;
};

/* False when no thread could be had. */
bool WorkerStart(RigWorker *Worker);
void WorkerPost(RigWorker *Worker, std::function<void()> Job);
/* Runs what is still posted, then ends the thread. */
void WorkerStop(RigWorker *Worker);

/* Posts a job of the kernel's own to the work items' thread. */
void WorkQueuePassive(std::function<void()> Job);

#endif
