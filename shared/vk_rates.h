/*
 * vk_rates.h - sample rates and period sizes that several deliverables
 * share: the five rates that the panel, the ASIO driver and the WDM driver
 * offer, the range the controller's clock programming accepts, and the range
 * of frames per half buffer.
 */
#ifndef VK_SHARED_VK_RATES_H
#define VK_SHARED_VK_RATES_H

#include "vk_base.h"

#define VK_SAMPLE_RATE_COUNT 5

/* The offered rates, ascending. */
static const uint32_t VkSampleRates[VK_SAMPLE_RATE_COUNT] = {32000, 44100, 48000, 88200, 96000};

/* The controller's clock accepts rates in this range (its own table says
 * which ones exactly). */
#define VK_CLOCK_MIN_RATE 8000u
#define VK_CLOCK_MAX_RATE 96000u

/* The rate of the factory mixer record, and the one the WDM driver uses
 * when the controller reports a rate that is not offered. */
#define VK_FACTORY_SAMPLE_RATE 44100u
#define VK_WDM_FALLBACK_RATE   48000u

/* Frames per half buffer (N). */
#define VK_MIN_BUFFER_FRAMES 48u
#define VK_MAX_BUFFER_FRAMES 1024u

/* Returns 1 when Rate is one of the offered rates, else 0 (0 never is). */
static inline int VkIsOfferedRate(uint32_t Rate)
{
  for (unsigned i = 0; i < VK_SAMPLE_RATE_COUNT; i++) {
    if (VkSampleRates[i] == Rate)
      return 1;
  }
  return 0;
}

#endif
