/*
 * fake_control.cpp - the fake platform's state and the calls with which a
 * test sets up the fake cards and reads back what they got.
 */
#include "fake_state.h"

#include "vk_ids.h"
#include "vk_rates.h"

#include <stdio.h>
#include <string.h>

FakeState g_fake;

static CRITICAL_SECTION g_lock;

/* The lock exists before any code of a program that imports this DLL runs. */
static struct FakeLockInit {
  FakeLockInit() { InitializeCriticalSection(&g_lock); }
} g_lockInit;

// A critical section may be entered again by the thread that owns it, but each entry needs its own
// FakeUnlock.
void FakeLock(void) { EnterCriticalSection(&g_lock); }

void FakeUnlock(void) { LeaveCriticalSection(&g_lock); }

// Takes no lock itself: the caller must hold it while it uses the pointer. Only indexes from 0 to
// CardCount - 1 give a card.
FakeCard *FakeCardAt(int Card)
{
  if (Card < 0 || Card >= g_fake.CardCount)
    return NULL;
  return &g_fake.Cards[Card];
}

// Looks the function up by module and name at run time, to get the platform's own version where
// this DLL exports one of the same name. Returns NULL when the module or the function is not
// found.
FARPROC FakeRealProc(const char *Module, const char *Name)
{
  HMODULE module = GetModuleHandleA(Module);
  if (module == NULL)
    module = LoadLibraryA(Module);
  return module != NULL ? GetProcAddress(module, Name) : NULL;
}

/* A card as the controller starts it: N 256 at the factory rate. */
static void StartCard(FakeCard *Card, const FakeCardSetup *Setup, int Index)
{
  // Clearing the whole card also empties its modes and patches, so each command starts out
  // answered by the model.
  memset(Card, 0, sizeof(*Card));
  Card->Setup = *Setup;
  // The index makes the path unique, and opening finds the card by this exact text; index 7 ends
  // in #07#controller.
  snprintf(Card->Path, sizeof(Card->Path), "\\\\?\\fake#vkcard#%02d#controller", Index);
  Card->Status.BufferFrames = 256;
  Card->Status.ChannelsPerRegion = 2;
  // 16 bytes for each of the 256 frames, 4096 in all. The latency command keeps the same ratio
  // when it changes the frame count.
  Card->Status.RegionBytes = 16 * 256;
  Card->Status.RegionBytesCopy = 16 * 256;
  Card->Status.SampleRate = VK_FACTORY_SAMPLE_RATE;
}

// The shared buffer is released before anything else is cleared. The counters behind handle
// values, close serials and mapping identifiers run on, as does the count of live information
// sets, so a serial is only meaningful compared with another.
FAKE_API void FakeReset(void)
{
  FakeLock();
  FakeFreeSharedBuffer();
  memset(g_fake.Cards, 0, sizeof(g_fake.Cards));
  g_fake.CardCount = 0;
  g_fake.ClassQueryFails = FALSE;
  g_fake.MalformedRequests = 0;
  g_fake.StrayRequests = 0;
  memset(g_fake.Handles, 0, sizeof(g_fake.Handles));
  g_fake.TimerCapsSet = FALSE;
  g_fake.TimerCapsFail = FALSE;
  FakeUnlock();
}

FAKE_API void FakeDefaultCard(FakeCardSetup *Setup)
{
  memset(Setup, 0, sizeof(*Setup));
  Setup->InterfaceClass = GUID_DEVINTERFACE_CONTROLLER;
  memcpy(Setup->ProductTag, VK_PRODUCT_TAG, VK_TAG_BYTES);
  memcpy(Setup->EditionTag, VK_EDITION_TAG, VK_TAG_BYTES);
}

// Returns the new card's index, or -1 when the table is full. The setup is copied, so the caller
// may reuse its own.
FAKE_API int FakeAddCard(const FakeCardSetup *Setup)
{
  FakeLock();
  int index = -1;
  if (g_fake.CardCount < FAKE_MAX_CARDS) {
    index = g_fake.CardCount++;
    StartCard(&g_fake.Cards[index], Setup, index);
  }
  FakeUnlock();
  return index;
}

FAKE_API void FakeSetClassQueryFails(BOOL Fails)
{
  FakeLock();
  g_fake.ClassQueryFails = Fails;
  FakeUnlock();
}

// Setting a mode again for the same group and command replaces the old one. The search stops at
// the match or at ModeCount: with two entries and a new pair, i ends at 2, the entry is written
// there and the count becomes 3. With a full table a new pair is dropped without notice.
FAKE_API void FakeSetMode(int Card, uint32_t Group, uint32_t Command, int Mode)
{
  FakeLock();
  FakeCard *card = FakeCardAt(Card);
  if (card != NULL) {
    int i = 0;
    while (i < card->ModeCount && (card->Modes[i].Group != Group || card->Modes[i].Command != Command))
      i++;
    if (i < FAKE_MAX_MODES) {
      card->Modes[i].Group = Group;
      card->Modes[i].Command = Command;
      card->Modes[i].Mode = Mode;
      if (i == card->ModeCount)
        card->ModeCount++;
    }
  }
  FakeUnlock();
}

// Replies add up instead of replacing each other; they are applied in order, so the later of two
// for the same bytes wins. A width other than 4 or 8, or a full table, leaves the card unchanged
// without notice.
FAKE_API void FakeSetReply(int Card, uint32_t Group, uint32_t Command, uint32_t Offset, uint32_t Bytes, uint64_t Value)
{
  FakeLock();
  FakeCard *card = FakeCardAt(Card);
  if (card != NULL && card->PatchCount < FAKE_MAX_PATCHES && (Bytes == 4 || Bytes == 8) &&
      Offset + Bytes <= COMMAND_BLOCK_BYTES)
    card->Patches[card->PatchCount++] = FakePatch{Group, Command, Offset, Bytes, Value};
  FakeUnlock();
}

FAKE_API int FakeRequestCount(int Card)
{
  FakeLock();
  FakeCard *card = FakeCardAt(Card);
  int count = card != NULL ? card->RequestCount : 0;
  FakeUnlock();
  return count;
}

// Gives the block as it was sent, before any answer. Block is left untouched when there is no such
// request.
FAKE_API BOOL FakeGetRequest(int Card, int Index, CommandBlock *Block)
{
  FakeLock();
  FakeCard *card = FakeCardAt(Card);
  BOOL found = card != NULL && Index >= 0 && Index < card->RequestCount;
  if (found)
    *Block = card->Requests[Index];
  FakeUnlock();
  return found;
}

FAKE_API int FakeCountRequests(int Card, uint32_t Group, uint32_t Command)
{
  FakeLock();
  FakeCard *card = FakeCardAt(Card);
  int count = 0;
  for (int i = 0; card != NULL && i < card->RequestCount; i++)
    count += card->Requests[i].Group == Group && card->Requests[i].Command == Command;
  FakeUnlock();
  return count;
}

FAKE_API BOOL FakeLastRequestOf(int Card, uint32_t Group, uint32_t Command, CommandBlock *Block)
{
  FakeLock();
  FakeCard *card = FakeCardAt(Card);
  BOOL found = FALSE;
  // Runs from the newest request back; without a card it starts at -1 and does nothing.
  for (int i = card != NULL ? card->RequestCount - 1 : -1; i >= 0 && !found; i--) {
    if (card->Requests[i].Group == Group && card->Requests[i].Command == Command) {
      *Block = card->Requests[i];
      found = TRUE;
    }
  }
  FakeUnlock();
  return found;
}

FAKE_API int FakeMalformedRequests(void)
{
  FakeLock();
  int count = g_fake.MalformedRequests;
  FakeUnlock();
  return count;
}

// Counts requests on any handle that is not an open fake one, including NULL and fake handles
// already closed.
FAKE_API int FakeStrayRequests(void)
{
  FakeLock();
  int count = g_fake.StrayRequests;
  FakeUnlock();
  return count;
}

FAKE_API int FakeOpenCount(int Card)
{
  FakeLock();
  FakeCard *card = FakeCardAt(Card);
  int count = card != NULL ? card->OpenCount : 0;
  FakeUnlock();
  return count;
}

FAKE_API int FakeHandlesOpen(int Card)
{
  FakeLock();
  FakeCard *card = FakeCardAt(Card);
  int count = card != NULL ? card->HandlesOpen : 0;
  FakeUnlock();
  return count;
}

FAKE_API BOOL FakeLastOpen(int Card, FakeOpenRecord *Record)
{
  FakeLock();
  FakeCard *card = FakeCardAt(Card);
  BOOL opened = card != NULL && card->OpenCount > 0;
  if (opened)
    *Record = card->LastOpen;
  FakeUnlock();
  return opened;
}

// Zero means that the card had no handle closed, or that there is no such card; real serials start
// at 1.
FAKE_API int FakeLastCloseSerial(int Card)
{
  FakeLock();
  FakeCard *card = FakeCardAt(Card);
  int serial = card != NULL ? card->LastCloseSerial : 0;
  FakeUnlock();
  return serial;
}

FAKE_API int FakeLiveInfoSets(void)
{
  FakeLock();
  int count = g_fake.LiveInfoSets;
  FakeUnlock();
  return count;
}

// The pointer leads straight into the card's state and is used after the lock is released. A reset
// clears the block behind it.
FAKE_API StatusBlock *FakeStatusBlock(int Card)
{
  FakeLock();
  FakeCard *card = FakeCardAt(Card);
  StatusBlock *block = card != NULL ? &card->Status : NULL;
  FakeUnlock();
  return block;
}

// An Id of zero marks a free mapping entry.
FAKE_API int FakeStatusMappings(int Card)
{
  FakeLock();
  FakeCard *card = FakeCardAt(Card);
  int count = 0;
  for (int i = 0; card != NULL && i < FAKE_MAX_MAPPINGS; i++)
    count += card->Mappings[i].Id != 0;
  FakeUnlock();
  return count;
}

// Address and size are read under one lock, so they belong together. Bytes may be NULL when only
// the address is wanted.
FAKE_API void *FakeSharedBuffer(uint32_t *Bytes)
{
  FakeLock();
  void *buffer = g_fake.SharedBuffer;
  if (Bytes != NULL)
    *Bytes = g_fake.SharedBufferBytes;
  FakeUnlock();
  return buffer;
}
