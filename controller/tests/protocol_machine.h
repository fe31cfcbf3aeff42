/*
 * protocol_machine.h - the machine side of the device-control protocol's
 * tests, kept apart from the user-mode program's side (which sees only the
 * platform's user-mode headers): the PC booted in virtual time with the
 * card, the controller driver started on it, and a stand-in for the WDM
 * driver's control device that records the rate announcements; and the
 * views of the driver's state that the tests compare the protocol's
 * answers with.
 */
#ifndef VK_CONTROLLER_TESTS_PROTOCOL_MACHINE_H
#define VK_CONTROLLER_TESTS_PROTOCOL_MACHINE_H

#if !defined(_WINDOWS_) && !defined(_WDMDDK_)
#include <windows.h>
#endif

#include "mixer_record.h"
#include "status_block.h"
#include "rig/card/card.h"

#include <string>
#include <vector>

struct RigPnpDevice;

/* Boots the machine with Cards cards and starts the driver on them; false
 * (and the reason in *Error) when something did not come up. Bug checks
 * are recorded from here on. The views below show card 0. */
bool ProtocolMachineBoot(std::string *Error, ULONG Cards = 1);
/* Removes the card (the driver unloads with its checks) and shuts the
 * machine down; gives the bug checks recorded since the boot. */
std::vector<std::string> ProtocolMachineShutdown();

Card *ProtocolCard();
struct RigPnpDevice *ProtocolCardNode(ULONG Index = 0);

/* Runs the clock to the middle of the Count-th period from now. */
void ProtocolRunPeriods(unsigned Count);
/* Runs the clock by a fraction of a period that crosses no period end
 * when called in the middle of one. */
void ProtocolRunPartOfPeriod();

/* The driver's state. */
struct ControllerView {
  bool HasAdapter;
  ULONG BufferFrames; /* the running N */
  ULONG ClockRate;
  LONG PlaybackHalf;  /* the half the engines left idle last */
  ULONG OpenMasks[8]; /* client x 2 + direction */
  MixerRecord Stored;
  const StatusBlock *Status; /* the driver's own block */
  bool EventSet[2];          /* slots 0 (panel) and 1 (ASIO) hold an event */
};
bool ProtocolView(ControllerView *View);

/* The mixer record saved in the card's driver key; false when there is
 * none of the record's size. */
bool ProtocolSavedRecord(MixerRecord *Record);

/* One ASIO client half as the period engine sees it. */
struct EngineHalf {
  const void *Address; /* kernel memory, readable by the test */
  LONG Stride;
  ULONG Span;
};
bool ProtocolAsioHalf(ULONG Capture, ULONG Channel, ULONG Half, EngineHalf *Out, ULONG Card = 0);

/* A device-control request straight to the card's FDO (or its child), as
 * the I/O manager builds it for a user-mode requestor: Block is the input,
 * and the output when the request does not fail. */
LONG ProtocolRawControl(bool Child, ULONG Code, void *Block, ULONG InputBytes, ULONG OutputBytes,
                        ULONG_PTR *Information);

/* The WDM control stand-in: the rates it was sent, in order. While held,
 * it keeps each request pending until released. */
std::vector<ULONG> ProtocolWdmRates();
void ProtocolWdmHold(bool Hold);
/* Waits (host time) until a request is being held; false when none came. */
bool ProtocolWdmWaitHeld();
void ProtocolWdmRelease();

/* A direct call through the interface that the card's child hands out, as
 * the WDM driver makes it, from the calling thread; false when the child
 * does not answer the interface. */
bool ProtocolDirectCall(ULONG Code, void *Params);

/* Whether the controller driver is loaded. */
bool ProtocolDriverLoaded();

/* Blocks of pool in use under the shared buffer's tag, and under all the
 * driver's tags. */
ULONG ProtocolSharedPoolBlocks();
ULONG ProtocolDriverPoolBlocks();
/* Card adapters in pool (alive, whether or not the card still has it). */
ULONG ProtocolAdapterBlocks();

/* Of the next allocations under the shared buffer's tag, Skip succeed and
 * Count fail; Count 0 ends it. */
void ProtocolFailSharedAllocations(ULONG Skip, ULONG Count);

/* Leaves Pages pages of pool that were filled with a pattern and freed,
 * for the next page-sized allocations to find. */
void ProtocolDirtyPool(ULONG Pages);

/* An address in the rig's kernel memory (above MmUserProbeAddress). */
unsigned long long ProtocolKernelAddress();

#endif
