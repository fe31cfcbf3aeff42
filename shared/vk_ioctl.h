/*
 * vk_ioctl.h - the control codes between the deliverables.
 *
 * IOCTL_PANEL_COMMAND is the controller's one device-control code: user
 * mode sends it with a CommandBlock (command_block.h) as input and output.
 * IOCTL_WDM_COMMAND is the WDM driver's: the controller sends it as an
 * internal device control with a WdmRateCommand when the sample rate
 * changes; as a plain device control it carries a CommandBlock whose group 1
 * commands remove or install the endpoints.
 */
#ifndef VK_SHARED_VK_IOCTL_H
#define VK_SHARED_VK_IOCTL_H

#include "vk_base.h"

/* Device type of both control codes. */
#define VK_IOCTL_DEVICE_TYPE 0x2A

#define IOCTL_PANEL_COMMAND CTL_CODE(VK_IOCTL_DEVICE_TYPE, 0xEEE, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_WDM_COMMAND   CTL_CODE(VK_IOCTL_DEVICE_TYPE, 0xEEA, METHOD_BUFFERED, FILE_ANY_ACCESS)

/* Input of the internal IOCTL_WDM_COMMAND: the rate the controller has just
 * programmed. Nothing comes back. */
typedef struct WdmRateCommand {
  uint32_t SampleRate; /* Hz */
} WdmRateCommand;

#endif
