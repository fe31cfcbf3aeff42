/*
 * device_list.h - the cards a user-mode program holds open.
 *
 * A DeviceList finds the controller's cards through their device interface
 * class, opens each one, keeps it only when it answers the identity command
 * with both tags, and names one of them as the target of every command
 * (device_commands.h). Callers number the cards in reverse order of the
 * enumeration: card d is the handle in slot Count - 1 - d, so card 0 is the
 * card met last.
 *
 * The same source is built for the 64-bit ASIO driver and the 32-bit panel;
 * only the width of the handles differs. The list has no lock: a caller that
 * shares one list between threads serialises selection and sending itself.
 */
#ifndef VK_DEVACCESS_DEVICE_LIST_H
#define VK_DEVACCESS_DEVICE_LIST_H

#include <windows.h>

#include <stdint.h>

#define DEVICE_LIST_SLOTS 8

typedef struct DeviceList {
  HANDLE Handles[DEVICE_LIST_SLOTS]; /* open cards in enumeration order;
                                        slots from Count upward are free */
  int32_t Count;                     /* cards kept, 0 to 8 */
  int32_t Selected;                  /* slot that every command goes to */
} DeviceList;

/* A zeroed list on the heap (no cards), or NULL when memory is short. The
 * owner runs CloseAllDevices before DeleteDeviceList, which frees only. */
DeviceList *CreateDeviceList(void);
void DeleteDeviceList(DeviceList *List);

/* Returns Count when cards are held already, sending nothing; otherwise
 * enumerates the controller's cards with the system's tags and returns the
 * new Count (0 again on the next call enumerates again). */
int32_t EnsureOpen(DeviceList *List);

/* Opens and identifies the present devices of InterfaceClass and keeps up
 * to 8 whose identity answer carries both 4-byte tags. A device that cannot
 * be opened or answers other tags is skipped; a failing detail query ends
 * the enumeration. Returns the new Count; Selected is left at Count, past
 * the last card, so callers select a card before they send. */
int32_t EnumerateDevices(DeviceList *List, const GUID *InterfaceClass, const char ProductTag[4],
                         const char EditionTag[4]);

/* Selects card Card (0 <= Card < Count); any other number selects card 0. */
void SelectDevice(DeviceList *List, int32_t Card);

/* The card number of the selection. */
int32_t SelectedDevice(const DeviceList *List);

/* Sends the identity command to the selected card; TRUE when it succeeds
 * and both tags come back equal to the given ones. */
BOOL IdentifySelected(DeviceList *List, const char ProductTag[4], const char EditionTag[4]);

/* Closes every handle held, card 0 first, and leaves Count = Selected = 0. */
void CloseAllDevices(DeviceList *List);

#endif
