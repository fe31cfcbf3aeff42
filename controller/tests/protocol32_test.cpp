/*
 * protocol32_test.cpp - the protocol from a 32-bit program, as the panel
 * is: it fills the low half of every 8-byte field and leaves the high half
 * 0, and the 64-bit controller serves it from the machine program in its
 * own process, reached over the bridge's pipe. Its record, its mappings,
 * its variable and its event handle all work; a high half that is not 0
 * names nothing of the program's.
 */
#include "controller/tests/protocol_blocks.h"

#include <gtest/gtest.h>

#include <setupapi.h>
#include <string.h>

#include <string>
#include <vector>

#include "mixer_record.h"
#include "status_block.h"
#include "vk_ids.h"
#include "rig/bridge/rig_bridge.h"
#include "rig/hosts/vkmachine/tests/machine_process.h"

namespace {

// Starts a separate machine process for each test, opens the controller through its device
// interface and talks to it in command blocks. A test fills a block, Send passes it through
// DeviceIoControl, and the answer comes back in the same block along with an error code. What the
// controller did is then checked from this side: by reading records back, by querying this
// process's memory map, or by waiting on an event.
const DWORD PERIOD_WAIT_MS = 10000;
const ULONG BUFFER_BYTES = 32768;
// This sets bit 32 alone, so the low half stays a valid address and the high half is the single
// reason for a refusal.
const uint64_t HIGH_HALF = 0x100000000ull;

// Low cuts a pointer to 32 bits, which loses nothing only while pointers are 4 bytes wide.
static_assert(sizeof(void *) == 4, "a 32-bit caller's test");

/* A field as a 32-bit caller fills it. */
uint64_t Low(const void *Pointer) { return (uint32_t)(uintptr_t)Pointer; }

bool Mapped(const void *Address)
{
  // MEM_MAPPED tells a view of a section from the program's own private memory, and a range that
  // has been unmapped is no longer committed, so the same test shows that a mapping is gone.
  MEMORY_BASIC_INFORMATION info = {};
  return VirtualQuery(Address, &info, sizeof(info)) == sizeof(info) && info.State == MEM_COMMIT &&
         info.Type == MEM_MAPPED;
}

class Protocol32Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(MachineStart(&M)) << "vkmachine did not come up";
    Card = Open();
    ASSERT_NE(Card, INVALID_HANDLE_VALUE);
  }

  void TearDown() override
  {
    // TearDown also runs when SetUp failed, so the handle may never have been opened. It is closed
    // while the machine process that serves it is still up.
    if (Card != INVALID_HANDLE_VALUE)
      CloseHandle(Card);
    RigBridgeProcessExit();
    EXPECT_EQ(MachineStop(&M), 0u) << "vkmachine did not shut down cleanly";
  }

  static HANDLE Open()
  {
    HDEVINFO set =
        SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CONTROLLER, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
      return INVALID_HANDLE_VALUE;
    HANDLE device = INVALID_HANDLE_VALUE;
    SP_DEVICE_INTERFACE_DATA iface = {};
    iface.cbSize = sizeof(iface);
    if (SetupDiEnumDeviceInterfaces(set, NULL, &GUID_DEVINTERFACE_CONTROLLER, 0, &iface)) {
      DWORD required = 0;
      // The first call has no buffer and merely asks for the size; its failure is expected and
      // ignored. cbSize below is the size of the fixed structure, not of the buffer.
      SetupDiGetDeviceInterfaceDetailA(set, &iface, NULL, 0, &required, NULL);
      std::vector<char> buffer(required);
      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = (PSP_DEVICE_INTERFACE_DETAIL_DATA_A)buffer.data();
      detail->cbSize = sizeof(*detail);
      if (required != 0 && SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, required, NULL, NULL))
        device = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    }
    SetupDiDestroyDeviceInfoList(set);
    return device;
  }

  Reply Send(CommandBlock &Block)
  {
    DWORD returned = 0;
    // The block is both input and output, so the answer overwrites the request and callers read
    // results from the block they sent.
    BOOL ok = DeviceIoControl(Card, IOCTL_PANEL_COMMAND, &Block, sizeof(Block), &Block, sizeof(Block), &returned, NULL);
    return Reply{ok ? 0 : GetLastError(), returned};
  }

  Reply Record(uint32_t Command, uint64_t Address)
  {
    CommandBlock b = Block(CMD_GROUP_MIXER, Command);
    b.RecordAddress = Address;
    return Send(b);
  }

  MachineProcess M = {};
  HANDLE Card = INVALID_HANDLE_VALUE;
};

TEST_F(Protocol32Test, TheRecordTravelsThroughTheLowHalf)
{
  MixerRecord first, again;
  // The two records start with different fill bytes, so any byte that the controller left
  // unwritten would differ in the comparison below.
  memset(&first, 0xEE, sizeof(first));
  memset(&again, 0x11, sizeof(again));
  ASSERT_EQ(Record(MIXER_READ_STATE, Low(&first)).Error, 0u);
  ASSERT_EQ(Record(MIXER_READ_STATE, Low(&again)).Error, 0u);
  EXPECT_EQ(memcmp(&first, &again, sizeof(first)), 0);
  EXPECT_NE(first.SampleRate, (int32_t)0xEEEEEEEE);

  MixerRecord next = first;
  next.Output12LevelL = 33;
  next.Links.Entry[CLIENT_ASIO][2].Active = 1;
  ASSERT_EQ(Record(MIXER_WRITE_STATE, Low(&next)).Error, 0u);
  ASSERT_EQ(Record(MIXER_READ_STATE, Low(&again)).Error, 0u);
  EXPECT_EQ(memcmp(&again, &next, sizeof(next)), 0);

  /* The same addresses with a high half name nothing of this program. */
  MixerRecord untouched;
  memset(&untouched, 0x5A, sizeof(untouched));
  MixerRecord copy = untouched;
  EXPECT_EQ(Record(MIXER_READ_STATE, Low(&untouched) | HIGH_HALF).Error, ErrorOf(STATUS_ACCESS_VIOLATION));
  EXPECT_EQ(memcmp(&untouched, &copy, sizeof(copy)), 0);
  // This sends the older record, which differs from the stored one, so the read that follows would
  // show it if the refused write had changed anything.
  EXPECT_EQ(Record(MIXER_WRITE_STATE, Low(&first) | HIGH_HALF).Error, ErrorOf(STATUS_ACCESS_VIOLATION));
  ASSERT_EQ(Record(MIXER_READ_STATE, Low(&again)).Error, 0u);
  EXPECT_EQ(memcmp(&again, &next, sizeof(next)), 0);
}

TEST_F(Protocol32Test, TheStatusBlockMapsBelow4G)
{
  CommandBlock map = Block(CMD_GROUP_MIXER, MIXER_MAP_STATUS);
  map.MapRequest = MAP_REQUEST_MAP;
  ASSERT_EQ(Send(map).Error, 0u);
  ASSERT_NE(map.StatusAddress, 0u);
  EXPECT_EQ(map.StatusAddress >> 32, 0u);
  const StatusBlock *block = (const StatusBlock *)(uintptr_t)map.StatusAddress;
  ASSERT_TRUE(Mapped(block));
  MixerRecord record;
  ASSERT_EQ(Record(MIXER_READ_STATE, Low(&record)).Error, 0u);
  EXPECT_EQ(block->SampleRate, (uint32_t)record.SampleRate);
  EXPECT_EQ(block->SelfAddress, 0u);

  CommandBlock meters = Block(CMD_GROUP_MIXER, MIXER_UPDATE_METERS);
  ASSERT_EQ(Send(meters).Error, 0u);
  for (unsigned i = 0; i < STATUS_METER_COUNT; i++)
    EXPECT_LE(block->Meters[i], 255u);

  // Unmapping uses the same command with MapRequest left at 0 and the two values that the mapping
  // returned. Afterwards the address is only queried, since reading through it would fault.
  CommandBlock unmap = Block(CMD_GROUP_MIXER, MIXER_MAP_STATUS);
  unmap.StatusMapping = map.StatusMapping;
  unmap.StatusAddress = map.StatusAddress;
  ASSERT_EQ(Send(unmap).Error, 0u);
  EXPECT_FALSE(Mapped(block));
}

TEST_F(Protocol32Test, TheSharedBufferArrivesInTheWholeVariable)
{
  // All ones at the start expose a 4-byte write: it would leave 0xFFFFFFFF in the high half and
  // fail the shift check below.
  uint64_t variable = ~0ull;
  CommandBlock alloc = Block(CMD_GROUP_ASIO, ASIO_ALLOC_BUFFER);
  alloc.BufferSize = BUFFER_BYTES;
  alloc.BufferPointer = Low(&variable);
  ASSERT_EQ(Send(alloc).Error, 0u);
  ASSERT_NE(variable, 0u);
  EXPECT_EQ(variable >> 32, 0u);
  const unsigned char *bytes = (const unsigned char *)(uintptr_t)variable;
  ASSERT_TRUE(Mapped(bytes));
  for (ULONG i = 0; i < BUFFER_BYTES; i++)
    ASSERT_EQ(bytes[i], 0) << i;

  CommandBlock half = Block(CMD_GROUP_ASIO, ASIO_SET_BUFFER);
  half.BufferAddress = variable + 64;
  half.Stride = 1;
  EXPECT_EQ(Send(half).Error, 0u);
  half.BufferAddress = (variable + 64) | HIGH_HALF;
  EXPECT_EQ(Send(half).Error, ErrorOf(STATUS_INVALID_PARAMETER));

  // A size of 0 in the same command gives the buffer back, which also ends its mapping in this
  // process.
  alloc.BufferSize = 0;
  ASSERT_EQ(Send(alloc).Error, 0u);
  EXPECT_FALSE(Mapped(bytes));
}

TEST_F(Protocol32Test, ItsEventHandleIsSetEveryPeriod)
{
  // The event resets itself when a wait succeeds, so three successful waits need the event to be
  // set three separate times.
  HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
  CommandBlock set = Block(CMD_GROUP_ASIO, ASIO_SET_NOTIFY_EVENT);
  set.AsioEvent = Low(event);
  ASSERT_EQ(Send(set).Error, 0u);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(WaitForSingleObject(event, PERIOD_WAIT_MS), WAIT_OBJECT_0) << i;
  // The controller is told to drop the event before the handle is closed, so it is not left with a
  // handle that no longer names it.
  set.AsioEvent = 0;
  ASSERT_EQ(Send(set).Error, 0u);
  CloseHandle(event);
}

} // namespace
