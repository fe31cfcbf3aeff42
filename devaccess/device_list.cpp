/*
 * device_list.cpp - finding, opening, numbering and closing the cards.
 *
 * The cards are the present devices of the controller's interface class.
 * Each one is opened through its interface path and kept only when it
 * answers the identity command with the product and edition tags, so that
 * another device published under the class is never sent a command.
 */
#include "devaccess/device_list.h"

#include "devaccess/device_commands.h"
#include "vk_ids.h"

#include <setupapi.h>

#include <new>
#include <stdlib.h>
#include <string.h>

/* Present devices that expose the interface class. */
static const DWORD ENUMERATION_FLAGS = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

DeviceList *CreateDeviceList(void)
{
  DeviceList *list = new (std::nothrow) DeviceList;
  if (list != NULL)
    memset(list, 0, sizeof(*list));
  return list;
}

void DeleteDeviceList(DeviceList *List) { delete List; }

int32_t EnsureOpen(DeviceList *List)
{
  if (List->Count != 0)
    return List->Count;
  List->Count = EnumerateDevices(List, &GUID_DEVINTERFACE_CONTROLLER, VK_PRODUCT_TAG, VK_EDITION_TAG);
  return List->Count;
}

/* The interface's detail record (its device path), allocated to the size
 * that SetupAPI asks for; NULL when the size query or the query itself
 * fails. A size below the fixed header would leave no room for the size
 * field, so it counts as a failed query. The caller frees the record. */
static SP_DEVICE_INTERFACE_DETAIL_DATA_A *QueryInterfaceDetail(HDEVINFO Set, SP_DEVICE_INTERFACE_DATA *Interface)
{
  DWORD required = 0;
  if (SetupDiGetDeviceInterfaceDetailA(Set, Interface, NULL, 0, &required, NULL) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
    return NULL;
  SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(malloc(required));
  if (detail == NULL)
    return NULL;
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(Set, Interface, detail, required, NULL, NULL)) {
    free(detail);
    return NULL;
  }
  return detail;
}

static HANDLE OpenDevicePath(const char *Path)
{
  return CreateFileA(Path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, NULL);
}

/* Opens the device at Path into slot Selected and keeps it when it answers
 * with both tags. */
static void TryKeepDevice(DeviceList *List, const char *Path, const char ProductTag[4], const char EditionTag[4])
{
  HANDLE device = OpenDevicePath(Path);
  if (device == INVALID_HANDLE_VALUE)
    return;
  List->Handles[List->Selected] = device;
  if (IdentifyHandle(device, ProductTag, EditionTag)) {
    List->Selected++;
    List->Count++;
    return;
  }
  CloseHandle(device);
  List->Handles[List->Selected] = NULL;
}

int32_t EnumerateDevices(DeviceList *List, const GUID *InterfaceClass, const char ProductTag[4],
                         const char EditionTag[4])
{
  List->Count = 0;
  List->Selected = 0;
  HDEVINFO set = SetupDiGetClassDevsA(InterfaceClass, NULL, NULL, ENUMERATION_FLAGS);
  if (set == INVALID_HANDLE_VALUE)
    return 0;
  SP_DEVICE_INTERFACE_DATA iface;
  for (DWORD index = 0; List->Count < DEVICE_LIST_SLOTS; index++) {
    memset(&iface, 0, sizeof(iface));
    iface.cbSize = sizeof(iface);
    if (!SetupDiEnumDeviceInterfaces(set, NULL, InterfaceClass, index, &iface))
      break;
    SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail = QueryInterfaceDetail(set, &iface);
    if (detail == NULL)
      break;
    TryKeepDevice(List, detail->DevicePath, ProductTag, EditionTag);
    free(detail);
  }
  SetupDiDestroyDeviceInfoList(set);
  return List->Count;
}

void SelectDevice(DeviceList *List, int32_t Card)
{
  if (Card < 0 || Card >= List->Count)
    Card = 0;
  List->Selected = List->Count - 1 - Card;
}

int32_t SelectedDevice(const DeviceList *List) { return List->Count - List->Selected - 1; }

BOOL IdentifySelected(DeviceList *List, const char ProductTag[4], const char EditionTag[4])
{
  if (List->Selected < 0 || List->Selected >= List->Count)
    return FALSE;
  return IdentifyHandle(List->Handles[List->Selected], ProductTag, EditionTag);
}

void CloseAllDevices(DeviceList *List)
{
  for (int32_t card = 0; card < List->Count; card++) {
    SelectDevice(List, card);
    HANDLE device = List->Handles[List->Selected];
    if (device != NULL) {
      CloseHandle(device);
      List->Handles[List->Selected] = NULL;
    }
  }
  List->Count = 0;
  List->Selected = 0;
}
