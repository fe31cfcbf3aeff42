/*
 * host_event.h - an auto-reset event of the test process, as a user-mode
 * caller creates the events it hands the driver; kept apart from the
 * kernel-side sources, which cannot include the Win32 headers.
 */
#ifndef VK_CONTROLLER_TESTS_HOST_EVENT_H
#define VK_CONTROLLER_TESTS_HOST_EVENT_H

void *HostEventCreate();
/* Whether the event was set; a set event is taken (reset) by the look. */
bool HostEventTake(void *Event);
void HostEventClose(void *Event);

#endif
