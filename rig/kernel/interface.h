/*
 * interface.h - what the requests of user-mode callers ask of the device
 * interfaces: the interfaces they may find, and the device that a name
 * opens.
 */
#ifndef RIG_KERNEL_INTERFACE_H
#define RIG_KERNEL_INTERFACE_H

#include "rig/kernel/rigk.h"

#include <string>
#include <vector>

/* The user-mode paths (\\?\...) of the enabled interfaces of a class, in
 * the order of their registration. */
void InterfacesUserPaths(const GUID *Class, std::vector<std::wstring> *Paths);

/* The device (referenced) that a kernel-mode name (\??\... of an enabled
 * interface, or a named device \Device\...) opens, and what of the name is
 * left for the file; STATUS_OBJECT_NAME_NOT_FOUND when nothing has it. */
NTSTATUS InterfaceResolve(const std::wstring &Name, PDEVICE_OBJECT *Device, std::wstring *Remaining);

/* The kernel-mode form of a user-mode path: \\?\ and \\.\ become \??\. */
std::wstring InterfaceKernelName(const std::wstring &UserPath);

#endif
