/*
 * protocol_channels_test.cpp - the ASIO channels that a handle opened go
 * with that handle: an ASIO host that is killed (its handles closed by its
 * process's exit, never having stopped its channels) leaves no channel
 * open that would refuse a latency change or keep the card busy. Channels
 * that other handles opened, or opened again, stay open, and so do the
 * WDM driver's, which it opens by direct calls.
 */
#include "controller/tests/protocol_test.h"

#include "controller_interface.h"

namespace {

const ULONG ASIO_OUT = CLIENT_ASIO * 2 + 0;
const ULONG ASIO_IN = CLIENT_ASIO * 2 + 1;
const ULONG MME_OUT = CLIENT_MME * 2 + 0;

class HandleChannelsTest : public ProtocolTest {
protected:
  Reply StartStopOn(HANDLE Device, ULONG OutputMask, ULONG InputMask, ULONG Run)
  {
    CommandBlock b = Block(CMD_GROUP_ASIO, ASIO_START_STOP);
    b.OutputMask = OutputMask;
    b.InputMask = InputMask;
    b.Run = Run;
    return Send(b, Device);
  }
  Reply SetLatency(ULONG Frames)
  {
    CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_SET_LATENCY);
    b.BufferFrames = Frames;
    b.RefuseIfBusy = 1;
    return Send(b);
  }
  ULONG BusyClient()
  {
    CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_GET_BUSY_CLIENT);
    EXPECT_EQ(Send(b).Error, 0u);
    return b.BusyClient;
  }
  /* The WDM driver's first pair starts playing, as its stream does at RUN. */
  void StartWdmPair(ULONG Command)
  {
    CtlChannelParams p = {0, WDM_DEVICE_PAIR12, 0, 2};
    ASSERT_TRUE(ProtocolDirectCall(Command, &p));
  }
};

/* A host with its buffer, status block and event is killed while it
 * streams on every channel: what the panel and the next host see. */
TEST_F(HandleChannelsTest, AKilledHostLeavesNoChannelOpen)
{
  ULONG other = View().BufferFrames == 128 ? 256 : 128;
  {
    OtherCaller host;
    ASSERT_TRUE(host.Open());
    uint64_t buffer = 0;
    CommandBlock alloc = Block(CMD_GROUP_ASIO, ASIO_ALLOC_BUFFER);
    alloc.BufferSize = 4096;
    alloc.BufferPointer = Field(&buffer);
    ASSERT_EQ(host.Send(alloc).Error, 0u);
    CommandBlock map = Block(CMD_GROUP_MIXER, MIXER_MAP_STATUS);
    map.MapRequest = 1;
    ASSERT_EQ(host.Send(map).Error, 0u);
    CommandBlock start = Block(CMD_GROUP_ASIO, ASIO_START_STOP);
    start.OutputMask = 0xF;
    start.InputMask = 0xF;
    start.Run = 1;
    ASSERT_EQ(host.Send(start).Error, 0u);
    ASSERT_EQ(View().OpenMasks[ASIO_OUT], 0xFu);
    ASSERT_EQ(BusyClient(), 1u);
    ASSERT_EQ(SetLatency(other).Error, ErrorOf(STATUS_INVALID_PARAMETER));
    ProtocolRunPeriods(2);
    host.Exit();
  }
  ControllerView after = View();
  EXPECT_EQ(after.OpenMasks[ASIO_OUT], 0u);
  EXPECT_EQ(after.OpenMasks[ASIO_IN], 0u);
  EXPECT_EQ(BusyClient(), 0u);
  EXPECT_EQ(QueryBusy(), 0u);
  EXPECT_EQ(SetLatency(other).Error, 0u);
  EXPECT_EQ(View().BufferFrames, other);

  /* The next host starts afresh and stops as usual. */
  uint64_t buffer = 0;
  ASSERT_EQ(Alloc(4096, &buffer).Error, 0u);
  ASSERT_EQ(StartStop(0x3, 0x3, 1).Error, 0u);
  EXPECT_EQ(View().OpenMasks[ASIO_OUT], 0x3u);
  ProtocolRunPeriods(2);
  ASSERT_EQ(StartStop(0x3, 0x3, 0).Error, 0u);
  EXPECT_EQ(BusyClient(), 0u);
}

/* Handle A opens and is closed without stopping; handle B, open all the
 * while, opens, closes or takes over channels before A goes. */
struct HandleCase {
  const char *Name;
  ULONG OutputsA, InputsA; /* opened through A */
  ULONG OutputsB, InputsB; /* then opened through B */
  ULONG StoppedB;          /* then stopped through B, outputs and inputs */
  ULONG OutputsLeft, InputsLeft;
};

const HandleCase HandleCases[] = {
    {"ItsOwnGo", 0xF, 0xF, 0, 0, 0, 0, 0},
    {"OthersStay", 0x3, 0x1, 0xC, 0x8, 0, 0xC, 0x8},
    {"TakenOverStay", 0x3, 0x3, 0x1, 0x2, 0, 0x1, 0x2},
    {"StoppedByAnotherStayClosed", 0x3, 0x0, 0x0, 0x0, 0x3, 0x0, 0x0},
    {"StoppedAndReopenedByAnotherStay", 0x1, 0x1, 0x0, 0x0, 0x1, 0x1, 0x1},
};

class HandleCaseTest : public HandleChannelsTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(HandleCaseTest, ClosingAHandleClosesOnlyTheChannelsItHolds)
{
  const HandleCase &c = GetParam();
  HANDLE a = OpenCard();
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_EQ(StartStopOn(a, c.OutputsA, c.InputsA, 1).Error, 0u);
  if (c.OutputsB | c.InputsB)
    ASSERT_EQ(StartStopOn(Card, c.OutputsB, c.InputsB, 1).Error, 0u);
  if (c.StoppedB) {
    ASSERT_EQ(StartStopOn(Card, c.StoppedB, c.StoppedB, 0).Error, 0u);
    /* Opened again through B after its stop: B's now. */
    if (c.OutputsLeft | c.InputsLeft)
      ASSERT_EQ(StartStopOn(Card, c.OutputsLeft, c.InputsLeft, 1).Error, 0u);
  }
  CloseHandle(a);
  ControllerView after = View();
  EXPECT_EQ(after.OpenMasks[ASIO_OUT], c.OutputsLeft);
  EXPECT_EQ(after.OpenMasks[ASIO_IN], c.InputsLeft);
  EXPECT_EQ(BusyClient(), (c.OutputsLeft | c.InputsLeft) != 0 ? 1u : 0u);
  StartStopOn(Card, 0xF, 0xF, 0);
}

INSTANTIATE_TEST_SUITE_P(Protocol, HandleCaseTest, ::testing::ValuesIn(HandleCases),
                         [](const ::testing::TestParamInfo<HandleCase> &Info) { return Info.param.Name; });

/* The WDM driver's channels belong to no handle: a host's handle that goes
 * leaves them open, and the card busy. */
TEST_F(HandleChannelsTest, TheWdmDriversChannelsOutliveAClosedHost)
{
  HANDLE host = OpenCard();
  ASSERT_NE(host, INVALID_HANDLE_VALUE);
  StartWdmPair(CTLIF_START);
  ASSERT_EQ(StartStopOn(host, 0x1, 0x1, 1).Error, 0u);
  ULONG wdm = View().OpenMasks[MME_OUT];
  ASSERT_NE(wdm, 0u);
  CloseHandle(host);
  ControllerView after = View();
  EXPECT_EQ(after.OpenMasks[ASIO_OUT], 0u);
  EXPECT_EQ(after.OpenMasks[ASIO_IN], 0u);
  EXPECT_EQ(after.OpenMasks[MME_OUT], wdm);
  EXPECT_EQ(BusyClient(), 1u);
  EXPECT_EQ(SetLatency(View().BufferFrames == 128 ? 256 : 128).Error, ErrorOf(STATUS_INVALID_PARAMETER));
  StartWdmPair(CTLIF_STOP);
  EXPECT_EQ(BusyClient(), 0u);
}

} // namespace
