/*
 * wnd_base.h - the window-object classes: an object owns one child window
 * of WNDBASE_CLASS, whose procedure finds the object through the window's
 * GWLP_USERDATA and hands it the paint and every other message.
 *
 *   CWndBase > CCtrlBase > CCtrlLinkBtn, CCtrlTextBtn, CCtrlImageBtn
 *
 * An object lives on the heap; its destructor destroys its window if the
 * window still exists. A window destroyed first (with its parent) clears
 * its binding at WM_DESTROY, so that no message reaches the object after.
 */
#ifndef VK_PANEL_CONTROLS_WND_BASE_H
#define VK_PANEL_CONTROLS_WND_BASE_H

#include "panel/controls/kit.h"

#define WNDBASE_CLASS      "WndBaseClass"
#define WNDBASE_TEXT_CHARS 256
#define LINK_TEXT_COLOUR   0xA07050

BOOL RegisterWndBaseClass(HINSTANCE Instance);
LRESULT CALLBACK WndBaseProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);

class CWndBase {
public:
  CWndBase();
  virtual ~CWndBase();
  virtual BOOL CreateWnd(HINSTANCE Instance, HWND Parent, int Identifier, int X, int Y, int Width, int Height);
  virtual void ShowWnd(int Flag);
  virtual void OnPaint(HDC Dc) = 0;
  virtual LRESULT OnMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);

  HWND Parent;
  HWND Window;
  int Shown;
};

class CCtrlBase : public CWndBase {
public:
  CCtrlBase();
  virtual void OnPaint(HDC Dc) = 0;
  virtual void SetFocusState(int Value);
  virtual void SetCheck(int Value);

  int CheckState;
  int FocusState;

protected:
  /* Messages that the buttons answer alike. */
  LRESULT CheckMessage(UINT Message, WPARAM WParam);
  /* The check messages, and the pointer's: a move takes the focus, a
   * press the capture, and every release posts the command. TRUE, with
   * the answer, when Message was one of these. */
  BOOL ClickMessage(HWND Target, UINT Message, WPARAM WParam, LRESULT *Answer);
  void PostCommand(WORD Code);
  /* WM_SETFOCUS / WM_KILLFOCUS: the focus state, a notification, a repaint. */
  LRESULT NotifyFocus(UINT Message);
};

class CCtrlLinkBtn : public CCtrlBase {
public:
  CCtrlLinkBtn();
  BOOL CreateControl(HINSTANCE Instance, HWND Parent, int Identifier, int X, int Y, int Width, int Height, int SourceX,
                     int SourceY, const char *Text, int Format);
  virtual void OnPaint(HDC Dc);
  virtual LRESULT OnMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);

  char Text[WNDBASE_TEXT_CHARS];
  int Format;
  int Width;
  int Height;
  int SourceX;
  int SourceY;
  HBITMAP Picture; /* from the cache */
};

class CCtrlTextBtn : public CCtrlBase {
public:
  CCtrlTextBtn();
  virtual ~CCtrlTextBtn();
  BOOL CreateControl(HINSTANCE Instance, HWND Parent, int Identifier, int X, int Y, int Width, int Height,
                     const char *Text, int Format);
  virtual void OnPaint(HDC Dc);
  virtual LRESULT OnMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);

  char Text[WNDBASE_TEXT_CHARS];
  int Format;
  COLORREF TextColour1;
  COLORREF Background1;
  COLORREF TextColour0;
  COLORREF Background0;
  COLORREF FocusBackground;
  HFONT Font; /* owned */
};

class CCtrlImageBtn : public CCtrlBase {
public:
  CCtrlImageBtn();
  BOOL CreateControl(HINSTANCE Instance, HWND Parent, int Identifier, int X, int Y, const char *NormalName,
                     const char *PressedName);
  virtual void OnPaint(HDC Dc);
  virtual LRESULT OnMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);

  HBITMAP Normal;  /* from the cache */
  HBITMAP Pressed; /* from the cache */
  int Width;
  int Height;
};

#endif
