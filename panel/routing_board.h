/*
 * routing_board.h - the routing editor's patch board: four columns of pins
 * over the routing table of the panel's working record, the pin geometry,
 * the hit tests and the editing of wires with the mouse.
 *
 * The board holds no copy of the table: it edits the record in place
 * through one pointer per column. Entries that come from the driver or a
 * stored preset are used as they are, so every target is checked before it
 * names a pin: a wire whose target is not a pin of the board is drawn and
 * edited as no wire.
 */
#ifndef VK_PANEL_ROUTING_BOARD_H
#define VK_PANEL_ROUTING_BOARD_H

#include <windows.h>

#include "shared/mixer_record.h"

/* The command that the routing window posts to the main window. */
#define ID_ROUTING_CHANGED 0x1DDD

#define ROUTE_COLUMNS LINK_COLUMNS
#define ROUTE_PINS    LINK_PINS

#define ROUTE_SIDE_SOURCE      0
#define ROUTE_SIDE_DESTINATION 1

/* Pin geometry, in client coordinates of the routing window. */
#define ROUTE_PIN_SIZE          17
#define ROUTE_FIRST_ROW_TOP     54
#define ROUTE_ROW_STEP          23
#define ROUTE_DESTINATION_SHIFT 39
#define ROUTE_MME_X             94
#define ROUTE_WDM_X             181
#define ROUTE_ASIO_X            268
#define ROUTE_INPUT_X           46

/* Moves during a drag repaint from this line down: the OUT switches above
 * it are left alone. */
#define ROUTE_BAND_REPAINT_TOP 66
/* Wires and the band sag this far below their lower end. */
#define ROUTE_SAG 20

#define ROUTE_PEN_SETS    5
#define ROUTE_PEN_STROKES 4
#define ROUTE_BAND_SET    4

#define ROUTE_NAME_CHARS 32

/* A pin: column (client number), side (0 source, 1 destination), pin 0-3. */
typedef struct RoutePin {
  int Column;
  int Side;
  int Pin;
} RoutePin;

typedef struct RouteColumn {
  HWND Owner;
  HBITMAP Lit;   /* XTAPON, from the cache */
  HBITMAP Unlit; /* XTAPOFF, from the cache */
  HDC DrawingDc; /* the DC that the current paint draws into */
  int SourceCount;
  int DestinationCount; /* 0 for INPUT */
  RECT SourceRects[ROUTE_PINS];
  RECT DestinationRects[ROUTE_PINS];
  char Name[ROUTE_NAME_CHARS];
  RECT Frame; /* around all pins of the column */
  int SourceLit[ROUTE_PINS];
  int DestinationLit[ROUTE_PINS];
} RouteColumn;

typedef struct RouteBoard {
  RouteColumn Columns[ROUTE_COLUMNS]; /* MME, WDM, ASIO, INPUT */
  RoutePin Hover;                     /* the pin last entered during a drag */
  RoutePin Anchor;                    /* the fixed end of the wire being dragged */
  int PinsPerColumn;
  HWND Window;
  POINT Band[4]; /* Bezier points of the rubber band */
  POINT AnchorPoint;
  HPEN Pens[ROUTE_PEN_SETS][ROUTE_PEN_STROKES];
  LOGBRUSH PenBrushes[ROUTE_PEN_SETS][ROUTE_PEN_STROKES];
  LinkEntry *LinkColumns[ROUTE_COLUMNS]; /* into the working record */
  int BandVisible;
  int DragActive;
} RouteBoard;

void InitRouteBoard(RouteBoard *Board, HWND Window, HBITMAP Lit, HBITMAP Unlit, LinkTable *Table);
/* Deletes the pens; the table and the images are not the board's. */
void ReleaseRouteBoard(RouteBoard *Board);
void InitRouteColumn(RouteColumn *Column, HWND Window, int DestinationCount, int X, const char *Name, HBITMAP Lit,
                     HBITMAP Unlit);

/* The rectangle of a pin, or NULL when the board has no such pin. */
const RECT *RoutePinRect(const RouteBoard *Board, RoutePin Pin);
POINT PinCentre(const RECT *Pin);
/* The first pin of Column (number Index) that holds Point, source pins
 * first; FALSE when none does. */
BOOL HitTestColumn(const RouteColumn *Column, int Index, POINT Point, RoutePin *Hit);
BOOL RoutePinUnder(const RouteBoard *Board, int X, int Y, RoutePin *Hit);
/* The pin that the wire of source entry Pin of Column ends at; FALSE when
 * Column and Pin name no source pin of the board, the entry is not wired,
 * or its target is not a pin of the board. */
BOOL WireTarget(const RouteBoard *Board, int Column, int Pin, RoutePin *Target);

BOOL FindLinkTo(const RouteBoard *Board, int Column, int Side, int Pin, int *SourceColumn, int *SourcePin);
void UnlinkSource(RouteBoard *Board, int Column, int Pin);
void LinkSource(RouteBoard *Board, int DestinationColumn, int DestinationSide, int DestinationPin, int SourceColumn,
                int SourcePin);
void UnlinkTo(RouteBoard *Board, int Column, int Side, int Pin);

void BoardButtonDown(RouteBoard *Board, int X, int Y);
void BoardMouseMove(RouteBoard *Board, int X, int Y);
void BoardButtonUp(RouteBoard *Board, int X, int Y);

#endif
