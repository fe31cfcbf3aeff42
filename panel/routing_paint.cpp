/*
 * routing_paint.cpp - the routing window's paint, built in a back buffer
 * and copied in one block so that the board does not flicker while the
 * band follows the pointer.
 */
#include "panel/routing_paint.h"

#include "panel/controls/kit.h"
#include "panel/routing_window.h"

#define ROUTE_PEN_STYLE   (PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_BEVEL)
#define ROUTE_PIN_IMAGE   10
#define ROUTE_PIN_IMAGE_X 3
#define ROUTE_PIN_IMAGE_Y 2

COLORREF RoutePenColour(int Set, int Stroke)
{
  int d = 80 * Stroke;
  switch (Set) {
  case CLIENT_MME:
    return RGB(d, 0, 0);
  case CLIENT_WDM:
    return RGB(0, d, 0);
  case CLIENT_ASIO:
    return RGB(0, d, d);
  case CLIENT_INPUT:
    return RGB(d, 0, d);
  default:
    return RGB(d, d, 0);
  }
}

int RoutePenWidth(int Stroke) { return 10 - 3 * Stroke; }

void CreateRoutePens(RouteBoard *Board)
{
  for (int i = 0; i < ROUTE_PEN_SETS; i++)
    for (int j = 0; j < ROUTE_PEN_STROKES; j++) {
      LOGBRUSH *b = &Board->PenBrushes[i][j];
      b->lbStyle = BS_SOLID;
      b->lbColor = RoutePenColour(i, j);
      b->lbHatch = 0;
      Board->Pens[i][j] = ExtCreatePen(ROUTE_PEN_STYLE, (DWORD)RoutePenWidth(j), b, 0, NULL);
    }
}

void DeleteRoutePens(RouteBoard *Board)
{
  for (int i = 0; i < ROUTE_PEN_SETS; i++)
    for (int j = 0; j < ROUTE_PEN_STROKES; j++) {
      if (Board->Pens[i][j] != NULL)
        DeleteObject(Board->Pens[i][j]);
      Board->Pens[i][j] = NULL;
    }
}

void DrawPin(const RouteColumn *Column, int Side, int Pin)
{
  const RECT *r = Side == ROUTE_SIDE_SOURCE ? &Column->SourceRects[Pin] : &Column->DestinationRects[Pin];
  int lit = Side == ROUTE_SIDE_SOURCE ? Column->SourceLit[Pin] : Column->DestinationLit[Pin];
  HBITMAP image = lit ? Column->Lit : Column->Unlit;
  if (image == NULL)
    return;
  HDC mem = CreateCompatibleDC(Column->DrawingDc);
  HGDIOBJ old = SelectObject(mem, image);
  BitBlt(Column->DrawingDc, r->left + ROUTE_PIN_IMAGE_X, r->top + ROUTE_PIN_IMAGE_Y, ROUTE_PIN_IMAGE, ROUTE_PIN_IMAGE,
         mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteDC(mem);
}

void DrawColumnPins(const RouteColumn *Column)
{
  for (int k = 0; k < Column->SourceCount; k++)
    DrawPin(Column, ROUTE_SIDE_SOURCE, k);
  for (int k = 0; k < Column->DestinationCount; k++)
    DrawPin(Column, ROUTE_SIDE_DESTINATION, k);
}

void DrawAllPins(RouteBoard *Board, HDC Dc)
{
  for (int c = 0; c < ROUTE_COLUMNS; c++) {
    Board->Columns[c].DrawingDc = Dc;
    DrawColumnPins(&Board->Columns[c]);
  }
}

/* The curve in the four strokes of pen set Set: a dark edge and a bright
 * centre line. */
static void DrawTube(const RouteBoard *Board, HDC Dc, int Set, const POINT *Points)
{
  for (int j = 0; j < ROUTE_PEN_STROKES; j++) {
    HGDIOBJ old = SelectObject(Dc, Board->Pens[Set][j]);
    PolyBezier(Dc, Points, 4);
    SelectObject(Dc, old);
  }
}

/* From the upper end, both control points under the ends, ROUTE_SAG below
 * the lower one. */
static void WireCurve(POINT P, POINT Q, POINT *Points)
{
  if (P.y < Q.y) {
    Points[0] = P;
    Points[1].x = P.x;
    Points[1].y = Q.y + ROUTE_SAG;
    Points[2].x = Q.x;
    Points[2].y = Q.y + ROUTE_SAG;
    Points[3] = Q;
  } else {
    Points[0] = Q;
    Points[1].x = Q.x;
    Points[1].y = P.y + ROUTE_SAG;
    Points[2].x = P.x;
    Points[2].y = P.y + ROUTE_SAG;
    Points[3] = P;
  }
}

void DrawWires(const RouteBoard *Board, HDC Dc)
{
  for (int c = 0; c < ROUTE_COLUMNS; c++)
    for (int k = 0; k < Board->PinsPerColumn; k++) {
      RoutePin target;
      if (!WireTarget(Board, c, k, &target))
        continue; /* not wired, or not to a pin of the board */
      POINT p = PinCentre(&Board->Columns[c].SourceRects[k]);
      POINT q = PinCentre(RoutePinRect(Board, target));
      POINT curve[4];
      WireCurve(p, q, curve);
      DrawTube(Board, Dc, c, curve);
    }
}

void DrawRubberBand(const RouteBoard *Board, HDC Dc)
{
  if (Board->BandVisible || Board->DragActive)
    DrawTube(Board, Dc, ROUTE_BAND_SET, Board->Band);
}

void PaintRouting(HDC Dc, RoutingWindowData *Record)
{
  RouteBoard *board = &Record->Board;
  SIZE client = KitClientSize(board->Window);
  HDC picture = CreateCompatibleDC(Dc);
  HGDIOBJ oldPicture = SelectObject(picture, Record->Background);
  HDC buffer = CreateCompatibleDC(Dc);
  HBITMAP bitmap = CreateCompatibleBitmap(Dc, client.cx, client.cy);
  HGDIOBJ oldBuffer = SelectObject(buffer, bitmap);
  BitBlt(buffer, 0, 0, client.cx, client.cy, picture, 0, 0, SRCCOPY);
  DrawAllPins(board, buffer);
  DrawWires(board, buffer);
  DrawRubberBand(board, buffer);
  BitBlt(Dc, 0, 0, client.cx, client.cy, buffer, 0, 0, SRCCOPY);
  SelectObject(buffer, oldBuffer);
  DeleteObject(bitmap);
  DeleteDC(buffer);
  SelectObject(picture, oldPicture);
  DeleteDC(picture);
  for (int c = 0; c < ROUTE_OUT_TOGGLES; c++)
    KitSendCheck(Record->OutToggles[c], board->LinkColumns[c][0].OutMute == 1 ? 1 : 0);
}
