/*
 * kit_test.cpp - the kit's common ground: registration, fonts, the bitmap
 * cache, the background crop and the small helpers.
 */
#include "panel/tests/kit_fixture.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

using namespace kittest;

namespace {

class KitCoreTest : public KitTest {};

struct ClassCase {
  const char *Name;
  UINT Style;
  bool ArrowCursor;
};

const UINT BASE = CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW;
const UINT DBL = BASE | CS_DBLCLKS;

const ClassCase Classes[KIT_CLASS_COUNT] = {
    {"Oru_DigitExClass", BASE, true},      {"Oru_State3Class", BASE, true},     {"Oru_KnobClass", DBL, false},
    {"Oru_VSClass", DBL, false},           {"Oru_SmallTextClass", BASE, true},  {"Oru_DBLVSClass", DBL, true},
    {"Oru_PeakClass", DBL, true},          {"Oru_PeakMonoClass", DBL, true},    {"Oru_TextBtnClass", BASE, true},
    {"Oru_LargeTextBtnClass", BASE, true}, {"Oru_TextBtnBmpClass", BASE, true}, {"Oru_TogleClass", BASE, true},
    {"Oru_XtapClass", BASE, true},         {"Oru_RoundVSClass", DBL, false},
};

TEST_F(KitCoreTest, RegistersTheFourteenClassesInOrderWithTheirStylesAndCursors)
{
  HCURSOR arrow = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
  for (int i = 0; i < KIT_CLASS_COUNT; i++) {
    SCOPED_TRACE(Classes[i].Name);
    EXPECT_STREQ(KitClassName(i), Classes[i].Name);
    WNDCLASSEXA wc;
    wc.cbSize = sizeof wc;
    ASSERT_TRUE(GetClassInfoExA(Instance, Classes[i].Name, &wc));
    EXPECT_EQ(wc.style, Classes[i].Style);
    EXPECT_EQ(wc.cbClsExtra, 0);
    EXPECT_EQ(wc.cbWndExtra, (int)sizeof(LONG_PTR));
    EXPECT_EQ(wc.hbrBackground, (HBRUSH)(COLOR_WINDOW + 1));
    EXPECT_EQ(wc.hCursor, Classes[i].ArrowCursor ? arrow : (HCURSOR)NULL);
    EXPECT_EQ(wc.hIcon != NULL, strcmp(Classes[i].Name, "Oru_XtapClass") == 0);
  }
}

TEST_F(KitCoreTest, UnregistersEveryClassAndTheFontsAndRegistersThemAgain)
{
  UnregisterWidgetClasses();
  WNDCLASSA wc;
  for (int i = 0; i < KIT_CLASS_COUNT; i++)
    EXPECT_FALSE(GetClassInfoA(Instance, Classes[i].Name, &wc)) << Classes[i].Name;
  EXPECT_EQ(SmallFont, (HFONT)NULL);
  EXPECT_EQ(BitmapCache[0].Bitmap, (HBITMAP)NULL);
  RegisterWidgetClasses(Instance);
  for (int i = 0; i < KIT_CLASS_COUNT; i++)
    EXPECT_TRUE(GetClassInfoA(Instance, Classes[i].Name, &wc)) << Classes[i].Name;
  /* The fixture's background went with the cache. */
  PanelBackground = Bitmap("BAK_VELK44_ZR");
  SetCropSource();
}

TEST_F(KitCoreTest, TheLargeTextClassIsNotRegistered)
{
  EXPECT_EQ(CreateKitWindow(KIT_CLASS_LARGE_TEXT, 1, 0, 0, 40, 14), (HWND)NULL);
}

TEST_F(KitCoreTest, FontsAreArialOfTwelveAndFourteenCellHeight)
{
  const struct {
    HFONT Font;
    LONG Height;
  } cases[] = {{SmallFont, 12}, {LargeFont, 14}};
  for (const auto &c : cases) {
    LOGFONTA lf;
    ASSERT_EQ(GetObjectA(c.Font, sizeof lf, &lf), (int)sizeof lf);
    EXPECT_EQ(lf.lfHeight, c.Height);
    EXPECT_EQ(lf.lfWidth, 0);
    EXPECT_EQ(lf.lfWeight, FW_NORMAL);
    EXPECT_EQ(lf.lfCharSet, ANSI_CHARSET);
    EXPECT_EQ(lf.lfItalic, 0);
    EXPECT_STREQ(lf.lfFaceName, "Arial");
  }
}

TEST_F(KitCoreTest, TheSameNameGivesTheSameBitmapLoadedOnce)
{
  HBITMAP first = Bitmap("RZ2_KNOB");
  ASSERT_NE(first, (HBITMAP)NULL);
  EXPECT_EQ(Bitmap("RZ2_KNOB"), first);
  int slots = 0;
  for (const BitmapCacheSlot &s : BitmapCache)
    slots += lstrcmpA(s.Name, "RZ2_KNOB") == 0;
  EXPECT_EQ(slots, 1);
  SIZE size = KitBitmapSize(first);
  EXPECT_EQ(size.cx, 11);
  EXPECT_EQ(size.cy, 16);
}

TEST_F(KitCoreTest, AMissingNameShowsOneNotFoundBoxThenAnswersSilently)
{
  MessageBoxCatcher boxes;
  EXPECT_EQ(Bitmap("RZ2_NO_SUCH_PICTURE"), (HBITMAP)NULL);
  EXPECT_EQ(Bitmap("RZ2_NO_SUCH_PICTURE"), (HBITMAP)NULL);
  ASSERT_EQ(boxes.Texts.size(), 1u);
  EXPECT_EQ(boxes.Texts[0], "RZ2_NO_SUCH_PICTURE");
  EXPECT_EQ(boxes.Captions[0], "NotFound");
  /* The missing name's slot is still free: the next new name takes it. */
  int slot = -1;
  for (int i = 0; i < BITMAP_CACHE_SLOTS; i++)
    if (lstrcmpA(BitmapCache[i].Name, "RZ2_NO_SUCH_PICTURE") == 0)
      slot = i;
  ASSERT_GE(slot, 0);
  HBITMAP peak = Bitmap("RZ2_PEAK");
  EXPECT_EQ(BitmapCache[slot].Bitmap, peak);
  EXPECT_STREQ(BitmapCache[slot].Name, "RZ2_PEAK");
}

TEST_F(KitCoreTest, ANameLongerThanASlotIsRefusedAndStoredNowhere)
{
  const char *longName = "RZ2_A_NAME_OF_MORE_THAN_THIRTY_ONE_CHARACTERS";
  MessageBoxCatcher boxes;
  EXPECT_EQ(Bitmap(longName), (HBITMAP)NULL);
  EXPECT_EQ(boxes.Texts.size(), 1u);
  for (const BitmapCacheSlot &s : BitmapCache) {
    EXPECT_EQ(s.Name[BITMAP_NAME_CHARS - 1], '\0');
    EXPECT_NE(strncmp(s.Name, longName, 20), 0);
  }
}

TEST_F(KitCoreTest, AFullCacheGivesNoBitmapAndNoMessage)
{
  FreeBitmapCache();
  for (int i = 0; i < BITMAP_CACHE_SLOTS; i++) {
    BitmapCache[i].Bitmap = CreateBitmap(1, 1, 1, 1, NULL);
    snprintf(BitmapCache[i].Name, sizeof BitmapCache[i].Name, "FILLER%d", i);
  }
  MessageBoxCatcher boxes;
  EXPECT_EQ(Bitmap("RZ2_KNOB"), (HBITMAP)NULL);
  EXPECT_TRUE(boxes.Texts.empty());
  FreeBitmapCache();
  PanelBackground = Bitmap("BAK_VELK44_ZR");
  SetCropSource();
}

TEST_F(KitCoreTest, AfterFreeingTheCacheEverySlotIsFreeAndANameLoadsAgain)
{
  ASSERT_NE(Bitmap("RZ2_PEAK"), (HBITMAP)NULL);
  FreeBitmapCache();
  for (const BitmapCacheSlot &s : BitmapCache) {
    EXPECT_EQ(s.Bitmap, (HBITMAP)NULL);
    EXPECT_STREQ(s.Name, "");
  }
  HBITMAP again = Bitmap("RZ2_PEAK");
  ASSERT_NE(again, (HBITMAP)NULL);
  EXPECT_EQ(KitBitmapSize(again).cy, 97);
  PanelBackground = Bitmap("BAK_VELK44_ZR");
  SetCropSource();
}

TEST_F(KitCoreTest, CropBackgroundCutsThePieceAtItsCorner)
{
  HBITMAP piece = CropBackground(Parent, 76, 138, 12, 116);
  SIZE size = KitBitmapSize(piece);
  EXPECT_EQ(size.cx, 12);
  EXPECT_EQ(size.cy, 116);
  Image back = Background();
  EXPECT_EQ(Difference(BitmapImage(piece), Piece(back, 76, 138, 12, 116)), "");
  DeleteObject(piece);
}

TEST_F(KitCoreTest, MapLinearTruncatesTowardZero)
{
  const struct {
    int V, InLo, InHi, OutLo, OutHi, Want;
  } cases[] = {
      {50, 0, 100, 0, 96, 48},  {99, 0, 100, 0, 96, 95}, {0, 0, 100, 0, 96, 0},
      {100, 0, 100, 0, 96, 96}, {-1, 0, 100, 0, 96, 0},  {-60, 0, 100, 0, 96, -57},
  };
  for (const auto &c : cases)
    EXPECT_EQ(MapLinear(c.V, c.InLo, c.InHi, c.OutLo, c.OutHi), c.Want) << c.V;
}

TEST_F(KitCoreTest, SetWheelStepAndSetCropSourceTakeTheirValues)
{
  SetWheelStep(16);
  EXPECT_EQ(KitWheelStep, 16);
  CropSource = NULL;
  SetCropSource();
  EXPECT_EQ(CropSource, PanelBackground);
}

TEST_F(KitCoreTest, TextCopiesAreBoundedAndTakeNullAsEmpty)
{
  char buffer[KIT_TEXT_CHARS];
  memset(buffer, 'x', sizeof buffer);
  KitCopyText(buffer, sizeof buffer, NULL);
  EXPECT_STREQ(buffer, "");
  std::string hundred(100, 'a');
  KitCopyText(buffer, sizeof buffer, hundred.c_str());
  EXPECT_EQ(std::string(buffer), std::string(63, 'a'));
}

TEST_F(KitCoreTest, WheelStepsStayInTheRangeWithoutOverflow)
{
  const struct {
    int Value, Delta, Want;
  } cases[] = {
      {90, 8, 96}, {5, -8, 0}, {INT_MAX, 8, 96}, {INT_MIN, -8, 0}, {90, INT_MAX, 96}, {5, INT_MIN, 0}, {40, 8, 48},
  };
  for (const auto &c : cases)
    EXPECT_EQ(KitStepClamped(c.Value, c.Delta, 0, 96), c.Want) << c.Value << " + " << c.Delta;
}

} // namespace
