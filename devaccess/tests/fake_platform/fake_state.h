/*
 * fake_state.h - the fake platform's state, shared by its areas: the cards,
 * their open handles and recorded requests, the shared audio buffer and the
 * timer counts. Every access holds FakeLock.
 */
#ifndef VK_DEVACCESS_TESTS_FAKE_STATE_H
#define VK_DEVACCESS_TESTS_FAKE_STATE_H

#include "fake_platform.h"

#define FAKE_MAX_REQUESTS 256
#define FAKE_MAX_PATCHES  8
#define FAKE_MAX_MODES    16
#define FAKE_MAX_HANDLES  64
#define FAKE_MAX_MAPPINGS 16
#define FAKE_MAX_PERIOD   64
#define FAKE_PATH_CHARS   96

struct FakePatch {
  uint32_t Group, Command, Offset, Bytes;
  uint64_t Value;
};

struct FakeModeEntry {
  uint32_t Group, Command;
  int Mode;
};

struct FakeMapping {
  uint64_t Id; /* 0: free entry */
};

struct FakeCard {
  FakeCardSetup Setup;
  char Path[FAKE_PATH_CHARS];
  CommandBlock Requests[FAKE_MAX_REQUESTS];
  int RequestCount;
  FakePatch Patches[FAKE_MAX_PATCHES];
  int PatchCount;
  FakeModeEntry Modes[FAKE_MAX_MODES];
  int ModeCount;
  int OpenCount;
  int HandlesOpen;
  int LastCloseSerial; /* order of the card's last close among all closes */
  FakeOpenRecord LastOpen;
  StatusBlock Status;
  FakeMapping Mappings[FAKE_MAX_MAPPINGS];
  MixerRecord StoredRecord;
  HANDLE AsioEvent;
  HANDLE MixerEvent;
};

struct FakeHandleEntry {
  HANDLE Handle; /* NULL: free entry */
  int Card;
};

struct FakeState {
  FakeCard Cards[FAKE_MAX_CARDS];
  int CardCount;
  BOOL ClassQueryFails;
  int LiveInfoSets;
  int MalformedRequests;
  int StrayRequests;
  FakeHandleEntry Handles[FAKE_MAX_HANDLES];
  uint32_t NextHandle;
  int CloseSerial;
  uint64_t NextMappingId;
  void *SharedBuffer;
  uint32_t SharedBufferBytes;
  TIMECAPS TimerCaps;
  BOOL TimerCapsSet;
  BOOL TimerCapsFail;
  int PeriodBalance[FAKE_MAX_PERIOD + 1];
};

extern FakeState g_fake;

void FakeLock(void);
void FakeUnlock(void);

/* The card of an index, or NULL. */
FakeCard *FakeCardAt(int Card);

/* The platform's own function Name of Module (loaded on first use). */
FARPROC FakeRealProc(const char *Module, const char *Name);

/* The controller model: answers Block, received by Card, in place. Returns
 * FALSE for a refused request, whose block the caller then discards. */
BOOL FakeAnswerBlock(FakeCard *Card, CommandBlock *Block);

/* Frees the shared audio buffer, if any. */
void FakeFreeSharedBuffer(void);

/* A 32-bit stdcall platform function carries its argument bytes in its
 * import name; a 64-bit one does not. */
#ifdef _WIN64
#define FAKE_IMPORT_NAME(name, bytes) "__imp_" #name
#else
#define FAKE_IMPORT_NAME(name, bytes) "__imp__" #name "@" #bytes
#endif

/* The DLL's own runtime calls some of the faked kernel32 functions through
 * their import slots; defining the slots here, pointing at the fakes, keeps
 * the platform's import library (which also defines the functions' names)
 * out of the link. */
#define FAKE_IMPORT_SLOT(type, name, bytes)                                                                            \
  extern "C" type const fake_import_##name __asm__(FAKE_IMPORT_NAME(name, bytes)) = name

#endif
