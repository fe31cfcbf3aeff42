/*
 * rtl.cpp - the run-time library routines of the kernel that drivers call:
 * counted strings and memory comparison. (Copying, filling and zeroing
 * memory are macros over the C runtime; formatting is in format.cpp.)
 *
 * Lengths of counted strings are in bytes, and a string need not be
 * terminated; the routines terminate a destination only where it has room.
 */
#include "rig/kernel/rigk.h"

#include <string.h>

/* The longest counted string, in bytes. */
static const SIZE_T MAX_STRING_BYTES = 0xFFFC;

RIG_EXPORT WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR Char)
{
  if (Char >= L'a' && Char <= L'z')
    return (WCHAR)(Char - (L'a' - L'A'));
  if (Char >= 0xE0 && Char <= 0xFE && Char != 0xF7) /* Latin-1 letters */
    return (WCHAR)(Char - 0x20);
  if (Char == 0xFF)
    return 0x178;
  return Char;
}

RIG_EXPORT VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source)
{
  SIZE_T bytes = Source != NULL ? wcslen(Source) * sizeof(WCHAR) : 0;
  if (bytes > MAX_STRING_BYTES)
    bytes = MAX_STRING_BYTES;
  Destination->Buffer = const_cast<PWSTR>(Source);
  Destination->Length = (USHORT)bytes;
  Destination->MaximumLength = Source != NULL ? (USHORT)(bytes + sizeof(WCHAR)) : 0;
}

RIG_EXPORT VOID NTAPI RtlInitString(PSTRING Destination, PCSZ Source)
{
  SIZE_T bytes = Source != NULL ? strlen(Source) : 0;
  if (bytes > MAX_STRING_BYTES)
    bytes = MAX_STRING_BYTES;
  Destination->Buffer = const_cast<PCHAR>(Source);
  Destination->Length = (USHORT)bytes;
  Destination->MaximumLength = Source != NULL ? (USHORT)(bytes + 1) : 0;
}

RIG_EXPORT VOID NTAPI RtlInitAnsiString(PANSI_STRING Destination, PCSZ Source) { RtlInitString(Destination, Source); }

/* Terminates the string when a character's room is left after it. */
static void TerminateIfRoom(PUNICODE_STRING String)
{
  if (String->Length + sizeof(WCHAR) <= String->MaximumLength)
    String->Buffer[String->Length / sizeof(WCHAR)] = 0;
}

RIG_EXPORT VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
  if (Source == NULL || Source->Buffer == NULL) {
    Destination->Length = 0;
    return;
  }
  USHORT bytes = Source->Length <= Destination->MaximumLength ? Source->Length : Destination->MaximumLength;
  bytes &= (USHORT)~1;
  memmove(Destination->Buffer, Source->Buffer, bytes);
  Destination->Length = bytes;
  TerminateIfRoom(Destination);
}

static NTSTATUS Append(PUNICODE_STRING Destination, const WCHAR *Source, SIZE_T Bytes)
{
  if (Bytes == 0)
    return STATUS_SUCCESS;
  if (Destination->Length + Bytes > Destination->MaximumLength)
    return STATUS_BUFFER_TOO_SMALL;
  memmove(Destination->Buffer + Destination->Length / sizeof(WCHAR), Source, Bytes);
  Destination->Length = (USHORT)(Destination->Length + Bytes);
  TerminateIfRoom(Destination);
  return STATUS_SUCCESS;
}

RIG_EXPORT NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
  return Append(Destination, Source, Source != NULL ? wcslen(Source) * sizeof(WCHAR) : 0);
}

RIG_EXPORT NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
  return Append(Destination, Source->Buffer, Source->Length);
}

RIG_EXPORT LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive)
{
  USHORT count1 = String1->Length / sizeof(WCHAR);
  USHORT count2 = String2->Length / sizeof(WCHAR);
  USHORT common = count1 < count2 ? count1 : count2;
  for (USHORT i = 0; i < common; i++) {
    WCHAR a = String1->Buffer[i];
    WCHAR b = String2->Buffer[i];
    if (CaseInSensitive) {
      a = RtlUpcaseUnicodeChar(a);
      b = RtlUpcaseUnicodeChar(b);
    }
    if (a != b)
      return (LONG)a - (LONG)b;
  }
  return (LONG)count1 - (LONG)count2;
}

RIG_EXPORT BOOLEAN NTAPI RtlEqualUnicodeString(const UNICODE_STRING *String1, const UNICODE_STRING *String2,
                                               BOOLEAN CaseInSensitive)
{
  if (String1->Length != String2->Length)
    return FALSE;
  return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

/* Strings that the kernel hands out are pool blocks of the caller's. */
RIG_EXPORT VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING String)
{
  if (String->Buffer != NULL)
    ExFreePool(String->Buffer);
  String->Buffer = NULL;
  String->Length = 0;
  String->MaximumLength = 0;
}

RIG_EXPORT VOID NTAPI RtlFreeAnsiString(PANSI_STRING String)
{
  if (String->Buffer != NULL)
    ExFreePool(String->Buffer);
  String->Buffer = NULL;
  String->Length = 0;
  String->MaximumLength = 0;
}

RIG_EXPORT SIZE_T NTAPI RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length)
{
  const UCHAR *a = static_cast<const UCHAR *>(Source1);
  const UCHAR *b = static_cast<const UCHAR *>(Source2);
  SIZE_T same = 0;
  while (same < Length && a[same] == b[same])
    same++;
  return same;
}
