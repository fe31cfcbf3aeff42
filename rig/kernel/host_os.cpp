/*
 * host_os.cpp - the Win32 side of host_os.h.
 */
#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "rig/kernel/host_os.h"

void *HostModuleLoad(const wchar_t *Path, uint32_t *Error)
{
  HMODULE module = LoadLibraryW(Path);
  *Error = module == NULL ? GetLastError() : 0;
  return module;
}

void *HostModuleSymbol(void *Module, const char *Name)
{
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(Module), Name));
}

void HostModuleUnload(void *Module) { FreeLibrary(static_cast<HMODULE>(Module)); }

void HostModuleRange(void *Module, uintptr_t *Base, size_t *Bytes)
{
  const char *image = static_cast<const char *>(Module);
  const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image);
  const IMAGE_NT_HEADERS *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(image + dos->e_lfanew);
  *Base = reinterpret_cast<uintptr_t>(image);
  *Bytes = nt->OptionalHeader.SizeOfImage;
}

bool HostFileRead(const wchar_t *Path, void **Data, size_t *Bytes)
{
  *Data = NULL;
  *Bytes = 0;
  HANDLE file = CreateFileW(Path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  LARGE_INTEGER size;
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart < 0x40000000;
  void *buffer = ok ? malloc(size.QuadPart > 0 ? (size_t)size.QuadPart : 1) : NULL;
  DWORD got = 0;
  ok = buffer != NULL && ReadFile(file, buffer, (DWORD)size.QuadPart, &got, NULL) && got == size.QuadPart;
  CloseHandle(file);
  if (!ok) {
    free(buffer);
    return false;
  }
  *Data = buffer;
  *Bytes = got;
  return true;
}

bool HostFileWrite(const wchar_t *Path, const void *Data, size_t Bytes)
{
  size_t length = wcslen(Path);
  wchar_t *temporary = static_cast<wchar_t *>(malloc((length + 5) * sizeof(wchar_t)));
  if (temporary == NULL)
    return false;
  memcpy(temporary, Path, length * sizeof(wchar_t));
  memcpy(temporary + length, L".new", 5 * sizeof(wchar_t));
  HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  bool ok = file != INVALID_HANDLE_VALUE;
  if (ok) {
    DWORD written = 0;
    ok = WriteFile(file, Data, (DWORD)Bytes, &written, NULL) && written == Bytes;
    CloseHandle(file);
    ok = ok && MoveFileExW(temporary, Path, MOVEFILE_REPLACE_EXISTING);
    if (!ok)
      DeleteFileW(temporary);
  }
  free(temporary);
  return ok;
}

void HostErrorWrite(const char *Text)
{
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (error != NULL && error != INVALID_HANDLE_VALUE)
    WriteFile(error, Text, (DWORD)strlen(Text), &written, NULL);
}

void HostProcessTerminate(uint32_t Code)
{
  TerminateProcess(GetCurrentProcess(), Code);
  for (;;)
    ExitProcess(Code);
}
