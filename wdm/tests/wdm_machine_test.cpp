/*
 * wdm_machine_test - the WDM driver in vkmachine, the emulated PC as a
 * program of its own in real time, and vkks, the kernel-streaming client
 * program, in another process over the machine's pipe: the client finds
 * the wave filters, plays through pair 1 and the 4-channel output and
 * records through pairs 1 and 2; then the machine shuts down cleanly.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/support/test_bound.h"

#include <string>

namespace {

const DWORD RUN_MS = 30000;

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

/* The exit code of a program once it has ended (~0u: it did not in time,
 * and it is ended). */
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

DWORD RunProgram(const std::wstring &Program, const std::wstring &Arguments)
{
  HANDLE process = Start(L"\"" + BinDir() + Program + L"\" " + Arguments);
  return process != NULL ? Finish(process, RUN_MS) : ~0u;
}

TEST(WdmMachineTest, VkksPlaysAndRecordsThroughTheFiltersInVkmachine)
{
  wchar_t pipe[64];
  swprintf(pipe, 64, L"\\\\.\\pipe\\wdm_machine_test_%lu", (unsigned long)GetCurrentProcessId());
  ASSERT_TRUE(SetEnvironmentVariableW(L"VKMACHINE_PIPE", pipe));
  vktest::WaitingFor waiting("vkmachine and vkks over the machine's pipe");
  HANDLE machine = Start(L"\"" + BinDir() + L"vkmachine.exe\" --pipe " + pipe + L" --clock real");
  ASSERT_NE(machine, nullptr);
  ASSERT_EQ(RunProgram(L"vkmachine.exe", std::wstring(L"--wait 20 --pipe ") + pipe), 0u) << "the machine answers";
  EXPECT_EQ(RunProgram(L"vkks.exe", L"list"), 0u);
  /* The card starts at its factory rate, 44100 Hz. */
  EXPECT_EQ(RunProgram(L"vkks.exe", L"play KWO_Wave1_44 0 40000"), 0u);
  EXPECT_EQ(RunProgram(L"vkks.exe", L"play KWO_Wave1_44 4 40000"), 0u);
  EXPECT_EQ(RunProgram(L"vkks.exe", L"play KWO_Wave3_44 0 40000"), 0u);
  for (const wchar_t *pair : {L"KWO_Wave1_44", L"KWO_Wave2_44"}) {
    std::wstring file = BinDir() + L"wdm_machine_test.raw";
    EXPECT_EQ(RunProgram(L"vkks.exe", std::wstring(L"record ") + pair + L" 2 20000 \"" + file + L"\""), 0u);
    HANDLE in = CreateFileW(file.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(in, NULL), 20000u);
    CloseHandle(in);
    DeleteFileW(file.c_str());
  }
  EXPECT_EQ(RunProgram(L"vkks.exe", L"play KWO_Wave1_48 0 100"), 1u) << "no filter of another rate";
  EXPECT_EQ(RunProgram(L"vkmachine.exe", std::wstring(L"--stop --pipe ") + pipe), 0u);
  EXPECT_EQ(Finish(machine, RUN_MS), 0u) << "the machine's clean shutdown";
}

} // namespace
