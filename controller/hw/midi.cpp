/*
 * midi.cpp - the card's MIDI UART: its mode switch, the byte transmitter
 * with its bounded wait, the receiver, and the receive and transmit rings
 * of the two ports with the interrupt-time service that fills and drains
 * port 0's.
 *
 * A ring is empty when its read index equals its write index. Each ring has
 * one producer and one consumer: the producer stores the byte before it
 * advances the write index, the consumer takes the byte before it advances
 * the read index, so neither needs a lock. There is no full check: 1024
 * unread bytes bring the write index round to the read index, and the ring
 * reads as empty.
 */
#include "ddk.h"
#include "controller/hw/hw_private.h"

/* How long a byte waits for the transmitter before it is dropped. */
#define MIDI_SEND_TIMEOUT 500000ull /* 50 ms, 100-ns units */

/* The UART serves one port. */
#define MIDI_CARD_PORTS 1

static LONG NextRingIndex(LONG Index) { return (Index + 1) % HW_MIDI_RING_BYTES; }

/* The other side's index, read (as a full barrier) before the ring byte
 * it covers. */
static LONG ObserveIndex(LONG *Index) { return InterlockedCompareExchange((volatile LONG *)Index, 0, 0); }

/* Our own index, advanced after the ring byte it covers. */
static VOID PublishIndex(LONG *Index, LONG Value) { InterlockedExchange((volatile LONG *)Index, Value); }

VOID MidiSetMode(HwController *Hw, ULONG Open)
{
  HwWrite32(Hw, REG_MIDI_STATUS, Open == 1 ? MIDI_STATUS_OPEN : MIDI_STATUS_CLOSED);
  HwWrite16(Hw, REG_MIDI_CONFIG, MIDI_CONFIG_VALUE);
  HwWrite8(Hw, REG_MIDI_STATUS, MIDI_STATUS_EVENTS);
  HwModify(Hw, 4, REG_MIDI_STATUS, Open ? 0 : MIDI_STATUS_OPEN_BIT, Open ? MIDI_STATUS_OPEN_BIT : 0);
}

static VOID ClearPortIndices(HwController *Hw, ULONG Port)
{
  Hw->MidiTxWrite[Port] = 0;
  Hw->MidiRxWrite[Port] = 0;
  Hw->MidiTxRead[Port] = 0;
  Hw->MidiRxRead[Port] = 0;
}

VOID MidiOpenPort(HwController *Hw, ULONG Port)
{
  ClearPortIndices(Hw, Port);
  MidiSetMode(Hw, 1);
}

VOID MidiClosePort(HwController *Hw, ULONG Port)
{
  MidiSetMode(Hw, 0);
  ClearPortIndices(Hw, Port);
  MidiSetTxInterrupt(Hw, 0);
}

VOID MidiSetTxInterrupt(HwController *Hw, ULONG On)
{
  HwModify(Hw, 4, REG_MIDI_STATUS, On ? 0 : MIDI_STATUS_TX_IRQ, On ? MIDI_STATUS_TX_IRQ : 0);
}

ULONG MidiTxBusy(HwController *Hw) { return (HwRead8(Hw, REG_MIDI_STATUS) & MIDI_STATUS_TX_BUSY) ? 1 : 0; }

ULONG MidiIsBusy(HwController *Hw, ULONG Port)
{
  UNREFERENCED_PARAMETER(Port);
  return MidiTxBusy(Hw);
}

BOOLEAN MidiReceiveByte(HwController *Hw, UCHAR *Byte)
{
  /* Without access every read gives 0, which would read as a full
   * receiver for ever. */
  if (Hw->AccessFlag == 0)
    return FALSE;
  if (HwRead8(Hw, REG_MIDI_STATUS) & MIDI_STATUS_RX_EMPTY)
    return FALSE;
  *Byte = HwRead8(Hw, REG_MIDI_RECEIVE);
  return TRUE;
}

/* Each status read costs its 1-us settle, so the loop spins at that rate
 * until the transmitter is free or the 50 ms have passed. */
VOID MidiSendByte(HwController *Hw, UCHAR Byte)
{
  ULONGLONG start = PcGetTimeInterval(0);
  for (;;) {
    if (PcGetTimeInterval(start) >= MIDI_SEND_TIMEOUT)
      return;
    if (!MidiTxBusy(Hw))
      break;
  }
  HwWrite8(Hw, REG_MIDI_DATA, Byte);
}

ULONG MidiWrite(HwController *Hw, ULONG Port, UCHAR Byte)
{
  UNREFERENCED_PARAMETER(Port);
  MidiSendByte(Hw, Byte);
  return 1;
}

LONG MidiReadByte(HwController *Hw, ULONG Port)
{
  LONG read = Hw->MidiRxRead[Port];
  if (read == ObserveIndex(&Hw->MidiRxWrite[Port]))
    return -1;
  LONG byte = Hw->MidiRxRing[Port][read];
  PublishIndex(&Hw->MidiRxRead[Port], NextRingIndex(read));
  return byte;
}

ULONG GetMidiPortCount(HwController *Hw)
{
  UNREFERENCED_PARAMETER(Hw);
  return MIDI_CARD_PORTS;
}

/* Sends the next byte of port 0's transmit ring, and asks for the next
 * transmit event while bytes remain. */
static VOID ServiceTransmit(HwController *Hw)
{
  MidiSetTxInterrupt(Hw, 0);
  LONG read = Hw->MidiTxRead[0];
  if (read == ObserveIndex(&Hw->MidiTxWrite[0]))
    return;
  UCHAR byte = Hw->MidiTxRing[0][read];
  read = NextRingIndex(read);
  PublishIndex(&Hw->MidiTxRead[0], read);
  MidiSendByte(Hw, byte);
  if (Hw->StatusBlock != NULL)
    Hw->StatusBlock->MidiLastSent = byte;
  if (read != ObserveIndex(&Hw->MidiTxWrite[0]))
    MidiSetTxInterrupt(Hw, 1);
}

/* Moves every byte the receiver holds into port 0's receive ring. */
static ULONG ServiceReceive(HwController *Hw)
{
  ULONG took = 0;
  UCHAR byte;
  while (MidiReceiveByte(Hw, &byte)) {
    LONG write = Hw->MidiRxWrite[0];
    Hw->MidiRxRing[0][write] = byte;
    PublishIndex(&Hw->MidiRxWrite[0], NextRingIndex(write));
    if (Hw->StatusBlock != NULL)
      Hw->StatusBlock->MidiLastReceived = byte;
    took = 1;
  }
  return took;
}

ULONG MidiService(HwController *Hw, ULONG Receive)
{
  if (!Receive) {
    ServiceTransmit(Hw);
    return 0;
  }
  return ServiceReceive(Hw);
}
