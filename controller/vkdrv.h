/*
 * vkdrv.h - constants of the controller driver as a whole: its pool tags,
 * its log channel and the texts it writes there, and the product tag in its
 * identifiers.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_VKDRV_H
#define VK_CONTROLLER_VKDRV_H

/* Pool tags (multi-character constants read back to front: the tag in
 * memory, as pool tools show it, is in the comment). */
#define CARD_ADAPTER_TAG    'wN5P' /* "P5Nw" the card adapter */
#define DPC_OBJECT_TAG      'AmoC' /* "ComA" the two DPC objects */
#define REGISTRY_BUFFER_TAG 'WHie' /* "eiHW" registry buffer, mix pages */
#define SHARED_AUDIO_TAG    'tCOI' /* "IOCt" the shared audio buffer */
#define CHILD_DMA_TAG       'amDF' /* "FDma" emulated DMA adapter buffers */
#define PNP_POWER_TAG       'POWR' /* "RWOP" plug-and-play and power lists, handle contexts */

/* Log channel of every line the driver writes. */
#define VK_LOG_COMPONENT 79 /* DPFLTR_IHVAUDIO_ID */
#define VK_LOG_LEVEL     0

/* The wide product tag of the banners. */
#define VK_BANNER_TAG L"VELK44ZR"

#define VK_BANNER_BUILD  "[ Built version - %s -- %s]\n"
#define VK_BANNER_DRIVER "[ %ws Drv]\n"
#define VK_BANNER_UNLOAD "[DriverUnload %ws Drv]\n"

#endif
