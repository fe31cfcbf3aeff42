/*
 * testdrv_usercall.h - what the user-call test driver and its user-mode
 * test program share: the interface class, the control codes and their
 * records. Every field that carries an address or a handle is 8 bytes.
 */
#ifndef RIG_BRIDGE_TESTS_TESTDRV_USERCALL_H
#define RIG_BRIDGE_TESTS_TESTDRV_USERCALL_H

/* {5b0c2f31-8e46-4a7d-9c1b-3f6a2d7e4c90} */
#define TDUC_CLASS_INIT                                                                                                \
  {                                                                                                                    \
    0x5b0c2f31, 0x8e46, 0x4a7d, { 0x9c, 0x1b, 0x3f, 0x6a, 0x2d, 0x7e, 0x4c, 0x90 }                                     \
  }
#define TDUC_REFERENCE L"usercall"

#define TDUC_VENDOR      0x5249
#define TDUC_DEVICE      0x0002
#define TDUC_HARDWARE_ID L"PCI\\VEN_5249&DEV_0002"

#define TDUC_CODE(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Maps one page of the driver's pool into the caller: out TducMapping. The
 * page holds TducPagePattern(i) at byte i. */
#define IOCTL_TDUC_MAP TDUC_CODE(1)
/* Undoes a mapping: in TducMapping. */
#define IOCTL_TDUC_UNMAP TDUC_CODE(2)
/* What the driver reads at the start of a mapped page: in TducMapping,
 * out TducValue (the first 4 bytes). */
#define IOCTL_TDUC_PEEK TDUC_CODE(3)
/* Locks caller memory through a descriptor, for user or kernel mode, sums
 * its bytes, adds 1 to each, unlocks: in TducTouch, out TducValue. */
#define IOCTL_TDUC_TOUCH TDUC_CODE(4)
/* References the caller's event handle and sets it: in TducEvent. */
#define IOCTL_TDUC_SET_EVENT TDUC_CODE(5)
/* A code whose METHOD_BUFFERED output the driver fills before failing the
 * request: in nothing, out TducValue. */
#define IOCTL_TDUC_FAIL TDUC_CODE(6)
/* Echoes its input into its output (for several callers at once): in and
 * out TducValue, plus 1. */
#define IOCTL_TDUC_ECHO TDUC_CODE(7)

/* The device's next surprise removal waits in the driver until the next
 * IOCTL_TDUC_RELEASE_REMOVAL (on any device of the driver): in nothing. */
#define IOCTL_TDUC_HOLD_REMOVAL    TDUC_CODE(8)
#define IOCTL_TDUC_RELEASE_REMOVAL TDUC_CODE(9)

struct TducMapping {
  unsigned long long UserAddress;
  unsigned long long Id;
};

struct TducTouch {
  unsigned long long Address;
  unsigned long Bytes;
  unsigned long KernelMode; /* 1: lock for kernel mode */
};

struct TducEvent {
  unsigned long long Handle;
  unsigned long DesiredAccess;
  unsigned long Reserved;
};

struct TducValue {
  unsigned long Value;
  unsigned long Reserved;
};

static inline unsigned char TducPagePattern(unsigned Index) { return (unsigned char)(Index * 7 + 3); }

/* Debug print lines of the driver. */
#define TDUC_COMPONENT 78

#endif
