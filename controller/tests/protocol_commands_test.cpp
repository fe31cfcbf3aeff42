/*
 * protocol_commands_test.cpp - every command of the three groups, sent by
 * a user-mode program through the bridge: the status, the bytes returned,
 * the block that comes back (whole, byte for byte) and the driver state
 * the command changed. A failed request leaves the caller's block as it
 * was sent. Then the rules of the request itself: block sizes, control
 * codes, the child device, and the information each failure reports.
 */
#include "controller/tests/protocol_test.h"

#include <string.h>

#include <functional>

namespace {

typedef std::function<void(CommandBlock &)> Fill;
/* Turns the block as sent into the block the command must answer, given
 * the driver's state afterwards. */
typedef std::function<void(CommandBlock &Expected, const ControllerView &After)> Answer;
/* Looks at what the command did to the driver and the card. */
typedef std::function<void(const ControllerView &Before, const ControllerView &After)> Effect;

struct CommandCase {
  const char *Name;
  uint32_t Group;
  uint32_t Command;
  Fill Prepare;
  LONG Status;
  Answer Expect;
  Effect Check;
};

/* A caller variable that a command must not write. */
uint64_t Untouched;
const uint64_t UNTOUCHED_VALUE = 0x5A5A5A5A5A5A5A5Aull;

bool EnginesRunning()
{
  CardEngineView view;
  CardEngineInfo(ProtocolCard(), CARD_ENGINE_PLAY12, &view);
  return view.Running;
}

const LONG INVALID = STATUS_INVALID_PARAMETER;

const CommandCase Cases[] = {
    /* Group 1. */
    { "Identify", CMD_GROUP_DEVICE, DEVICE_IDENTIFY,
      [](CommandBlock &b) { memset(b.ProductTag, 0xFF, 4); b.AsioEvent = ~0ull; }, STATUS_SUCCESS,
      [](CommandBlock &e, const ControllerView &) {
          memcpy(e.ProductTag, "VELK", 4);
          memcpy(e.EditionTag, "Zr  ", 4);
      } },
    { "ReservedQueryAnswersZero", CMD_GROUP_DEVICE, DEVICE_RESERVED_QUERY,
      [](CommandBlock &b) { b.Param18 = 1; b.Param1C = 0x5555; b.Param20 = 3; b.Param24 = 4; b.Param28 = 5; },
      STATUS_SUCCESS, [](CommandBlock &e, const ControllerView &) { e.Param1C = 0; } },
    { "ReservedSetChangesNothing", CMD_GROUP_DEVICE, DEVICE_RESERVED_SET,
      [](CommandBlock &b) { b.Param18 = 1; b.Param1C = 2; b.Param20 = 3; b.Param24 = 4; b.Param28 = 5; },
      STATUS_SUCCESS },
    { "WdmCommand6IsRefused", CMD_GROUP_DEVICE, DEVICE_REMOVE_ENDPOINTS, nullptr, INVALID },
    { "WdmCommand7IsRefused", CMD_GROUP_DEVICE, DEVICE_INSTALL_ENDPOINTS, nullptr, INVALID },
    { "DeviceCommand0", CMD_GROUP_DEVICE, 0, nullptr, INVALID },
    { "DeviceCommand2", CMD_GROUP_DEVICE, 2, nullptr, INVALID },
    { "DeviceCommand3", CMD_GROUP_DEVICE, 3, nullptr, INVALID },
    { "Group0", 0, DEVICE_IDENTIFY, nullptr, INVALID },
    { "Group4", 4, DEVICE_IDENTIFY, nullptr, INVALID },
    { "GroupHigh", 0x80000001u, DEVICE_IDENTIFY, nullptr, INVALID },

    /* Group 2. */
    { "Asio6IsRefused", CMD_GROUP_ASIO, ASIO_RESERVED_6,
      [](CommandBlock &b) { b.Param0C = 1; b.Param60 = 2; b.Param68 = 3; }, INVALID },
    { "Asio0", CMD_GROUP_ASIO, 0, nullptr, INVALID },
    { "Asio12", CMD_GROUP_ASIO, 12, nullptr, INVALID },
    { "ReadClearCounterAnswersZero", CMD_GROUP_ASIO, ASIO_READ_CLEAR_COUNTER,
      [](CommandBlock &b) { b.CounterValue = 9; }, STATUS_SUCCESS,
      [](CommandBlock &e, const ControllerView &) { e.CounterValue = 0; } },
    { "QueryBusyWithoutBuffer", CMD_GROUP_ASIO, ASIO_QUERY_BUSY, [](CommandBlock &b) { b.Busy = 7; },
      STATUS_SUCCESS, [](CommandBlock &e, const ControllerView &) { e.Busy = 0; } },
    { "SetRate48000", CMD_GROUP_ASIO, ASIO_SET_RATE, [](CommandBlock &b) { b.SampleRate = 48000; },
      STATUS_SUCCESS, nullptr,
      [](const ControllerView &, const ControllerView &a) {
          EXPECT_EQ(a.ClockRate, 48000u);
          EXPECT_EQ(a.Status->SampleRate, 48000u);
          EXPECT_EQ(CardSampleRate(ProtocolCard()), 48000u);
      } },
    { "SetRate22050", CMD_GROUP_ASIO, ASIO_SET_RATE, [](CommandBlock &b) { b.SampleRate = 22050; },
      STATUS_SUCCESS, nullptr,
      [](const ControllerView &, const ControllerView &a) { EXPECT_EQ(a.ClockRate, 22050u); } },
    { "SetRateTheClockRefuses", CMD_GROUP_ASIO, ASIO_SET_RATE, [](CommandBlock &b) { b.SampleRate = 192000; },
      STATUS_SUCCESS, nullptr,
      [](const ControllerView &before, const ControllerView &a) {
          EXPECT_EQ(a.ClockRate, before.ClockRate);
          EXPECT_EQ(a.Status->SampleRate, before.ClockRate);
      } },
    { "OutputReadyHalf0", CMD_GROUP_ASIO, ASIO_OUTPUT_READY, [](CommandBlock &b) { b.ReadyHalf = 0; b.ReadyFlag = 1; },
      STATUS_SUCCESS },
    { "OutputReadyHalf1", CMD_GROUP_ASIO, ASIO_OUTPUT_READY, [](CommandBlock &b) { b.ReadyHalf = 1; },
      STATUS_SUCCESS },
    { "OutputReadyHalf2", CMD_GROUP_ASIO, ASIO_OUTPUT_READY, [](CommandBlock &b) { b.ReadyHalf = 2; }, INVALID },
    { "OutputReadyHalfHigh", CMD_GROUP_ASIO, ASIO_OUTPUT_READY, [](CommandBlock &b) { b.ReadyHalf = 0x80000000u; },
      INVALID },
    { "StartStopNothing", CMD_GROUP_ASIO, ASIO_START_STOP, [](CommandBlock &b) { b.Run = 1; }, STATUS_SUCCESS,
      [](CommandBlock &e, const ControllerView &a) { e.Result = (uint32_t)a.PlaybackHalf; } },
    { "StartStopOpensOutputAndInput", CMD_GROUP_ASIO, ASIO_START_STOP,
      [](CommandBlock &b) { b.OutputMask = 0x3; b.InputMask = 0x4; b.Run = 1; }, STATUS_SUCCESS,
      [](CommandBlock &e, const ControllerView &a) { e.Result = (uint32_t)a.PlaybackHalf; },
      [](const ControllerView &, const ControllerView &a) {
          EXPECT_EQ(a.OpenMasks[CLIENT_ASIO * 2 + 0], 0x3u);
          EXPECT_EQ(a.OpenMasks[CLIENT_ASIO * 2 + 1], 0x4u);
      } },
    { "StartStopWideOpensOnlyChannels0To3", CMD_GROUP_ASIO, ASIO_START_STOP_WIDE,
      [](CommandBlock &b) { b.WideMask = (1u << 4) | (1u << 20) | (1u << 1) | (1u << 16); b.Run = 1; },
      STATUS_SUCCESS, [](CommandBlock &e, const ControllerView &a) { e.Result = (uint32_t)a.PlaybackHalf; },
      [](const ControllerView &, const ControllerView &a) {
          EXPECT_EQ(a.OpenMasks[CLIENT_ASIO * 2 + 0], 0x2u);
          EXPECT_EQ(a.OpenMasks[CLIENT_ASIO * 2 + 1], 0x1u);
      } },
    { "EnginesStop", CMD_GROUP_ASIO, ASIO_ENGINES_RUN, [](CommandBlock &b) { b.Run = 0; }, STATUS_SUCCESS, nullptr,
      [](const ControllerView &, const ControllerView &) { EXPECT_FALSE(EnginesRunning()); } },
    { "EnginesStartOnAnyNonzeroRun", CMD_GROUP_ASIO, ASIO_ENGINES_RUN, [](CommandBlock &b) { b.Run = 5; },
      STATUS_SUCCESS, nullptr,
      [](const ControllerView &, const ControllerView &) { EXPECT_TRUE(EnginesRunning()); } },
    { "SetBufferWithoutBufferDoesNothing", CMD_GROUP_ASIO, ASIO_SET_BUFFER,
      [](CommandBlock &b) { b.BufferAddress = 0x10000; b.Stride = 1; }, STATUS_SUCCESS, nullptr,
      [](const ControllerView &, const ControllerView &) {
          EngineHalf half;
          ASSERT_TRUE(ProtocolAsioHalf(0, 0, 0, &half));
          EXPECT_EQ(half.Address, nullptr);
      } },
    { "AsioEventUnregistered", CMD_GROUP_ASIO, ASIO_SET_NOTIFY_EVENT, nullptr, STATUS_SUCCESS, nullptr,
      [](const ControllerView &, const ControllerView &a) { EXPECT_FALSE(a.EventSet[1]); } },
    { "FreeWithoutBuffer", CMD_GROUP_ASIO, ASIO_ALLOC_BUFFER,
      [](CommandBlock &b) { Untouched = UNTOUCHED_VALUE; b.BufferSize = 0; b.BufferPointer = Field(&Untouched); },
      STATUS_SUCCESS, nullptr,
      [](const ControllerView &, const ControllerView &) { EXPECT_EQ(Untouched, UNTOUCHED_VALUE); } },

    /* Group 3. */
    { "GetLatency", CMD_GROUP_MIXER, MIXER_GET_LATENCY, nullptr, STATUS_SUCCESS,
      [](CommandBlock &e, const ControllerView &a) { e.BufferFrames = a.BufferFrames; } },
    { "SetLatencyAbove1024", CMD_GROUP_MIXER, MIXER_SET_LATENCY, [](CommandBlock &b) { b.BufferFrames = 2000; },
      STATUS_SUCCESS, nullptr,
      [](const ControllerView &, const ControllerView &a) {
          EXPECT_EQ(a.BufferFrames, 1024u);
          EXPECT_EQ(a.Status->BufferFrames, 1024u);
      } },
    { "SetLatencyBelow48", CMD_GROUP_MIXER, MIXER_SET_LATENCY, [](CommandBlock &b) { b.BufferFrames = 32; },
      STATUS_SUCCESS, nullptr,
      [](const ControllerView &, const ControllerView &a) { EXPECT_EQ(a.BufferFrames, 1024u); } },
    { "SetLatency48", CMD_GROUP_MIXER, MIXER_SET_LATENCY, [](CommandBlock &b) { b.BufferFrames = 48; },
      STATUS_SUCCESS, nullptr,
      [](const ControllerView &before, const ControllerView &a) {
          EXPECT_EQ(a.BufferFrames, 48u);
          /* The record's own buffer size stays. */
          EXPECT_EQ(a.Stored.BufferFrames, before.Stored.BufferFrames);
      } },
    { "SetLatencyRefusesOnlyFor1", CMD_GROUP_MIXER, MIXER_SET_LATENCY,
      [](CommandBlock &b) { b.BufferFrames = 128; b.RefuseIfBusy = 2; }, STATUS_SUCCESS, nullptr,
      [](const ControllerView &, const ControllerView &a) { EXPECT_EQ(a.BufferFrames, 128u); } },
    { "UpdateMeters", CMD_GROUP_MIXER, MIXER_UPDATE_METERS, nullptr, STATUS_SUCCESS },
    { "Reserved7ChangesNothing", CMD_GROUP_MIXER, MIXER_RESERVED_7,
      [](CommandBlock &b) { b.Param30 = 1; b.Param34 = 2; b.Param38 = 3; b.Param3C = 4; b.Param40 = 5; b.Param44 = 6; },
      STATUS_SUCCESS },
    { "Reserved9", CMD_GROUP_MIXER, MIXER_RESERVED_9, nullptr, STATUS_SUCCESS },
    { "BusyClientWithNothingOpen", CMD_GROUP_MIXER, MIXER_GET_BUSY_CLIENT, [](CommandBlock &b) { b.BusyClient = 5; },
      STATUS_SUCCESS, [](CommandBlock &e, const ControllerView &) { e.BusyClient = 0; } },
    { "Reserved12AnswersZero", CMD_GROUP_MIXER, MIXER_RESERVED_12,
      [](CommandBlock &b) { b.Param50 = 0x77; b.Param54 = 1; b.Param58 = 2; b.Param5C = 3; }, STATUS_SUCCESS,
      [](CommandBlock &e, const ControllerView &) { e.Param50 = 0; } },
    { "ReadEeprom", CMD_GROUP_MIXER, MIXER_READ_EEPROM,
      [](CommandBlock &b) { b.EepromAddress = 5; b.EepromData = 0xAAAA; }, STATUS_SUCCESS,
      [](CommandBlock &e, const ControllerView &) { e.EepromData = CardEepromByte(ProtocolCard(), 5); } },
    { "ReadEepromTakesTheLow16Bits", CMD_GROUP_MIXER, MIXER_READ_EEPROM,
      [](CommandBlock &b) { b.EepromAddress = 0x10007; }, STATUS_SUCCESS,
      [](CommandBlock &e, const ControllerView &) { e.EepromData = CardEepromByte(ProtocolCard(), 7); } },
    { "PanelEventUnregistered", CMD_GROUP_MIXER, MIXER_SET_NOTIFY_EVENT, nullptr, STATUS_SUCCESS, nullptr,
      [](const ControllerView &, const ControllerView &a) { EXPECT_FALSE(a.EventSet[0]); } },
    { "UnmapOfNoMapping", CMD_GROUP_MIXER, MIXER_MAP_STATUS,
      [](CommandBlock &b) { b.MapRequest = 0; b.StatusMapping = 1; b.StatusAddress = 0x10000; }, INVALID },
    { "AnyRequestButOneUnmaps", CMD_GROUP_MIXER, MIXER_MAP_STATUS,
      [](CommandBlock &b) { b.MapRequest = 2; b.StatusMapping = 1; b.StatusAddress = 0x10000; }, INVALID },
    { "Mixer0", CMD_GROUP_MIXER, 0, nullptr, INVALID },
    { "Mixer14", CMD_GROUP_MIXER, 14, nullptr, INVALID },
};

class CommandTest : public ProtocolTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, AnswersInPlace)
{
  const CommandCase &c = GetParam();
  CommandBlock sent = Block(c.Group, c.Command);
  if (c.Prepare)
    c.Prepare(sent);
  ControllerView before = View();

  CommandBlock got = sent;
  Reply reply = Send(got);
  ControllerView after = View();

  EXPECT_EQ(reply.Error, ErrorOf(c.Status));
  CommandBlock expected = sent;
  if (c.Status == STATUS_SUCCESS) {
    EXPECT_EQ(reply.Returned, (ULONG)COMMAND_BLOCK_BYTES);
    if (c.Expect)
      c.Expect(expected, after);
  } else {
    /* Nothing else changed either. */
    EXPECT_EQ(after.ClockRate, before.ClockRate);
    EXPECT_EQ(after.BufferFrames, before.BufferFrames);
    EXPECT_EQ(memcmp(&after.Stored, &before.Stored, sizeof(MixerRecord)), 0);
    EXPECT_EQ(memcmp(after.OpenMasks, before.OpenMasks, sizeof(after.OpenMasks)), 0);
  }
  EXPECT_TRUE(SameBytes(got, expected));
  if (c.Check)
    c.Check(before, after);
}

INSTANTIATE_TEST_SUITE_P(Protocol, CommandTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<CommandCase> &info) { return info.param.Name; });

/* The request around the block, sent straight to the driver's devices as
 * the I/O manager builds it, so that the information of failed requests
 * shows too. */
struct RequestCase {
  const char *Name;
  bool Child;
  ULONG Code;
  ULONG InputBytes, OutputBytes;
  uint32_t Group, Command;
  LONG Status;
  ULONG_PTR Information;
};

const ULONG PANEL = IOCTL_PANEL_COMMAND;
const ULONG BLOCK = COMMAND_BLOCK_BYTES;

const RequestCase Requests[] = {
    {"Identify", false, PANEL, BLOCK, BLOCK, CMD_GROUP_DEVICE, DEVICE_IDENTIFY, STATUS_SUCCESS, BLOCK},
    {"LargerBuffersAnswer128", false, PANEL, 256, 256, CMD_GROUP_DEVICE, DEVICE_IDENTIFY, STATUS_SUCCESS, BLOCK},
    {"InputOneShort", false, PANEL, BLOCK - 1, BLOCK, CMD_GROUP_DEVICE, DEVICE_IDENTIFY, STATUS_BUFFER_TOO_SMALL, 0},
    {"OutputOneShort", false, PANEL, BLOCK, BLOCK - 1, CMD_GROUP_DEVICE, DEVICE_IDENTIFY, STATUS_BUFFER_TOO_SMALL, 0},
    {"NoBuffers", false, PANEL, 0, 0, CMD_GROUP_DEVICE, DEVICE_IDENTIFY, STATUS_BUFFER_TOO_SMALL, 0},
    {"WdmCode", false, IOCTL_WDM_COMMAND, BLOCK, BLOCK, CMD_GROUP_DEVICE, DEVICE_IDENTIFY,
     STATUS_INVALID_DEVICE_REQUEST, 0},
    {"OtherCode", false, PANEL + 4, BLOCK, BLOCK, CMD_GROUP_DEVICE, DEVICE_IDENTIFY, STATUS_INVALID_DEVICE_REQUEST, 0},
    {"WrongCodeBeforeSize", false, PANEL + 4, 8, 8, CMD_GROUP_DEVICE, DEVICE_IDENTIFY, STATUS_INVALID_DEVICE_REQUEST,
     0},
    {"OnTheChild", true, PANEL, BLOCK, BLOCK, CMD_GROUP_DEVICE, DEVICE_IDENTIFY, STATUS_INVALID_DEVICE_REQUEST, 0},
    {"UnknownGroup", false, PANEL, BLOCK, BLOCK, 4, 1, STATUS_INVALID_PARAMETER, BLOCK},
    {"RefusedCommand", false, PANEL, BLOCK, BLOCK, CMD_GROUP_ASIO, ASIO_RESERVED_6, STATUS_INVALID_PARAMETER, BLOCK},
    {"WdmCommand", false, PANEL, BLOCK, BLOCK, CMD_GROUP_DEVICE, DEVICE_INSTALL_ENDPOINTS, STATUS_INVALID_PARAMETER,
     BLOCK},
};

class RequestTest : public ProtocolTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, StatusAndInformation)
{
  const RequestCase &c = GetParam();
  CommandBlock block = Block(c.Group, c.Command);
  memset(block.ProductTag, 0xFF, sizeof(block.ProductTag));
  ULONG_PTR information = 99;
  EXPECT_EQ(ProtocolRawControl(c.Child, c.Code, &block, c.InputBytes, c.OutputBytes, &information), c.Status);
  EXPECT_EQ(information, c.Information);
  /* The answer is in the block exactly when the request succeeded. */
  EXPECT_EQ(memcmp(block.ProductTag, VK_PRODUCT_TAG, VK_TAG_BYTES) == 0, c.Status == STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Protocol, RequestTest, ::testing::ValuesIn(Requests),
                         [](const ::testing::TestParamInfo<RequestCase> &info) { return info.param.Name; });

/* The same rules as a program sees them: a failed request returns nothing
 * and leaves its buffer as it was. */
TEST_F(ProtocolTest, ShortBuffersAndWrongCodesReachTheProgram)
{
  struct {
    ULONG Code, In, Out, Error;
  } rows[] = {
      {PANEL, BLOCK - 1, BLOCK, ErrorOf(STATUS_BUFFER_TOO_SMALL)},
      {PANEL, BLOCK, BLOCK - 1, ErrorOf(STATUS_BUFFER_TOO_SMALL)},
      {IOCTL_WDM_COMMAND, BLOCK, BLOCK, ErrorOf(STATUS_INVALID_DEVICE_REQUEST)},
      {PANEL, 512, 512, 0},
  };
  for (const auto &row : rows) {
    CommandBlock block = Block(CMD_GROUP_DEVICE, DEVICE_IDENTIFY);
    memset(block.ProductTag, 0xFF, sizeof(block.ProductTag));
    CommandBlock sent = block;
    Reply reply = Send(block, INVALID_HANDLE_VALUE, row.In, row.Out, row.Code);
    EXPECT_EQ(reply.Error, row.Error) << row.Code << " " << row.In << " " << row.Out;
    if (row.Error != 0) {
      EXPECT_EQ(reply.Returned, 0u);
      EXPECT_TRUE(SameBytes(block, sent));
    } else {
      EXPECT_EQ(reply.Returned, BLOCK);
      EXPECT_EQ(memcmp(block.ProductTag, VK_PRODUCT_TAG, VK_TAG_BYTES), 0);
    }
  }
}

TEST_F(ProtocolTest, AnEepromThatDoesNotAnswerReads0xFF)
{
  CardSetI2cStuck(ProtocolCard(), CARD_I2C_EEPROM, true);
  CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_READ_EEPROM);
  b.EepromAddress = 3;
  ASSERT_EQ(Send(b).Error, 0u);
  EXPECT_EQ(b.EepromData, 0xFFu);
}

} // namespace
