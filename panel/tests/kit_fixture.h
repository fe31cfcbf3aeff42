/*
 * kit_fixture.h - what the control kit's tests share: the kit registered
 * with this program's resources, a parent window that shows the panel
 * background and records what its controls post to it, input through the
 * window messages and through the system's input queue, and the pixels of
 * a window's client area and of a bitmap.
 */
#ifndef VK_PANEL_TESTS_KIT_FIXTURE_H
#define VK_PANEL_TESTS_KIT_FIXTURE_H

#include <windows.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <string>
#include <vector>

#include "panel/controls/kit.h"

namespace kittest {

struct Notice {
  UINT Message;
  WPARAM WParam;
  LPARAM LParam;
};

/* Pixels as 0x00RRGGBB, row by row from the top. */
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint32_t> Pixels;
  uint32_t At(int X, int Y) const { return Pixels[(size_t)Y * Width + X]; }
  uint32_t &At(int X, int Y) { return Pixels[(size_t)Y * Width + X]; }
};

/* The client area of Window as it is on the screen, after pending paints. */
Image Capture(HWND Window);
Image BitmapImage(HBITMAP Bitmap);
Image Piece(const Image &Source, int X, int Y, int Width, int Height);
uint32_t Rgb(COLORREF Colour);
/* Describes the first difference of Got and Want in the rectangle at
 * (X, Y) of Got and (WantX, WantY) of Want; empty when they agree. */
std::string Difference(const Image &Got, int X, int Y, const Image &Want, int WantX, int WantY, int Width, int Height);
std::string Difference(const Image &Got, const Image &Want);
/* Writes Picture as a 24-bit Windows bitmap file; false if it cannot. */
bool SaveBitmapFile(const Image &Picture, const char *Path);

class KitTest : public ::testing::Test {
protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  /* Runs the thread's pending messages; returns what the parent received
   * from its controls since the last call. */
  std::vector<Notice> Pump();
  /* Pumps until Condition holds; false after a bound. */
  template <typename F> bool PumpUntil(F Condition);

  /* Real input: the pointer to Window's client point, and the left button. */
  void MoveTo(HWND Window, int X, int Y);
  void Press();
  void Release();

  HBITMAP Bitmap(const char *Name) { return LoadCachedBitmap(Instance, Name); }
  Image Background() { return BitmapImage(Bitmap("BAK_VELK44_ZR")); }
  /* A kit window of Class without a factory, child of the parent. */
  HWND CreateKitWindow(const char *Class, int Identifier, int X, int Y, int Width, int Height);

  static HINSTANCE Instance;
  HWND Parent = NULL;
};

bool PumpUntilImpl(KitTest *Test, bool (*Check)(void *), void *Context);

template <typename F> bool KitTest::PumpUntil(F Condition)
{
  return PumpUntilImpl(
      this, [](void *c) { return (*(F *)c)(); }, &Condition);
}

extern std::vector<Notice> Received;

/* Closes every message box of this thread as it appears, keeping its text
 * and caption. */
class MessageBoxCatcher {
public:
  MessageBoxCatcher();
  ~MessageBoxCatcher();
  std::vector<std::string> Texts;
  std::vector<std::string> Captions;

private:
  HHOOK Hook;
};

} // namespace kittest

#endif
