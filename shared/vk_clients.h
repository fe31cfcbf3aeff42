/*
 * vk_clients.h - the controller's clients. Each kind of client has its own
 * channel masks and buffers in the period engine, and its own column of the
 * routing table (mixer_record.h), in this order.
 */
#ifndef VK_SHARED_VK_CLIENTS_H
#define VK_SHARED_VK_CLIENTS_H

enum VkClient {
  CLIENT_MME = 0,   /* the stereo WDM endpoints */
  CLIENT_WDM = 1,   /* the 4-channel WDM endpoint */
  CLIENT_ASIO = 2,  /* the ASIO driver */
  CLIENT_INPUT = 3, /* the hardware inputs, a routing source only */
  CLIENT_COUNT = 4
};

/* Channels per direction of every client (card inputs or outputs 1-4). */
#define VK_CHANNELS_PER_DIRECTION 4

#endif
