/*
 * tray_standin.h - the shell's notification area as a test stands it in:
 * a window of the shell's tray class on a desktop of the test's own, which
 * the shell's icon calls of every program on that desktop find and hand
 * their request to as WM_COPYDATA. It stands in for the desktop process's
 * own tray, on which those calls would wait.
 */
#ifndef VK_TESTS_SUPPORT_TRAY_STANDIN_H
#define VK_TESTS_SUPPORT_TRAY_STANDIN_H

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

/* One request the tray received. */
struct TrayNotice {
  DWORD Request; /* NIM_ADD, NIM_MODIFY, NIM_DELETE */
  LONG Window;
  UINT Id;
  UINT Flags;
  UINT CallbackMessage;
  std::string Tip;
};

/* The head of the shell's request record: the window as 32 bits, the
 * identifier, the flags, the callback message and the tip in UTF-16. */
struct TrayRecordHead {
  LONG Window;
  UINT Id;
  UINT Flags;
  UINT CallbackMessage;
  WCHAR Tip[128];
};

/* The request a tray window's WM_COPYDATA carries. */
TrayNotice TrayNoticeOf(const COPYDATASTRUCT *Data);

/* The tray window on a thread of its own, on the test's desktop, so that
 * the test's own thread need not pump its messages. */
struct TrayThread {
  HDESK Desktop = NULL;
  HANDLE Thread = NULL;
  HANDLE Ready = NULL;
  DWORD ThreadId = 0;
  HWND Window = NULL;
  std::mutex Lock;
  std::vector<TrayNotice> Notices;
};

/* False when the window could not be made on Desktop. */
bool TrayThreadStart(TrayThread *T, HDESK Desktop);
/* The requests received so far, in order. */
std::vector<TrayNotice> TrayThreadNotices(TrayThread *T);
/* Ends the thread with its window. */
void TrayThreadStop(TrayThread *T);

#endif
