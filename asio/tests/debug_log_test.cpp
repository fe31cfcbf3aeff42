/*
 * debug_log_test.cpp - the debug log: its file next to the program, with a
 * head and a tail only, entries counted by level while it is open, and
 * its text helpers.
 */
#include <gtest/gtest.h>

#include "asio/debug_log.h"

#include <stdio.h>
#include <string>

namespace {

const char LOG_NAME[] = "debug_log_test.html";

std::string ExecutableFolder()
{
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(NULL, path, sizeof(path));
  std::string folder(path, length);
  return folder.substr(0, folder.rfind('\\') + 1);
}

std::string ReadFile(const std::string &Path)
{
  std::string text;
  FILE *file = fopen(Path.c_str(), "rb");
  if (file == NULL)
    return text;
  char buffer[512];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0)
    text.append(buffer, got);
  fclose(file);
  return text;
}

class DebugLogTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    Path = ExecutableFolder() + LOG_NAME;
    DeleteFileA(Path.c_str());
  }
  void TearDown() override
  {
    DebugLogClose(&Log);
    DeleteFileA(Path.c_str());
  }

  /* Writes one entry of each kind and returns how many were counted. */
  DWORD EntriesAtLevel(int Level)
  {
    DebugLogSetLevel(&Log, Level);
    DWORD before = Log.EntryCount;
    DebugLogEnter(&Log);
    LogError(&Log, "error %d", 1);
    DebugLogEnter(&Log);
    LogInfo(&Log, "info %d", 2);
    DebugLogEnter(&Log);
    LogDevInfo(&Log, "device %d", 3);
    return Log.EntryCount - before;
  }

  CDebugLog Log;
  std::string Path;
};

} // namespace

TEST_F(DebugLogTest, StartsClosedAtLevelNothing)
{
  EXPECT_EQ(Log.File, nullptr);
  EXPECT_EQ(Log.Level, LOG_NOTHING);
  EXPECT_EQ(EntriesAtLevel(LOG_DEVICE_INFORMATION), 0u) << "a closed log counts nothing";
  EXPECT_EQ(GetFileAttributesA(Path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(DebugLogTest, OpenWritesTheHeadNextToTheProgramAndCloseTheTail)
{
  ASSERT_TRUE(DebugLogOpen(&Log, LOG_NAME));
  EXPECT_EQ(std::string(Log.m_FileName), Path);
  DebugLogClose(&Log);

  std::string text = ReadFile(Path);
  std::string head = "<HTML>\r\n<HEAD>\r\n<TITLE></TITLE>\r\n</HEAD>\r\n<BODY>" + Path + " ";
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
  std::string tail = "<HR>\r\n<TABLE>\r\n\r\n</TABLE>\r\n</BODY>\r\n</HTML>";
  ASSERT_GE(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  /* The time stamp between them: "YYYY-MM-DD HH:MM:SS". */
  EXPECT_EQ(text.size(), head.size() + 19 + tail.size());
}

TEST_F(DebugLogTest, EntriesGoToTheDebuggerNotToTheFile)
{
  ASSERT_TRUE(DebugLogOpen(&Log, LOG_NAME));
  EXPECT_EQ(EntriesAtLevel(LOG_DEVICE_INFORMATION), 3u);
  DebugLogClose(&Log);
  EXPECT_EQ(ReadFile(Path).find("error"), std::string::npos);
}

TEST_F(DebugLogTest, EachLevelWritesItsKindsOfEntry)
{
  ASSERT_TRUE(DebugLogOpen(&Log, LOG_NAME));
  EXPECT_EQ(EntriesAtLevel(LOG_NOTHING), 0u);
  EXPECT_EQ(EntriesAtLevel(LOG_ERRORS), 1u);
  EXPECT_EQ(EntriesAtLevel(LOG_INFORMATION), 2u);
  EXPECT_EQ(EntriesAtLevel(LOG_DEVICE_INFORMATION), 3u);
  EXPECT_EQ(EntriesAtLevel(LOG_DEVICE_INFORMATION + 1), 0u);
}

TEST_F(DebugLogTest, EntryRoutinesLeaveTheLockAndKeepTheLastError)
{
  ASSERT_TRUE(DebugLogOpen(&Log, LOG_NAME));
  DebugLogSetLevel(&Log, LOG_ERRORS);
  SetLastError(ERROR_FILE_NOT_FOUND);
  DebugLogEnter(&Log);
  LogError(&Log, "kept");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  /* Left: another thread can take the lock. */
  HANDLE thread = CreateThread(
      NULL, 0,
      [](LPVOID Context) -> DWORD {
        CDebugLog *log = static_cast<CDebugLog *>(Context);
        BOOL taken = TryEnterCriticalSection(&log->Lock);
        if (taken)
          LeaveCriticalSection(&log->Lock);
        return taken;
      },
      &Log, 0, NULL);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  DWORD taken = 0;
  GetExitCodeThread(thread, &taken);
  CloseHandle(thread);
  EXPECT_TRUE(taken);
}

TEST(DebugLogText, LineBreaksBecomeBars)
{
  char text[] = "one\ntwo\r\nthree\r";
  ReplaceLineBreaks(text);
  EXPECT_STREQ(text, "one|two||three|");
}

TEST(DebugLogText, TitleFromAPathIsItsFileName)
{
  CDebugLog log;
  DebugLogSetTitleFromPath(&log, "C:\\hosts\\bin\\host.exe");
  EXPECT_STREQ(log.Title, "host.exe");
  DebugLogSetTitleFromPath(&log, "plain");
  EXPECT_STREQ(log.Title, "plain");
}
