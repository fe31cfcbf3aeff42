/*
 * about_box.h - the About box (dialog 103): the About picture with two hot
 * areas over it, one over the picture's close button that ends the box and
 * one over the web address that opens the support page.
 */
#ifndef VK_PANEL_CONTROLS_ABOUT_BOX_H
#define VK_PANEL_CONTROLS_ABOUT_BOX_H

#include <windows.h>

#define ABOUT_DIALOG       103
#define ABOUT_PICTURE_ID   2
#define ABOUT_CLOSE_ID     1
#define ABOUT_LINK_ID      0x803B
#define ABOUT_SUPPORT_PAGE "https://www.velk44.example/support"

INT_PTR CALLBACK AboutDlgProc(HWND Dialog, UINT Message, WPARAM WParam, LPARAM LParam);
/* Opens the About box modally over Owner; answers how it was ended. */
INT_PTR ShowAboutBox(HINSTANCE Instance, HWND Owner);

/* How the box opens a web page; tests put their own in its place. */
typedef void (*AboutPageOpener)(const char *Address);
extern AboutPageOpener AboutOpenPage;
void OpenPageInBrowser(const char *Address);

#endif
