/*
 * fakectl_protocol.h - what the fake controller driver on the rig and the
 * device access tests share: its hardware identifier, and the two internal
 * control codes with which a test sets up how a card answers and takes the
 * command blocks it received.
 *
 * The driver publishes each card under the controller's interface class
 * and answers IOCTL_PANEL_COMMAND like the controller does for what the
 * device access library needs: the identity tags, and the 2/6 refusal. A
 * test can refuse any command (the driver then scribbles over the buffer,
 * which the I/O manager must not copy back), accept one without effect,
 * patch answer fields, and refuse opens.
 */
#ifndef VK_DEVACCESS_TESTS_RIG_FAKECTL_PROTOCOL_H
#define VK_DEVACCESS_TESTS_RIG_FAKECTL_PROTOCOL_H

#include "command_block.h"

#define FAKECTL_VENDOR      0x5249
#define FAKECTL_DEVICE      0x00C7
#define FAKECTL_SUBSYSTEM   0x00C75249u
#define FAKECTL_HARDWARE_ID L"PCI\\VEN_5249&DEV_00C7"
#define FAKECTL_SERVICE     L"fakectl"
#define FAKECTL_IMAGE       L"testdrv_fakectl.dll"

/* Internal device controls, sent by the test to the top of a card's stack. */
#define FAKECTL_CODE(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9C0 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
/* In: FakeCtlSetup. */
#define IOCTL_FAKECTL_SETUP FAKECTL_CODE(0)
/* Out: FakeCtlRecords; the blocks are taken (the next take starts empty). */
#define IOCTL_FAKECTL_TAKE FAKECTL_CODE(1)

enum FakeCtlMode {
  FAKECTL_MODEL = 0, /* as the controller answers */
  FAKECTL_REFUSE,    /* STATUS_INVALID_PARAMETER, the buffer scribbled */
  FAKECTL_ACCEPT     /* success without effect but the patches */
};

#define FAKECTL_GROUPS   4
#define FAKECTL_COMMANDS 16
#define FAKECTL_PATCHES  8
#define FAKECTL_RECORDS  32

typedef struct FakeCtlPatch {
  uint32_t Group;
  uint32_t Command;
  uint32_t Offset;
  uint32_t Bytes; /* 4 or 8 */
  uint64_t Value;
} FakeCtlPatch;

typedef struct FakeCtlSetup {
  char ProductTag[4];
  char EditionTag[4];
  uint32_t RefuseCreate;
  uint32_t PatchCount;
  uint8_t Modes[FAKECTL_GROUPS][FAKECTL_COMMANDS]; /* FakeCtlMode by group and command */
  FakeCtlPatch Patches[FAKECTL_PATCHES];
} FakeCtlSetup;

typedef struct FakeCtlRecords {
  uint32_t Count;       /* blocks received since the last take (at most FAKECTL_RECORDS kept) */
  uint32_t Opens;       /* creates that succeeded, ever */
  uint32_t HandlesOpen; /* creates minus cleanups */
  uint32_t Reserved;
  CommandBlock Blocks[FAKECTL_RECORDS];
} FakeCtlRecords;

#endif
