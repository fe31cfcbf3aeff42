/*
 * fake_platform.h - test fixture: the platform as a program that reaches
 * the cards sees it, with fake cards behind it.
 *
 * vkfakeplatform.dll exports SetupDiGetClassDevsA, SetupDiEnumDeviceInterfaces,
 * SetupDiGetDeviceInterfaceDetailA, SetupDiDestroyDeviceInfoList, CreateFileA,
 * DeviceIoControl, CloseHandle, timeGetDevCaps, timeBeginPeriod and
 * timeEndPeriod under their platform names. A program (or a DLL) whose link
 * puts its import library before setupapi, kernel32 and winmm calls these
 * instead of the platform's, with no change to its sources. Anything that is
 * not one of the fake cards (other handles, other paths) goes on to the
 * platform's own functions.
 *
 * Each fake card is published under an interface class, opened through its
 * interface path and answers the device-control protocol as the controller
 * does: it writes the identity tags, maps its status block, keeps the one
 * shared audio buffer, records the rate and the buffer size, refuses the
 * commands the controller refuses, and completes a refused request without
 * writing anything back. A test can refuse any command, accept one without
 * its effect, and patch answer fields; every well-formed request block is
 * recorded as it arrived. The timer calls are counted per period and passed
 * on; the timer capabilities can be set or made to fail.
 */
#ifndef VK_DEVACCESS_TESTS_FAKE_PLATFORM_H
#define VK_DEVACCESS_TESTS_FAKE_PLATFORM_H

#include <windows.h>

#include <stdint.h>

#include "command_block.h"
#include "mixer_record.h"
#include "status_block.h"

#ifdef VK_FAKE_PLATFORM_BUILD
#define FAKE_API extern "C" __declspec(dllexport)
#else
#define FAKE_API extern "C" __declspec(dllimport)
#endif

#define FAKE_MAX_CARDS 12

/* How the interface detail query of a card behaves. */
enum FakeDetail {
  FAKE_DETAIL_OK = 0,
  FAKE_DETAIL_SIZE_FAILS, /* the size query fails with another error than a short buffer */
  FAKE_DETAIL_QUERY_FAILS /* the size is given, the query itself fails */
};

/* How a card answers one command. */
enum FakeMode {
  FAKE_MODE_MODEL = 0, /* as the controller does (the default) */
  FAKE_MODE_REFUSE,    /* the request fails and nothing is written back */
  FAKE_MODE_ACCEPT     /* succeeds without any effect but the patches */
};

typedef struct FakeCardSetup {
  GUID InterfaceClass; /* published under this class */
  char ProductTag[4];  /* answered to DEVICE_IDENTIFY */
  char EditionTag[4];
  int Detail;     /* FakeDetail */
  BOOL OpenFails; /* CreateFileA on its path fails */
} FakeCardSetup;

/* The arguments of a card's last successful open. */
typedef struct FakeOpenRecord {
  DWORD Access;
  DWORD Share;
  DWORD Disposition;
  DWORD Flags;
  BOOL SecurityGiven;
  BOOL TemplateGiven;
} FakeOpenRecord;

/* Removes every card and every setting (the shared buffer is freed); the
 * class query succeeds again. Timer balances are kept: they are the
 * process's own. */
FAKE_API void FakeReset(void);

/* A card of the controller's class with the system's tags. */
FAKE_API void FakeDefaultCard(FakeCardSetup *Setup);

/* Adds a card after those already present; returns its index in
 * enumeration order, or -1 when the table is full. */
FAKE_API int FakeAddCard(const FakeCardSetup *Setup);

/* Makes the class query of SetupAPI fail. */
FAKE_API void FakeSetClassQueryFails(BOOL Fails);

FAKE_API void FakeSetMode(int Card, uint32_t Group, uint32_t Command, int Mode);

/* After a successful answer to Group/Command, Card writes Value (Bytes 4 or
 * 8) at Offset of the block. Up to 8 patches per card. */
FAKE_API void FakeSetReply(int Card, uint32_t Group, uint32_t Command, uint32_t Offset, uint32_t Bytes, uint64_t Value);

/* Requests recorded for Card, oldest first, as they arrived. */
FAKE_API int FakeRequestCount(int Card);
FAKE_API BOOL FakeGetRequest(int Card, int Index, CommandBlock *Block);
FAKE_API int FakeCountRequests(int Card, uint32_t Group, uint32_t Command);
/* The last recorded request of Group/Command; FALSE when there is none. */
FAKE_API BOOL FakeLastRequestOf(int Card, uint32_t Group, uint32_t Command, CommandBlock *Block);

/* Requests that were not IOCTL_PANEL_COMMAND with two 128-byte buffers. */
FAKE_API int FakeMalformedRequests(void);
/* Device-control calls on handles that are no open fake card's (NULL, a
 * closed card, anything else); they go on to the platform. */
FAKE_API int FakeStrayRequests(void);

FAKE_API int FakeOpenCount(int Card);   /* successful opens */
FAKE_API int FakeHandlesOpen(int Card); /* opened and not yet closed */
FAKE_API BOOL FakeLastOpen(int Card, FakeOpenRecord *Record);
/* Position of the card's last close among all closes of fake handles since
 * the process started (1 the first); 0 when it was never closed. */
FAKE_API int FakeLastCloseSerial(int Card);
FAKE_API int FakeLiveInfoSets(void); /* class queries not yet destroyed */

/* The card's status block, which its mappings show. */
FAKE_API StatusBlock *FakeStatusBlock(int Card);
FAKE_API int FakeStatusMappings(int Card); /* mappings not yet undone */

/* The one shared audio buffer of all cards: its address (NULL when none)
 * and size. */
FAKE_API void *FakeSharedBuffer(uint32_t *Bytes);

/* Timer capabilities answered by timeGetDevCaps; Fails makes it fail. */
FAKE_API void FakeSetTimerCaps(UINT PeriodMin, UINT PeriodMax, BOOL Fails);
/* timeBeginPeriod calls minus timeEndPeriod calls for Period, since the
 * process started. */
FAKE_API int FakeTimerPeriodBalance(UINT Period);

#endif
