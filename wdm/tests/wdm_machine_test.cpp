/*
 * wdm_machine_test - the WDM driver in vkmachine, the emulated PC as a
 * program of its own in real time, and vkks, the kernel-streaming client
 * program, in another process over the machine's pipe: the client finds
 * the wave filters, plays through pair 1 and the 4-channel output and
 * records through pairs 1 and 2; then the machine shuts down cleanly.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "rig/hosts/vkmachine/tests/machine_process.h"
#include "tests/support/test_bound.h"

#include <string>

namespace {

std::wstring BinDir(void)
{
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(NULL, path, MAX_PATH);
  std::wstring dir = path;
  return dir.substr(0, dir.rfind(L'\\') + 1);
}

TEST(WdmMachineTest, VkksPlaysAndRecordsThroughTheFiltersInVkmachine)
{
  vktest::WaitingFor waiting("vkmachine and vkks over the machine's pipe");
  MachineProcess machine = {};
  ASSERT_TRUE(MachineStart(&machine)) << "the machine answers";
  EXPECT_EQ(VkksRun(L"list"), 0u);
  /* The card starts at its factory rate, 44100 Hz. */
  EXPECT_EQ(VkksRun(L"play KWO_Wave1_44 0 40000"), 0u);
  EXPECT_EQ(VkksRun(L"play KWO_Wave1_44 4 40000"), 0u);
  EXPECT_EQ(VkksRun(L"play KWO_Wave3_44 0 40000"), 0u);
  for (const wchar_t *pair : {L"KWO_Wave1_44", L"KWO_Wave2_44"}) {
    std::wstring file = BinDir() + L"wdm_machine_test.raw";
    EXPECT_EQ(VkksRun((std::wstring(L"record ") + pair + L" 2 20000 \"" + file + L"\"").c_str()), 0u);
    HANDLE in = CreateFileW(file.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(in, NULL), 20000u);
    CloseHandle(in);
    DeleteFileW(file.c_str());
  }
  EXPECT_EQ(VkksRun(L"play KWO_Wave1_48 0 100"), 1u) << "no filter of another rate";
  EXPECT_EQ(MachineStop(&machine), 0u) << "the machine's clean shutdown, no leak at the drivers' unload";
}

} // namespace
