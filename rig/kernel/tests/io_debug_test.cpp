/*
 * The debug print: each call is one record with its component and level,
 * read back (and so cleared) in order, and bounded in number.
 */
#include "rig/kernel/tests/io_test.h"

#include <string.h>

// Checks the log that the kernel keeps of debug prints: what one record holds, how reading takes
// records from the oldest end, how many are kept, and what boot and shutdown do to them. Each test
// prints with DbgPrint or DbgPrintEx, reads back through RigDebugLines or TakeDebugLines, and asks
// RigDebugLineCount what is left.
class DebugTest : public IoTest {};

TEST_F(DebugTest, EachCallIsOneRecordWithItsComponentAndLevel)
{
  DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "[ %ws Drv]\n", L"NAME");
  DbgPrint("plain %d", 7);
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "\nline one\nline two\n");
  std::vector<RigDebugLine> lines = TakeDebugLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Component, (ULONG)DPFLTR_IHVAUDIO_ID);
  EXPECT_EQ(lines[0].Level, (ULONG)DPFLTR_ERROR_LEVEL);
  EXPECT_STREQ(lines[0].Text, "[ NAME Drv]\n");
  // DbgPrint takes neither component nor level, so its record gets the default component at the
  // info level.
  EXPECT_EQ(lines[1].Component, (ULONG)DPFLTR_DEFAULT_ID);
  EXPECT_EQ(lines[1].Level, (ULONG)DPFLTR_INFO_LEVEL);
  EXPECT_STREQ(lines[1].Text, "plain 7");
  EXPECT_EQ(lines[2].Level, (ULONG)DPFLTR_TRACE_LEVEL);
  EXPECT_STREQ(lines[2].Text, "\nline one\nline two\n");
  EXPECT_EQ(RigDebugLineCount(), 0u) << "reading takes the records away";
}

TEST_F(DebugTest, ReadingFewerLeavesTheRestInOrder)
{
  for (int i = 0; i < 5; i++)
    DbgPrint("#%d", i);
  RigDebugLine lines[2];
  ASSERT_EQ(RigDebugLines(lines, 2), 2u);
  EXPECT_STREQ(lines[0].Text, "#0");
  EXPECT_STREQ(lines[1].Text, "#1");
  EXPECT_EQ(RigDebugLineCount(), 3u);
  ASSERT_EQ(RigDebugLines(lines, 1), 1u);
  EXPECT_STREQ(lines[0].Text, "#2");
  RigDebugClear();
  EXPECT_EQ(RigDebugLineCount(), 0u);
}

TEST_F(DebugTest, OnlyTheNewestRecordsAreKept)
{
  const int extra = 10;
  // Ten prints more than the log holds push out the ten oldest, #0 to #9, so the first record read
  // back must be #10.
  for (int i = 0; i < RIG_DEBUG_LINES_KEPT + extra; i++)
    DbgPrint("#%d", i);
  EXPECT_EQ(RigDebugLineCount(), (ULONG)RIG_DEBUG_LINES_KEPT);
  RigDebugLine first;
  ASSERT_EQ(RigDebugLines(&first, 1), 1u);
  EXPECT_STREQ(first.Text, ("#" + std::to_string(extra)).c_str());
}

TEST_F(DebugTest, BootStartsWithAnEmptyLogAndShutdownKeepsIt)
{
  DbgPrint("before shutdown");
  RigShutdown();
  EXPECT_EQ(RigDebugLineCount(), 1u);
  ASSERT_EQ(RigBoot(), STATUS_SUCCESS);
  EXPECT_EQ(RigDebugLineCount(), 0u);
}
