/*
 * registry_key.h - one key under HKEY_LOCAL_MACHINE and its DWORD values.
 *
 * Each call opens the key, does its one read or write and closes it again.
 * A failure sets the thread's last error to the registry's error code.
 */
#ifndef VK_ASIO_REGISTRY_KEY_H
#define VK_ASIO_REGISTRY_KEY_H

#include <windows.h>

struct CRegistryKey {
  const char *Path; /* under HKEY_LOCAL_MACHINE */
};

/* Reads at most 4 bytes of the value into *Value, whatever its registry
 * type. TRUE on success; FALSE leaves *Value as it was. */
BOOL ReadDword(const CRegistryKey *Key, const char *Name, DWORD *Value);

/* Creates or opens the key and writes a REG_DWORD. */
BOOL WriteDword(const CRegistryKey *Key, const char *Name, DWORD Value);

#endif
