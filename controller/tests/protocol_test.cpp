/*
 * protocol_test.cpp - the user-mode side of the protocol tests (see
 * protocol_test.h).
 */
#include "controller/tests/protocol_test.h"

#include <setupapi.h>
#include <string.h>

#include "vk_ids.h"
#include "rig/bridge/rig_bridge.h"
#include "rig/kernel/rig_user.h"

namespace {

/* The process number the second caller goes by (the rig's own record of
 * it; no process of the machine has it). */
const ULONG OTHER_CALLER_ID = 0x7777;

std::string CardPath(DWORD Index)
{
  std::string path;
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CONTROLLER, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE)
    return path;
  SP_DEVICE_INTERFACE_DATA iface = {};
  iface.cbSize = sizeof(iface);
  if (SetupDiEnumDeviceInterfaces(set, NULL, &GUID_DEVINTERFACE_CONTROLLER, Index, &iface)) {
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &iface, NULL, 0, &required, NULL);
    std::vector<char> buffer(required);
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = (PSP_DEVICE_INTERFACE_DETAIL_DATA_A)buffer.data();
    detail->cbSize = sizeof(*detail);
    if (required != 0 && SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, required, NULL, NULL))
      path = detail->DevicePath;
  }
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

} // namespace

OtherCaller::OtherCaller() {}

OtherCaller::~OtherCaller()
{
  Close();
  if (Process != nullptr)
    RigUserProcessExit(Process);
}

bool OtherCaller::Open()
{
  if (Process == nullptr)
    Process = RigUserProcessOpen(GetCurrentProcess(), OTHER_CALLER_ID, FALSE);
  if (Process == nullptr)
    return false;
  wchar_t paths[1024];
  ULONG needed = 0;
  if (RigUserInterfaces(&GUID_DEVINTERFACE_CONTROLLER, paths, ARRAYSIZE(paths), &needed) < 0 || paths[0] == 0)
    return false;
  return RigUserOpen(Process, paths, GENERIC_READ | GENERIC_WRITE, &Handle) >= 0;
}

Reply OtherCaller::Send(CommandBlock &Block)
{
  ULONG returned = 0;
  LONG status = RigUserDeviceControl(Process, Handle, IOCTL_PANEL_COMMAND, &Block, sizeof(Block), &Block, sizeof(Block),
                                     &returned);
  return Reply{ErrorOf(status), returned};
}

void OtherCaller::Close()
{
  if (Handle != 0)
    RigUserClose(Process, Handle);
  Handle = 0;
}

void OtherCaller::Exit()
{
  if (Process != nullptr)
    RigUserProcessExit(Process);
  Process = nullptr;
  Handle = 0;
}

void ProtocolTest::SetUp()
{
  std::string error;
  ASSERT_TRUE(ProtocolMachineBoot(&error)) << error;
  Card = OpenCard();
  ASSERT_NE(Card, INVALID_HANDLE_VALUE);
}

void ProtocolTest::TearDown()
{
  if (Card != INVALID_HANDLE_VALUE)
    CloseHandle(Card);
  RigBridgeProcessExit();
  for (const std::string &check : ProtocolMachineShutdown())
    ADD_FAILURE() << "bug check: " << check;
}

HANDLE ProtocolTest::OpenCard(DWORD Index)
{
  std::string path = CardPath(Index);
  if (path.empty())
    return INVALID_HANDLE_VALUE;
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
}

Reply ProtocolTest::Send(CommandBlock &Block, HANDLE Device, ULONG InputBytes, ULONG OutputBytes, ULONG Code)
{
  if (Device == INVALID_HANDLE_VALUE)
    Device = Card;
  /* Other lengths than the block's go through a larger buffer that starts
   * with the block. */
  std::vector<unsigned char> wide;
  void *buffer = &Block;
  if (InputBytes > sizeof(Block) || OutputBytes > sizeof(Block)) {
    wide.assign(InputBytes > OutputBytes ? InputBytes : OutputBytes, 0);
    memcpy(wide.data(), &Block, sizeof(Block));
    buffer = wide.data();
  }
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(Device, Code, buffer, InputBytes, buffer, OutputBytes, &returned, NULL);
  Reply reply = {ok ? 0 : GetLastError(), returned};
  if (ok && buffer != &Block)
    memcpy(&Block, wide.data(), sizeof(Block));
  return reply;
}

ControllerView ProtocolTest::View()
{
  ControllerView view;
  EXPECT_TRUE(ProtocolView(&view));
  return view;
}

Reply ProtocolTest::Map(uint64_t *Mapping, uint64_t *Address, HANDLE Device)
{
  CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_MAP_STATUS);
  b.MapRequest = MAP_REQUEST_MAP;
  Reply reply = Send(b, Device);
  *Mapping = b.StatusMapping;
  *Address = b.StatusAddress;
  return reply;
}

Reply ProtocolTest::Unmap(uint64_t Mapping, uint64_t Address, HANDLE Device)
{
  CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_MAP_STATUS);
  b.MapRequest = MAP_REQUEST_UNMAP;
  b.StatusMapping = Mapping;
  b.StatusAddress = Address;
  return Send(b, Device);
}

Reply ProtocolTest::Alloc(ULONG Size, uint64_t *Variable, HANDLE Device)
{
  CommandBlock b = Block(CMD_GROUP_ASIO, ASIO_ALLOC_BUFFER);
  b.BufferSize = Size;
  b.BufferPointer = Field(Variable);
  return Send(b, Device);
}

Reply ProtocolTest::StartStop(ULONG OutputMask, ULONG InputMask, ULONG Run)
{
  CommandBlock b = Block(CMD_GROUP_ASIO, ASIO_START_STOP);
  b.OutputMask = OutputMask;
  b.InputMask = InputMask;
  b.Run = Run;
  return Send(b);
}

ULONG ProtocolTest::QueryBusy()
{
  CommandBlock b = Block(CMD_GROUP_ASIO, ASIO_QUERY_BUSY);
  EXPECT_EQ(Send(b).Error, 0u);
  return b.Busy;
}
