/*
 * loopback_card.h - card 0 of the machine as the main job and the live
 * benchmark set it up beside their ASIO stream: through the device access
 * library, with outputs 1/2 sent out on the digital output, which feeds
 * the digital input, which inputs 1/2 record; its status block mapped and
 * its meters polled.
 */
#ifndef RIG_HOSTS_VKMACHINE_LOOPBACK_CARD_H
#define RIG_HOSTS_VKMACHINE_LOOPBACK_CARD_H

#include <stdint.h>

#include "devaccess/device_commands.h"

/* The mixer record's source of inputs 1/2 that records the digital
 * input. */
const int32_t INPUT12_DIGITAL = 3;

/* Record set up for the loopback at Rate: outputs 1/2 sent out on the
 * digital output, its input looped back, inputs 1/2 recording it. */
inline void LoopbackRecord(MixerRecord *Record, uint32_t Rate)
{
  Record->SampleRate = (int32_t)Rate;
  Record->Input12Source = INPUT12_DIGITAL;
  Record->DigitalInLoopback = 1;
  Record->DigitalOutSource = 0;
}

/* Whether Record is set up for the loopback, at whatever rate. */
inline bool IsLoopbackRecord(const MixerRecord &Record)
{
  return Record.DigitalOutSource == 0 && Record.DigitalInLoopback == 1 && Record.Input12Source == INPUT12_DIGITAL;
}

struct CardView {
  DeviceList *List = nullptr;
  StatusBlock *Status = nullptr;
  uint64_t Mapping = 0;
  uint32_t PeakMeters[STATUS_METER_COUNT] = {};
};

/* Opens card 0 at Rate with Frames per buffer (0: the card's), looped
 * back, and prints what it found; false when it cannot be had so. */
bool CardOpen(CardView *C, uint32_t Rate, uint32_t Frames);
/* Reads the meters and keeps each one's peak. */
void CardPollMeters(CardView *C);
void CardClose(CardView *C);

#endif
