/*
 * loopback_card.cpp - card 0 set up for a stream that comes back on its
 * digital loopback (see loopback_card.h).
 */
#include "rig/hosts/vkmachine/loopback_card.h"

#include <stdio.h>

bool CardOpen(CardView *C, uint32_t Rate, uint32_t Frames)
{
  C->List = CreateDeviceList();
  int cards = C->List != NULL ? EnsureOpen(C->List) : 0;
  printf("card: %d found\n", cards);
  if (cards == 0)
    return false;
  SelectDevice(C->List, 0);
  MapStatusBlock(C->List, MAP_REQUEST_MAP, &C->Mapping, &C->Status);
  MixerRecord record;
  if (C->Status == NULL || !ReadMixerState(C->List, &record))
    return false;
  LoopbackRecord(&record, Rate);
  if (!WriteMixerState(C->List, &record))
    return false;
  if (Frames != 0 && !SetLatency(C->List, Frames, 0))
    return false;
  printf("card: rate %u Hz, buffer %u frames, digital output looped back into inputs 1/2\n", C->Status->SampleRate,
         GetLatency(C->List));
  return C->Status->SampleRate == Rate;
}

void CardPollMeters(CardView *C)
{
  if (!UpdateMeters(C->List))
    return;
  for (int i = 0; i < STATUS_METER_COUNT; i++)
    if (C->Status->Meters[i] > C->PeakMeters[i])
      C->PeakMeters[i] = C->Status->Meters[i];
}

void CardClose(CardView *C)
{
  if (C->Status != NULL)
    MapStatusBlock(C->List, MAP_REQUEST_UNMAP, &C->Mapping, &C->Status);
  if (C->List != NULL) {
    CloseAllDevices(C->List);
    DeleteDeviceList(C->List);
  }
  *C = CardView();
}
