/*
 * boot.cpp - RigBoot and RigShutdown: the order in which the kernel's
 * areas start and stop, so that a test can boot the machine, load drivers,
 * shut it down and boot it again in one process.
 *
 * The registry is the one thing that a shutdown keeps (it is the disk of
 * the machine); everything else starts afresh at each boot.
 */
#include "rig/kernel/boot.h"

#include "rig/kernel/iomgr.h"
#include "rig/kernel/loader.h"
#include "rig/kernel/pool.h"
#include "rig/kernel/registry.h"
#include "rig/kernel/rig_dbg.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_ke.h"

static BootHook *Hooks; /* in registration order */
static volatile LONG Booted;

void BootHookRegister(BootHook *Hook)
{
  BootHook **last = &Hooks;
  while (*last != NULL)
    last = &(*last)->Next;
  Hook->Next = NULL;
  *last = Hook;
}

static void ShutdownHooks(BootHook *Hook)
{
  if (Hook == NULL)
    return;
  ShutdownHooks(Hook->Next);
  if (Hook->Shutdown != NULL)
    Hook->Shutdown();
}

RIG_EXPORT LONG RigBoot(void)
{
  if (InterlockedCompareExchange(&Booted, 1, 0) != 0)
    return STATUS_UNSUCCESSFUL;
  RigDebugClear();
  RigKeBoot();
  DevicesBoot();
  RegistryBoot();
  for (BootHook *hook = Hooks; hook != NULL; hook = hook->Next)
    if (hook->Boot != NULL)
      hook->Boot();
  return STATUS_SUCCESS;
}

RIG_EXPORT void RigShutdown(void)
{
  if (!Booted)
    return;
  ShutdownHooks(Hooks);
  LoaderUnloadAll();
  RigKeShutdown();
  ObjectsReset();
  RemoveLocksReset();
  PoolReset();
  InterlockedExchange(&Booted, 0);
}

RIG_EXPORT BOOLEAN RigBooted(void) { return Booted ? TRUE : FALSE; }
