/*
 * pipe_lane.h - the program's end of a lane to the machine (see
 * pipe_protocol.h): made on a connection of its own, used by one thread at
 * a time, for the device-control requests that fit it.
 */
#ifndef RIG_BRIDGE_PIPE_LANE_H
#define RIG_BRIDGE_PIPE_LANE_H

#include <windows.h>

#include <vector>

#include "rig/bridge/pipe_protocol.h"

struct PipeLane;

/* Whether a request with these sizes goes on a lane. */
bool PipeLaneFits(ULONG InputBytes, ULONG OutputBytes);

/* Turns the greeted connection Pipe to the machine Instance into a lane;
 * NULL when the machine does not take it (the connection is then closed
 * too). */
PipeLane *PipeLaneOpen(HANDLE Pipe, ULONG64 Instance);

/* One request and its answer; false when the machine went away. */
bool PipeLaneExchange(PipeLane *Lane, const PipeRequest &Request, const void *Data, ULONG DataBytes, PipeAnswer *Answer,
                      std::vector<BYTE> *AnswerData);

/* Whether the machine still serves the lane. */
bool PipeLaneAlive(PipeLane *Lane);

/* Tells the machine the lane ends and frees it. */
void PipeLaneClose(PipeLane *Lane);

#endif
