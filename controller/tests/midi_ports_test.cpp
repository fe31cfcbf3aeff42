/*
 * midi_ports_test.cpp - the MIDI ports of a card adapter on the period
 * rig, whose interrupt routine serves the UART: bytes from the MIDI input
 * through the interrupt into port 0's ring and out through the read
 * command, the ring's wrap, open and close counting with the UART's mode,
 * the write command against a free and a busy transmitter, the write under
 * the interrupt's lock, and the transmit event with nothing to send.
 */
#include "controller/tests/period_test.h"

#include "controller/card_adapter.h"
#include "controller/midi_ports.h"
#include "rig/kernel/rig_io.h"
#include "tests/support/test_bound.h"

#include <atomic>
#include <thread>

namespace {

const LONGLONG US = 10;
const LONGLONG MS = 10000;
const LONGLONG BYTE_TIME = 320 * US; /* 10 bits at 31250 baud */
const ULONG NO_BYTE = 0xFFFF;
const ULONG UNTOUCHED = 0xA5A5A5A5u;

class MidiPortsTest : public PeriodTest {
protected:
  void SetUp() override
  {
    PeriodTest::SetUp();
    if (HasFatalFailure())
      return;
    Adapter.Interrupt = Rig.Interrupt;
    Adapter.Hardware = Rig.Hw;
    Adapter.StatusBlockAddress = Rig.Status;
  }

  /* Bytes on the MIDI input, until the last has arrived. */
  void Receive(const std::vector<UCHAR> &Bytes)
  {
    CardInjectMidiReceive(Rig.Card, Bytes.data(), Bytes.size());
    RigClockAdvance((LONGLONG)Bytes.size() * BYTE_TIME + 10 * US);
  }

  ULONG Command(void (*Routine)(CardAdapter *, CtlMidiParams *), ULONG Port, ULONG Value, UCHAR Data = 0)
  {
    CtlMidiParams p = {};
    p.Port = (uint8_t)Port;
    p.Data = Data;
    p.Value = Value;
    Routine(&Adapter, &p);
    return p.Value;
  }
  ULONG Read(ULONG Port = 0) { return Command(MidiReadCommand, Port, UNTOUCHED); }
  ULONG Write(UCHAR Byte, ULONG Port = 0) { return Command(MidiWriteCommand, Port, UNTOUCHED, Byte); }
  void OpenClose(ULONG Value, ULONG Port = 0) { Command(MidiOpenCloseCommand, Port, Value); }

  ULONG ModeWord() { return CardMmioRead(Rig.Card, REG_MIDI_STATUS, 4) & 0xFFFFFF00u; }

  std::vector<UCHAR> Sent()
  {
    std::vector<UCHAR> out(CardMidiSentCount(Rig.Card));
    CardMidiSentBytes(Rig.Card, out.data(), out.size());
    return out;
  }

  CardAdapter Adapter = {};
};

TEST_F(MidiPortsTest, ReceivedBytesReachPort0ThroughTheInterruptAndAreReadInOrder)
{
  EXPECT_EQ(Read(), NO_BYTE);
  Receive({0x90, 0x3C, 0x7F});
  EXPECT_EQ(Rig.Status->MidiLastReceived, 0x7Fu);
  EXPECT_EQ(Rig.Hw->MidiRxWrite[0], 3);
  EXPECT_GE(Rig.MidiDpcRuns, 1u) << "the interrupt queues the MIDI DPC for received bytes";
  EXPECT_EQ(Rig.Status->SpuriousInterrupts, 0u);

  EXPECT_EQ(Read(), 0x90u);
  EXPECT_EQ(Read(), 0x3Cu);
  EXPECT_EQ(Read(), 0x7Fu);
  EXPECT_EQ(Read(), NO_BYTE);
  EXPECT_EQ(Read(1), NO_BYTE) << "port 1 never receives";
  EXPECT_EQ(Read(2), UNTOUCHED) << "no port 2";
}

TEST_F(MidiPortsTest, RingHolds1023UnreadBytesAndThe1024thMakesItReadEmpty)
{
  std::vector<UCHAR> bytes(HW_MIDI_RING_BYTES - 1);
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = (UCHAR)(i * 7);
  Receive(bytes);
  EXPECT_EQ(Rig.Hw->MidiRxWrite[0], (LONG)HW_MIDI_RING_BYTES - 1);
  EXPECT_EQ(Rig.Status->MidiLastReceived, bytes.back());

  Receive({0x55});
  EXPECT_EQ(Rig.Hw->MidiRxWrite[0], 0) << "the write index came round to the read index";
  EXPECT_EQ(Rig.Status->MidiLastReceived, 0x55u);
  EXPECT_EQ(Read(), NO_BYTE);

  /* The ring goes on from there. */
  Receive({0x12, 0x34});
  EXPECT_EQ(Read(), 0x12u);
  EXPECT_EQ(Read(), 0x34u);
  EXPECT_EQ(Read(), NO_BYTE);
}

/* The ring has no lock: a reader on another processor takes the bytes
 * while the interrupt routine adds them. Each batch fits in the ring, and
 * the next one comes only once the reader has caught up. */
TEST_F(MidiPortsTest, AReaderOnAnotherThreadTakesEveryByteInOrderWhileTheInterruptFills)
{
  const size_t BATCH = 300, BATCHES = 8;
  std::vector<UCHAR> fed;
  std::vector<UCHAR> got;
  std::atomic<size_t> taken{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      ULONG v = Read();
      if (v == NO_BYTE) {
        std::this_thread::yield();
        continue;
      }
      got.push_back((UCHAR)v);
      taken.store(got.size());
    }
  });
  for (size_t b = 0; b < BATCHES; b++) {
    std::vector<UCHAR> batch(BATCH);
    for (size_t i = 0; i < BATCH; i++)
      batch[i] = (UCHAR)((fed.size() + i) * 31 + 7);
    fed.insert(fed.end(), batch.begin(), batch.end());
    Receive(batch);
    if (!vktest::Eventually([&] { return taken.load() >= fed.size(); }))
      break;
  }
  stop.store(true);
  vktest::JoinBounded(reader, "the MIDI reader thread");
  EXPECT_EQ(got, fed);
}

TEST_F(MidiPortsTest, OpenCountOpensTheUartOnTheFirstOpenAndClosesItOnTheLastClose)
{
  const ULONG closed = MIDI_STATUS_CLOSED, open = MIDI_STATUS_OPEN | MIDI_STATUS_OPEN_BIT;
  EXPECT_EQ(ModeWord(), closed) << "after the reset";
  struct Step {
    ULONG Value, Count, Word;
  };
  const Step steps[] = {
      {1, 1, open}, {1, 2, open}, {0, 1, open}, {2, 1, open}, {0, 0, closed},
  };
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
    SCOPED_TRACE(i);
    /* The close is to switch the transmit interrupt off; held busy, the
     * transmitter raises no event for it meanwhile. */
    CardSetMidiTxStuck(Rig.Card, true);
    MidiSetTxInterrupt(Rig.Hw, 1);
    OpenClose(steps[i].Value);
    if (steps[i].Word == open)
      MidiSetTxInterrupt(Rig.Hw, 0);
    CardSetMidiTxStuck(Rig.Card, false);
    EXPECT_EQ(Adapter.MidiOpenCount[0], steps[i].Count);
    EXPECT_EQ(ModeWord(), steps[i].Word) << std::hex << ModeWord();
  }
  EXPECT_EQ(Adapter.MidiOpenCount[1], 0u);
}

TEST_F(MidiPortsTest, FirstOpenDiscardsWhatThePortsRingHeld)
{
  Receive({0x90, 0x3C});
  OpenClose(1);
  EXPECT_EQ(Read(), NO_BYTE);
  Receive({0x80});
  OpenClose(1);
  EXPECT_EQ(Read(), 0x80u) << "a second open keeps the ring";
}

TEST_F(MidiPortsTest, CloseOfAPortThatIsNotOpenIsNotCounted)
{
  OpenClose(0);
  EXPECT_EQ(Adapter.MidiOpenCount[0], 0u);
  OpenClose(1);
  EXPECT_EQ(Adapter.MidiOpenCount[0], 1u);
  EXPECT_EQ(ModeWord(), MIDI_STATUS_OPEN | MIDI_STATUS_OPEN_BIT) << "the next open opens the UART";
}

TEST_F(MidiPortsTest, CommandsForPortsOtherThan0And1AreIgnored)
{
  OpenClose(1, 2);
  OpenClose(1, 255);
  EXPECT_EQ(ModeWord(), MIDI_STATUS_CLOSED);
  EXPECT_EQ(Write(0x90, 2), UNTOUCHED);
  RigClockAdvance(BYTE_TIME);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(MidiPortsTest, ResetAndClearForgetTheOpenCounts)
{
  OpenClose(1, 0);
  OpenClose(1, 1);
  OpenClose(1, 1);
  EXPECT_EQ(MidiResetPorts(&Adapter), 1u) << "the UART's port count while none is set";
  EXPECT_EQ(Adapter.MidiOpenCount[0], 0u);
  EXPECT_EQ(Adapter.MidiOpenCount[1], 0u);
  EXPECT_EQ(ModeWord(), MIDI_STATUS_OPEN | MIDI_STATUS_OPEN_BIT) << "the UART is left as it is";
  Adapter.MidiPortCount = 2;
  EXPECT_EQ(MidiResetPorts(&Adapter), 2u);
}

TEST_F(MidiPortsTest, WriteSendsTheByteWhenTheTransmitterIsFreeAndAnswers0WhileItIsBusy)
{
  EXPECT_EQ(Write(0x90), 1u);
  EXPECT_EQ(Write(0x3C), 0u) << "the first byte is still going out";
  RigClockAdvance(BYTE_TIME);
  EXPECT_EQ(Write(0x40, 1), 1u) << "port 1 writes to the same UART";
  RigClockAdvance(BYTE_TIME);
  EXPECT_EQ(Sent(), std::vector<UCHAR>({0x90, 0x40}));
  EXPECT_EQ(CardMidiTxDropped(Rig.Card), 0u);

  CardSetMidiTxStuck(Rig.Card, true);
  EXPECT_EQ(Write(0xF8), 0u);
  CardSetMidiTxStuck(Rig.Card, false);
  RigClockAdvance(BYTE_TIME);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(MidiPortsTest, SynchronizedWriteDropsTheByteAfter50MsOfABusyTransmitter)
{
  CardSetMidiTxStuck(Rig.Card, true);
  CardTraceClear(Rig.Card);
  CardTraceEnable(Rig.Card, true);
  MidiWriteContext write = {&Adapter, 0, 0x90};
  LONGLONG start = RigClockNow();
  EXPECT_TRUE(KeSynchronizeExecution(Adapter.Interrupt, MidiWriteSynchronized, &write));
  LONGLONG waited = RigClockNow() - start;
  CardTraceEnable(Rig.Card, false);
  EXPECT_GE(waited, 50 * MS);
  /* The period interrupts held off meanwhile run as the lock goes. */
  EXPECT_LT(waited, 51 * MS);
  for (size_t i = 0; i < CardTraceCount(Rig.Card); i++) {
    CardAccess a;
    CardTraceEntry(Rig.Card, i, &a);
    EXPECT_FALSE(a.Kind == CARD_MMIO_WRITE && a.Offset == REG_MIDI_DATA) << "a byte was written";
  }
  CardSetMidiTxStuck(Rig.Card, false);
  RigClockAdvance(BYTE_TIME);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(MidiPortsTest, TransmitEventWithAnEmptyRingSwitchesTheTransmitInterruptOff)
{
  OpenClose(1);
  ULONG dpcs = Rig.MidiDpcRuns;
  ULONG spurious = Rig.Status->SpuriousInterrupts;
  /* Enabled while the transmitter is free: the card reports it at once. */
  MidiSetTxInterrupt(Rig.Hw, 1);
  RigClockAdvance(10 * US);
  EXPECT_EQ(ModeWord(), MIDI_STATUS_OPEN | MIDI_STATUS_OPEN_BIT);
  EXPECT_EQ(CardMmioRead(Rig.Card, REG_MIDI_STATUS, 1) & MIDI_STATUS_EVENTS, 0u) << "acknowledged";
  EXPECT_FALSE(CardIrqLevel(Rig.Card));
  EXPECT_EQ(Rig.Status->SpuriousInterrupts, spurious) << "the event claims the interrupt";
  EXPECT_EQ(Rig.MidiDpcRuns, dpcs) << "no MIDI DPC without a received byte";
  EXPECT_EQ(Rig.Status->MidiLastSent, 0u);
  EXPECT_TRUE(Sent().empty());
}

} // namespace
