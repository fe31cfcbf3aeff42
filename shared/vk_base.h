/*
 * vk_base.h - the base headers under every shared definition.
 *
 * The shared headers are included by kernel code (the two drivers, built
 * with VK_KERNEL_CODE), by sources that already have the kernel headers
 * (the rig's kernel), and by user-mode programs. Each gets the platform
 * headers it would include itself, plus the fixed-width integer types that
 * every structure crossing the user/kernel boundary is written in.
 */
#ifndef VK_SHARED_VK_BASE_H
#define VK_SHARED_VK_BASE_H

#if defined(VK_KERNEL_CODE)
#include "ddk.h"
#elif !defined(_WDMDDK_)
#include <windows.h>
/* The control-code macro lives here, outside the lean part of windows.h. */
#include <winioctl.h>
#endif

#include <stddef.h>
#include <stdint.h>

/* Pointers and handles that user mode hands to the controller travel in
 * 8-byte fields, so that a 32-bit and a 64-bit caller send the same block.
 * The conversion goes through uintptr_t so that a 32-bit address at or
 * above 2 GB is zero-extended, never sign-extended. */
static inline uint64_t VkPointerToField(const void *Pointer) { return (uint64_t)(uintptr_t)Pointer; }

static inline void *VkFieldToPointer(uint64_t Field) { return (void *)(uintptr_t)Field; }

#endif
