/*
 * pipe_protocol.h - the messages between the bridge in a user-mode program
 * and the emulated PC's program (vkmachine) over its named pipe.
 *
 * Each request is one pipe message: a PipeRequest, then its data (a path,
 * a request's input bytes); each answer is one message: a PipeAnswer, then
 * its data (interface paths, a request's output bytes). Every field has a
 * fixed width, so a 32-bit program talks to the 64-bit machine. A program
 * may hold several connections (one per thread with a request under way);
 * the caller token that ProcessOpen gives names the program on all of
 * them. The machine watches the program's process and ends its life as a
 * caller when it exits, whatever its connections do.
 */
#ifndef RIG_BRIDGE_PIPE_PROTOCOL_H
#define RIG_BRIDGE_PIPE_PROTOCOL_H

#include <windows.h>

/* The pipe's name unless the environment names another (a bare name is
 * taken under \\.\pipe\). */
#define PIPE_PREFIX       L"\\\\.\\pipe\\"
#define PIPE_DEFAULT_NAME PIPE_PREFIX L"vkmachine"
/* (Wine does not hand a program variables whose names begin with VK_.) */
#define PIPE_NAME_VARIABLE L"VKMACHINE_PIPE"

enum PipeOp {
  PipeOpHello = 1,   /* Value: the machine's instance */
  PipeOpProcessOpen, /* ProcessId, Is32Bit; Value: the caller token */
  PipeOpProcessExit, /* Caller */
  PipeOpInterfaces,  /* Class, Bytes (characters wanted); Count: needed */
  PipeOpOpen,        /* Caller, Access, data: the path; Value: handle */
  PipeOpControl,     /* Caller, Handle, Code, data: input, Bytes: output size */
  PipeOpClose,       /* Caller, Handle */
  /* What a test or a report asks of the machine itself. */
  PipeOpPoolBlocks,     /* Code: a pool tag; Count: blocks in use */
  PipeOpCallers,        /* Count: live callers */
  PipeOpClockAdvance,   /* Value: 100-ns units (virtual clock only) */
  PipeOpClockNow,       /* Value: the clock */
  PipeOpCardRate,       /* Code: a card's index; Count: the rate its clock runs at */
  PipeOpCardMidiIn,     /* Code: a card's index, data: bytes for its MIDI input */
  PipeOpShutdown,       /* the machine shuts down and ends */
  PipeOpControlNeither, /* Caller, Handle, Code, data: a PipeNeither; Count: returned */
  PipeOpOpenRelated,    /* Caller, Handle: the related file, Access, data: the name; Value: handle */
  PipeOpPower,          /* Code: a sleeping state to sleep in, or PowerSystemWorking to wake; Status */
  PipeOpCardPnp,        /* Code: a card's index, Value: a PipeCardAction; Status: the PnP manager's */
  PipeOpCardVolume,     /* Code: a card's index, data: a CtlVolumeParams for the controller's direct call */
  PipeOpLane            /* data: the lane's name (below); the connection then serves the lane */
};

/* What the PnP manager does with a card, as the user's hardware removal or
 * a resource rebalance would. */
enum PipeCardAction {
  PipeCardRemove = 1, /* removal with its query, children first */
  PipeCardStart,      /* start again after a removal; its child is enumerated */
  PipeCardRestart     /* its started children stopped, the card stopped and started, the children started */
};

#pragma pack(push, 8)
struct PipeRequest {
  ULONG Op;
  ULONG Code;
  ULONG64 Caller;
  ULONG64 Handle;
  ULONG64 Value;
  ULONG Bytes;
  ULONG Access;
  ULONG ProcessId;
  ULONG Is32Bit;
  GUID Class;
};

/* A METHOD_NEITHER request's buffers: addresses in the caller's process,
 * which the machine reaches through the caller's process handle. */
struct PipeNeither {
  ULONG64 Input;
  ULONG64 Output;
  ULONG InputBytes;
  ULONG OutputBytes;
};

struct PipeAnswer {
  LONG Status;
  ULONG Count;
  ULONG64 Value;
};
#pragma pack(pop)

/* A lane: device-control requests and their answers in a section shared
 * with the machine, one event each way, for the requests that a program
 * sends every buffer period (a pipe message costs several times more).
 * The program makes the section NAME (PIPE_LANE_PREFIX, its process id, a
 * count: a name no object has yet) and the auto-reset events NAME-ask
 * (it has written a request) and NAME-answer (the machine has written the
 * answer), and sends PipeOpLane with NAME on a connection of its own; from
 * then on that connection's thread in the machine serves the lane, one
 * request at a time, until the program sets Closing, the program ends or
 * the connection breaks. Both ends treat the block as untrusted.
 *
 * The program numbers its requests in AskedNumber (written after the
 * request) and the machine gives each answer the request's number in
 * AnsweredNumber (written after the answer). Each side waits for the
 * other without the Wine server while it expects it soon, and sleeps on
 * its event only after it said so in its flag; the other side sets that
 * event only then. The program spins a little for the answer, which
 * usually comes within a wake-up of the machine's thread, then sets
 * AnswerAwaited and sleeps on NAME-answer. The machine, after a request,
 * looks for the next one in short server-free sleeps (a stream asks once
 * every buffer period), and once the lane has been quiet for
 * PIPE_LANE_QUIET_MS sets AskAwaited and sleeps on NAME-ask. Each side
 * changes its number or flag with a full barrier before it reads the
 * other's, so that a sleep never misses its wake-up. Closing is followed
 * by a set of NAME-ask, whatever the flag says. */
const ULONG PIPE_LANE_DATA = 4096;
/* Longer than a buffer period of any size and rate. */
const ULONG PIPE_LANE_QUIET_MS = 100;
struct PipeLaneBlock {
  PipeRequest Request;
  PipeAnswer Answer;
  ULONG DataBytes; /* the request's data; then the answer's */
  ULONG Closing;
  volatile LONG AskedNumber;
  volatile LONG AnsweredNumber;
  volatile LONG AnswerAwaited;
  volatile LONG AskAwaited;
  BYTE Data[PIPE_LANE_DATA];
};
#define PIPE_LANE_PREFIX        L"vkmachine_lane_"
#define PIPE_LANE_ASK_SUFFIX    L"-ask"
#define PIPE_LANE_ANSWER_SUFFIX L"-answer"

/* The most data one message carries. */
const ULONG PIPE_MAX_DATA = 16u << 20;

#endif
