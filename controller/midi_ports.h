/*
 * midi_ports.h - the card adapter's MIDI ports as the direct-call interface
 * offers them: the open counts of the two ports, the byte write serialised
 * with the interrupt routine, the read from a port's receive ring, and the
 * adapter's MIDI DPC. The UART itself and its rings are the hardware
 * layer's (controller/hw/midi.cpp).
 *
 * The commands run from direct calls at up to DISPATCH_LEVEL and take no
 * lock of their own: each receive ring has the interrupt as its one
 * producer and the read as its one consumer.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_MIDI_PORTS_H
#define VK_CONTROLLER_MIDI_PORTS_H

#include "controller_interface.h"
#include "controller/card_adapter.h"

/* Both open counts := 0; the port count: MidiPortCount, or the UART's
 * while that is 0. CTLIF_MIDI_RESET answers it, CTLIF_MIDI_CLEAR drops it. */
ULONG MidiResetPorts(CardAdapter *Adapter);

/* The direct calls on one port. A Port other than 0 or 1 leaves the block
 * as it came.
 * CTLIF_MIDI_WRITE: Value 0 while the transmitter is busy; otherwise Data
 * goes out under the interrupt's lock and Value is 1 (also when the byte
 * is then dropped after 50 ms of waiting).
 * CTLIF_MIDI_READ: Value := the next received byte, 0xFFFF when none.
 * CTLIF_MIDI_OPEN_CLOSE: Value 1 counts an open, the first opens the port;
 * Value 0 counts a close of an open port, the last closes it; any other
 * Value does nothing. */
VOID MidiWriteCommand(CardAdapter *Adapter, CtlMidiParams *Params);
VOID MidiReadCommand(CardAdapter *Adapter, CtlMidiParams *Params);
VOID MidiOpenCloseCommand(CardAdapter *Adapter, CtlMidiParams *Params);

/* What MidiWriteSynchronized sends. */
typedef struct MidiWriteContext {
  CardAdapter *Adapter;
  ULONG Port;
  UCHAR Byte;
} MidiWriteContext;

/* At DIRQL under the interrupt's lock (KeSynchronizeExecution); Context is
 * a MidiWriteContext. Sends the byte; TRUE. */
BOOLEAN NTAPI MidiWriteSynchronized(PVOID Context);

/* DISPATCH_LEVEL; Context is the adapter. The UART is served entirely by
 * the interrupt routine and the direct calls, so there is nothing to do. */
VOID NTAPI MidiDpcRoutine(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2);

#endif
