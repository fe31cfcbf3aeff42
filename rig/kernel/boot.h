/*
 * boot.h - how an area of the rig kernel takes part in RigBoot and
 * RigShutdown. A hook registered (from a static initializer) boots after
 * the kernel's own state and those registered before it, and shuts down in
 * the reverse order, before the drivers are unloaded.
 */
#ifndef RIG_KERNEL_BOOT_H
#define RIG_KERNEL_BOOT_H

struct BootHook {
  void (*Boot)(void);
  void (*Shutdown)(void);
  BootHook *Next; /* the boot's own */
};

void BootHookRegister(BootHook *Hook);

#endif
