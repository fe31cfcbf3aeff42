/*
 * kernel_unit_ids.cpp - kernel code that takes the addresses of a shared
 * GUID and of GUIDs that ddk_ks.h brings, for the test that links it with
 * user code and with ddk_ks_check.cpp into one image.
 */
#include "ddk_ks.h"
#include "vk_ids.h"

extern "C" const GUID *KernelUnitControllerGuid(void) { return &GUID_DEVINTERFACE_CONTROLLER; }

extern "C" const GUID *KernelUnitMiniportIid(void) { return &IID_IMiniportWavePci; }

extern "C" const GUID *KernelUnitPcmSubtype(void) { return &KSDATAFORMAT_SUBTYPE_PCM; }
