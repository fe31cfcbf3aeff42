/*
 * debug_log.cpp - the DLL's debug log, and the 1 ms timer resolution held
 * from load to unload by the log object's construction and destruction.
 */
#include "asio/debug_log.h"

#include <mmsystem.h>

#include <stdarg.h>
#include <string.h>
#include <time.h>

/* The resolution the DLL holds while it is loaded, in milliseconds. */
static const UINT HELD_TIMER_PERIOD_MS = 1;

static const char LOG_HEAD[] = "<HTML>\r\n<HEAD>\r\n<TITLE></TITLE>\r\n</HEAD>\r\n<BODY>%s %s<HR>\r\n<TABLE>\r\n";
static const char LOG_TAIL[] = "\r\n</TABLE>\r\n</BODY>\r\n</HTML>";

CDebugLog g_debugLog;

CDebugLog::CDebugLog() : File(NULL), Level(LOG_NOTHING), Number(0), LastEntryTime(0), EntryCount(0)
{
  InitializeCriticalSection(&Lock);
  m_FileName[0] = '\0';
  Title[0] = '\0';
  timeBeginPeriod(HELD_TIMER_PERIOD_MS);
}

CDebugLog::~CDebugLog()
{
  DebugLogClose(this);
  DeleteCriticalSection(&Lock);
  timeEndPeriod(HELD_TIMER_PERIOD_MS);
}

static void CopyText(char *Target, size_t TargetChars, const char *Source)
{
  snprintf(Target, TargetChars, "%s", Source);
}

/* The folder of the process's executable with its final backslash. */
static BOOL ExecutableFolder(char *Folder, size_t FolderChars)
{
  DWORD length = GetModuleFileNameA(NULL, Folder, (DWORD)FolderChars);
  if (length == 0 || length >= FolderChars)
    return FALSE;
  char *backslash = strrchr(Folder, '\\');
  if (backslash == NULL)
    return FALSE;
  backslash[1] = '\0';
  return TRUE;
}

BOOL DebugLogOpen(CDebugLog *Log, const char *FileName)
{
  DebugLogClose(Log);
  char path[DEBUG_LOG_PATH_CHARS];
  if (!ExecutableFolder(path, sizeof(path)))
    return FALSE;
  if (snprintf(Log->m_FileName, sizeof(Log->m_FileName), "%s%s", path, FileName) >= (int)sizeof(Log->m_FileName))
    return FALSE;
  DebugPrint("ASIO file: %s", FileName);
  DebugPrint("ASIO m_FileName %s", Log->m_FileName);
  Log->File = fopen(Log->m_FileName, "ab");
  if (Log->File == NULL)
    return FALSE;
  char stamp[32];
  time_t now = time(NULL);
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", localtime(&now));
  fprintf(Log->File, LOG_HEAD, Log->m_FileName, stamp);
  Log->LastEntryTime = timeGetTime();
  return TRUE;
}

void DebugLogClose(CDebugLog *Log)
{
  if (Log->File == NULL)
    return;
  fputs(LOG_TAIL, Log->File);
  fclose(Log->File);
  Log->File = NULL;
}

void DebugLogSetLevel(CDebugLog *Log, int Level) { Log->Level = Level; }

void DebugLogSetTitle(CDebugLog *Log, const char *Title) { CopyText(Log->Title, sizeof(Log->Title), Title); }

void DebugLogSetTitleFromPath(CDebugLog *Log, const char *Path)
{
  const char *backslash = strrchr(Path, '\\');
  DebugLogSetTitle(Log, backslash != NULL ? backslash + 1 : Path);
}

void DebugLogEnter(CDebugLog *Log) { EnterCriticalSection(&Log->Lock); }

void ReplaceLineBreaks(char *Text)
{
  for (; *Text != '\0'; Text++) {
    if (*Text == '\n' || *Text == '\r')
      *Text = '|';
  }
}

void WriteEntry(CDebugLog *Log, const char *Kind, const char *Text)
{
  if (Log->File == NULL)
    return;
  Log->EntryCount++;
  DWORD now = timeGetTime();
  DWORD elapsed = now - Log->LastEntryTime;
  Log->LastEntryTime = now;
  char line[DEBUG_LOG_TEXT_CHARS + 2 * DEBUG_LOG_PATH_CHARS];
  snprintf(line, sizeof(line), "%8d- %d %s %s %4d %s\r\n", (int)Log->EntryCount, (int)elapsed, Kind, Log->Title,
           Log->Number, Text);
  OutputDebugStringA(line);
}

/* One entry of Kind when the log's level is within [Lowest, 3]; leaves
 * the lock that the caller entered. */
static void LogEntry(CDebugLog *Log, int Lowest, const char *Kind, const char *Format, va_list Arguments)
{
  DWORD lastError = GetLastError();
  if (Log->Level >= Lowest && Log->Level <= LOG_DEVICE_INFORMATION) {
    char text[DEBUG_LOG_TEXT_CHARS + 1];
    vsnprintf(text, sizeof(text), Format, Arguments);
    ReplaceLineBreaks(text);
    WriteEntry(Log, Kind, text);
  }
  LeaveCriticalSection(&Log->Lock);
  SetLastError(lastError);
}

void LogDevInfo(CDebugLog *Log, const char *Format, ...)
{
  va_list arguments;
  va_start(arguments, Format);
  LogEntry(Log, LOG_DEVICE_INFORMATION, "DevInfo", Format, arguments);
  va_end(arguments);
}

void LogError(CDebugLog *Log, const char *Format, ...)
{
  va_list arguments;
  va_start(arguments, Format);
  LogEntry(Log, LOG_ERRORS, "Error", Format, arguments);
  va_end(arguments);
}

void LogInfo(CDebugLog *Log, const char *Format, ...)
{
  va_list arguments;
  va_start(arguments, Format);
  LogEntry(Log, LOG_INFORMATION, "Info", Format, arguments);
  va_end(arguments);
}

void DebugPrint(const char *Format, ...)
{
  char text[DEBUG_LOG_TEXT_CHARS + 2];
  va_list arguments;
  va_start(arguments, Format);
  int length = vsnprintf(text, DEBUG_LOG_TEXT_CHARS, Format, arguments);
  va_end(arguments);
  if (length < 0)
    return;
  if (length >= DEBUG_LOG_TEXT_CHARS)
    length = DEBUG_LOG_TEXT_CHARS - 1;
  text[length] = '\n';
  text[length + 1] = '\0';
  OutputDebugStringA(text);
}

void DebugPrintTimed(const char *Format, ...)
{
  static DWORD previous;
  DWORD now = timeGetTime();
  char text[DEBUG_LOG_TEXT_CHARS];
  va_list arguments;
  va_start(arguments, Format);
  vsnprintf(text, sizeof(text), Format, arguments);
  va_end(arguments);
  char line[DEBUG_LOG_TEXT_CHARS + 16];
  snprintf(line, sizeof(line), " [%8d] %s\n", (int)(now - previous), text);
  previous = now;
  OutputDebugStringA(line);
}
