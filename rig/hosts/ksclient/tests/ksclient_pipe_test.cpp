/*
 * ksclient_pipe_test - vkks, the kernel-streaming client program, in a
 * process of its own against the port class test drivers in another
 * (ksmachine_host), over the machine's pipe: the METHOD_NEITHER requests
 * and the pin create go through the pipe, and the machine reaches the
 * program's buffers through its process handle.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/support/test_bound.h"

#include <string>

namespace {

const DWORD RUN_MS = 20000;
const ULONG RAMP_BYTES = 12000;

std::wstring BinDir(void)
{
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(NULL, path, MAX_PATH);
  std::wstring dir = path;
  return dir.substr(0, dir.rfind(L'\\') + 1);
}

HANDLE Start(const std::wstring &CommandLine)
{
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  std::wstring line = CommandLine;
  if (!CreateProcessW(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info))
    return NULL;
  CloseHandle(info.hThread);
  return info.hProcess;
}

/* The exit code of a program once it has ended (~0u: it did not in time). */
DWORD Finish(HANDLE Process, DWORD Milliseconds)
{
  DWORD code = ~0u;
  if (WaitForSingleObject(Process, Milliseconds) == WAIT_OBJECT_0)
    GetExitCodeProcess(Process, &code);
  else
    TerminateProcess(Process, 99);
  CloseHandle(Process);
  return code;
}

DWORD RunVkks(const std::wstring &Arguments)
{
  HANDLE process = Start(L"\"" + BinDir() + L"vkks.exe\" " + Arguments);
  return process != NULL ? Finish(process, RUN_MS) : ~0u;
}

TEST(KsClientPipeTest, PlaysAndRecordsThroughTheMachinesPipe)
{
  wchar_t pipe[64];
  swprintf(pipe, 64, L"\\\\.\\pipe\\ksclient_pipe_test_%lu", (unsigned long)GetCurrentProcessId());
  ASSERT_TRUE(SetEnvironmentVariableW(L"VKMACHINE_PIPE", pipe));
  vktest::WaitingFor waiting("vkks and ksmachine_host over the machine's pipe");
  HANDLE host = Start(L"\"" + BinDir() + L"ksmachine_host.exe\" " + pipe + L" " + std::to_wstring(RAMP_BYTES));
  ASSERT_NE(host, nullptr);
  /* The machine answers once its pipe is there. */
  DWORD listed = ~0u;
  for (int i = 0; i < 100 && listed != 0; i++) {
    if (!WaitNamedPipeW(pipe, 100))
      Sleep(50);
    else
      listed = RunVkks(L"list");
  }
  EXPECT_EQ(listed, 0u) << "vkks list against the machine";
  EXPECT_EQ(RunVkks(L"play TestWave1 0 " + std::to_wstring(RAMP_BYTES)), 0u);
  std::wstring file = BinDir() + L"ksclient_pipe_test.raw";
  EXPECT_EQ(RunVkks(L"record TestWave1 2 5000 \"" + file + L"\""), 0u);
  HANDLE in = CreateFileW(file.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  std::vector<unsigned char> recorded(6000);
  DWORD got = 0;
  ReadFile(in, recorded.data(), (DWORD)recorded.size(), &got, NULL);
  CloseHandle(in);
  DeleteFileW(file.c_str());
  ASSERT_EQ(got, 5000u);
  for (DWORD i = 0; i < got; i++)
    ASSERT_EQ(recorded[i], (unsigned char)(i % 2 == 0 ? (i / 2) & 0xFF : (i / 2) >> 8)) << "byte " << i;
  EXPECT_EQ(RunVkks(L"play NoSuchFilter 0 100"), 1u);
  /* vkmachine's own client asks the machine to shut down. */
  HANDLE stop = Start(L"\"" + BinDir() + L"vkmachine.exe\" --stop --pipe " + pipe);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(Finish(stop, RUN_MS), 0u);
  EXPECT_EQ(Finish(host, RUN_MS), 0u) << "the machine's check of the ramp it received, and its clean shutdown";
}

} // namespace
