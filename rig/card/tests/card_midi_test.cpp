/*
 * card_midi_test.cpp - the MIDI UART: transmit timing, the receive FIFO,
 * its event latches and the interrupt they raise.
 */
#include "rig/card/tests/card_test_host.h"

namespace cardtest {
namespace {

const int64_t BYTE_TIME = 320 * US; /* 10 bits at 31250 baud */
const uint32_t TX_BUSY = 0x80, RX_EMPTY = 0x40, EV_TX = 0x01, EV_RX = 0x02, EV_OVERRUN = 0x04;
const uint32_t TX_IRQ_ENABLE = 0x01000000;

class MidiTest : public CardFixture {
protected:
  void SetUp() override
  {
    CardFixture::SetUp();
    ReleaseCore();
    /* The driver's closed-mode setup. */
    W32(MIDI_STATUS, 0x50078000);
    W16(MIDI_CONFIG, 0x0301);
    W8(MIDI_STATUS, 0x0F);
    W32(MIDI_STATUS, R32(MIDI_STATUS) & ~0x200u);
  }

  uint32_t Status() { return R8(MIDI_STATUS); }
};

TEST_F(MidiTest, ModeWordsReadBackWithTheLiveBits)
{
  EXPECT_EQ(R32(MIDI_STATUS), 0x50078000u | RX_EMPTY);
  W32(MIDI_STATUS, 0x52078000);
  W32(MIDI_STATUS, R32(MIDI_STATUS) | 0x200);
  EXPECT_EQ(R32(MIDI_STATUS), 0x52078200u | RX_EMPTY);
  EXPECT_EQ(R16(MIDI_CONFIG), 0x0301u);
}

TEST_F(MidiTest, LiveStatusBitsIgnoreWrites)
{
  W8(MIDI_STATUS, TX_BUSY);
  EXPECT_FALSE(Status() & TX_BUSY);
  EXPECT_TRUE(Status() & RX_EMPTY);
  W8(MIDI_DATA, 0x90);
  W8(MIDI_STATUS, 0x0F);
  EXPECT_TRUE(Status() & TX_BUSY);
}

TEST_F(MidiTest, ByteTakesOneByteTimeToLeave)
{
  W8(MIDI_DATA, 0x90);
  int64_t start = Now();
  EXPECT_TRUE(Status() & TX_BUSY);
  RunTo(start + BYTE_TIME - 1);
  EXPECT_TRUE(Status() & TX_BUSY);
  EXPECT_EQ(CardMidiSentCount(C), 0u);
  RunTo(start + BYTE_TIME);
  EXPECT_FALSE(Status() & TX_BUSY);
  ASSERT_EQ(CardMidiSentCount(C), 1u);
  CardMidiByte b;
  CardMidiSentEntry(C, 0, &b);
  EXPECT_EQ(b.Byte, 0x90);
  EXPECT_EQ(b.Time, start + BYTE_TIME);
  EXPECT_FALSE(Irq) << "no transmit event while its interrupt is off";
}

TEST_F(MidiTest, ByteWrittenWhileBusyIsLost)
{
  W8(MIDI_DATA, 0x90);
  W8(MIDI_DATA, 0x40);
  Run(BYTE_TIME);
  W8(MIDI_DATA, 0x3C);
  Run(3 * BYTE_TIME);
  uint8_t sent[3] = {};
  EXPECT_EQ(CardMidiSentBytes(C, sent, 1), 2u) << "the count sent, beyond the room given";
  EXPECT_EQ(sent[0], 0x90);
  EXPECT_EQ(sent[1], 0) << "nothing past the room given";
  EXPECT_EQ(CardMidiSentBytes(C, sent, 3), 2u);
  EXPECT_EQ(sent[1], 0x3C);
  EXPECT_EQ(CardMidiTxDropped(C), 1u);
}

TEST_F(MidiTest, TransmitEventNeedsItsEnableAndIsAcknowledgedByWritingOnes)
{
  W32(MIDI_STATUS, R32(MIDI_STATUS) | TX_IRQ_ENABLE);
  EXPECT_EQ(Status() & EV_TX, EV_TX) << "enabling while the transmitter is free";
  EXPECT_TRUE(Irq);
  EXPECT_TRUE(R32(INTERRUPT_STATUS) & 0x10000);
  W8(MIDI_STATUS, Status() | 0x0F);
  EXPECT_FALSE(Irq);

  W8(MIDI_DATA, 0xF8);
  Run(BYTE_TIME);
  EXPECT_EQ(Status() & EV_TX, EV_TX);
  EXPECT_TRUE(Irq);
  W32(MIDI_STATUS, R32(MIDI_STATUS) & ~TX_IRQ_ENABLE);
  W8(MIDI_STATUS, 0x0F);
  W8(MIDI_DATA, 0xF8);
  Run(BYTE_TIME);
  EXPECT_FALSE(Irq);
}

TEST_F(MidiTest, ReceivedBytesArriveOneByteTimeApartIntoTheFifo)
{
  const uint8_t bytes[3] = {0x90, 0x3C, 0x7F};
  int64_t start = Now();
  CardInjectMidiReceive(C, bytes, 3);
  EXPECT_TRUE(Status() & RX_EMPTY);
  RunTo(start + BYTE_TIME);
  EXPECT_FALSE(Status() & RX_EMPTY);
  EXPECT_EQ(Status() & EV_RX, EV_RX);
  EXPECT_TRUE(Irq);
  EXPECT_EQ(R8(MIDI_RECEIVE), 0x90u);
  EXPECT_TRUE(Status() & RX_EMPTY) << "the second byte is still on the wire";
  RunTo(start + 3 * BYTE_TIME);
  EXPECT_EQ(R8(MIDI_RECEIVE), 0x3Cu);
  EXPECT_EQ(R8(MIDI_RECEIVE), 0x7Fu);
  EXPECT_TRUE(Status() & RX_EMPTY);
  EXPECT_EQ(R8(MIDI_RECEIVE), 0x7Fu) << "an empty FIFO repeats the last byte";
  W8(MIDI_STATUS, Status() | 0x0F);
  EXPECT_FALSE(Irq);
}

TEST_F(MidiTest, SeventeenthUnreadByteIsLostAndLatchesOverrun)
{
  std::vector<uint8_t> bytes(17);
  for (unsigned i = 0; i < 17; i++)
    bytes[i] = (uint8_t)i;
  CardInjectMidiReceive(C, bytes.data(), bytes.size());
  Run(17 * BYTE_TIME);
  EXPECT_EQ(Status() & EV_OVERRUN, EV_OVERRUN);
  for (unsigned i = 0; i < 16; i++)
    EXPECT_EQ(R8(MIDI_RECEIVE), i);
  EXPECT_TRUE(Status() & RX_EMPTY);
}

TEST_F(MidiTest, StuckTransmitterStaysBusy)
{
  CardSetMidiTxStuck(C, true);
  Run(100 * MS);
  EXPECT_TRUE(Status() & TX_BUSY);
  W8(MIDI_DATA, 0x90);
  Run(BYTE_TIME);
  EXPECT_EQ(CardMidiSentCount(C), 0u);
}

TEST_F(MidiTest, CoreHeldInResetNeitherSendsNorReceives)
{
  W32(GLOBAL_CONTROL, 0);
  const uint8_t b = 0x90;
  CardInjectMidiReceive(C, &b, 1);
  W8(MIDI_DATA, 0x90);
  Run(2 * BYTE_TIME);
  EXPECT_EQ(CardMidiSentCount(C), 0u);
  EXPECT_TRUE(Status() & RX_EMPTY);
  EXPECT_FALSE(Irq);
}

} // namespace
} // namespace cardtest
