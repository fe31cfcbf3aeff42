/*
 * io_test.h - common ground of the I/O side tests of the rig kernel
 * (drivers, devices, IRPs, files, remove locks, registry, pool, debug
 * print, the verifier): the tests call the kernel's exports as a driver
 * does and drive the machine through the rig's test interface.
 */
#ifndef RIG_KERNEL_TESTS_IO_TEST_H
#define RIG_KERNEL_TESTS_IO_TEST_H

#include "ddk.h"
#include "rig/prelude/rig_inline.h"
#include "rig/kernel/rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

/* Every test runs on a freshly booted machine. */
class IoTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(RigBoot(), STATUS_SUCCESS); }
  void TearDown() override { RigShutdown(); }
};

/* A test of broken rules: bug checks are recorded, not fatal. */
class IoVerifierTest : public IoTest {
protected:
  void SetUp() override
  {
    IoTest::SetUp();
    RigVerifierRecord(1);
  }
  void TearDown() override
  {
    RigVerifierRecord(0);
    IoTest::TearDown();
  }
};

/* Every bug check recorded since the last call. */
inline std::vector<std::string> TakeBugChecks(void)
{
  std::vector<std::string> texts;
  char records[8][RIG_BUGCHECK_TEXT_CHARS];
  unsigned n;
  while ((n = RigVerifierTake(records, 8)) != 0)
    for (unsigned i = 0; i < n; i++)
      texts.push_back(records[i]);
  return texts;
}

/* Whether exactly one bug check came, and its text holds Part. */
inline ::testing::AssertionResult OneBugCheck(const char *Part)
{
  std::vector<std::string> texts = TakeBugChecks();
  if (texts.size() == 1 && texts[0].find(Part) != std::string::npos)
    return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "expected one bug check with \"" << Part << "\", got " << texts.size() << ":";
  for (const std::string &text : texts)
    failure << "\n  " << text;
  return failure;
}

/* Every debug print recorded since the last call. */
inline std::vector<RigDebugLine> TakeDebugLines(void)
{
  std::vector<RigDebugLine> lines(RigDebugLineCount());
  lines.resize(RigDebugLines(lines.data(), (ULONG)lines.size()));
  return lines;
}

/* A pool tag from its four characters as they lie in memory. */
constexpr ULONG Tag(const char (&Text)[5])
{
  return (ULONG)(UCHAR)Text[0] | ((ULONG)(UCHAR)Text[1] << 8) | ((ULONG)(UCHAR)Text[2] << 16) |
         ((ULONG)(UCHAR)Text[3] << 24);
}

/* Blocks in use with the tag. */
inline ULONG BlocksOf(const char (&Text)[5]) { return RigPoolBlocksInUse(Tag(Text), NULL); }

/* Loads a driver whose DriverEntry is part of the test. */
inline PDRIVER_OBJECT LoadEntry(DRIVER_INITIALIZE *Entry, const wchar_t *Service)
{
  PDRIVER_OBJECT driver = NULL;
  EXPECT_EQ(RigLoadDriverEntry(reinterpret_cast<RigDriverInitialize>(Entry), Service, &driver), STATUS_SUCCESS);
  return driver;
}

#endif
