/*
 * routing_board.cpp - the patch board's columns, geometry, hit tests and
 * wire editing.
 */
#include "panel/routing_board.h"

#include <string.h>

#include "panel/controls/kit.h"
#include "panel/routing_paint.h"

static BOOL SamePin(RoutePin A, RoutePin B) { return A.Column == B.Column && A.Side == B.Side && A.Pin == B.Pin; }

static RECT PinRect(int X, int Row)
{
  RECT r;
  r.left = X;
  r.top = ROUTE_FIRST_ROW_TOP + ROUTE_ROW_STEP * Row;
  r.right = X + ROUTE_PIN_SIZE;
  r.bottom = r.top + ROUTE_PIN_SIZE;
  return r;
}

void InitRouteColumn(RouteColumn *Column, HWND Window, int DestinationCount, int X, const char *Name, HBITMAP Lit,
                     HBITMAP Unlit)
{
  memset(Column, 0, sizeof *Column);
  Column->Owner = Window;
  Column->Lit = Lit;
  Column->Unlit = Unlit;
  Column->SourceCount = ROUTE_PINS;
  Column->DestinationCount = DestinationCount;
  for (int k = 0; k < Column->SourceCount; k++)
    Column->SourceRects[k] = PinRect(X, k);
  for (int k = 0; k < Column->DestinationCount; k++)
    Column->DestinationRects[k] = PinRect(X + ROUTE_DESTINATION_SHIFT, k);
  KitCopyText(Column->Name, sizeof Column->Name, Name);
  const RECT *last = DestinationCount > 0 ? &Column->DestinationRects[DestinationCount - 1]
                                          : &Column->SourceRects[Column->SourceCount - 1];
  Column->Frame.left = X;
  Column->Frame.top = ROUTE_FIRST_ROW_TOP;
  Column->Frame.right = last->right;
  Column->Frame.bottom = last->bottom;
}

void InitRouteBoard(RouteBoard *Board, HWND Window, HBITMAP Lit, HBITMAP Unlit, LinkTable *Table)
{
  memset(Board, 0, sizeof *Board);
  Board->PinsPerColumn = ROUTE_PINS;
  Board->Window = Window;
  CreateRoutePens(Board);
  for (int c = 0; c < ROUTE_COLUMNS; c++)
    Board->LinkColumns[c] = Table->Entry[c];
  InitRouteColumn(&Board->Columns[CLIENT_MME], Window, ROUTE_PINS, ROUTE_MME_X, "MME  ", Lit, Unlit);
  InitRouteColumn(&Board->Columns[CLIENT_WDM], Window, ROUTE_PINS, ROUTE_WDM_X, "WDM  ", Lit, Unlit);
  InitRouteColumn(&Board->Columns[CLIENT_ASIO], Window, ROUTE_PINS, ROUTE_ASIO_X, "ASIO ", Lit, Unlit);
  InitRouteColumn(&Board->Columns[CLIENT_INPUT], Window, 0, ROUTE_INPUT_X, "INPUT", Lit, Unlit);
}

void ReleaseRouteBoard(RouteBoard *Board) { DeleteRoutePens(Board); }

const RECT *RoutePinRect(const RouteBoard *Board, RoutePin Pin)
{
  if (Pin.Column < 0 || Pin.Column >= ROUTE_COLUMNS || Pin.Pin < 0)
    return NULL;
  const RouteColumn *c = &Board->Columns[Pin.Column];
  if (Pin.Side == ROUTE_SIDE_SOURCE)
    return Pin.Pin < c->SourceCount ? &c->SourceRects[Pin.Pin] : NULL;
  if (Pin.Side == ROUTE_SIDE_DESTINATION)
    return Pin.Pin < c->DestinationCount ? &c->DestinationRects[Pin.Pin] : NULL;
  return NULL;
}

POINT PinCentre(const RECT *Pin)
{
  POINT p = {(Pin->left + Pin->right) / 2, (Pin->top + Pin->bottom) / 2};
  return p;
}

static BOOL InRect(const RECT *R, POINT P)
{
  return P.x >= R->left && P.x < R->right && P.y >= R->top && P.y < R->bottom;
}

BOOL HitTestColumn(const RouteColumn *Column, int Index, POINT Point, RoutePin *Hit)
{
  for (int k = 0; k < Column->SourceCount; k++)
    if (InRect(&Column->SourceRects[k], Point)) {
      Hit->Column = Index;
      Hit->Side = ROUTE_SIDE_SOURCE;
      Hit->Pin = k;
      return TRUE;
    }
  for (int k = 0; k < Column->DestinationCount; k++)
    if (InRect(&Column->DestinationRects[k], Point)) {
      Hit->Column = Index;
      Hit->Side = ROUTE_SIDE_DESTINATION;
      Hit->Pin = k;
      return TRUE;
    }
  return FALSE;
}

BOOL RoutePinUnder(const RouteBoard *Board, int X, int Y, RoutePin *Hit)
{
  POINT p = {X, Y};
  for (int c = 0; c < ROUTE_COLUMNS; c++)
    if (InRect(&Board->Columns[c].Frame, p) && HitTestColumn(&Board->Columns[c], c, p, Hit))
      return TRUE;
  return FALSE;
}

BOOL WireTarget(const RouteBoard *Board, int Column, int Pin, RoutePin *Target)
{
  RoutePin source = {Column, ROUTE_SIDE_SOURCE, Pin};
  if (RoutePinRect(Board, source) == NULL)
    return FALSE;
  const LinkEntry *e = &Board->LinkColumns[Column][Pin];
  if (e->Active == 0)
    return FALSE;
  RoutePin t = {e->TargetColumn, e->TargetSide != 0 ? ROUTE_SIDE_DESTINATION : ROUTE_SIDE_SOURCE, e->TargetPin};
  if (RoutePinRect(Board, t) == NULL)
    return FALSE;
  *Target = t;
  return TRUE;
}

BOOL FindLinkTo(const RouteBoard *Board, int Column, int Side, int Pin, int *SourceColumn, int *SourcePin)
{
  for (int c = 0; c < ROUTE_COLUMNS; c++)
    for (int k = 0; k < Board->PinsPerColumn; k++) {
      const LinkEntry *e = &Board->LinkColumns[c][k];
      RoutePin t;
      if (WireTarget(Board, c, k, &t) && e->TargetColumn == Column && e->TargetSide == Side && e->TargetPin == Pin) {
        *SourceColumn = c;
        *SourcePin = k;
        return TRUE;
      }
    }
  return FALSE;
}

void UnlinkSource(RouteBoard *Board, int Column, int Pin)
{
  LinkEntry *e = &Board->LinkColumns[Column][Pin];
  RoutePin t;
  /* Only a target on the board names an entry whose FanIn counts it. */
  if (WireTarget(Board, Column, Pin, &t)) {
    LinkEntry *d = &Board->LinkColumns[t.Column][t.Pin];
    if (d->FanIn > 0)
      d->FanIn--;
  }
  e->Active = 0;
  e->TargetColumn = 0;
  e->TargetSide = 0;
  e->TargetPin = 0;
}

void LinkSource(RouteBoard *Board, int DestinationColumn, int DestinationSide, int DestinationPin, int SourceColumn,
                int SourcePin)
{
  LinkEntry *e = &Board->LinkColumns[SourceColumn][SourcePin];
  e->Active = 1;
  e->TargetColumn = DestinationColumn;
  e->TargetSide = DestinationSide;
  e->TargetPin = DestinationPin;
  Board->LinkColumns[DestinationColumn][DestinationPin].FanIn++;
}

void UnlinkTo(RouteBoard *Board, int Column, int Side, int Pin)
{
  int c, k;
  if (FindLinkTo(Board, Column, Side, Pin, &c, &k))
    UnlinkSource(Board, c, k);
}

static void SetPinLit(RouteBoard *Board, RoutePin Pin, int Lit)
{
  RouteColumn *c = &Board->Columns[Pin.Column];
  if (Pin.Side == ROUTE_SIDE_SOURCE)
    c->SourceLit[Pin.Pin] = Lit;
  else
    c->DestinationLit[Pin.Pin] = Lit;
}

void BoardButtonDown(RouteBoard *Board, int X, int Y)
{
  RoutePin pressed;
  if (!RoutePinUnder(Board, X, Y, &pressed))
    return;
  RoutePin target;
  int fromColumn, fromPin;
  if (pressed.Side == ROUTE_SIDE_SOURCE && WireTarget(Board, pressed.Column, pressed.Pin, &target)) {
    /* The wire is lifted by its source end: its destination stays fixed. */
    Board->Anchor = Board->Hover = target;
    Board->AnchorPoint = PinCentre(RoutePinRect(Board, target));
    UnlinkSource(Board, pressed.Column, pressed.Pin);
  } else if (pressed.Side == ROUTE_SIDE_DESTINATION &&
             FindLinkTo(Board, pressed.Column, ROUTE_SIDE_DESTINATION, pressed.Pin, &fromColumn, &fromPin)) {
    /* The first wire into the pin is lifted by its destination end. */
    UnlinkSource(Board, fromColumn, fromPin);
    RoutePin source = {fromColumn, ROUTE_SIDE_SOURCE, fromPin};
    Board->Anchor = Board->Hover = source;
    Board->AnchorPoint = PinCentre(RoutePinRect(Board, source));
  } else {
    Board->Anchor = Board->Hover = pressed;
    Board->AnchorPoint.x = X;
    Board->AnchorPoint.y = Y;
    memset(Board->Band, 0, sizeof Board->Band);
  }
  SetPinLit(Board, pressed, 1);
  Board->DragActive = 1;
  Board->BandVisible = 0;
  BoardMouseMove(Board, X, Y);
  InvalidateRect(Board->Window, NULL, FALSE);
}

void BoardMouseMove(RouteBoard *Board, int X, int Y)
{
  if (!Board->DragActive)
    return;
  Board->BandVisible = 1;
  RoutePin entered;
  if (RoutePinUnder(Board, X, Y, &entered) && !SamePin(entered, Board->Hover)) {
    if (!SamePin(Board->Hover, Board->Anchor))
      SetPinLit(Board, Board->Hover, 0);
    Board->Hover = entered;
    if (entered.Side != Board->Anchor.Side)
      SetPinLit(Board, entered, 1);
  }
  POINT a = Board->AnchorPoint;
  POINT *b = Board->Band;
  if (a.y < Y) {
    b[0] = a;
    b[1].x = a.x;
    b[1].y = Y + ROUTE_SAG;
    b[2].x = X;
    b[2].y = Y + ROUTE_SAG;
    b[3].x = X;
    b[3].y = Y;
  } else {
    b[0].x = X;
    b[0].y = Y;
    b[1].x = X;
    b[1].y = a.y + ROUTE_SAG;
    b[2].x = a.x;
    b[2].y = a.y + ROUTE_SAG;
    b[3] = a;
  }
  RECT below;
  GetClientRect(Board->Window, &below);
  below.top = ROUTE_BAND_REPAINT_TOP;
  InvalidateRect(Board->Window, &below, FALSE);
}

void BoardButtonUp(RouteBoard *Board, int X, int Y)
{
  RoutePin pin;
  if (RoutePinUnder(Board, X, Y, &pin)) {
    if (!Board->BandVisible) {
      if (pin.Side == ROUTE_SIDE_DESTINATION)
        UnlinkTo(Board, pin.Column, ROUTE_SIDE_DESTINATION, pin.Pin);
      else if (Board->LinkColumns[pin.Column][pin.Pin].Active != 0)
        UnlinkSource(Board, pin.Column, pin.Pin);
    } else if (pin.Side != Board->Anchor.Side) {
      if (pin.Side == ROUTE_SIDE_SOURCE) {
        if (Board->LinkColumns[pin.Column][pin.Pin].Active != 0)
          UnlinkSource(Board, pin.Column, pin.Pin);
        LinkSource(Board, Board->Anchor.Column, Board->Anchor.Side, Board->Anchor.Pin, pin.Column, pin.Pin);
      } else {
        LinkSource(Board, pin.Column, ROUTE_SIDE_DESTINATION, pin.Pin, Board->Anchor.Column, Board->Anchor.Pin);
      }
    }
  }
  InvalidateRect(Board->Window, NULL, FALSE);
  Board->BandVisible = 0;
  Board->DragActive = 0;
  memset(Board->Band, 0, sizeof Board->Band);
  for (int c = 0; c < ROUTE_COLUMNS; c++) {
    memset(Board->Columns[c].SourceLit, 0, sizeof Board->Columns[c].SourceLit);
    memset(Board->Columns[c].DestinationLit, 0, sizeof Board->Columns[c].DestinationLit);
  }
}
