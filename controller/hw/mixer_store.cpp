/*
 * mixer_store.cpp - the mixer record in the registry: the REG_BINARY value
 * "MixerVL44Qvo" in the card's driver key, written after every application
 * and read once, at the card's first initialisation.
 */
#include "ddk.h"
#include "controller/hw/hw_private.h"

#define MIXER_VALUE_NAME       L"MixerVL44Qvo"
#define REGISTRY_POOL_TAG      'WHie' /* "eiHW" */
#define QUERY_BUFFER_BYTES     590u
#define DRIVER_KEY_READ_ACCESS 0x1F0000u

/* PASSIVE_LEVEL. */
NTSTATUS SaveMixerRecord(HwController *Hw, const MixerRecord *Record, ULONG Length)
{
  PAGED_CODE();
  HANDLE key;
  NTSTATUS status = IoOpenDeviceRegistryKey(Hw->CardPdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
  if (!NT_SUCCESS(status))
    return status;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, MIXER_VALUE_NAME);
  status = ZwSetValueKey(key, &name, 0, REG_BINARY, (PVOID)Record, Length);
  ZwClose(key);
  return status;
}

/* PASSIVE_LEVEL. The value's data when it is exactly one record long and
 * lies wholly inside what the query returned. */
static BOOLEAN TakeSavedRecord(const KEY_VALUE_FULL_INFORMATION *Info, ULONG Returned, MixerRecord *Record)
{
  if (Info->DataLength != MIXER_RECORD_BYTES)
    return FALSE;
  if (Info->DataOffset > Returned || Returned - Info->DataOffset < MIXER_RECORD_BYTES)
    return FALSE;
  RtlCopyMemory(Record, (const UCHAR *)Info + Info->DataOffset, MIXER_RECORD_BYTES);
  return TRUE;
}

/* PASSIVE_LEVEL. Replaces Record with the saved one when there is a
 * readable one of the right length; otherwise Record stays as it is. */
VOID LoadSavedMixerRecord(HwController *Hw, MixerRecord *Record)
{
  PAGED_CODE();
  HANDLE key;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(Hw->CardPdo, PLUGPLAY_REGKEY_DRIVER, DRIVER_KEY_READ_ACCESS, &key)))
    return;
  PKEY_VALUE_FULL_INFORMATION info =
      (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, QUERY_BUFFER_BYTES, REGISTRY_POOL_TAG);
  if (info != NULL) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, MIXER_VALUE_NAME);
    ULONG returned = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValueFullInformation, info, QUERY_BUFFER_BYTES, &returned);
    if (NT_SUCCESS(status) && returned <= QUERY_BUFFER_BYTES)
      TakeSavedRecord(info, returned, Record);
    ExFreePoolWithTag(info, REGISTRY_POOL_TAG);
  }
  ZwClose(key);
}
