/*
 * fake_files.cpp - opening, closing and sending device-control requests to
 * the fake cards; every other path and handle goes on to the platform.
 *
 * A request goes through like a buffered device control on the real
 * system: the card works on a copy of the input, and its answer is copied
 * back to the output only when the request succeeds.
 */
#include "fake_state.h"

#include "vk_ioctl.h"

#include <string.h>

/* Fake handles lie far above the ones the platform hands out. */
static const uintptr_t FAKE_HANDLE_BASE = 0x7EA00000u;

// These must match the platform's signatures and WINAPI convention exactly, because the looked-up
// addresses are called through them.
typedef HANDLE(WINAPI *CreateFileAProc)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
typedef BOOL(WINAPI *CloseHandleProc)(HANDLE);
typedef BOOL(WINAPI *DeviceIoControlProc)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);

static int CardOfPath(const char *Path)
{
  for (int i = 0; Path != NULL && i < g_fake.CardCount; i++) {
    if (strcmp(Path, g_fake.Cards[i].Path) == 0)
      return i;
  }
  return -1;
}

// Free entries hold a NULL handle, so NULL must be turned away first, or it would match an unused
// entry and pass for an open card.
static FakeHandleEntry *EntryOf(HANDLE Handle)
{
  for (int i = 0; Handle != NULL && i < FAKE_MAX_HANDLES; i++) {
    if (g_fake.Handles[i].Handle == Handle)
      return &g_fake.Handles[i];
  }
  return NULL;
}

static HANDLE OpenCard(int Index, DWORD Access, DWORD Share, LPSECURITY_ATTRIBUTES Security, DWORD Disposition,
                       DWORD Flags, HANDLE Template)
{
  FakeCard *card = &g_fake.Cards[Index];
  // Fails before anything is counted, so a refused open leaves OpenCount and LastOpen as they
  // were.
  if (card->Setup.OpenFails) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  FakeHandleEntry *entry = NULL;
  for (int i = 0; entry == NULL && i < FAKE_MAX_HANDLES; i++) {
    if (g_fake.Handles[i].Handle == NULL)
      entry = &g_fake.Handles[i];
  }
  if (entry == NULL) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // The counter is raised first and does not go back on a close, so the first handle is 0x7EA00004
  // and the next 0x7EA00008. A closed handle's value is therefore not given to the next open, and
  // later use of it is noticed.
  entry->Handle = (HANDLE)(FAKE_HANDLE_BASE + 4 * (uintptr_t)++g_fake.NextHandle);
  entry->Card = Index;
  card->OpenCount++;
  card->HandlesOpen++;
  card->LastOpen = FakeOpenRecord{Access, Share, Disposition, Flags, Security != NULL, Template != NULL};
  return entry->Handle;
}

extern "C" __declspec(dllexport) HANDLE WINAPI
    CreateFileA(LPCSTR Path, DWORD Access, DWORD Share, LPSECURITY_ATTRIBUTES Security, DWORD Disposition, DWORD Flags,
                HANDLE Template)
{
  FakeLock();
  int card = CardOfPath(Path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (card >= 0)
    handle = OpenCard(card, Access, Share, Security, Disposition, Flags, Template);
  FakeUnlock();
  // A path that names a fake card ends here even when the open failed; passing it on would ask the
  // platform for a device it does not have.
  if (card >= 0)
    return handle;
  // Looked up once, on the first path that is not a fake card's, and called with the lock
  // released.
  static CreateFileAProc real = (CreateFileAProc)FakeRealProc("kernel32.dll", "CreateFileA");
  return real(Path, Access, Share, Security, Disposition, Flags, Template);
}

// Closing only frees the table entry and updates the card's records. The entry pointer stays
// non-null after its handle is cleared, which is how the code after the lock still knows that the
// handle was a fake one.
extern "C" __declspec(dllexport) BOOL WINAPI CloseHandle(HANDLE Handle)
{
  FakeLock();
  FakeHandleEntry *entry = EntryOf(Handle);
  if (entry != NULL) {
    g_fake.Cards[entry->Card].HandlesOpen--;
    g_fake.Cards[entry->Card].LastCloseSerial = ++g_fake.CloseSerial;
    entry->Handle = NULL;
  }
  FakeUnlock();
  if (entry != NULL)
    return TRUE;
  static CloseHandleProc real = (CloseHandleProc)FakeRealProc("kernel32.dll", "CloseHandle");
  return real(Handle);
}

// Larger buffers are accepted, though only one command block is read and written. Returned is
// required because the call is synchronous.
static BOOL WellFormed(DWORD Code, LPVOID In, DWORD InBytes, LPVOID Out, DWORD OutBytes, LPDWORD Returned,
                       LPOVERLAPPED Overlapped)
{
  return Code == IOCTL_PANEL_COMMAND && In != NULL && Out != NULL && InBytes >= COMMAND_BLOCK_BYTES &&
         OutBytes >= COMMAND_BLOCK_BYTES && Returned != NULL && Overlapped == NULL;
}

// A command without a mode of its own is answered by the model. FakeSetMode keeps one entry for
// each pair, so the first match is the only one.
static int ModeOf(const FakeCard *Card, const CommandBlock *Block)
{
  for (int i = 0; i < Card->ModeCount; i++) {
    if (Card->Modes[i].Group == Block->Group && Card->Modes[i].Command == Block->Command)
      return Card->Modes[i].Mode;
  }
  return FAKE_MODE_MODEL;
}

// Copies the lowest bytes of the value in little-endian order: 512 with a width of 4 becomes 00 02
// 00 00 at the offset.
static void ApplyPatches(const FakeCard *Card, CommandBlock *Block)
{
  unsigned char *bytes = reinterpret_cast<unsigned char *>(Block);
  for (int i = 0; i < Card->PatchCount; i++) {
    const FakePatch *patch = &Card->Patches[i];
    if (patch->Group == Block->Group && patch->Command == Block->Command)
      memcpy(bytes + patch->Offset, &patch->Value, patch->Bytes);
  }
}

/* Answers one well-formed request of Card; FALSE when it fails. */
static BOOL ServeRequest(FakeCard *Card, const void *In, void *Out, LPDWORD Returned)
{
  // The card works on this copy, so the caller's buffers stay unchanged if the request fails, and
  // In and Out may be the same memory.
  CommandBlock block;
  memcpy(&block, In, sizeof(block));
  // Recorded before the mode is looked up, so refused requests are counted as well. Once the
  // record is full, requests are still answered but no longer stored.
  if (Card->RequestCount < FAKE_MAX_REQUESTS)
    Card->Requests[Card->RequestCount++] = block;
  int mode = ModeOf(Card, &block);
  // The accept mode succeeds without running the model, so the block goes back as it came, apart
  // from patches. Any mode other than accept and model fails the request.
  BOOL done = mode == FAKE_MODE_ACCEPT || (mode == FAKE_MODE_MODEL && FakeAnswerBlock(Card, &block));
  if (!done) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // Comes after the model so that a test's reply overrides the modelled answer.
  ApplyPatches(Card, &block);
  memcpy(Out, &block, sizeof(block));
  *Returned = COMMAND_BLOCK_BYTES;
  return TRUE;
}

// A malformed request on a fake handle is counted and fails without reaching the card, so it does
// not show up among the card's requests. A request on any other handle is counted as stray and
// then still goes on to the platform.
extern "C" __declspec(dllexport) BOOL WINAPI
    DeviceIoControl(HANDLE Handle, DWORD Code, LPVOID In, DWORD InBytes, LPVOID Out, DWORD OutBytes, LPDWORD Returned,
                    LPOVERLAPPED Overlapped)
{
  FakeLock();
  FakeHandleEntry *entry = EntryOf(Handle);
  BOOL result = FALSE;
  if (entry != NULL) {
    if (WellFormed(Code, In, InBytes, Out, OutBytes, Returned, Overlapped)) {
      result = ServeRequest(&g_fake.Cards[entry->Card], In, Out, Returned);
    } else {
      g_fake.MalformedRequests++;
      SetLastError(ERROR_INVALID_PARAMETER);
    }
  } else {
    g_fake.StrayRequests++;
  }
  FakeUnlock();
  if (entry != NULL)
    return result;
  static DeviceIoControlProc real = (DeviceIoControlProc)FakeRealProc("kernel32.dll", "DeviceIoControl");
  return real(Handle, Code, In, InBytes, Out, OutBytes, Returned, Overlapped);
}

// The last number is the size of the arguments in bytes at four bytes each: seven arguments make
// 28, one makes 4 and eight make 32. It has to change with the signature.
FAKE_IMPORT_SLOT(CreateFileAProc, CreateFileA, 28);
FAKE_IMPORT_SLOT(CloseHandleProc, CloseHandle, 4);
FAKE_IMPORT_SLOT(DeviceIoControlProc, DeviceIoControl, 32);
