/*
 * card_resources.cpp - reading the card's register window and interrupt
 * from the start request's resource lists.
 */
#include "ddk.h"

#include "controller/card_resources.h"

NTSTATUS ReadCardResources(const CM_RESOURCE_LIST *Raw, const CM_RESOURCE_LIST *Translated, CardResources *Resources)
{
  if (Raw == NULL || Translated == NULL || Raw->Count == 0 || Translated->Count == 0)
    return STATUS_DEVICE_CONFIGURATION_ERROR;

  const CM_PARTIAL_RESOURCE_LIST *list = &Translated->List[0].PartialResourceList;
  /* The raw list says how many descriptors there are; never read past
   * what the translated list holds. */
  ULONG count = Raw->List[0].PartialResourceList.Count;
  if (count > list->Count)
    count = list->Count;

  BOOLEAN haveWindow = FALSE;
  BOOLEAN haveInterrupt = FALSE;
  for (ULONG i = 0; i < count; i++) {
    const CM_PARTIAL_RESOURCE_DESCRIPTOR *d = &list->PartialDescriptors[i];
    switch (d->Type) {
    case CmResourceTypeMemory:
      Resources->RegisterWindow = d->u.Memory.Start;
      /* A range at address 0 was not assigned. */
      haveWindow = d->u.Memory.Start.QuadPart != 0;
      break;
    case CmResourceTypeInterrupt:
      Resources->Vector = d->u.Interrupt.Vector;
      Resources->Irql = (KIRQL)(d->u.Interrupt.Level & 0xFF);
      Resources->Affinity = d->u.Interrupt.Affinity;
      haveInterrupt = TRUE;
      break;
    default:
      break;
    }
  }
  /* Without both there is no window to map or no interrupt to connect. */
  if (!haveWindow || !haveInterrupt)
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  return STATUS_SUCCESS;
}
