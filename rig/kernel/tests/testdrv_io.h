/*
 * testdrv_io.h - what the I/O tests and their test driver (testdrv_io_basic)
 * share: the driver's device name and its control codes.
 */
#ifndef RIG_KERNEL_TESTS_TESTDRV_IO_H
#define RIG_KERNEL_TESTS_TESTDRV_IO_H

#define TDIO_DEVICE_NAME L"\\Device\\RigTestDriverIo"
#define TDIO_IMAGE       L"testdrv_io_basic.dll"

/* Values under the service key's Parameters subkey that DriverEntry reads:
 * a status to fail with, and whether to leave a block in pool when it does. */
#define TDIO_ENTRY_STATUS L"EntryStatus"
#define TDIO_ENTRY_LEAK   L"EntryLeak"
/* The value that IOCTL_TDIO_WRITE_PARAMETER writes there. */
#define TDIO_WRITTEN L"Written"
/* The tag of the driver's copy of its parameters path, the block that a
 * failing DriverEntry leaves when asked to (as it lies in memory). */
#define TDIO_PATH_TAG      'pRdT'
#define TDIO_PATH_TAG_TEXT "TdRp"

#define TDIO_CODE(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Allocates a block (input: TdioAllocation) and keeps it. */
#define IOCTL_TDIO_ALLOCATE TDIO_CODE(0)
/* Frees every kept block. */
#define IOCTL_TDIO_FREE_ALL TDIO_CODE(1)
/* The output is the input. */
#define IOCTL_TDIO_ECHO TDIO_CODE(2)
/* The unload routine leaves the device in place. */
#define IOCTL_TDIO_KEEP_DEVICE TDIO_CODE(3)
/* Writes the input's ULONG as TDIO_WRITTEN (REG_DWORD) under Parameters. */
#define IOCTL_TDIO_WRITE_PARAMETER TDIO_CODE(4)

/* The output is the input's two ULONGs formatted as "<%ws>_%02d/%04d" with
 * the text "id" (a wide string). */
#define IOCTL_TDIO_FORMAT TDIO_CODE(5)

struct TdioAllocation {
  ULONG Tag;
  ULONG Bytes;
};

#endif
