/*
 * ks.cpp - the kernel-streaming function with which a program creates a
 * pin on a filter it has open: KsCreatePin. On a filter of the rig's the
 * create is carried to the rig as a file opened relative to the filter's
 * handle, named by the pin object type and the connection request with
 * its data format; on any other handle it goes on to the platform's own.
 * Only 64-bit programs create pins on the rig's filters.
 */
#include "rig/bridge/bridge.h"

#include <ks.h>

#include "rig/portcls/rig_ks_create.h"

namespace {

typedef DWORD(WINAPI *KsCreatePinRoutine)(HANDLE, PKSPIN_CONNECT, ACCESS_MASK, PHANDLE);

KsCreatePinRoutine RealKsCreatePin(void)
{
  static KsCreatePinRoutine routine = [] {
    HMODULE module = LoadLibraryW(L"ksuser.dll");
    return module != NULL
               ? reinterpret_cast<KsCreatePinRoutine>(reinterpret_cast<void *>(GetProcAddress(module, "KsCreatePin")))
               : NULL;
  }();
  return routine;
}

/* The create's name: the prefix, the request, its format. */
std::vector<BYTE> PinCreateName(const KSPIN_CONNECT *Connect)
{
  const KSDATAFORMAT *format = reinterpret_cast<const KSDATAFORMAT *>(Connect + 1);
  const wchar_t prefix[] = RIG_KS_PIN_CREATE_PREFIX;
  std::vector<BYTE> name(reinterpret_cast<const BYTE *>(prefix),
                         reinterpret_cast<const BYTE *>(prefix) + sizeof(prefix) - sizeof(wchar_t));
  name.insert(name.end(), reinterpret_cast<const BYTE *>(Connect), reinterpret_cast<const BYTE *>(Connect + 1));
  name.insert(name.end(), reinterpret_cast<const BYTE *>(format),
              reinterpret_cast<const BYTE *>(format) + format->FormatSize);
  return name;
}

} // namespace

extern "C" {

DWORD WINAPI BridgeKsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                               PHANDLE ConnectionHandle) __asm__(BRIDGE_SYMBOL(KsCreatePin, 16));
decltype(&BridgeKsCreatePin) BridgeSlotKsCreatePin __asm__(BRIDGE_IMPORT(KsCreatePin, 16)) = BridgeKsCreatePin;

DWORD WINAPI BridgeKsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                               PHANDLE ConnectionHandle)
{
  ULONG64 parent = 0;
  ULONG generation = 0;
  if (!BridgeHandleFind(FilterHandle, &parent, &generation)) {
    KsCreatePinRoutine real = RealKsCreatePin();
    return real != NULL ? real(FilterHandle, Connect, DesiredAccess, ConnectionHandle) : ERROR_INVALID_FUNCTION;
  }
  *ConnectionHandle = NULL;
  /* The rig reads the request with the 64-bit layout (and a pin's stream
   * requests likewise); a 32-bit program's is not converted. */
  if (sizeof(void *) != 8)
    return ERROR_CALL_NOT_IMPLEMENTED;
  const BridgeTransport *transport = BridgeTransportNow();
  void *process = transport != NULL && transport->Generation() == generation ? BridgeCaller(transport) : NULL;
  if (process == NULL)
    return ERROR_INVALID_HANDLE; /* a filter of an earlier boot of the rig */
  std::vector<BYTE> name = PinCreateName(Connect);
  ULONG64 pin = 0;
  LONG status = transport->OpenRelated(process, parent, name.data(), (ULONG)name.size(), DesiredAccess, &pin);
  if (status < 0)
    return BridgeRealCalls().NtStatusToDosError(status);
  HANDLE stand = BridgeHandleAdd(pin, generation);
  if (stand == NULL) {
    transport->Close(process, pin);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *ConnectionHandle = stand;
  return ERROR_SUCCESS;
}

} // extern "C"
