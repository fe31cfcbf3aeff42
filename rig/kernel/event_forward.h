/*
 * event_forward.h - kernel events that stand for an event of a user-mode
 * caller (what ObReferenceObjectByHandle gives for a caller's event
 * handle). Setting or resetting such an event with KeSetEvent, KeResetEvent
 * or KeClearEvent also sets or resets the caller's event, at once and on
 * the calling thread. The dispatcher calls these two for every event it
 * sets or resets; they do nothing for an ordinary one.
 */
#ifndef RIG_KERNEL_EVENT_FORWARD_H
#define RIG_KERNEL_EVENT_FORWARD_H

#include "rig/kernel/rigk.h"

void EventForwardSet(PRKEVENT Event);
void EventForwardReset(PRKEVENT Event);

#endif
