/*
 * testdrv_child.h - what the child test driver and its tests share. The
 * driver stands on the controller's child device where the WDM driver
 * will: at its start it asks the top of its own stack for the direct-call
 * interface and gets the DMA adapter through the bus interface, as a port
 * class adapter does; it registers the WDM control interface and answers
 * the controller's rate announcements by asking the controller for the
 * rate through the direct-call interface.
 */
#ifndef VK_CONTROLLER_TESTS_TESTDRV_CHILD_H
#define VK_CONTROLLER_TESTS_TESTDRV_CHILD_H

#include <stdint.h>

#define TDCHILD_SERVICE L"tdchild"
#define TDCHILD_IMAGE   L"testdrv_child.dll"

#define TDCHILD_CODE(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x940 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
/* What the start found and the announcements since: out TdChildReport. */
#define IOCTL_TDCHILD_REPORT TDCHILD_CODE(1)
/* Gives the direct-call interface's reference back (the record stays in
 * the driver and is still called): in nothing. */
#define IOCTL_TDCHILD_RELEASE TDCHILD_CODE(2)
/* Asks the controller for its rate through the interface: out
 * TdChildValue. */
#define IOCTL_TDCHILD_ASK_RATE TDCHILD_CODE(3)

struct TdChildReport {
  int32_t InterfaceStatus; /* of the direct-call interface query */
  uint32_t InterfaceSize;
  uint32_t InterfaceVersion;
  uint32_t ChildIndex;
  uint32_t SampleRate;  /* the record's */
  uint32_t RateAtStart; /* asked through the interface at the start */
  uint64_t CommandContext;
  uint64_t DmaAdapter; /* what IoGetDmaAdapter gave, 0 for none */
  uint32_t DmaVersion;
  uint32_t DmaSize;
  uint32_t DmaOperationsSize;
  uint32_t Announcements; /* rate announcements received */
  uint32_t AnnouncedRate; /* the last one's rate */
  uint32_t AnsweredRate;  /* the rate the controller gave while it waited */
};

struct TdChildValue {
  uint32_t Value;
};

#endif
