/*
 * pipe_message.cpp - whole messages on a message-mode pipe: a message is
 * written in one write (so the reader gets it in one piece) and read in as
 * many reads as it takes.
 */
#include "rig/bridge/pipe_message.h"

#include "rig/bridge/pipe_protocol.h"

#include <string.h>

namespace {

const ULONG READ_CHUNK = 4096;
const DWORD NAME_CHARS = 256;
const DWORD BUSY_WAIT_MS = 2000;
const int CONNECT_ATTEMPTS = 5;

} // namespace

std::wstring PipeMachineName(const wchar_t *Name)
{
  wchar_t variable[NAME_CHARS];
  if (Name == NULL) {
    DWORD chars = GetEnvironmentVariableW(PIPE_NAME_VARIABLE, variable, NAME_CHARS);
    if (chars == 0 || chars >= NAME_CHARS)
      return PIPE_DEFAULT_NAME;
    Name = variable;
  }
  if (Name[0] == L'\\')
    return Name;
  return std::wstring(PIPE_PREFIX) + Name;
}

std::wstring PipeTraceName(const std::wstring &Pipe)
{
  return L"vkmachine_trace_" + Pipe.substr(Pipe.find_last_of(L'\\') + 1);
}

bool PipeMessageWrite(HANDLE Pipe, const void *Head, ULONG HeadBytes, const void *Data, ULONG DataBytes)
{
  std::vector<BYTE> message((size_t)HeadBytes + DataBytes);
  memcpy(message.data(), Head, HeadBytes);
  if (DataBytes != 0)
    memcpy(message.data() + HeadBytes, Data, DataBytes);
  DWORD written = 0;
  return WriteFile(Pipe, message.data(), (DWORD)message.size(), &written, NULL) && written == message.size();
}

bool PipeMessageRead(HANDLE Pipe, std::vector<BYTE> *Message, ULONG MaxBytes)
{
  Message->clear();
  for (;;) {
    size_t have = Message->size();
    if (have >= MaxBytes)
      return false;
    ULONG chunk = MaxBytes - (ULONG)have < READ_CHUNK ? MaxBytes - (ULONG)have : READ_CHUNK;
    Message->resize(have + chunk);
    DWORD got = 0;
    BOOL whole = ReadFile(Pipe, Message->data() + have, chunk, &got, NULL);
    Message->resize(have + got);
    if (whole)
      return true;
    if (GetLastError() != ERROR_MORE_DATA)
      return false;
  }
}

HANDLE PipeConnect(const wchar_t *Name, PipeOpenRoutine Open)
{
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < CONNECT_ATTEMPTS && pipe == INVALID_HANDLE_VALUE; attempt++) {
    pipe = Open(Name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (pipe == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY)
      return NULL;
    if (pipe == INVALID_HANDLE_VALUE)
      WaitNamedPipeW(Name, BUSY_WAIT_MS);
  }
  if (pipe == INVALID_HANDLE_VALUE)
    return NULL;
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, NULL, NULL)) {
    CloseHandle(pipe);
    return NULL;
  }
  return pipe;
}
