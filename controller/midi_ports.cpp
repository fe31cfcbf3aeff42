/*
 * midi_ports.cpp - the card adapter's MIDI ports: open counting, the
 * direct calls' byte write and read, and the MIDI DPC.
 */
#include "ddk.h"

#include "controller/midi_ports.h"
#include "controller/hw/hw_controller.h"

static BOOLEAN IsMidiPort(ULONG Port) { return Port < HW_MIDI_PORTS; }

ULONG MidiResetPorts(CardAdapter *Adapter)
{
  for (ULONG p = 0; p < HW_MIDI_PORTS; p++)
    Adapter->MidiOpenCount[p] = 0;
  if (Adapter->MidiPortCount != 0)
    return Adapter->MidiPortCount;
  return GetMidiPortCount(Adapter->Hardware);
}

BOOLEAN NTAPI MidiWriteSynchronized(PVOID Context)
{
  MidiWriteContext *write = (MidiWriteContext *)Context;
  MidiWrite(write->Adapter->Hardware, write->Port, write->Byte);
  return TRUE;
}

VOID MidiWriteCommand(CardAdapter *Adapter, CtlMidiParams *Params)
{
  if (!IsMidiPort(Params->Port))
    return;
  if (MidiIsBusy(Adapter->Hardware, Params->Port)) {
    Params->Value = 0;
    return;
  }
  MidiWriteContext write = {Adapter, Params->Port, Params->Data};
  KeSynchronizeExecution(Adapter->Interrupt, MidiWriteSynchronized, &write);
  Params->Value = 1;
}

VOID MidiReadCommand(CardAdapter *Adapter, CtlMidiParams *Params)
{
  if (!IsMidiPort(Params->Port))
    return;
  Params->Value = (USHORT)MidiReadByte(Adapter->Hardware, Params->Port);
}

/* A close of a port that is not open is not counted: the count would go
 * below zero and the next open would not open the UART. */
VOID MidiOpenCloseCommand(CardAdapter *Adapter, CtlMidiParams *Params)
{
  ULONG port = Params->Port;
  if (!IsMidiPort(port))
    return;
  ULONG *count = &Adapter->MidiOpenCount[port];
  if (Params->Value == 1) {
    if ((*count)++ == 0)
      MidiOpenPort(Adapter->Hardware, port);
  } else if (Params->Value == 0 && *count > 0) {
    if (--*count == 0)
      MidiClosePort(Adapter->Hardware, port);
  }
}

VOID NTAPI MidiDpcRoutine(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
  UNREFERENCED_PARAMETER(Dpc);
  UNREFERENCED_PARAMETER(Context);
  UNREFERENCED_PARAMETER(Argument1);
  UNREFERENCED_PARAMETER(Argument2);
}
