/*
 * debug_log.h - the DLL's debug log and the timer resolution it holds.
 *
 * The one log object, g_debugLog, is built when the DLL loads and taken
 * down when it unloads; between the two the DLL holds the system timer
 * resolution at 1 ms, before any driver object exists and after the last
 * one is gone. The log itself stays closed unless a developer opens it:
 * then it is an HTML file next to the host program that receives a head and
 * a tail, while its entries go to the debugger output. Nothing in the
 * driver opens it, so no file is ever created in normal use.
 */
#ifndef VK_ASIO_DEBUG_LOG_H
#define VK_ASIO_DEBUG_LOG_H

#include <windows.h>

#include <stdio.h>

#define DEBUG_LOG_PATH_CHARS MAX_PATH
#define DEBUG_LOG_TEXT_CHARS 1024

/* Entry levels: a log at level L writes the entries of levels 1 to L. */
enum DebugLogLevel { LOG_NOTHING = 0, LOG_ERRORS = 1, LOG_INFORMATION = 2, LOG_DEVICE_INFORMATION = 3 };

struct CDebugLog {
  CRITICAL_SECTION Lock;
  FILE *File; /* NULL while closed */
  char m_FileName[DEBUG_LOG_PATH_CHARS];
  int Level;                        /* LOG_NOTHING unless raised */
  char Title[DEBUG_LOG_PATH_CHARS]; /* printed in every entry */
  int Number;                       /* printed in every entry */
  DWORD LastEntryTime;              /* timeGetTime of the last entry */
  DWORD EntryCount;

  CDebugLog();
  ~CDebugLog();
};

extern CDebugLog g_debugLog;

/* Opens FileName, in the folder of the host program's executable, for
 * appending and writes the head; an open file is closed first. */
BOOL DebugLogOpen(CDebugLog *Log, const char *FileName);
/* Writes the tail and closes the file, if one is open. */
void DebugLogClose(CDebugLog *Log);

void DebugLogSetLevel(CDebugLog *Log, int Level);
void DebugLogSetTitle(CDebugLog *Log, const char *Title);
/* The title becomes the file-name part of Path (after its last backslash). */
void DebugLogSetTitleFromPath(CDebugLog *Log, const char *Path);

/* The caller enters the log's lock with DebugLogEnter; each of the three
 * entry routines leaves it, so that one entry is written whole. They keep
 * the thread's last error. */
void DebugLogEnter(CDebugLog *Log);
void LogDevInfo(CDebugLog *Log, const char *Format, ...);
void LogError(CDebugLog *Log, const char *Format, ...);
void LogInfo(CDebugLog *Log, const char *Format, ...);

/* One entry to the debugger output, only while the file is open. */
void WriteEntry(CDebugLog *Log, const char *Kind, const char *Text);

/* Debugger output: a line, or a line with the milliseconds since the
 * previous timed line. */
void DebugPrint(const char *Format, ...);
void DebugPrintTimed(const char *Format, ...);

/* Replaces every line feed and carriage return of Text by "|". */
void ReplaceLineBreaks(char *Text);

#endif
