/*
 * registry.h - the registry's tree, shared by the registry's routines
 * (registry.cpp) and its store file (registry_store.cpp), and what the
 * rest of the rig kernel asks of the registry.
 */
#ifndef RIG_KERNEL_REGISTRY_H
#define RIG_KERNEL_REGISTRY_H

#include "rig/kernel/rigk.h"

#include <string>
#include <vector>

struct RegValue {
  std::wstring Name;
  ULONG Type;
  std::vector<UCHAR> Data;
};

struct RegKey {
  std::wstring Name;
  RegKey *Parent;
  std::vector<RegKey *> Subkeys;
  std::vector<RegValue> Values;
  bool Volatile; /* gone at the next boot, never stored */
  bool Deleted;  /* out of the tree; handles to it still exist */
};

/* Creates every missing key of an absolute path (\Registry\...). */
NTSTATUS RegistryCreatePath(const WCHAR *Path);

/* Boot: the standard keys exist, volatile keys of the last boot are gone. */
void RegistryBoot(void);

/* The store file: the tree as bytes, and back. Load gives NULL for a file
 * that is not a store. */
void RegistryStoreSerialize(const RegKey *Root, std::vector<UCHAR> *Bytes);
RegKey *RegistryStoreParse(const UCHAR *Bytes, size_t Length);
void RegistryFreeTree(RegKey *Key);

#endif
