/*
 * registry_key.cpp - DWORD values of one key under HKEY_LOCAL_MACHINE.
 *
 * A read opens the key for reading only: a host without administrator
 * rights may read the key under HKEY_LOCAL_MACHINE but not change it.
 */
#include "asio/registry_key.h"

static BOOL Failed(LONG Error)
{
  SetLastError((DWORD)Error);
  return FALSE;
}

BOOL ReadDword(const CRegistryKey *Key, const char *Name, DWORD *Value)
{
  HKEY key;
  LONG error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, Key->Path, 0, KEY_READ, &key);
  if (error != ERROR_SUCCESS)
    return Failed(error);
  DWORD value = *Value;
  DWORD bytes = sizeof(value);
  error = RegQueryValueExA(key, Name, NULL, NULL, reinterpret_cast<BYTE *>(&value), &bytes);
  RegCloseKey(key);
  if (error != ERROR_SUCCESS)
    return Failed(error);
  *Value = value;
  return TRUE;
}

BOOL WriteDword(const CRegistryKey *Key, const char *Name, DWORD Value)
{
  HKEY key;
  LONG error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, Key->Path, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL,
                               &key, NULL);
  if (error != ERROR_SUCCESS)
    return Failed(error);
  error = RegSetValueExA(key, Name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&Value), sizeof(Value));
  RegCloseKey(key);
  return error == ERROR_SUCCESS ? TRUE : Failed(error);
}
