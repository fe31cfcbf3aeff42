/*
 * midi_test.cpp - the MIDI UART's operations on the card model: the mode
 * words, the byte transmitter with its 50 ms limit, the receiver, and the
 * transmit and receive services on port 0's rings, called directly.
 */
#include "controller/hw/tests/hw_fixture.h"

namespace {

// Ten bits divided by 31250 baud is 320 us, the time one byte occupies the line. Tests advance the
// clock by this much to let the last byte finish.
const LONGLONG BYTE_TIME = 320 * US; /* 10 bits at 31250 baud */
const LONGLONG SEND_LIMIT = 50 * MS;

// These tests skip the card's full initialisation. They start from a reset card with the UART
// closed and call the MIDI operations themselves, so a test that needs an open UART sets the mode
// first.
class MidiTest : public HwTest {
protected:
  void SetUp() override
  {
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be checked here before Hw is used.
    HwTest::SetUp();
    if (HasFatalFailure())
      return;
    /* The reset lets the card's core run and leaves the UART closed. */
    ResetHardware(Hw);
    // The services report the last byte sent and received through this block. It is zeroed so that
    // a 0 in MidiLastSent or MidiLastReceived means nothing was reported since.
    Hw->StatusBlock = Status();
    RtlZeroMemory(Status(), sizeof(StatusBlock));
  }

  // Reads and writes of the UART's registers, both ends of the range included, in the order they
  // were made. Call StartTrace just before the step under test.
  std::vector<CardAccess> MidiAccesses()
  {
    std::vector<CardAccess> out;
    for (const CardAccess &a : Trace())
      if (a.Offset >= REG_MIDI_DATA && a.Offset <= REG_MIDI_CONFIG)
        out.push_back(a);
    return out;
  }

  // The bytes the card has sent so far. The count is taken first to size the buffer, and a byte
  // still on the line needs another BYTE_TIME of clock before it shows up here.
  std::vector<UCHAR> Sent()
  {
    std::vector<UCHAR> out(CardMidiSentCount(Slot.Card));
    CardMidiSentBytes(Slot.Card, out.data(), out.size());
    return out;
  }

  // Counts the writes that reached the data register, which shows whether a byte was given up
  // before or after the card saw it.
  size_t DataWrites()
  {
    size_t n = 0;
    for (const CardAccess &a : MidiAccesses())
      if (a.Kind == CARD_MMIO_WRITE && a.Offset == REG_MIDI_DATA)
        n++;
    return n;
  }

  /* Bytes on the MIDI input, all of them in the receive FIFO. */
  void Receive(const std::vector<UCHAR> &Bytes)
  {
    CardInjectMidiReceive(Slot.Card, Bytes.data(), Bytes.size());
    // One byte time per byte, so three bytes move the clock by 960 us.
    RigClockAdvance((LONGLONG)Bytes.size() * BYTE_TIME);
  }

  // Acts as the producer of port 0's transmit ring: store at the write index, then advance it with
  // wrap-around. The read index is not consulted, so queue fewer bytes than the ring holds.
  void QueueTransmit(const std::vector<UCHAR> &Bytes)
  {
    for (UCHAR b : Bytes) {
      Hw->MidiTxRing[0][Hw->MidiTxWrite[0]] = b;
      Hw->MidiTxWrite[0] = (Hw->MidiTxWrite[0] + 1) % HW_MIDI_RING_BYTES;
    }
  }
};

// The open case ends with one bit more than the word first written, because the open bit is added
// by a later write of its own.
struct ModeCase {
  ULONG Open;
  ULONG Word;  /* the mode word written first */
  ULONG Final; /* the word the UART is left with */
};

const ModeCase ModeCases[] = {
    {1, MIDI_STATUS_OPEN, MIDI_STATUS_OPEN | MIDI_STATUS_OPEN_BIT},
    {0, MIDI_STATUS_CLOSED, MIDI_STATUS_CLOSED},
};

TEST_F(MidiTest, ModeSwitchWritesTheModeWordConfigurationAcknowledgeAndOpenBit)
{
  for (const ModeCase &m : ModeCases) {
    SCOPED_TRACE(m.Open ? "open" : "closed");
    /* A word of the other mode. */
    HwWrite32(Hw, REG_MIDI_STATUS, (m.Open ? MIDI_STATUS_CLOSED : MIDI_STATUS_OPEN | MIDI_STATUS_OPEN_BIT));
    // Cleared so that the configuration value found afterwards must come from MidiSetMode.
    HwWrite16(Hw, REG_MIDI_CONFIG, 0);
    StartTrace();
    MidiSetMode(Hw, m.Open);

    std::vector<CardAccess> t = MidiAccesses();
    // The order is mode word, configuration, event acknowledge, then a read and a write that
    // complete the word. The assertion is fatal because the lines below index all five entries.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].Kind, CARD_MMIO_WRITE);
    EXPECT_EQ(t[0].Offset, REG_MIDI_STATUS);
    EXPECT_EQ(t[0].Width, 4u);
    EXPECT_EQ(t[0].Value, m.Word);
    EXPECT_EQ(t[1].Offset, REG_MIDI_CONFIG);
    EXPECT_EQ(t[1].Value, MIDI_CONFIG_VALUE);
    EXPECT_EQ(t[2].Offset, REG_MIDI_STATUS);
    // The acknowledge is one byte wide, so it leaves the mode bits in the upper 24 bits alone. The
    // word checks mask that low byte out for the same reason.
    EXPECT_EQ(t[2].Width, 1u);
    EXPECT_EQ(t[2].Value, MIDI_STATUS_EVENTS);
    EXPECT_EQ(t[3].Kind, CARD_MMIO_READ);
    EXPECT_EQ(t[4].Kind, CARD_MMIO_WRITE);
    EXPECT_EQ(t[4].Width, 4u);
    EXPECT_EQ(t[4].Value & 0xFFFFFF00u, m.Final);

    EXPECT_EQ(Reg32(REG_MIDI_STATUS) & 0xFFFFFF00u, m.Final);
    EXPECT_EQ(CardMmioRead(Slot.Card, REG_MIDI_CONFIG, 2), MIDI_CONFIG_VALUE);
  }
}

TEST_F(MidiTest, TransmitInterruptBitIsSetAndClearedInTheWord)
{
  MidiSetMode(Hw, 1);
  MidiSetTxInterrupt(Hw, 1);
  EXPECT_EQ(Reg32(REG_MIDI_STATUS) & 0xFFFFFF00u, MIDI_STATUS_OPEN | MIDI_STATUS_OPEN_BIT | MIDI_STATUS_TX_IRQ);
  MidiSetTxInterrupt(Hw, 0);
  EXPECT_EQ(Reg32(REG_MIDI_STATUS) & 0xFFFFFF00u, MIDI_STATUS_OPEN | MIDI_STATUS_OPEN_BIT);
}

TEST_F(MidiTest, ClosingAPortClearsItsIndicesAndTheTransmitInterrupt)
{
  for (ULONG p = 0; p < HW_MIDI_PORTS; p++) {
    // Every index gets a nonzero value, 5 to 8 for port 0 and 6 to 9 for port 1, so a cleared one
    // can be told from an untouched one.
    Hw->MidiTxWrite[p] = 5 + p;
    Hw->MidiRxWrite[p] = 6 + p;
    Hw->MidiTxRead[p] = 7 + p;
    Hw->MidiRxRead[p] = 8 + p;
  }
  MidiOpenPort(Hw, 1);
  EXPECT_EQ(Reg32(REG_MIDI_STATUS) & 0xFFFFFF00u, MIDI_STATUS_OPEN | MIDI_STATUS_OPEN_BIT);
  // The OR is zero only if all four indices are zero. Opening a port clears them just as closing
  // does.
  EXPECT_EQ(Hw->MidiTxWrite[1] | Hw->MidiRxWrite[1] | Hw->MidiTxRead[1] | Hw->MidiRxRead[1], 0);
  EXPECT_EQ(Hw->MidiRxWrite[0], 6) << "the other port's rings are kept";

  MidiSetTxInterrupt(Hw, 1);
  Hw->MidiRxWrite[0] = 9;
  MidiClosePort(Hw, 0);
  EXPECT_EQ(Reg32(REG_MIDI_STATUS) & 0xFFFFFF00u, MIDI_STATUS_CLOSED);
  EXPECT_EQ(Hw->MidiTxWrite[0] | Hw->MidiRxWrite[0] | Hw->MidiTxRead[0] | Hw->MidiRxRead[0], 0);
}

TEST_F(MidiTest, ByteForAFreeTransmitterIsSentAtOnce)
{
  StartTrace();
  LONGLONG start = Now();
  MidiSendByte(Hw, 0x90);
  // The 10 us bound is far below one byte time, so the call cannot have waited for the byte to go
  // out.
  EXPECT_LT(Now() - start, 10 * US);
  RigClockAdvance(BYTE_TIME);
  EXPECT_EQ(Sent(), std::vector<UCHAR>({0x90}));
}

TEST_F(MidiTest, ByteWaitsForTheTransmitterToFinishThePreviousOne)
{
  MidiSendByte(Hw, 0x90);
  LONGLONG first = Now();
  EXPECT_EQ(MidiTxBusy(Hw), 1u);
  MidiSendByte(Hw, 0x3C);
  // The first call used a little time before the clock was read, hence the 10 us allowance: at
  // least 310 us must pass.
  EXPECT_GE(Now() - first, BYTE_TIME - 10 * US) << "the second byte waited for the first";
  RigClockAdvance(BYTE_TIME);
  EXPECT_EQ(Sent(), std::vector<UCHAR>({0x90, 0x3C}));
  EXPECT_EQ(CardMidiTxDropped(Slot.Card), 0u);
}

TEST_F(MidiTest, ByteIsDroppedAfter50MsOfABusyTransmitter)
{
  CardSetMidiTxStuck(Slot.Card, true);
  EXPECT_EQ(MidiIsBusy(Hw, 0), 1u);
  EXPECT_EQ(MidiIsBusy(Hw, 1), 1u) << "the port is not looked at";
  StartTrace();
  LONGLONG start = Now();
  EXPECT_EQ(MidiWrite(Hw, 0, 0x90), 1u) << "the write answers 1 all the same";
  LONGLONG waited = Now() - start;
  EXPECT_GE(waited, SEND_LIMIT);
  EXPECT_LT(waited, SEND_LIMIT + 10 * US);
  EXPECT_EQ(DataWrites(), 0u);

  // Once the transmitter is free again nothing comes out, so the timed-out byte was not kept for a
  // later attempt.
  CardSetMidiTxStuck(Slot.Card, false);
  RigClockAdvance(BYTE_TIME);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(CardMidiTxDropped(Slot.Card), 0u);
}

TEST_F(MidiTest, ReceiverGivesItsBytesInOrderThenNone)
{
  UCHAR byte = 0;
  EXPECT_FALSE(MidiReceiveByte(Hw, &byte));
  Receive({0x90, 0x3C, 0x7F});
  std::vector<UCHAR> got;
  while (MidiReceiveByte(Hw, &byte))
    got.push_back(byte);
  EXPECT_EQ(got, std::vector<UCHAR>({0x90, 0x3C, 0x7F}));
}

TEST_F(MidiTest, ReceiverWithoutRegisterAccessReportsNoByte)
{
  Receive({0x90});
  // Without access the receiver must also leave the FIFO alone: the same byte is still there when
  // the flag is restored.
  Hw->AccessFlag = 0;
  UCHAR byte = 0;
  EXPECT_FALSE(MidiReceiveByte(Hw, &byte));
  EXPECT_EQ(MidiService(Hw, 1), 0u);
  Hw->AccessFlag = 1;
  EXPECT_TRUE(MidiReceiveByte(Hw, &byte));
  EXPECT_EQ(byte, 0x90);
}

TEST_F(MidiTest, ReceiveServiceFillsPort0sRingAndTheStatusBlock)
{
  EXPECT_EQ(MidiService(Hw, 1), 0u) << "nothing received";
  Receive({0xF8, 0x90, 0x40});
  // The second argument selects the receive service with 1 and the transmit service with 0. The
  // answer 1 says that something arrived; it is not a count, as three bytes came in.
  EXPECT_EQ(MidiService(Hw, 1), 1u);
  EXPECT_EQ(Hw->MidiRxWrite[0], 3);
  EXPECT_EQ(Hw->MidiRxWrite[1], 0);
  EXPECT_EQ(Status()->MidiLastReceived, 0x40u);
  EXPECT_EQ(MidiReadByte(Hw, 0), 0xF8);
  EXPECT_EQ(MidiReadByte(Hw, 0), 0x90);
  EXPECT_EQ(MidiReadByte(Hw, 0), 0x40);
  EXPECT_EQ(MidiReadByte(Hw, 0), -1);
  EXPECT_EQ(MidiReadByte(Hw, 1), -1) << "port 1 never receives";
}

TEST_F(MidiTest, TransmitServiceOnAnEmptyRingOnlySwitchesItsInterruptOff)
{
  MidiSetMode(Hw, 1);
  MidiSetTxInterrupt(Hw, 1);
  ULONG before = Reg32(REG_MIDI_STATUS) & 0xFFFFFF00u;
  StartTrace();
  EXPECT_EQ(MidiService(Hw, 0), 0u);
  EXPECT_EQ(Reg32(REG_MIDI_STATUS) & 0xFFFFFF00u, before & ~MIDI_STATUS_TX_IRQ);
  // Status register accesses are allowed, but touching the data register would mean a byte was
  // sent from an empty ring.
  for (const CardAccess &a : MidiAccesses())
    EXPECT_EQ(a.Offset, REG_MIDI_STATUS) << "an access of 0x" << std::hex << a.Offset;
  EXPECT_EQ(Status()->MidiLastSent, 0u);
}

TEST_F(MidiTest, TransmitServiceSendsOneByteAndAsksForMoreWhileTheRingHoldsAny)
{
  MidiSetMode(Hw, 1);
  QueueTransmit({0x90, 0x3C});

  EXPECT_EQ(MidiService(Hw, 0), 0u);
  EXPECT_EQ(Hw->MidiTxRead[0], 1);
  EXPECT_EQ(Status()->MidiLastSent, 0x90u);
  // One byte is left, with the read index at 1 and the write index at 2, so the interrupt stays on
  // to fetch it. After the next call both are 2 and it goes off.
  EXPECT_TRUE(Reg32(REG_MIDI_STATUS) & MIDI_STATUS_TX_IRQ);

  EXPECT_EQ(MidiService(Hw, 0), 0u);
  EXPECT_EQ(Hw->MidiTxRead[0], 2);
  EXPECT_EQ(Status()->MidiLastSent, 0x3Cu);
  EXPECT_FALSE(Reg32(REG_MIDI_STATUS) & MIDI_STATUS_TX_IRQ) << "the ring is empty";

  RigClockAdvance(BYTE_TIME);
  // Both bytes are out after a single byte time because the second service call had already waited
  // for the first byte.
  EXPECT_EQ(Sent(), std::vector<UCHAR>({0x90, 0x3C}));
}

} // namespace
