/*
 * registry_store.cpp - the registry's store file: the tree of keys as
 * bytes and back.
 *
 * Layout (little-endian 32-bit counts, names in UTF-16 without
 * terminator): the magic "RIGREG01", then the root key; a key is its name,
 * its values (count, then name, type, data size and data of each) and its
 * subkeys (count, then each key). Volatile keys are not stored.
 */
#include "rig/kernel/registry.h"

#include <string.h>

static const char STORE_MAGIC[8] = {'R', 'I', 'G', 'R', 'E', 'G', '0', '1'};
/* Deeper trees are refused as corrupt (the registry's own limit is 512). */
static const int MAX_DEPTH = 512;

static void PutCount(std::vector<UCHAR> *Out, size_t Value)
{
  for (int i = 0; i < 4; i++)
    Out->push_back((UCHAR)(Value >> (8 * i)));
}

static void PutName(std::vector<UCHAR> *Out, const std::wstring &Name)
{
  PutCount(Out, Name.size());
  for (wchar_t c : Name) {
    Out->push_back((UCHAR)(c & 0xFF));
    Out->push_back((UCHAR)(c >> 8));
  }
}

static void PutKey(std::vector<UCHAR> *Out, const RegKey *Key)
{
  PutName(Out, Key->Name);
  PutCount(Out, Key->Values.size());
  for (const RegValue &value : Key->Values) {
    PutName(Out, value.Name);
    PutCount(Out, value.Type);
    PutCount(Out, value.Data.size());
    Out->insert(Out->end(), value.Data.begin(), value.Data.end());
  }
  size_t stored = 0;
  for (const RegKey *sub : Key->Subkeys)
    stored += sub->Volatile ? 0 : 1;
  PutCount(Out, stored);
  for (const RegKey *sub : Key->Subkeys)
    if (!sub->Volatile)
      PutKey(Out, sub);
}

void RegistryStoreSerialize(const RegKey *Root, std::vector<UCHAR> *Bytes)
{
  Bytes->assign(STORE_MAGIC, STORE_MAGIC + sizeof(STORE_MAGIC));
  PutKey(Bytes, Root);
}

/* A reader that fails once it would read past the end. */
struct Reader {
  const UCHAR *Bytes;
  size_t Length;
  size_t At;
};

static bool GetCount(Reader *In, ULONG *Value)
{
  if (In->Length - In->At < 4)
    return false;
  *Value = 0;
  for (int i = 0; i < 4; i++)
    *Value |= (ULONG)In->Bytes[In->At + i] << (8 * i);
  In->At += 4;
  return true;
}

static bool GetName(Reader *In, std::wstring *Name)
{
  ULONG chars;
  if (!GetCount(In, &chars) || (In->Length - In->At) / 2 < chars)
    return false;
  Name->resize(chars);
  for (ULONG i = 0; i < chars; i++)
    (*Name)[i] = (wchar_t)(In->Bytes[In->At + 2 * i] | (In->Bytes[In->At + 2 * i + 1] << 8));
  In->At += 2 * (size_t)chars;
  return true;
}

static RegKey *GetKey(Reader *In, RegKey *Parent, int Depth)
{
  if (Depth > MAX_DEPTH)
    return NULL;
  RegKey *key = new RegKey();
  key->Parent = Parent;
  key->Volatile = false;
  key->Deleted = false;
  ULONG values, subkeys;
  bool ok = GetName(In, &key->Name) && GetCount(In, &values);
  for (ULONG i = 0; ok && i < values; i++) {
    RegValue value;
    ULONG bytes;
    ok = GetName(In, &value.Name) && GetCount(In, &value.Type) && GetCount(In, &bytes) && In->Length - In->At >= bytes;
    if (ok) {
      value.Data.assign(In->Bytes + In->At, In->Bytes + In->At + bytes);
      In->At += bytes;
      key->Values.push_back(value);
    }
  }
  ok = ok && GetCount(In, &subkeys);
  for (ULONG i = 0; ok && i < subkeys; i++) {
    RegKey *sub = GetKey(In, key, Depth + 1);
    ok = sub != NULL;
    if (ok)
      key->Subkeys.push_back(sub);
  }
  if (!ok) {
    RegistryFreeTree(key);
    return NULL;
  }
  return key;
}

RegKey *RegistryStoreParse(const UCHAR *Bytes, size_t Length)
{
  if (Length < sizeof(STORE_MAGIC) || memcmp(Bytes, STORE_MAGIC, sizeof(STORE_MAGIC)) != 0)
    return NULL;
  Reader in = {Bytes, Length, sizeof(STORE_MAGIC)};
  RegKey *root = GetKey(&in, NULL, 0);
  if (root != NULL && in.At != in.Length) {
    RegistryFreeTree(root);
    return NULL;
  }
  return root;
}

void RegistryFreeTree(RegKey *Key)
{
  for (RegKey *sub : Key->Subkeys)
    RegistryFreeTree(sub);
  delete Key;
}
