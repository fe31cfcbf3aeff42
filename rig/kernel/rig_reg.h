/*
 * rig_reg.h - the registry for tests and host programs: reading, writing
 * and clearing values, the store file that keeps the registry across runs,
 * and the keys of a device that the plug-and-play manager enumerates.
 *
 * Paths are absolute (L"\\Registry\\Machine\\..."). The registry's content
 * lives as long as the process, across RigShutdown and RigBoot; volatile
 * keys go at each boot.
 */
#ifndef RIG_KERNEL_RIG_REG_H
#define RIG_KERNEL_RIG_REG_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

#include "rig/kernel/rig_api.h"

struct _DEVICE_OBJECT;

/* Back to the standard keys with no values. */
RIG_API void RigRegistryClear(void);
/* Sets a value, creating the keys of the path. */
RIG_API LONG RigRegistrySetValue(const wchar_t *KeyPath, const wchar_t *Name, ULONG Type, const void *Data,
                                 ULONG Bytes);
/* Reads a value: its type and size always (when found), its data when
 * Bytes holds it, else STATUS_BUFFER_OVERFLOW. */
RIG_API LONG RigRegistryQueryValue(const wchar_t *KeyPath, const wchar_t *Name, ULONG *Type, void *Data, ULONG Bytes,
                                   ULONG *ResultBytes);
RIG_API LONG RigRegistryDeleteValue(const wchar_t *KeyPath, const wchar_t *Name);
/* Deletes a key with everything below it. */
RIG_API LONG RigRegistryDeleteKey(const wchar_t *KeyPath);
RIG_API BOOLEAN RigRegistryKeyExists(const wchar_t *KeyPath);

/* Keeps the registry in a file: loads it (when it exists) in place of the
 * current content, then writes every change to it. NULL stops writing. */
RIG_API LONG RigRegistryUseStore(const wchar_t *FilePath);

/* Gives a device (a PDO) its keys: the device key
 * ...\Enum\<InstancePath>\Device Parameters and a driver key
 * ...\Control\Class\<ClassKey>\NNNN (ClassKey NULL: a default), the same at
 * every boot for the same instance path. IoOpenDeviceRegistryKey opens
 * them. */
RIG_API LONG RigIoAssignDeviceKeys(struct _DEVICE_OBJECT *Pdo, const wchar_t *InstancePath, const wchar_t *ClassKey);
/* The path of a device's key (PLUGPLAY_REGKEY_DEVICE or _DRIVER). */
RIG_API LONG RigIoDeviceKeyPath(struct _DEVICE_OBJECT *Device, ULONG KeyType, wchar_t *Path, ULONG PathChars);

#endif
