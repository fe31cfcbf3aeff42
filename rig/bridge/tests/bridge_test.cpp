/*
 * bridge_test - a user-mode program finds the rig's device through
 * SetupAPI, opens it, drives it with DeviceIoControl and closes it, with
 * the platform's function names and nothing of the rig in its code; the
 * device's driver maps a page into the program, reaches the program's
 * memory through locked descriptors (failing cleanly on a bad or kernel
 * address) and sets the program's event.
 */
#include <windows.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "rig/bridge/rig_bridge.h"
#include "rig/bridge/tests/bridge_rig.h"
#include "rig/bridge/tests/testdrv_usercall.h"
#include "rig/kernel/rig_mm.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/tests/debug_lines.h"
#include "tests/support/test_bound.h"

namespace {

// The driver registers its interface under this same initializer, which is all that the program
// and the driver need to agree on to find each other.
const GUID CLASS = TDUC_CLASS_INIT;
/* {0b1c4e6f-3a2d-4c5b-8e9f-1a2b3c4d5e6f}: a class that nobody serves. */
const GUID OTHER_CLASS = {0x0b1c4e6f, 0x3a2d, 0x4c5b, {0x8e, 0x9f, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f}};
const char FIRST_PATH[] =
    "\\\\?\\PCI#VEN_5249&DEV_0002&SUBSYS_00025249&REV_01#1&00000000&0&28#{5b0c2f31-8e46-4a7d-9c1b-3f6a2d7e4c90}"
    "\\usercall";

class BridgeTest : public ::testing::Test {
protected:
  // SetUp reads this, so a derived fixture has to change it in its constructor, which runs before
  // SetUp.
  unsigned Functions = 1;

  void SetUp() override { ASSERT_TRUE(BridgeRigBoot(Functions)); }
  void TearDown() override
  {
    // The handles that a test left open are closed while the rig still runs, so the driver can get
    // their cleanup and close requests before the shutdown.
    RigBridgeProcessExit();
    BridgeRigShutdown();
  }

  /* The device paths that SetupAPI finds for a class, as programs ask. */
  static std::vector<std::string> FindPaths(const GUID *Class)
  {
    // An empty result stands for two cases, no device set at all or a set without interfaces. A
    // test that must tell them apart makes the calls itself.
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(Class, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
      return paths;
    SP_DEVICE_INTERFACE_DATA iface = {};
    iface.cbSize = sizeof(iface);
    // The index counts up until the enumeration returns FALSE, which also ends the loop on an
    // error other than the end of the list.
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, NULL, Class, i, &iface); i++) {
      DWORD required = 0;
      // This call is expected to fail: without a buffer it only reports the size that the record
      // with its path needs.
      SetupDiGetDeviceInterfaceDetailA(set, &iface, NULL, 0, &required, NULL);
      std::vector<char> buffer(required);
      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
      // This is the size of the fixed structure, not of the buffer. The buffer's size goes
      // separately as required.
      detail->cbSize = sizeof(*detail);
      if (SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, required, NULL, NULL))
        paths.push_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
  }

  static HANDLE Open(void)
  {
    // The path is that of the first function, also in the fixture with two devices. The second
    // device is opened through a path from FindPaths.
    return CreateFileA(FIRST_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  }

  // Both lengths come from the types, so passing a structure of the wrong type fails the driver's
  // length checks. Input and Output may be the same object, as in the mapping requests. The
  // returned count is dropped; a test that checks it calls DeviceIoControl directly.
  template <typename In, typename Out> static BOOL Control(HANDLE Device, DWORD Code, const In &Input, Out *Output)
  {
    DWORD returned = 0;
    return DeviceIoControl(Device, Code, const_cast<In *>(&Input), sizeof(In), Output, sizeof(Out), &returned, NULL);
  }

  /* The driver's debug lines since the last call. */
  static std::vector<std::string> DriverLines(void) { return TakeDebugLines(TDUC_COMPONENT); }
};

TEST_F(BridgeTest, SetupApiFindsTheInterfaceAndItsPath)
{
  // The whole list is compared, so a second interface or a duplicate would fail the test as well
  // as a wrong path.
  EXPECT_EQ(FindPaths(&CLASS), std::vector<std::string>{FIRST_PATH});
}

TEST_F(BridgeTest, AClassTheRigDoesNotServeGoesToTheRealSetupApi)
{
  EXPECT_TRUE(FindPaths(&OTHER_CLASS).empty());
  // FindPaths would also be empty had the set not been created. The steps are repeated here to
  // show that the set is valid and that the enumeration ends in the ordinary way.
  HDEVINFO set = SetupDiGetClassDevsA(&OTHER_CLASS, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA iface = {};
  iface.cbSize = sizeof(iface);
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, NULL, &OTHER_CLASS, 0, &iface));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(BridgeTest, TheDetailRecordFollowsThePlatformsRules)
{
  HDEVINFO set = SetupDiGetClassDevsW(&CLASS, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA iface = {};
  iface.cbSize = sizeof(iface);
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, NULL, &CLASS, 0, &iface));
  EXPECT_TRUE(IsEqualGUID(iface.InterfaceClassGuid, CLASS));
  // One device means that index 1 is already past the end. The same iface goes into this failing
  // call and is used for the details below, so the failure must leave the record usable.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, NULL, &CLASS, 1, &iface));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);

  DWORD required = 0;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, NULL, 0, &required, NULL));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  std::vector<char> buffer(required);
  PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
  // The buffer is large enough here, so the refusal can only come from the structure size, and it
  // has an error code of its own.
  detail->cbSize = 1;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, NULL, NULL));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_USER_BUFFER);
  detail->cbSize = sizeof(*detail);
  // Two bytes are one WCHAR, so the path would fit but its terminating null would not.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required - 2, NULL, NULL));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, NULL, NULL));
  std::wstring wide(detail->DevicePath);
  // The characters are narrowed one by one, which keeps the text because the path is plain ASCII.
  EXPECT_EQ(std::string(wide.begin(), wide.end()), FIRST_PATH);
  // The size counts from the end of the DWORD and not from sizeof(*detail), which may include
  // padding. A path of 10 characters would need 4 + 11 * 2 = 26 bytes.
  EXPECT_EQ(required, (DWORD)(sizeof(DWORD) + (wide.size() + 1) * sizeof(WCHAR)));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(BridgeTest, OpenAndCloseSendCreateThenCleanupAndClose)
{
  // The lines printed so far are thrown away, so that the comparison below sees only those of this
  // handle.
  DriverLines();
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(RigBridgeOpenHandles(), 1u);
  EXPECT_TRUE(CloseHandle(device));
  EXPECT_EQ(RigBridgeOpenHandles(), 0u);
  // The order matters: the driver undoes a handle's mappings at the cleanup, before the close.
  // Nothing was mapped here, so the count is 0.
  EXPECT_EQ(DriverLines(), (std::vector<std::string>{"usercall: create \\usercall\n", "usercall: cleanup undid 0\n",
                                                     "usercall: close\n"}));
}

TEST_F(BridgeTest, PathsAndHandlesThatAreNotTheRigsGoToTheRealFunctions)
{
  HANDLE none = CreateFileA("\\\\?\\NoSuchDevice#0", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  EXPECT_EQ(none, INVALID_HANDLE_VALUE);
  // The failed open must not leave an entry in the bridge's own count of handles.
  EXPECT_EQ(RigBridgeOpenHandles(), 0u);
  HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
  ASSERT_NE(event, (HANDLE)NULL);
  DWORD returned = 0;
  // An event is a valid handle but no device of the rig, so the request must fail without reaching
  // the driver.
  EXPECT_FALSE(DeviceIoControl(event, IOCTL_TDUC_ECHO, NULL, 0, NULL, 0, &returned, NULL));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(event)); /* the real function saw the first close */
}

TEST_F(BridgeTest, TheDriversPageIsMappedIntoTheProgramAndUndoneOnRequest)
{
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  TducMapping mapping = {};
  // The driver ignores the input of this request and fills in the address and the identifier. The
  // later requests find the mapping by the identifier, so the whole structure is passed back to
  // them.
  ASSERT_TRUE(Control(device, IOCTL_TDUC_MAP, mapping, &mapping));
  ASSERT_NE(mapping.UserAddress, 0ull);
  // The address has to lie in the user part of the address space, although the driver allocated
  // the page from kernel pool.
  EXPECT_LT(mapping.UserAddress, BridgeRigKernelAddress());
  const unsigned char *page = reinterpret_cast<const unsigned char *>(mapping.UserAddress);
  // The driver writes this pattern before it maps the page, so a match shows that the program sees
  // the driver's page and not a fresh one.
  for (unsigned i = 0; i < 4096; i++)
    ASSERT_EQ(page[i], TducPagePattern(i)) << "byte " << i;
  EXPECT_EQ(RigMmUserMappings(), 1u);

  *reinterpret_cast<volatile ULONG *>(mapping.UserAddress) = 0x13572468;
  TducValue seen = {};
  // The driver reads the first ULONG through its own pool address, not through the address that
  // the program wrote to.
  ASSERT_TRUE(Control(device, IOCTL_TDUC_PEEK, mapping, &seen));
  EXPECT_EQ(seen.Value, 0x13572468u); /* one memory, seen from both sides */

  TducValue none = {};
  ASSERT_TRUE(Control(device, IOCTL_TDUC_UNMAP, mapping, &none));
  EXPECT_EQ(RigMmUserMappings(), 0u);
  MEMORY_BASIC_INFORMATION info;
  // The old address is only queried, never read: after the unmapping an access to it would fault.
  ASSERT_EQ(VirtualQuery(page, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, (DWORD)MEM_FREE);
  EXPECT_TRUE(CloseHandle(device));
}

TEST_F(BridgeTest, TheHandlesCleanupUndoesItsMappings)
{
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  TducMapping first = {}, second = {};
  ASSERT_TRUE(Control(device, IOCTL_TDUC_MAP, first, &first));
  ASSERT_TRUE(Control(device, IOCTL_TDUC_MAP, second, &second));
  // Each request gets a page of its own, although the same handle asked for both.
  EXPECT_NE(first.UserAddress, second.UserAddress);
  EXPECT_EQ(RigMmUserMappings(), 2u);
  // This drops the create line, so that the list below starts with what the close causes.
  DriverLines();
  EXPECT_TRUE(CloseHandle(device));
  // No unmap request was sent. The driver finds both mappings by the handle's file object when the
  // cleanup arrives.
  EXPECT_EQ(DriverLines(), (std::vector<std::string>{"usercall: cleanup undid 2\n", "usercall: close\n"}));
  EXPECT_EQ(RigMmUserMappings(), 0u);
}

TEST_F(BridgeTest, CallerMemoryIsReadAndWrittenThroughALockedDescriptor)
{
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  /* Across a page boundary, so that two pages are locked. */
  std::vector<unsigned char> memory(3 * 4096);
  unsigned char *buffer = memory.data() + 4096 - 50;
  // The bytes are 1 to 100, so the first sum is 5050.
  ULONG expected = 0;
  for (unsigned i = 0; i < 100; i++) {
    buffer[i] = (unsigned char)(i + 1);
    expected += i + 1;
  }
  // The driver adds up the bytes and then raises each by one, so the second pass must see the
  // changes of the first: 5050 for user mode, then 5150 for kernel mode. A valid user address has
  // to work in both modes.
  for (ULONG kernelMode : {0ul, 1ul}) {
    TducTouch touch = {(unsigned long long)(ULONG_PTR)buffer, 100, kernelMode};
    TducValue sum = {};
    ASSERT_TRUE(Control(device, IOCTL_TDUC_TOUCH, touch, &sum)) << "kernel mode " << kernelMode;
    EXPECT_EQ(sum.Value, expected);
    expected += 100;
  }
  // Byte i started as i + 1 and was raised twice, which gives i + 3. The largest is 102, so
  // nothing wraps.
  for (unsigned i = 0; i < 100; i++)
    EXPECT_EQ(buffer[i], (unsigned char)(i + 3)) << "byte " << i;
  // The neighbours on both sides keep their zero, which shows that the driver stayed within the
  // 100 bytes it was given.
  EXPECT_EQ(buffer[-1], 0);
  EXPECT_EQ(buffer[100], 0);
  // The driver must have unlocked its descriptor on each request, or the count would stay above
  // zero.
  EXPECT_EQ(RigMmLockedDescriptors(), 0u);
  EXPECT_TRUE(CloseHandle(device));
}

enum BadAddress { UNMAPPED, KERNEL, READ_ONLY_DATA };

struct BadAddressCase {
  const char *Name;
  BadAddress Address;
  // The mode in which the driver probes the address. The cases below use 0, user mode, because it
  // is the probe for user mode that refuses an address above the user range.
  unsigned long KernelMode;
};

class BridgeBadAddressTest : public BridgeTest, public ::testing::WithParamInterface<BadAddressCase> {};

// Constant data lies in a section without write access. The driver locks for reading and writing,
// so this address is readable and still must be refused.
const unsigned char READ_ONLY[64] = {1, 2, 3};

TEST_P(BridgeBadAddressTest, FailsCleanlyWithAnAccessViolation)
{
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  const BadAddressCase &c = GetParam();
  // The kernel address is the starting value, so the KERNEL case needs no branch below.
  unsigned long long address = BridgeRigKernelAddress();
  if (c.Address == READ_ONLY_DATA) {
    address = (unsigned long long)(ULONG_PTR)READ_ONLY;
  } else if (c.Address == UNMAPPED) {
    // Reserving a range and releasing it again yields an address that was free a moment ago, with
    // nothing mapped at it. MEM_RELEASE requires the size 0.
    void *probe = VirtualAlloc(NULL, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    VirtualFree(probe, 0, MEM_RELEASE);
    address = (unsigned long long)(ULONG_PTR)probe;
  }
  TducTouch touch = {address, 16, c.KernelMode};
  TducValue sum = {0x55555555, 0x55555555};
  // The start values 77 and 0x55555555 tell a result that was written from one left alone: the
  // count has to be reset to 0, while the value must stay.
  DWORD returned = 77;
  EXPECT_FALSE(DeviceIoControl(device, IOCTL_TDUC_TOUCH, &touch, sizeof(touch), &sum, sizeof(sum), &returned, NULL));
  // This is the Win32 error for STATUS_ACCESS_VIOLATION, so the exception of the probe came back
  // as a status instead of ending the process.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
  EXPECT_EQ(sum.Value, 0x55555555u); /* nothing comes back from a failed request */
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(RigMmLockedDescriptors(), 0u);
  // Had the driver reached the data, it would have raised this byte to 2.
  EXPECT_EQ(READ_ONLY[0], 1);
  EXPECT_TRUE(CloseHandle(device));
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeBadAddressTest,
                         ::testing::Values(BadAddressCase{"unmapped_user_address", UNMAPPED, 0},
                                           BadAddressCase{"kernel_address_for_user_mode", KERNEL, 0},
                                           BadAddressCase{"read_only_memory_for_writing", READ_ONLY_DATA, 0}),
                         [](const ::testing::TestParamInfo<BadAddressCase> &info) { return info.param.Name; });

TEST_F(BridgeTest, TheDriverSetsTheProgramsEvent)
{
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
  ASSERT_NE(event, (HANDLE)NULL);
  // The handle travels as a number inside the structure. It means something only in this process,
  // so the driver must look it up in the caller's handle table.
  TducEvent request = {(unsigned long long)(ULONG_PTR)event, EVENT_MODIFY_STATE, 0};
  TducValue none = {};
  ASSERT_TRUE(Control(device, IOCTL_TDUC_SET_EVENT, request, &none));
  // With a zero timeout nothing is waited for. The first wait consumes the signal of the
  // auto-reset event, so the second must time out.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);       /* set before the request came back */
  EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT); /* and it is the program's auto-reset event */
  CloseHandle(event);
  EXPECT_TRUE(CloseHandle(device));
}

struct EventCase {
  const char *Name;
  int Kind; /* 0 mutex, 1 event without the right to set it, 2 no handle at all */
  // The Win32 error that the driver's status turns into. The mutex and the unknown handle fail
  // with different statuses but share ERROR_INVALID_HANDLE.
  DWORD Error;
};

class BridgeEventRefusalTest : public BridgeTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(BridgeEventRefusalTest, TheReferenceIsRefused)
{
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  HANDLE object = NULL;
  const EventCase &c = GetParam();
  if (c.Kind == 0) {
    object = CreateMutexW(NULL, FALSE, NULL);
  } else if (c.Kind == 1) {
    HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
    // The duplicate carries only SYNCHRONIZE, so asking for EVENT_MODIFY_STATE through it is
    // denied. It also keeps the event alive after the first handle is closed.
    DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &object, SYNCHRONIZE, FALSE, 0);
    CloseHandle(event);
  } else {
    // A number that the test never got from the system as a handle. For the same reason it is not
    // closed at the end.
    object = (HANDLE)(ULONG_PTR)0x7FF0;
  }
  TducEvent request = {(unsigned long long)(ULONG_PTR)object, EVENT_MODIFY_STATE, 0};
  TducValue none = {};
  EXPECT_FALSE(Control(device, IOCTL_TDUC_SET_EVENT, request, &none));
  EXPECT_EQ(GetLastError(), c.Error);
  if (c.Kind != 2)
    CloseHandle(object);
  EXPECT_TRUE(CloseHandle(device));
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeEventRefusalTest,
                         ::testing::Values(EventCase{"a_mutex_is_no_event", 0, ERROR_INVALID_HANDLE},
                                           EventCase{"an_event_the_program_may_not_set", 1, ERROR_ACCESS_DENIED},
                                           EventCase{"a_handle_the_program_does_not_have", 2, ERROR_INVALID_HANDLE}),
                         [](const ::testing::TestParamInfo<EventCase> &info) { return info.param.Name; });

TEST_F(BridgeTest, AFailedRequestCopiesNothingBack)
{
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  // For this request the driver fills its buffer and reports a length along with the failure. Both
  // fields must keep their values, so neither the data nor the length may be taken over.
  TducValue out = {0x11111111, 0x22222222};
  TducValue in = {};
  EXPECT_FALSE(Control(device, IOCTL_TDUC_FAIL, in, &out));
  // ERROR_GEN_FAILURE is what STATUS_UNSUCCESSFUL turns into.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_GEN_FAILURE);
  EXPECT_EQ(out.Value, 0x11111111u);
  EXPECT_EQ(out.Reserved, 0x22222222u);
  EXPECT_TRUE(CloseHandle(device));
}

TEST_F(BridgeTest, SeveralCallersAtOnce)
{
  const int THREADS = 4;
  const int REQUESTS = 200;
  HANDLE shared = Open();
  ASSERT_NE(shared, INVALID_HANDLE_VALUE);
  // The threads count their failures here, and the test checks the total once they have been
  // joined.
  std::atomic<int> wrong(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    // The number t is captured by value because the loop goes on changing it. The rest is captured
    // by reference and must outlive the threads, so they are joined before the test returns.
    threads.emplace_back([&, t] {
      HANDLE own = Open();
      for (int i = 0; i < REQUESTS; i++) {
        // Each request of the test has its own number, such as 300199 for the last one of thread
        // 3. An answer that went to the wrong caller would therefore not be the number plus one.
        TducValue in = {(unsigned long)(t * 100000 + i), 0}, out = {};
        // Odd requests use the thread's own handle and even ones the shared handle, so both
        // concurrent use of one handle and use of several are covered.
        if (!Control(i % 2 ? own : shared, IOCTL_TDUC_ECHO, in, &out) || out.Value != in.Value + 1)
          wrong++;
      }
      CloseHandle(own);
    });
  }
  for (std::thread &thread : threads)
    vktest::JoinBounded(thread, "a caller thread's echo requests");
  EXPECT_EQ(wrong.load(), 0);
  // Only the shared handle is left, since each thread closed its own.
  EXPECT_EQ(RigBridgeOpenHandles(), 1u);
  EXPECT_TRUE(CloseHandle(shared));
}

TEST_F(BridgeTest, TheProgramsExitClosesWhatItLeftOpen)
{
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  TducMapping mapping = {};
  ASSERT_TRUE(Control(device, IOCTL_TDUC_MAP, mapping, &mapping));
  DriverLines();
  // This takes the place of CloseHandle: the handle is not used again afterwards, and its mapping
  // is still there when the call begins.
  RigBridgeProcessExit();
  // The driver sees the same two requests as for a normal close, and undoes the one mapping.
  EXPECT_EQ(DriverLines(), (std::vector<std::string>{"usercall: cleanup undid 1\n", "usercall: close\n"}));
  EXPECT_EQ(RigBridgeOpenHandles(), 0u);
  EXPECT_EQ(RigMmUserMappings(), 0u);
  /* A later program opens the device afresh. */
  HANDLE again = Open();
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(again));
}

TEST_F(BridgeTest, ASurpriseRemovedDeviceIsRemovedAtItsLastHandlesClose)
{
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  RigPnpDevice *node = BridgeRigDevice(0);
  // The open handle holds back the last step, so the device stops at the surprise-removed state
  // until the close below.
  ASSERT_EQ(RigPnpSurpriseRemove(node), 0);
  EXPECT_EQ(RigPnpGetState(node), RigPnpSurpriseRemoved);
  EXPECT_TRUE(CloseHandle(device));
  EXPECT_EQ(RigPnpGetState(node), RigPnpRemoved);
  // The removed device must also be gone from the list that a program would search for it.
  EXPECT_TRUE(FindPaths(&CLASS).empty());
}

class BridgeTwoDevicesTest : public BridgeTest {
protected:
  // The base class boots the rig in SetUp, which runs after this constructor.
  BridgeTwoDevicesTest() { Functions = 2; }
};

/* Opens, requests and closes do not wait for a plug-and-play request that
 * is under way: here a surprise removal that its driver holds until the
 * program says so. */
TEST_F(BridgeTwoDevicesTest, HandlesWorkWhileARemovalIsUnderWay)
{
  // The paths are collected before the removal starts, since the worker below needs the second one
  // while the first device is going away.
  std::vector<std::string> paths = FindPaths(&CLASS);
  ASSERT_EQ(paths.size(), 2u);
  HANDLE first = Open();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  TducValue none = {};
  // The hold has to be set before the remover starts, or the removal could pass the driver without
  // stopping.
  ASSERT_TRUE(Control(first, IOCTL_TDUC_HOLD_REMOVAL, none, &none));
  DriverLines();
  // The call returns only once the driver lets the removal go on, so it needs a thread of its own.
  std::thread remover([] { EXPECT_EQ(RigPnpSurpriseRemove(BridgeRigDevice(0)), 0); });
  bool held = false;
  // The driver's line shows that the removal has reached it and is about to wait. The loop looks
  // for it up to 10000 times with a pause of at least one millisecond, so roughly ten seconds or
  // more before it gives up.
  for (int i = 0; i < 10000 && !held; i++) {
    for (const std::string &line : DriverLines())
      held = held || line == "usercall: surprise removal held\n";
    if (!held)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(held) << "the driver never got the surprise removal";

  /* Done on a thread of its own, so that a wait behind the removal fails
   * the test instead of hanging it. */
  std::packaged_task<bool()> work([&] {
    HANDLE second = CreateFileA(paths[1].c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (second == INVALID_HANDLE_VALUE)
      return false;
    // The same structure is input and output. The driver adds one, so 41 must come back as 42.
    TducValue echo = {41, 0};
    bool answered = Control(second, IOCTL_TDUC_ECHO, echo, &echo) && echo.Value == 42;
    HANDLE again = Open(); /* the device being removed: refused or served, never held */
    if (again != INVALID_HANDLE_VALUE)
      CloseHandle(again);
    return CloseHandle(second) && answered;
  });
  std::future<bool> done = work.get_future();
  std::thread worker(std::move(work));
  // The wait has a limit, so that a worker stuck behind the removal is noticed while the hold can
  // still be lifted.
  bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The test goes on after a failure here, because the release below is what frees the stuck
  // threads so that they can be joined.
  EXPECT_TRUE(finished) << "an open, request or close waited for the removal of another device";
  // The release goes through the handle of the very device being removed, so its driver must still
  // answer requests at this stage.
  ASSERT_TRUE(Control(first, IOCTL_TDUC_RELEASE_REMOVAL, none, &none));
  vktest::JoinBounded(worker, "the opens beside the held removal");
  vktest::JoinBounded(remover, "the surprise removal after its release");
  // The worker has been joined, so the result is there and this does not block.
  EXPECT_TRUE(done.get());
  /* The held handle keeps the device until it is closed. */
  EXPECT_EQ(RigPnpGetState(BridgeRigDevice(0)), RigPnpSurpriseRemoved);
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_EQ(RigPnpGetState(BridgeRigDevice(0)), RigPnpRemoved);
}

TEST_F(BridgeTwoDevicesTest, EachInterfaceIsFoundInTheOrderOfRegistration)
{
  std::vector<std::string> paths = FindPaths(&CLASS);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], FIRST_PATH);
  // The second function is in slot 6, and 6 * 8 is 30 in hexadecimal. The first one shows 28 for
  // slot 5.
  EXPECT_NE(paths[1].find("&0&30#"), std::string::npos) << paths[1];
}

} // namespace
