/*
 * kit.h - the panel's control kit: its conventions, its registration, the
 * two fonts, the cache of bitmaps loaded by resource name, the cutting of a
 * control's background out of the panel background, the wheel step, and
 * the small helpers that every kit class shares.
 *
 * Every kit window keeps one record of its class in GWLP_USERDATA,
 * allocated zero-filled at WM_CREATE and freed at WM_DESTROY; the window
 * data slot is pointer-sized so that the 32-bit and 64-bit builds agree.
 * All of it runs on the panel's window thread: the globals have no lock.
 */
#ifndef VK_PANEL_CONTROLS_KIT_H
#define VK_PANEL_CONTROLS_KIT_H

#include <windows.h>

/* The kit's one private message: a new level in lParam. */
#define WM_METER_SET (WM_USER + 1)

/* WM_GETDLGCODE answer of the classes that take every key. */
#define KIT_DLGCODE DLGC_WANTALLKEYS

#define BITMAP_CACHE_SLOTS 256
#define BITMAP_NAME_CHARS  32 /* 31 characters and the terminator */

typedef struct BitmapCacheSlot {
  char Name[BITMAP_NAME_CHARS];
  HBITMAP Bitmap; /* 0: the slot is free */
} BitmapCacheSlot;

/* Texts of the text classes: 63 characters and the terminator. */
#define KIT_TEXT_CHARS 64

extern BitmapCacheSlot BitmapCache[BITMAP_CACHE_SLOTS];
extern HFONT SmallFont;
extern HFONT LargeFont;
extern HBITMAP CropSource;
extern HBITMAP PanelBackground;
extern int KitWheelStep;
extern HINSTANCE KitInstance;

/* Class names of the kit. */
#define KIT_CLASS_NUMBER_BOX         "Oru_DigitExClass"
#define KIT_CLASS_THREE_STATE        "Oru_State3Class"
#define KIT_CLASS_KNOB               "Oru_KnobClass"
#define KIT_CLASS_FADER              "Oru_VSClass"
#define KIT_CLASS_SMALL_TEXT         "Oru_SmallTextClass"
#define KIT_CLASS_DOUBLE_SLIDER      "Oru_DBLVSClass"
#define KIT_CLASS_STEREO_METER       "Oru_PeakClass"
#define KIT_CLASS_MONO_METER         "Oru_PeakMonoClass"
#define KIT_CLASS_TEXT_LABEL         "Oru_TextBtnClass"
#define KIT_CLASS_LARGE_TEXT_BUTTON  "Oru_LargeTextBtnClass"
#define KIT_CLASS_BITMAP_TEXT_BUTTON "Oru_TextBtnBmpClass"
#define KIT_CLASS_TOGGLE             "Oru_TogleClass"
#define KIT_CLASS_ROUTING            "Oru_XtapClass"
#define KIT_CLASS_DIAL               "Oru_RoundVSClass"
#define KIT_CLASS_LARGE_TEXT         "Oru_LargeTextClass"

#define KIT_CLASS_COUNT 14

/* The program's icon, also the routing window's. */
#define KIT_ICON_RESOURCE 129

void RegisterWidgetClasses(HINSTANCE Instance);
void UnregisterWidgetClasses(void);
/* One class of the registration table by its position (0 to 13). */
BOOL RegisterKitClass(HINSTANCE Instance, int Index);
BOOL UnregisterKitClass(HINSTANCE Instance, int Index);
const char *KitClassName(int Index);

HBITMAP LoadCachedBitmap(HINSTANCE Instance, const char *Name);
void FreeBitmapCache(void);

HBITMAP CropBackground(HWND Parent, int X, int Y, int Width, int Height);
void SetCropSource(void);
void SetWheelStep(int Step);
int MapLinear(int V, int InLo, int InHi, int OutLo, int OutHi);
void KitTrace(const char *Format, ...);
void KitSendCheck(HWND Window, int State);
void KitIdle(void);

/* Helpers of the kit classes. */

/* Frees what a record owns (a background piece) before the record goes. */
typedef void (*KitRecordRelease)(void *Record);
/* The messages that every kit class answers alike: WM_CREATE allocates
 * the record (-1 when it cannot), WM_DESTROY releases and frees it,
 * WM_ERASEBKGND erases nothing, and WM_GETDLGCODE answers DlgCode unless
 * that is 0. TRUE, with the answer, when Message was one of these. */
BOOL KitCommonMessage(HWND Window, UINT Message, size_t RecordSize, KitRecordRelease Release, LRESULT DlgCode,
                      LRESULT *Answer);
/* Draws with Draw on a buffer as large as the client area that starts as
 * a copy of Background, then copies the buffer to Target. */
typedef void (*KitBufferDraw)(HDC Buffer, HWND Window, const void *Record);
void KitPaintBuffered(HWND Window, HDC Target, HBITMAP Background, KitBufferDraw Draw, const void *Record);
void *KitCreateRecord(HWND Window, size_t Size);
void KitDestroyRecord(HWND Window);
void *KitRecord(HWND Window);
SIZE KitBitmapSize(HBITMAP Bitmap);
SIZE KitClientSize(HWND Window);
/* Copies Text into Buffer of Size characters, cut to fit; NULL counts as empty. */
void KitCopyText(char *Buffer, size_t Size, const char *Text);
/* WM_SETTEXT, BM_SETCHECK and BM_GETCHECK of a control that shows a text
 * and a check state (0 or 1) of its own: TRUE, with *Answer, when Message
 * was one of them. */
BOOL KitTextCheckMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam, char *Text, size_t TextSize,
                         int *CheckState, LRESULT *Answer);
/* Value + Delta, kept in Minimum..Maximum without overflowing. */
int KitStepClamped(int Value, int Delta, int Minimum, int Maximum);
int KitClamp(int Value, int Minimum, int Maximum);
/* The wheel notch's delta: +KitWheelStep or -KitWheelStep. */
int KitWheelDelta(WPARAM WParam);
void KitPostToParent(HWND Window, UINT Message, WPARAM WParam);
/* Copies Bitmap's Width x Height from (SrcX, SrcY) to (X, Y) of Target. */
void KitBlit(HDC Target, int X, int Y, int Width, int Height, HBITMAP Bitmap, int SrcX, int SrcY);

/* Window procedures of the kit classes. */
LRESULT CALLBACK NumberBoxWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ThreeStateWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK KnobWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK FaderWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK SmallTextWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK LargeTextWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK DoubleSliderWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK StereoMeterWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK MonoMeterWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK TextLabelWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK LargeTextButtonWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK BitmapTextButtonWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ToggleWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK DialWndProc(HWND, UINT, WPARAM, LPARAM);

/* The routing window's procedure: the routing editor sets it before the
 * classes are registered; until then Oru_XtapClass windows are plain
 * default windows. */
extern WNDPROC RoutingWindowProc;

#endif
