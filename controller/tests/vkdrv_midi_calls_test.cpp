/*
 * vkdrv_midi_calls_test.cpp - the MIDI codes of the direct-call interface
 * that the started driver's child hands out, as a caller of the interface
 * sends them, against the card's UART: bytes from the MIDI input read back
 * in order, bytes written to the transmitter, and the ports' open counts
 * with the UART's mode.
 */
#include "controller/tests/vkdrv_fixture.h"

#include "controller_interface.h"
#include "vk_ids.h"
#include "rig/kernel/rig_ke.h"

namespace {

const LONGLONG BYTE_TIME = 3200; /* 10 bits at 31250 baud, 100-ns units */
const ULONG NO_BYTE = 0xFFFF;
const ULONG UNTOUCHED = 0xA5A5A5A5u;
const ULONG OPEN_WORD = MIDI_STATUS_OPEN | MIDI_STATUS_OPEN_BIT;

class MidiCallsTest : public VkdrvTest {
protected:
  void SetUp() override
  {
    VkdrvTest::SetUp();
    ASSERT_EQ(StartCard(), STATUS_SUCCESS);
    ASSERT_NE(Child(), nullptr);
    ASSERT_EQ(RigPnpQueryInterface(RigPnpFromPdo(Child()), &GUID_DEVINTERFACE_CONTROLLER, sizeof(Calls),
                                   CONTROLLER_INTERFACE_VERSION, (PINTERFACE)&Calls, nullptr),
              STATUS_SUCCESS);
    ASSERT_NE(Calls.CommandRoutine, nullptr);
  }

  void TearDown() override
  {
    if (Calls.InterfaceDereference != nullptr)
      Calls.InterfaceDereference(Calls.Context);
    VkdrvTest::TearDown();
  }

  ULONG Midi(uint32_t Code, ULONG Port, ULONG Value, UCHAR Data = 0)
  {
    CtlMidiParams p = {};
    p.Port = (uint8_t)Port;
    p.Data = Data;
    p.Value = Value;
    Calls.CommandRoutine(Calls.CommandContext, Code, &p);
    return p.Value;
  }
  ULONG Read(ULONG Port = 0) { return Midi(CTLIF_MIDI_READ, Port, UNTOUCHED); }
  ULONG Write(UCHAR Byte) { return Midi(CTLIF_MIDI_WRITE, 0, UNTOUCHED, Byte); }
  void OpenClose(ULONG Value, ULONG Port = 0) { Midi(CTLIF_MIDI_OPEN_CLOSE, Port, Value); }

  ULONG ModeWord() { return CardMmioRead(Model(), REG_MIDI_STATUS, 4) & 0xFFFFFF00u; }

  ControllerInterface Calls = {};
};

TEST_F(MidiCallsTest, BytesFromTheMidiInputAreReadInOrderThen0xFFFF)
{
  EXPECT_EQ(Read(), NO_BYTE);
  const UCHAR bytes[3] = {0x90, 0x3C, 0x7F};
  CardInjectMidiReceive(Model(), bytes, 3);
  RigClockAdvance(4 * BYTE_TIME);
  EXPECT_EQ(Adapter()->StatusBlockAddress->MidiLastReceived, 0x7Fu);
  EXPECT_EQ(Read(), 0x90u);
  EXPECT_EQ(Read(), 0x3Cu);
  EXPECT_EQ(Read(), 0x7Fu);
  EXPECT_EQ(Read(), NO_BYTE);
  EXPECT_EQ(Read(1), NO_BYTE);
  EXPECT_EQ(Read(2), UNTOUCHED);
}

TEST_F(MidiCallsTest, WriteSendsAByteOrAnswers0WhileTheTransmitterIsBusy)
{
  EXPECT_EQ(Write(0x90), 1u);
  EXPECT_EQ(Write(0x3C), 0u);
  RigClockAdvance(BYTE_TIME);
  EXPECT_EQ(Write(0x40), 1u);
  RigClockAdvance(BYTE_TIME);
  UCHAR sent[4] = {};
  EXPECT_EQ(CardMidiSentBytes(Model(), sent, 4), 2u);
  EXPECT_EQ(sent[0], 0x90);
  EXPECT_EQ(sent[1], 0x40);
  EXPECT_EQ(Adapter()->StatusBlockAddress->MidiLastSent, 0u) << "only the transmit service notes it";
}

TEST_F(MidiCallsTest, OpenCloseCountsPerPortAndResetAndClearForgetTheCounts)
{
  /* A close before any open is not counted, so the open that follows
   * opens the UART. */
  OpenClose(0);
  OpenClose(1);
  EXPECT_EQ(ModeWord(), OPEN_WORD);
  OpenClose(1, 1);
  EXPECT_EQ(Adapter()->MidiOpenCount[0], 1u);
  EXPECT_EQ(Adapter()->MidiOpenCount[1], 1u);
  OpenClose(0, 1);
  EXPECT_EQ(ModeWord(), MIDI_STATUS_CLOSED) << "the last close of port 1 closes the one UART";

  OpenClose(1);
  CtlValueParams value = {UNTOUCHED};
  Calls.CommandRoutine(Calls.CommandContext, CTLIF_MIDI_RESET, &value);
  EXPECT_EQ(value.Value, 1u);
  EXPECT_EQ(Adapter()->MidiOpenCount[0], 0u);

  OpenClose(1, 1);
  Calls.CommandRoutine(Calls.CommandContext, CTLIF_MIDI_CLEAR, nullptr);
  EXPECT_EQ(Adapter()->MidiOpenCount[1], 0u);
}

} // namespace
