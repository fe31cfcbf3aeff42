/*
 * card_resources.h - what the card's start request assigns to it: the
 * physical address of its register window and its interrupt.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_CARD_RESOURCES_H
#define VK_CONTROLLER_CARD_RESOURCES_H

typedef struct CardResources {
  PHYSICAL_ADDRESS RegisterWindow; /* start of the memory range */
  ULONG Vector;
  KIRQL Irql; /* also the synchronize IRQL */
  KAFFINITY Affinity;
} CardResources;

/* Any IRQL. Reads the resources from the start request's lists: Raw gives
 * the number of descriptors, Translated their values (a later descriptor of
 * a type replaces an earlier one; ports and other types are not used).
 * STATUS_DEVICE_CONFIGURATION_ERROR when either list is missing or empty,
 * or when no memory range or no interrupt was assigned. */
NTSTATUS ReadCardResources(const CM_RESOURCE_LIST *Raw, const CM_RESOURCE_LIST *Translated, CardResources *Resources);

#endif
