/*
 * vk_install.h - the package's installation data, as an installer applies
 * it: which driver serves which hardware identifier (the card's and its
 * child device's), the display names that the system keeps for the WDM
 * driver's name identifiers, and the ASIO driver's COM class and its entry
 * in the hosts' driver list (the ASIO driver registers nothing itself).
 *
 * Every value is the code's own: the identifiers come from vk_ids.h, and
 * the name identifiers that the WDM driver hands to the audio stack are
 * defined here, once, beside the names they stand for. The rig binds its
 * drivers from these tables, and the Wine prefix's install step writes them
 * into the registry.
 */
#ifndef VK_SHARED_VK_INSTALL_H
#define VK_SHARED_VK_INSTALL_H

#include "vk_ids.h"

/* ---- Name identifiers of the WDM driver's filters ---- */

/* The topology pins of pair 1 (inputs and outputs 1/2) and pair 2 (3/4),
 * and the 4-channel output's speaker pin.
 * {39532220-F6F2-43DF-A0DF-9E9323F72CFC} {7FD0E72F-A58C-4EDD-8463-415152EE7BC0}
 * {05969E47-1054-4174-816D-C833D7043E52} */
VK_DEFINE_GUID(PinNamePair1, 0x39532220, 0xF6F2, 0x43DF, 0xA0, 0xDF, 0x9E, 0x93, 0x23, 0xF7, 0x2C, 0xFC);
VK_DEFINE_GUID(PinNamePair2, 0x7FD0E72F, 0xA58C, 0x4EDD, 0x84, 0x63, 0x41, 0x51, 0x52, 0xEE, 0x7B, 0xC0);
VK_DEFINE_GUID(PinNameMultichannel, 0x05969E47, 0x1054, 0x4174, 0x81, 0x6D, 0xC8, 0x33, 0xD7, 0x04, 0x3E, 0x52);

/* The wave filters' digital pins, and pair 1's digital output.
 * {78E055BF-18E1-4D7E-94AF-92847F405B2D} {6ABC4539-90C3-43F3-B7EB-68B9F6F7BEE2} */
VK_DEFINE_GUID(PinNameDigital, 0x78E055BF, 0x18E1, 0x4D7E, 0x94, 0xAF, 0x92, 0x84, 0x7F, 0x40, 0x5B, 0x2D);
VK_DEFINE_GUID(PinNameDigitalOut, 0x6ABC4539, 0x90C3, 0x43F3, 0xB7, 0xEB, 0x68, 0xB9, 0xF6, 0xF7, 0xBE, 0xE2);

/* The wave filters' component identity (KSPROPERTY_GENERAL_COMPONENTID).
 * {C7C72103-3639-4EA9-A734-725E065285F2} {1AD8E568-89A7-4BD6-B68D-6F312709ABF2} */
VK_DEFINE_GUID(ComponentProductId, 0xC7C72103, 0x3639, 0x4EA9, 0xA7, 0x34, 0x72, 0x5E, 0x06, 0x52, 0x85, 0xF2);
VK_DEFINE_GUID(ComponentNameId, 0x1AD8E568, 0x89A7, 0x4BD6, 0xB6, 0x8D, 0x6F, 0x31, 0x27, 0x09, 0xAB, 0xF2);

/* Where the system keeps a name identifier's display name: the value
 * "Name" (REG_SZ) of this key's subkey named by the identifier in braces. */
#define VK_MEDIA_CATEGORIES_KEY L"SYSTEM\\CurrentControlSet\\Control\\MediaCategories"
#define VK_MEDIA_NAME_VALUE     L"Name"

typedef struct VkInstallName {
  const GUID *Id;
  const wchar_t *DisplayName;
} VkInstallName;

static const VkInstallName VkInstallNames[] = {
    {&PinNamePair1, L"VELK44 Analog 1/2"},   {&PinNamePair2, L"VELK44 Analog 3/4"},
    {&PinNameMultichannel, L"VELK44 1-4"},   {&PinNameDigital, L"VELK44 Digital"},
    {&PinNameDigitalOut, L"VELK44 S/PDIF"},  {&ComponentNameId, L"VELK44"},
    {&ComponentProductId, L"KWO VELK44 Qvo"}};

/* ---- Kernel drivers ---- */

/* The card on the PCI bus: vendor and device, and the subsystem that the
 * controller programs (CardSubsystemId, vk_ids.h), written out in the
 * identifier's hexadecimal form. */
#define VK_CARD_PCI_ID             L"PCI\\VEN_1F44&DEV_4404"
#define VK_CARD_SUBSYSTEM_ID_TEXT  L"4C44564B"
#define VK_CARD_HARDWARE_ID_SUBSYS VK_CARD_PCI_ID L"&SUBSYS_" VK_CARD_SUBSYSTEM_ID_TEXT

/* The controller's child device, on which the WDM driver loads. */
#define VK_CHILD_HARDWARE_ID L"KWO\\VELK44ZR_01"

#define VK_INSTALL_MAX_IDS 2

/* One kernel driver: its service, its image (the production file name)
 * and the hardware identifiers it is installed for, most specific first. */
typedef struct VkInstallDriver {
  const wchar_t *Service;
  const wchar_t *Image;
  const wchar_t *HardwareIds[VK_INSTALL_MAX_IDS]; /* NULL past the last */
} VkInstallDriver;

/* The card's identifier with the subsystem is what it carries once the
 * controller has programmed it; a card fresh from power-on answers the
 * vendor and device only. */
static const VkInstallDriver VkInstallDrivers[] = {
    {L"vkdrv", L"vkdrv.sys", {VK_CARD_HARDWARE_ID_SUBSYS, VK_CARD_PCI_ID}},
    {L"vkwdm", L"vkwdm.sys", {VK_CHILD_HARDWARE_ID, NULL}}};

/* ---- The ASIO driver ---- */

/* Its COM class (HKEY_CLASSES_ROOT\CLSID\{class}, the default value the
 * driver name, InprocServer32 the DLL with its threading model) and its
 * entry in the ASIO driver list (HKEY_LOCAL_MACHINE\SOFTWARE\ASIO\<name>
 * with the values CLSID and Description), where hosts look drivers up. */
#define VK_ASIO_DLL             L"vkasio.dll"
#define VK_ASIO_THREADING_MODEL L"Apartment"
#define VK_ASIO_LIST_KEY        L"SOFTWARE\\ASIO"
#define VK_CLASSES_KEY          L"CLSID"
#define VK_SERVER_SUBKEY        L"InprocServer32"
#define VK_ASIO_DRIVER_NAME_W   L"KWO VELK44 Qvo"

#endif
