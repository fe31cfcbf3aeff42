/*
 * routing_paint.h - the routing window's picture: the background with its
 * pins, every wire as a glowing tube in its source column's colour, the
 * rubber band while a wire is dragged, and the OUT switches' state.
 */
#ifndef VK_PANEL_ROUTING_PAINT_H
#define VK_PANEL_ROUTING_PAINT_H

#include <windows.h>

#include "panel/routing_board.h"

struct RoutingWindowData;

/* The board's 20 pens, made once for its life. */
void CreateRoutePens(RouteBoard *Board);
void DeleteRoutePens(RouteBoard *Board);

/* Colour of stroke Stroke (0 to 3) of pen set Set (0 to 4). */
COLORREF RoutePenColour(int Set, int Stroke);
int RoutePenWidth(int Stroke);

/* Draws the whole client area of the routing window into Dc. */
void PaintRouting(HDC Dc, struct RoutingWindowData *Record);
void DrawPin(const RouteColumn *Column, int Side, int Pin);
void DrawColumnPins(const RouteColumn *Column);
void DrawAllPins(RouteBoard *Board, HDC Dc);
void DrawWires(const RouteBoard *Board, HDC Dc);
void DrawRubberBand(const RouteBoard *Board, HDC Dc);

#endif
