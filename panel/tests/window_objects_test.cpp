/*
 * window_objects_test.cpp - the window-object classes and the About box.
 */
#include "panel/tests/kit_fixture.h"

#include <functional>
#include <string>

#include "panel/controls/about_box.h"
#include "panel/controls/wnd_base.h"
#include "tests/support/test_bound.h"

using namespace kittest;

namespace {

class WindowObjectTest : public KitTest {};

TEST_F(WindowObjectTest, ALinkAreaShowsItsSliceOfTheAboutPicture)
{
  CCtrlLinkBtn *link = new CCtrlLinkBtn();
  ASSERT_TRUE(link->CreateControl(Instance, Parent, 7, 10, 10, 70, 20, 108, 170, "         ", 0));
  EXPECT_EQ(GetWindowLongPtrA(link->Window, GWLP_USERDATA), (LONG_PTR)link);
  EXPECT_EQ(link->Parent, Parent);
  EXPECT_EQ(Difference(Capture(link->Window), Piece(BitmapImage(Bitmap("ABOUT_BMP")), 108, 170, 70, 20)), "");
  HWND window = link->Window;
  delete link;
  EXPECT_FALSE(IsWindow(window));
}

TEST_F(WindowObjectTest, ALinkAreaTakesTheFocusShowsTheHandAndPostsOnEveryRelease)
{
  CCtrlLinkBtn *link = new CCtrlLinkBtn();
  ASSERT_TRUE(link->CreateControl(Instance, Parent, 7, 10, 10, 70, 20, 108, 170, "", 0));
  SendMessageA(link->Window, WM_MOUSEMOVE, 0, MAKELPARAM(3, 3));
  EXPECT_EQ(GetFocus(), link->Window);
  EXPECT_EQ(link->FocusState, 1);
  SendMessageA(link->Window, WM_SETCURSOR, (WPARAM)link->Window, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  EXPECT_EQ(GetCursor(), LoadCursorA(NULL, (LPCSTR)IDC_HAND));
  MoveTo(link->Window, 10, 10);
  Press();
  ASSERT_TRUE(PumpUntil([&] { return GetCapture() == link->Window; })) << "the press did not capture the mouse";
  MoveTo(Parent, 400, 250);
  Release();
  std::vector<Notice> got;
  ASSERT_TRUE(PumpUntil([&] {
    for (const Notice &n : Pump())
      got.push_back(n);
    return !got.empty();
  })) << "the release outside posted no command";
  EXPECT_EQ(got[0].Message, (UINT)WM_COMMAND);
  EXPECT_EQ(got[0].WParam, (WPARAM)7);
  EXPECT_EQ((HWND)got[0].LParam, link->Window);
  delete link;
}

TEST_F(WindowObjectTest, TextsThatDoNotFitAreRefusedAndSetTextIsBounded)
{
  std::string tooLong(256, 'a'), fits(255, 'b');
  CCtrlLinkBtn *link = new CCtrlLinkBtn();
  EXPECT_FALSE(link->CreateControl(Instance, Parent, 7, 0, 0, 10, 10, 0, 0, tooLong.c_str(), 0));
  EXPECT_EQ(link->Window, (HWND)NULL);
  EXPECT_TRUE(link->CreateControl(Instance, Parent, 7, 0, 0, 10, 10, 0, 0, fits.c_str(), 0));
  std::string longer(400, 'c');
  SendMessageA(link->Window, WM_SETTEXT, 0, (LPARAM)longer.c_str());
  EXPECT_EQ(std::string(link->Text), std::string(255, 'c'));
  SendMessageA(link->Window, WM_SETTEXT, 0, 0);
  EXPECT_STREQ(link->Text, "");
  delete link;
  CCtrlTextBtn *text = new CCtrlTextBtn();
  EXPECT_FALSE(text->CreateControl(Instance, Parent, 8, 0, 0, 10, 10, tooLong.c_str(), 0));
  EXPECT_EQ(text->Window, (HWND)NULL);
  delete text;
}

TEST_F(WindowObjectTest, AWindowDestroyedFirstLetsGoOfItsObject)
{
  CCtrlLinkBtn *link = new CCtrlLinkBtn();
  ASSERT_TRUE(link->CreateControl(Instance, Parent, 7, 0, 0, 10, 10, 0, 0, "", 0));
  HWND window = link->Window;
  DestroyWindow(window);
  EXPECT_EQ(link->Window, (HWND)NULL);
  delete link;
}

TEST_F(WindowObjectTest, ATextButtonNotifiesItsFocusAndPaintsTheFocusedColours)
{
  CCtrlTextBtn *button = new CCtrlTextBtn();
  button->Background0 = 0x102030;
  button->FocusBackground = 0x405060;
  ASSERT_TRUE(button->CreateControl(Instance, Parent, 9, 10, 40, 60, 16, "", DT_CENTER));
  EXPECT_EQ(Capture(button->Window).At(1, 1), Rgb(0x102030));
  SetFocus(button->Window);
  EXPECT_EQ(button->FocusState, 1);
  EXPECT_EQ(Capture(button->Window).At(1, 1), Rgb(0x405060));
  SetFocus(Parent);
  std::vector<Notice> got = Pump();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].WParam, (WPARAM)MAKEWPARAM(9, BN_SETFOCUS));
  EXPECT_EQ(got[1].WParam, (WPARAM)MAKEWPARAM(9, BN_KILLFOCUS));
  SendMessageA(button->Window, BM_SETCHECK, 1, 0);
  EXPECT_EQ(SendMessageA(button->Window, BM_GETCHECK, 0, 0), 1);
  SendMessageA(button->Window, BM_SETCHECK, 3, 0);
  EXPECT_EQ(button->CheckState, 1);
  delete button;
}

TEST_F(WindowObjectTest, AnImageButtonShowsItsPressedBitmapWhileHeld)
{
  CCtrlImageBtn *button = new CCtrlImageBtn();
  ASSERT_TRUE(button->CreateControl(Instance, Parent, 10, 10, 70, "RZ2_OUT12_OFF", "RZ2_OUT12_ON"));
  EXPECT_EQ(button->Width, 59);
  EXPECT_EQ(button->Height, 17);
  EXPECT_EQ(Difference(Capture(button->Window), BitmapImage(Bitmap("RZ2_OUT12_OFF"))), "");
  SendMessageA(button->Window, WM_LBUTTONDOWN, MK_LBUTTON, 0);
  EXPECT_EQ(Difference(Capture(button->Window), BitmapImage(Bitmap("RZ2_OUT12_ON"))), "");
  SendMessageA(button->Window, WM_LBUTTONUP, 0, 0);
  EXPECT_EQ(Difference(Capture(button->Window), BitmapImage(Bitmap("RZ2_OUT12_OFF"))), "");
  std::vector<Notice> got = Pump();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].WParam, (WPARAM)10);
  delete button;
  EXPECT_NE(KitBitmapSize(Bitmap("RZ2_OUT12_ON")).cx, 0) << "the button deleted the cache's bitmap";
}

/* Drives a modal About box from its owner's timer: each tick runs the
 * current step on the box until it says it is done. */
struct AboutDriver {
  std::vector<std::function<bool(HWND)>> Steps;
  size_t Next = 0;
  int Ticks = 0;
  std::string Failure;
};
AboutDriver *Driving;
std::vector<std::string> Opened;

void RecordOpen(const char *Address) { Opened.push_back(Address); }

BOOL CALLBACK IsAbout(HWND Window, LPARAM Found)
{
  char caption[16] = "";
  GetWindowTextA(Window, caption, sizeof caption);
  if (lstrcmpA(caption, "About") == 0 && IsWindowVisible(Window)) {
    *(HWND *)Found = Window;
    return FALSE;
  }
  return TRUE;
}

HWND FindAbout()
{
  HWND found = NULL;
  EnumThreadWindows(GetCurrentThreadId(), IsAbout, (LPARAM)&found);
  return found;
}

void CALLBACK DriveAbout(HWND, UINT, UINT_PTR, DWORD)
{
  AboutDriver *d = Driving;
  HWND box = FindAbout();
  if (box == NULL)
    return;
  /* A box that its steps do not end is ended here, failing the test. */
  if (++d->Ticks > 1000) {
    d->Failure = d->Next < d->Steps.size() ? "step " + std::to_string(d->Next) + " never completed"
                                           : "the steps did not end the box";
    EndDialog(box, -5);
    return;
  }
  if (d->Next < d->Steps.size() && d->Steps[d->Next](box))
    d->Next++;
}

class AboutBoxTest : public KitTest {
protected:
  INT_PTR Run(AboutDriver &Driver)
  {
    Driving = &Driver;
    UINT_PTR timer = SetTimer(NULL, 0, 10, DriveAbout);
    INT_PTR ended;
    {
      vktest::WaitingFor waiting("the About box to end");
      ended = ShowAboutBox(Instance, Parent);
    }
    KillTimer(NULL, timer);
    Driving = NULL;
    EXPECT_EQ(Driver.Failure, "");
    EXPECT_EQ(Driver.Next, Driver.Steps.size()) << "the box ended before its last step";
    return ended;
  }
};

TEST_F(AboutBoxTest, OpensModallyShowsItsHotAreasAndClosesFromTheCloseArea)
{
  AboutDriver driver;
  Image about = BitmapImage(Bitmap("ABOUT_BMP"));
  /* Wine's System font has smaller dialog units than the 8 x 16 of
   * Windows, which make the box 480 x 216 pixels with its picture at
   * (2, 0), 476 x 214; here the box gets that size, so that its hot
   * areas lie inside it. */
  driver.Steps.push_back([&](HWND box) {
    RECT frame = {0, 0, 480, 216};
    AdjustWindowRectEx(&frame, (DWORD)GetWindowLongPtrA(box, GWL_STYLE), FALSE,
                       (DWORD)GetWindowLongPtrA(box, GWL_EXSTYLE));
    SetWindowPos(box, NULL, 0, 0, frame.right - frame.left, frame.bottom - frame.top, SWP_NOMOVE | SWP_NOZORDER);
    MoveWindow(GetDlgItem(box, ABOUT_PICTURE_ID), 2, 0, 476, 214, TRUE);
    return true;
  });
  /* Until the box is on the screen. */
  driver.Steps.push_back([&](HWND box) {
    HWND close = GetDlgItem(box, ABOUT_CLOSE_ID);
    return close != NULL && Difference(Capture(close), Piece(about, 108, 170, 70, 20)).empty();
  });
  driver.Steps.push_back([&](HWND box) {
    HWND close = GetDlgItem(box, ABOUT_CLOSE_ID), link = GetDlgItem(box, ABOUT_LINK_ID);
    EXPECT_NE(close, (HWND)NULL);
    EXPECT_NE(link, (HWND)NULL);
    EXPECT_FALSE(IsWindowEnabled(Parent)) << "the box is not modal";
    if (close == NULL || link == NULL)
      return true;
    RECT r;
    GetClientRect(close, &r);
    EXPECT_EQ(r.right, 70);
    EXPECT_EQ(r.bottom, 20);
    EXPECT_EQ(Difference(Capture(close), Piece(about, 108, 170, 70, 20)), "");
    EXPECT_EQ(Difference(Capture(link), Piece(about, 70, 140, 155, 20)), "");
    MoveTo(close, 35, 10);
    Press();
    Release();
    return true;
  });
  EXPECT_EQ(Run(driver), IDOK);
  EXPECT_TRUE(IsWindowEnabled(Parent));
}

TEST_F(AboutBoxTest, TheWebAddressOpensThePageAndLeavesTheBoxOpen)
{
  Opened.clear();
  AboutOpenPage = RecordOpen;
  AboutDriver driver;
  driver.Steps.push_back([&](HWND box) {
    HWND link = GetDlgItem(box, ABOUT_LINK_ID);
    SendMessageA(link, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    SendMessageA(link, WM_LBUTTONUP, 0, MAKELPARAM(400, 300));
    return true;
  });
  driver.Steps.push_back([&](HWND box) {
    if (Opened.empty())
      return false;
    EXPECT_TRUE(IsWindow(box));
    SendMessageA(box, WM_COMMAND, MAKEWPARAM(ABOUT_LINK_ID, 1), 0);
    SendMessageA(box, WM_COMMAND, MAKEWPARAM(0, 0), 0);
    EXPECT_EQ(Opened.size(), 1u);
    PostMessageA(box, WM_COMMAND, IDCANCEL, 0);
    return true;
  });
  EXPECT_EQ(Run(driver), IDCANCEL);
  AboutOpenPage = OpenPageInBrowser;
  ASSERT_EQ(Opened.size(), 1u);
  EXPECT_EQ(Opened[0], ABOUT_SUPPORT_PAGE);
}

TEST_F(AboutBoxTest, OpeningAndClosingAgainLeavesNoHotAreaBehind)
{
  std::vector<HWND> areas;
  for (int round = 0; round < 3; round++) {
    AboutDriver driver;
    driver.Steps.push_back([&](HWND box) {
      areas.push_back(GetDlgItem(box, ABOUT_CLOSE_ID));
      areas.push_back(GetDlgItem(box, ABOUT_LINK_ID));
      PostMessageA(box, WM_COMMAND, IDCANCEL, 0);
      return true;
    });
    EXPECT_EQ(Run(driver), IDCANCEL);
  }
  for (HWND area : areas)
    EXPECT_FALSE(IsWindow(area));
}

/* The box's procedure without its WM_INITDIALOG: as if its creation had
 * stopped before the record of its hot areas was made. */
INT_PTR CALLBACK AboutWithoutInit(HWND Dialog, UINT Message, WPARAM WParam, LPARAM LParam)
{
  if (Message == WM_INITDIALOG)
    return TRUE;
  return AboutDlgProc(Dialog, Message, WParam, LParam);
}

TEST_F(AboutBoxTest, DestroyingABoxThatNeverMadeItsHotAreasIsSafe)
{
  HWND box = CreateDialogParamA(Instance, MAKEINTRESOURCEA(ABOUT_DIALOG), Parent, AboutWithoutInit, 0);
  ASSERT_NE(box, (HWND)NULL);
  EXPECT_EQ(GetWindowLongPtrA(box, DWLP_USER), 0);
  EXPECT_TRUE(DestroyWindow(box));
  EXPECT_FALSE(IsWindow(box));
}

} // namespace
