/*
 * host_event.cpp - the test process's own events.
 */
#include <windows.h>

#include "controller/tests/host_event.h"

void *HostEventCreate() { return CreateEventW(NULL, FALSE, FALSE, NULL); }

bool HostEventTake(void *Event) { return WaitForSingleObject((HANDLE)Event, 0) == WAIT_OBJECT_0; }

void HostEventClose(void *Event) { CloseHandle((HANDLE)Event); }
