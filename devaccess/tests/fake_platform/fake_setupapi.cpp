/*
 * fake_setupapi.cpp - the SetupAPI calls of an interface enumeration, over
 * the fake cards.
 *
 * A class query gives a set of the cards published under the class, in the
 * order they were added. The checks are SetupAPI's own: the record sizes a
 * caller must set, and the buffer size of the detail query.
 */
#include "fake_state.h"

#include <setupapi.h>

#include <string.h>

/* A device information set: the class it was asked for. */
struct FakeInfoSet {
  GUID InterfaceClass;
  BOOL Live;
};

#define FAKE_MAX_SETS 8
static FakeInfoSet g_sets[FAKE_MAX_SETS];

static FakeInfoSet *SetOf(HDEVINFO Set)
{
  for (int i = 0; i < FAKE_MAX_SETS; i++) {
    if (Set == (HDEVINFO)&g_sets[i] && g_sets[i].Live)
      return &g_sets[i];
  }
  return NULL;
}

/* The card that is the Index-th member of Set's class, or NULL. */
static FakeCard *MemberAt(const FakeInfoSet *Set, DWORD Index, int *CardIndex)
{
  DWORD member = 0;
  for (int i = 0; i < g_fake.CardCount; i++) {
    if (!IsEqualGUID(g_fake.Cards[i].Setup.InterfaceClass, Set->InterfaceClass))
      continue;
    if (member++ == Index) {
      *CardIndex = i;
      return &g_fake.Cards[i];
    }
  }
  return NULL;
}

static const DWORD PRESENT_INTERFACES = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

extern "C" __declspec(dllexport) HDEVINFO WINAPI
    SetupDiGetClassDevsA(const GUID *ClassGuid, PCSTR Enumerator, HWND Parent, DWORD Flags)
{
  (void)Enumerator;
  (void)Parent;
  HDEVINFO result = INVALID_HANDLE_VALUE;
  FakeLock();
  if (g_fake.ClassQueryFails || ClassGuid == NULL || (Flags & PRESENT_INTERFACES) != PRESENT_INTERFACES) {
    SetLastError(ERROR_INVALID_PARAMETER);
  } else {
    for (int i = 0; i < FAKE_MAX_SETS; i++) {
      if (!g_sets[i].Live) {
        g_sets[i].InterfaceClass = *ClassGuid;
        g_sets[i].Live = TRUE;
        g_fake.LiveInfoSets++;
        result = (HDEVINFO)&g_sets[i];
        break;
      }
    }
    if (result == INVALID_HANDLE_VALUE)
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  FakeUnlock();
  return result;
}

extern "C" __declspec(dllexport) BOOL WINAPI
    SetupDiEnumDeviceInterfaces(HDEVINFO Set, PSP_DEVINFO_DATA DeviceInfo, const GUID *ClassGuid, DWORD Index,
                                PSP_DEVICE_INTERFACE_DATA Interface)
{
  (void)DeviceInfo;
  BOOL found = FALSE;
  FakeLock();
  FakeInfoSet *set = SetOf(Set);
  int card = -1;
  if (set == NULL || ClassGuid == NULL || !IsEqualGUID(*ClassGuid, set->InterfaceClass)) {
    SetLastError(ERROR_INVALID_PARAMETER);
  } else if (Interface == NULL || Interface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
  } else if (MemberAt(set, Index, &card) == NULL) {
    SetLastError(ERROR_NO_MORE_ITEMS);
  } else {
    Interface->InterfaceClassGuid = set->InterfaceClass;
    Interface->Flags = SPINT_ACTIVE;
    Interface->Reserved = (ULONG_PTR)(card + 1);
    found = TRUE;
  }
  FakeUnlock();
  return found;
}

/* Bytes of the detail record for a path: the fixed header's size field and
 * the path with its terminator. */
static DWORD DetailBytes(const char *Path)
{
  return (DWORD)(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + strlen(Path) + 1);
}

static BOOL AnswerDetail(FakeCard *Card, PSP_DEVICE_INTERFACE_DETAIL_DATA_A Detail, DWORD Size, PDWORD Required)
{
  DWORD needed = DetailBytes(Card->Path);
  if (Card->Setup.Detail == FAKE_DETAIL_SIZE_FAILS) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (Required != NULL)
    *Required = needed;
  if (Detail == NULL) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (Detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (Size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (Card->Setup.Detail == FAKE_DETAIL_QUERY_FAILS) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  memcpy(Detail->DevicePath, Card->Path, strlen(Card->Path) + 1);
  return TRUE;
}

extern "C" __declspec(dllexport) BOOL WINAPI
    SetupDiGetDeviceInterfaceDetailA(HDEVINFO Set, PSP_DEVICE_INTERFACE_DATA Interface,
                                     PSP_DEVICE_INTERFACE_DETAIL_DATA_A Detail, DWORD Size, PDWORD Required,
                                     PSP_DEVINFO_DATA DeviceInfo)
{
  (void)DeviceInfo;
  BOOL answered = FALSE;
  FakeLock();
  FakeCard *card = NULL;
  if (SetOf(Set) != NULL && Interface != NULL)
    card = FakeCardAt((int)Interface->Reserved - 1);
  if (card == NULL)
    SetLastError(ERROR_INVALID_PARAMETER);
  else
    answered = AnswerDetail(card, Detail, Size, Required);
  FakeUnlock();
  return answered;
}

extern "C" __declspec(dllexport) BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO Set)
{
  FakeLock();
  FakeInfoSet *set = SetOf(Set);
  if (set != NULL) {
    set->Live = FALSE;
    g_fake.LiveInfoSets--;
  }
  FakeUnlock();
  if (set == NULL)
    SetLastError(ERROR_INVALID_HANDLE);
  return set != NULL;
}
