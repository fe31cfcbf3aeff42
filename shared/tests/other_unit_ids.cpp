/*
 * other_unit_ids.cpp - a second user-mode source that takes the shared
 * GUIDs' addresses, so that a test can see whether two sources of one
 * program share one definition.
 */
#include <windows.h>

#include "vk_ids.h"

const GUID *OtherUnitControllerGuid() { return &GUID_DEVINTERFACE_CONTROLLER; }

const GUID *OtherUnitWdmControlGuid() { return &GUID_DEVINTERFACE_WDM_CONTROL; }

const GUID *OtherUnitAsioClassId() { return &CLSID_AsioDriver; }
