/*
 * host_view.h - what a test of kernel-side code asks the host about its
 * address space (the kernel headers hide the Win32 calls).
 */
#ifndef RIG_MACHINE_TESTS_HOST_VIEW_H
#define RIG_MACHINE_TESTS_HOST_VIEW_H

/* Nothing is mapped at the address. */
bool HostViewIsFree(const void *Address);
/* The address is mapped without any access. */
bool HostViewIsInaccessible(const void *Address);

/* An address of this process's user space at which nothing is mapped. */
void *HostViewUnmappedAddress(void);

#endif
