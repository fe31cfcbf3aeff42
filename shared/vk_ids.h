/*
 * vk_ids.h - the identities the deliverables agree on: the two device
 * interface classes, the ASIO driver's COM class, the reference string of
 * the WDM driver's control interface and the card's PCI subsystem id.
 *
 * Each GUID is defined here, once, as a select-any constant: every source
 * that includes this header may take its address, and the linker keeps one
 * copy per binary. No source has to define INITGUID for them, and one that
 * does for other GUIDs does not change these.
 */
#ifndef VK_SHARED_VK_IDS_H
#define VK_SHARED_VK_IDS_H

#include "vk_base.h"

/* C++ needs extern "C" for one name across both languages and for external
 * linkage of a const object; in C the definition is external already. */
#ifdef __cplusplus
#define VK_GUID_LINKAGE extern "C"
#else
#define VK_GUID_LINKAGE
#endif
#define VK_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                                \
  VK_GUID_LINKAGE const GUID DECLSPEC_SELECTANY name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

/* The controller's card device: user mode opens it for the device-control
 * protocol, and the WDM driver asks its child device for the direct-call
 * interface under the same class. {C8CF760E-2D6A-46F6-A110-8C820C665358} */
VK_DEFINE_GUID(GUID_DEVINTERFACE_CONTROLLER, 0xC8CF760E, 0x2D6A, 0x46F6, 0xA1, 0x10, 0x8C, 0x82, 0x0C, 0x66, 0x53,
               0x58);

/* The WDM driver's control device, to which the controller sends each new
 * sample rate. {D408AEB9-28E2-4118-9491-0A10ACAD7132} */
VK_DEFINE_GUID(GUID_DEVINTERFACE_WDM_CONTROL, 0xD408AEB9, 0x28E2, 0x4118, 0x94, 0x91, 0x0A, 0x10, 0xAC, 0xAD, 0x71,
               0x32);

/* The ASIO driver's name: what hosts show, and its entry in the ASIO
 * driver list. */
#define ASIO_DRIVER_NAME "KWO VELK44 Qvo"

/* The ASIO driver's COM class; hosts also ask for the driver's interface
 * under this identifier. {3B917B91-6560-4297-B163-8ECC4FB887A2} */
VK_DEFINE_GUID(CLSID_AsioDriver, 0x3B917B91, 0x6560, 0x4297, 0xB1, 0x63, 0x8E, 0xCC, 0x4F, 0xB8, 0x87, 0xA2);

/* Reference string of the WDM control interface. The WDM driver registers
 * the interface with it and recognises a create for "\" followed by it. */
#define VK_WDM_CONTROL_REFERENCE L"KWOVELK44ZR"

/* PCI subsystem identifier that the controller programs into the card's
 * configuration dword 0x2C: subsystem vendor 0x564B in the low 16 bits,
 * subsystem 0x4C44 in the high 16 bits. The installation data matches it. */
static const uint32_t CardSubsystemId = 0x4C44564Bu;

#endif
