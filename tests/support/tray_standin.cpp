/*
 * tray_standin.cpp - the tray window's requests, and the tray on a thread
 * of its own.
 */
#include "tests/support/tray_standin.h"

#include <string.h>

namespace {

const DWORD THREAD_WAIT_MS = 20000;
const char TRAY_CLASS[] = "Shell_TrayWnd";

LRESULT CALLBACK ThreadTrayProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
  if (Message == WM_NCCREATE)
    SetWindowLongPtrA(Window, GWLP_USERDATA, (LONG_PTR)((CREATESTRUCTA *)LParam)->lpCreateParams);
  TrayThread *tray = (TrayThread *)GetWindowLongPtrA(Window, GWLP_USERDATA);
  if (Message == WM_COPYDATA && tray != NULL) {
    std::lock_guard<std::mutex> hold(tray->Lock);
    tray->Notices.push_back(TrayNoticeOf((const COPYDATASTRUCT *)LParam));
    return TRUE;
  }
  return DefWindowProcA(Window, Message, WParam, LParam);
}

DWORD WINAPI TrayThreadMain(LPVOID Context)
{
  TrayThread *tray = (TrayThread *)Context;
  if (SetThreadDesktop(tray->Desktop)) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = ThreadTrayProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = TRAY_CLASS;
    RegisterClassA(&wc);
    tray->Window = CreateWindowExA(0, TRAY_CLASS, "", WS_POPUP, 0, 0, 1, 1, NULL, NULL, wc.hInstance, tray);
  }
  /* The queue exists before the starter may post the thread its quit. */
  MSG msg;
  PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE);
  bool running = tray->Window != NULL;
  SetEvent(tray->Ready);
  while (running && GetMessageA(&msg, NULL, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  if (tray->Window != NULL)
    DestroyWindow(tray->Window);
  return 0;
}

} // namespace

TrayNotice TrayNoticeOf(const COPYDATASTRUCT *Data)
{
  TrayNotice n = {};
  n.Request = (DWORD)Data->dwData;
  if (Data->cbData >= sizeof(TrayRecordHead)) {
    TrayRecordHead head;
    memcpy(&head, Data->lpData, sizeof head);
    n.Window = head.Window;
    n.Id = head.Id;
    n.Flags = head.Flags;
    n.CallbackMessage = head.CallbackMessage;
    for (int i = 0; i < 128 && head.Tip[i] != 0; i++)
      n.Tip += (char)head.Tip[i];
  }
  return n;
}

bool TrayThreadStart(TrayThread *T, HDESK Desktop)
{
  T->Desktop = Desktop;
  T->Ready = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (T->Ready == NULL)
    return false;
  T->Thread = CreateThread(NULL, 0, TrayThreadMain, T, 0, &T->ThreadId);
  return T->Thread != NULL && WaitForSingleObject(T->Ready, THREAD_WAIT_MS) == WAIT_OBJECT_0 && T->Window != NULL;
}

std::vector<TrayNotice> TrayThreadNotices(TrayThread *T)
{
  std::lock_guard<std::mutex> hold(T->Lock);
  return T->Notices;
}

void TrayThreadStop(TrayThread *T)
{
  if (T->Thread != NULL) {
    PostThreadMessageA(T->ThreadId, WM_QUIT, 0, 0);
    WaitForSingleObject(T->Thread, THREAD_WAIT_MS);
    CloseHandle(T->Thread);
    T->Thread = NULL;
  }
  if (T->Ready != NULL) {
    CloseHandle(T->Ready);
    T->Ready = NULL;
  }
  T->Desktop = NULL;
  T->Window = NULL;
}
