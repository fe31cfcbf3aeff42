/*
 * about_box.cpp - the About box's dialog procedure.
 */
#include "panel/controls/about_box.h"

#include "panel/controls/wnd_base.h"

#include <new>
#include <shellapi.h>

// Runs a modal dialog whose clickable parts are two link-button controls laid over it.
// WM_INITDIALOG creates them and keeps them in a record in the dialog's DWLP_USER slot, and
// WM_DESTROY frees them. Their clicks return as WM_COMMAND, which ends the dialog or calls through
// AboutOpenPage.
AboutPageOpener AboutOpenPage = OpenPageInBrowser;

/* The dialog's record of its hot areas; either may be missing. */
typedef struct AboutBoxData {
  CCtrlLinkBtn *Close;
  CCtrlLinkBtn *Link;
} AboutBoxData;

void OpenPageInBrowser(const char *Address) { ShellExecuteA(NULL, "open", Address, NULL, NULL, SW_SHOWDEFAULT); }

// The caller owns the returned control. When its window cannot be made, the object is deleted here
// and NULL is returned.
static CCtrlLinkBtn *CreateHotArea(HWND Dialog, int Identifier, int X, int Y, int Width, int Height, int SourceX,
                                   int SourceY, const char *Text)
{
  CCtrlLinkBtn *area = new (std::nothrow) CCtrlLinkBtn();
  if (area == NULL)
    return NULL;
  HINSTANCE instance = (HINSTANCE)GetWindowLongPtrA(Dialog, GWLP_HINSTANCE);
  if (!area->CreateControl(instance, Dialog, Identifier, X, Y, Width, Height, SourceX, SourceY, Text, 0)) {
    delete area;
    return NULL;
  }
  return area;
}

static void DestroyHotAreas(HWND Dialog)
{
  AboutBoxData *data = (AboutBoxData *)GetWindowLongPtrA(Dialog, DWLP_USER);
  /* No record when the box's creation did not get as far as making it. */
  if (data == NULL)
    return;
  // Emptied before the deletes, so a second call finds no record and frees nothing twice.
  SetWindowLongPtrA(Dialog, DWLP_USER, 0);
  delete data->Close;
  delete data->Link;
  delete data;
}

INT_PTR CALLBACK AboutDlgProc(HWND Dialog, UINT Message, WPARAM WParam, LPARAM LParam)
{
  (void)LParam;
  switch (Message) {
  case WM_INITDIALOG: {
    AboutBoxData *data = new (std::nothrow) AboutBoxData;
    if (data != NULL) {
      data->Close = CreateHotArea(Dialog, ABOUT_CLOSE_ID, 100, 172, 70, 20, 108, 170, "         ");
      data->Link = CreateHotArea(Dialog, ABOUT_LINK_ID, 60, 140, 155, 20, 70, 140, "                  ");
      SetWindowLongPtrA(Dialog, DWLP_USER, (LONG_PTR)data);
    }
    return TRUE;
  }
  case WM_COMMAND:
    switch (LOWORD(WParam)) {
    case 0:
      return FALSE;
    case IDOK:
    case IDCANCEL:
      // The identifier becomes the dialog's result. ABOUT_CLOSE_ID is 1, the same as IDOK, so the
      // close area ends the box through this case.
      EndDialog(Dialog, LOWORD(WParam));
      return TRUE;
    case ABOUT_LINK_ID:
      // A notification code of 0 is a click, and other codes from the area open nothing.
      if (HIWORD(WParam) == 0)
        AboutOpenPage(ABOUT_SUPPORT_PAGE);
      return FALSE;
    }
    return FALSE;
  case WM_DESTROY:
    DestroyHotAreas(Dialog);
    return FALSE;
  }
  return FALSE;
}

INT_PTR ShowAboutBox(HINSTANCE Instance, HWND Owner)
{
  return DialogBoxParamA(Instance, MAKEINTRESOURCEA(ABOUT_DIALOG), Owner, AboutDlgProc, 0);
}
