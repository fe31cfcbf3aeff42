/*
 * bitmap_cache.cpp - the bitmaps of the program's resources, each loaded
 * once by its name and kept for the whole run, and the cutting of a
 * control's background out of the panel background.
 */
#include "panel/controls/kit.h"

#include <string.h>

BitmapCacheSlot BitmapCache[BITMAP_CACHE_SLOTS];

static void ReportMissingBitmap(const char *Name)
{
  KitTrace("%s", Name);
  MessageBoxA(NULL, Name, "NotFound", MB_OK);
}

HBITMAP LoadCachedBitmap(HINSTANCE Instance, const char *Name)
{
  if (Name == NULL)
    return NULL;
  /* No resource of the program has a longer name, and a cut one would
   * match the wrong slot: refused as a missing bitmap, kept nowhere. */
  if (lstrlenA(Name) >= BITMAP_NAME_CHARS) {
    ReportMissingBitmap(Name);
    return NULL;
  }
  for (int i = 0; i < BITMAP_CACHE_SLOTS; i++)
    if (lstrcmpA(BitmapCache[i].Name, Name) == 0)
      return BitmapCache[i].Bitmap;
  BitmapCacheSlot *slot = NULL;
  for (int i = 0; i < BITMAP_CACHE_SLOTS && slot == NULL; i++)
    if (BitmapCache[i].Bitmap == NULL)
      slot = &BitmapCache[i];
  if (slot == NULL)
    return NULL;
  HBITMAP bitmap = LoadBitmapA(Instance, Name);
  /* A missing name keeps the slot free (handle 0) but remembered, so that
   * a repeated request answers at once without a second message. */
  KitCopyText(slot->Name, sizeof slot->Name, Name);
  slot->Bitmap = bitmap;
  if (bitmap == NULL)
    ReportMissingBitmap(Name);
  return bitmap;
}

void FreeBitmapCache(void)
{
  for (int i = 0; i < BITMAP_CACHE_SLOTS; i++) {
    if (BitmapCache[i].Bitmap != NULL)
      DeleteObject(BitmapCache[i].Bitmap);
    BitmapCache[i].Bitmap = NULL;
    BitmapCache[i].Name[0] = '\0';
  }
}

HBITMAP CropBackground(HWND Parent, int X, int Y, int Width, int Height)
{
  HDC parent = GetDC(Parent);
  HDC target = CreateCompatibleDC(parent);
  HDC source = CreateCompatibleDC(parent);
  HBITMAP piece = CreateCompatibleBitmap(parent, Width, Height);
  HGDIOBJ oldTarget = SelectObject(target, piece);
  HGDIOBJ oldSource = SelectObject(source, CropSource);
  BitBlt(target, 0, 0, Width, Height, source, X, Y, SRCCOPY);
  SelectObject(target, oldTarget);
  SelectObject(source, oldSource);
  DeleteDC(target);
  DeleteDC(source);
  ReleaseDC(Parent, parent);
  return piece;
}
