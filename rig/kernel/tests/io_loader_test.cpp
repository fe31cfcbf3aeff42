/*
 * Loading and unloading a real driver image (testdrv_io_basic): the driver
 * object and its names, the registry path, DriverEntry's outcome, the pool
 * that the driver owns, the unload and its checks, and a reboot of the
 * machine with the driver loaded again.
 */
#include "rig/kernel/tests/io_test.h"
#include "rig/kernel/tests/testdrv_io.h"

// The same name is spelled out in both key paths below and in literals inside the tests, such as
// \Driver\RigTestIo and the entry message, so a change here has to be made in all of them.
static const wchar_t SERVICE[] = L"RigTestIo";
static const wchar_t SERVICE_KEY[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\RigTestIo";
static const wchar_t PARAMETERS_KEY[] =
    L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\RigTestIo\\Parameters";

// Keeps only the text of each line, so that one comparison with an expected list checks the number
// of lines, their order and their content together.
static std::vector<std::string> Texts(const std::vector<RigDebugLine> &Lines)
{
  std::vector<std::string> texts;
  for (const RigDebugLine &line : Lines)
    texts.push_back(line.Text);
  return texts;
}

class LoaderTest : public IoTest {
protected:
  // The key is deleted before any driver is loaded, because values under it steer DriverEntry and
  // registry contents outlive a shutdown and boot. A status or leak setting left by an earlier
  // test could otherwise decide how the next load ends.
  void SetUp() override
  {
    IoTest::SetUp();
    RigRegistryDeleteKey(SERVICE_KEY);
  }
  // EXPECT is used because the ASSERT macros of GoogleTest need a function that returns void. A
  // failed load is therefore recorded but does not stop the test, and callers that go on to need
  // the driver check the pointer themselves.
  PDRIVER_OBJECT Load()
  {
    PDRIVER_OBJECT driver = NULL;
    EXPECT_EQ(RigLoadDriver(TDIO_IMAGE, SERVICE, &driver), STATUS_SUCCESS);
    return driver;
  }
  // Looks the device up by name on each call, so tests need not hold a pointer across an unload or
  // reboot. The lookup yields a reference, which is given back once the request is done. If there
  // is no device, the test is marked failed and the caller gets STATUS_NO_SUCH_DEVICE instead of a
  // request to a null device.
  NTSTATUS Control(ULONG Code, const void *Input = NULL, ULONG InputBytes = 0, void *Output = NULL,
                   ULONG OutputBytes = 0, ULONG_PTR *Information = NULL)
  {
    PDEVICE_OBJECT device = RigDeviceFind(TDIO_DEVICE_NAME);
    EXPECT_NE(device, nullptr);
    if (device == NULL)
      return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status =
        RigIoControl(device, NULL, Code, FALSE, Input, InputBytes, Output, OutputBytes, Information, 5000);
    RigObjectDereference(device);
    return status;
  }
  // The allocation is made by the driver's own code, which is what makes the block count as the
  // driver's. It stays allocated until IOCTL_TDIO_FREE_ALL, so a test that skips that call leaves
  // pool behind at unload.
  NTSTATUS AllocateInDriver(ULONG PoolTag, ULONG Bytes)
  {
    TdioAllocation allocation = {PoolTag, Bytes};
    return Control(IOCTL_TDIO_ALLOCATE, &allocation, sizeof(allocation));
  }
};

TEST_F(LoaderTest, DriverEntryGetsItsNamesAndRegistryPath)
{
  PDRIVER_OBJECT driver = Load();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->Type, IO_TYPE_DRIVER);
  UNICODE_STRING expected;
  RtlInitUnicodeString(&expected, L"\\Driver\\RigTestIo");
  EXPECT_TRUE(RtlEqualUnicodeString(&driver->DriverName, &expected, FALSE));
  RtlInitUnicodeString(&expected, SERVICE);
  EXPECT_TRUE(RtlEqualUnicodeString(&driver->DriverExtension->ServiceKeyName, &expected, FALSE));
  EXPECT_EQ(driver->DriverExtension->DriverObject, driver);
  EXPECT_TRUE(RigRegistryKeyExists(SERVICE_KEY));
  // The entry point has to lie in the half-open range from DriverStart up to, but not including,
  // DriverStart plus DriverSize, which ties the driver object to the image that was loaded.
  ULONG_PTR entry = (ULONG_PTR)driver->DriverInit;
  EXPECT_GE(entry, (ULONG_PTR)driver->DriverStart);
  EXPECT_LT(entry, (ULONG_PTR)driver->DriverStart + driver->DriverSize);
  EXPECT_EQ(RigDriverFind(SERVICE), driver);

  std::vector<RigDebugLine> lines = TakeDebugLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Component, (ULONG)DPFLTR_IHVAUDIO_ID);
  EXPECT_EQ(lines[0].Level, (ULONG)DPFLTR_ERROR_LEVEL);
  EXPECT_EQ(std::string(lines[0].Text), "[testdrv_io entry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\"
                                        "RigTestIo]\n");

  PDEVICE_OBJECT device = RigDeviceFind(TDIO_DEVICE_NAME);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->DriverObject, driver);
  // The reference from the lookup is dropped before the unload, so the test no longer holds the
  // driver's device when it goes away.
  RigObjectDereference(device);
  EXPECT_EQ(RigUnloadDriver(driver), STATUS_SUCCESS);
}

TEST_F(LoaderTest, WhatTheDriverLeavesUnsetIsAnInvalidDeviceRequest)
{
  ASSERT_NE(Load(), nullptr);
  PDEVICE_OBJECT device = RigDeviceFind(TDIO_DEVICE_NAME);
  for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_PNP, IRP_MJ_SYSTEM_CONTROL}) {
    RigIoRequest *request = RigIoRequestCreate(device, major, 0, NULL);
    // The cast to int matters for the failure message: a UCHAR would be streamed as a character,
    // not as a number.
    EXPECT_EQ(RigIoRequestSend(request), STATUS_INVALID_DEVICE_REQUEST) << "major " << (int)major;
    RigIoRequestFree(request);
  }
  RigObjectDereference(device);
}

TEST_F(LoaderTest, RequestsReachTheDriverThroughItsDevice)
{
  ASSERT_NE(Load(), nullptr);
  const char input[] = "echo";
  char output[8] = {};
  ULONG_PTR information = 0;
  // Four bytes are sent, without the terminator. The output buffer is eight zeroed bytes, so the
  // echoed text is still terminated when it is turned into a string below.
  EXPECT_EQ(Control(IOCTL_TDIO_ECHO, input, 4, output, sizeof(output), &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 4u);
  EXPECT_EQ(std::string(output), "echo");
  EXPECT_EQ(Control(TDIO_CODE(99)), STATUS_INVALID_DEVICE_REQUEST);

  PDEVICE_OBJECT device = RigDeviceFind(TDIO_DEVICE_NAME);
  PFILE_OBJECT file = NULL;
  EXPECT_EQ(RigFileOpen(device, NULL, GENERIC_READ | GENERIC_WRITE, &file), STATUS_SUCCESS);
  EXPECT_EQ(RigFileClose(file), STATUS_SUCCESS);
  RigObjectDereference(device);
}

TEST_F(LoaderTest, DriverFormatsWithTheKernelsRoutines)
{
  ASSERT_NE(Load(), nullptr);
  ULONG numbers[2] = {1, 7};
  wchar_t output[32];
  ULONG_PTR information = 0;
  // The inputs 1 and 7 come back padded to two and four digits, as 01 and 0007. The text has 12
  // characters, and the reported size includes the terminator, making 13 wide characters.
  EXPECT_EQ(Control(IOCTL_TDIO_FORMAT, numbers, sizeof(numbers), output, sizeof(output), &information), STATUS_SUCCESS);
  EXPECT_STREQ(output, L"<id>_01/0007");
  EXPECT_EQ(information, sizeof(L"<id>_01/0007"));
  // Room for 12 wide characters holds the text but not its terminator, so this is the largest
  // buffer that must still be refused.
  EXPECT_EQ(Control(IOCTL_TDIO_FORMAT, numbers, sizeof(numbers), output, 12 * sizeof(wchar_t), &information),
            STATUS_BUFFER_OVERFLOW)
      << "the result and its terminator must fit";
}

TEST_F(LoaderTest, PoolThatTheDriverAllocatesIsItsOwn)
{
  PDRIVER_OBJECT driver = Load();
  ASSERT_EQ(AllocateInDriver(Tag("Ownd"), 100), STATUS_SUCCESS);
  ASSERT_EQ(AllocateInDriver(Tag("Ownd"), 28), STATUS_SUCCESS);
  // This block has the same tag but is allocated by the test, so a report that went by tag alone
  // would count 3 blocks and 136 bytes instead of the driver's 2 blocks and 100 + 28 = 128 bytes.
  void *mine = ExAllocatePoolWithTag(NonPagedPool, 8, Tag("Ownd"));

  RigPoolUsage usage[16];
  ULONG tags = RigPoolReport(driver, usage, 16);
  bool found = false;
  for (ULONG i = 0; i < tags; i++) {
    if (usage[i].Tag == Tag("Ownd")) {
      found = true;
      EXPECT_EQ(usage[i].Blocks, 2u) << "the test's own block is not the driver's";
      EXPECT_EQ(usage[i].Bytes, 128u);
    }
    EXPECT_NE(usage[i].Tag, Tag("Irp ")) << "the kernel's blocks are not the driver's";
  }
  // Without this flag a report that lacked the tag would pass, since the checks in the loop would
  // never run.
  EXPECT_TRUE(found);
  // This count goes by tag whoever the owner is: two blocks of the driver and one of the test.
  EXPECT_EQ(BlocksOf("Ownd"), 3u);
  ExFreePoolWithTag(mine, Tag("Ownd"));
  EXPECT_EQ(Control(IOCTL_TDIO_FREE_ALL), STATUS_SUCCESS);
  EXPECT_EQ(RigUnloadDriver(driver), STATUS_SUCCESS);
}

TEST_F(LoaderTest, InjectedFailureReachesTheDriver)
{
  ASSERT_NE(Load(), nullptr);
  // With these arguments the first allocation under the tag fails and the next one succeeds, so
  // the driver has to pass the failure on and remain usable.
  RigPoolFailAllocations(Tag("Fail"), 0, 1);
  EXPECT_EQ(AllocateInDriver(Tag("Fail"), 8), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(AllocateInDriver(Tag("Fail"), 8), STATUS_SUCCESS);
  EXPECT_EQ(Control(IOCTL_TDIO_FREE_ALL), STATUS_SUCCESS);
}

TEST_F(LoaderTest, UnloadRunsTheUnloadRoutineAndTheImageGoes)
{
  PDRIVER_OBJECT driver = Load();
  // Discards the line printed by DriverEntry, so that the next call returns only what the unload
  // printed.
  TakeDebugLines();
  EXPECT_EQ(RigUnloadDriver(driver), STATUS_SUCCESS);
  EXPECT_EQ(Texts(TakeDebugLines()), std::vector<std::string>{"[testdrv_io unload]\n"});
  EXPECT_EQ(RigDriverFind(SERVICE), nullptr);
  EXPECT_EQ(RigDeviceFind(TDIO_DEVICE_NAME), nullptr);
  EXPECT_EQ(BlocksOf(TDIO_PATH_TAG_TEXT), 0u);
  // The pointer is stale by now and serves only as a value that the call must refuse.
  EXPECT_EQ(RigUnloadDriver(driver), STATUS_INVALID_PARAMETER) << "it is no longer loaded";
  /* It loads again, afresh. */
  driver = Load();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(RigUnloadDriver(driver), STATUS_SUCCESS);
}

TEST_F(LoaderTest, DriverWithoutAnUnloadRoutineStaysLoaded)
{
  PDRIVER_OBJECT driver = NULL;
  // The entry routine is a lambda without captures, which converts to a plain function pointer. It
  // succeeds without setting an unload routine, so the unload is refused and the driver can still
  // be found.
  ASSERT_EQ(RigLoadDriverEntry([](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS { return STATUS_SUCCESS; },
                               L"RigNoUnload", &driver),
            STATUS_SUCCESS);
  EXPECT_EQ(RigUnloadDriver(driver), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(RigDriverFind(L"RigNoUnload"), driver);
}

struct EntryFailureCase {
  const char *Name;
  const wchar_t *Image;
  NTSTATUS Status;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the structure.
static void PrintTo(const EntryFailureCase &Case, std::ostream *Out) { *Out << Case.Name; }

class LoaderFailureTest : public LoaderTest, public ::testing::WithParamInterface<EntryFailureCase> {};

TEST_P(LoaderFailureTest, ImageThatDoesNotLoad)
{
  // Starts as a non-null dummy, so that finding null afterwards proves the failed load cleared it.
  PDRIVER_OBJECT driver = (PDRIVER_OBJECT)1;
  EXPECT_EQ(RigLoadDriver(GetParam().Image, SERVICE, &driver), GetParam().Status);
  EXPECT_EQ(driver, nullptr);
  EXPECT_EQ(RigDriverFind(SERVICE), nullptr);
}

// The second image exists but has no DriverEntry, so it gets past the step that stops the first.
// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderFailureTest,
    ::testing::Values(EntryFailureCase{"missing_image", L"rig_no_such_driver.dll", STATUS_DLL_NOT_FOUND},
                      EntryFailureCase{"image_without_driver_entry", L"rigkrnl.dll", STATUS_PROCEDURE_NOT_FOUND}),
    [](const ::testing::TestParamInfo<EntryFailureCase> &info) { return std::string(info.param.Name); });

TEST_F(LoaderTest, FailedDriverEntryLeavesNothingLoaded)
{
  ULONG failure = (ULONG)STATUS_DEVICE_CONFIGURATION_ERROR;
  // The status has to be in the registry before the load, because DriverEntry picks it up there
  // and returns it; the loader then hands the same status to the caller.
  ASSERT_EQ(RigRegistrySetValue(PARAMETERS_KEY, TDIO_ENTRY_STATUS, REG_DWORD, &failure, 4), STATUS_SUCCESS);
  PDRIVER_OBJECT driver = NULL;
  EXPECT_EQ(RigLoadDriver(TDIO_IMAGE, SERVICE, &driver), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(driver, nullptr);
  EXPECT_EQ(RigDriverFind(SERVICE), nullptr);
  EXPECT_EQ(RigDeviceFind(TDIO_DEVICE_NAME), nullptr);
  EXPECT_EQ(BlocksOf(TDIO_PATH_TAG_TEXT), 0u);
  /* With the parameter gone it loads. */
  ASSERT_EQ(RigRegistryDeleteValue(PARAMETERS_KEY, TDIO_ENTRY_STATUS), STATUS_SUCCESS);
  EXPECT_NE(Load(), nullptr);
}

TEST_F(LoaderTest, ServiceIsLoadedOnceAtATime)
{
  PDRIVER_OBJECT driver = Load();
  PDRIVER_OBJECT second = NULL;
  EXPECT_EQ(RigLoadDriver(TDIO_IMAGE, SERVICE, &second), STATUS_IMAGE_ALREADY_LOADED);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(RigDriverFind(SERVICE), driver);
  // A different name gets past the check for a loaded service, so it is the backslash, the
  // separator in object paths, that is refused here.
  EXPECT_EQ(RigLoadDriver(TDIO_IMAGE, L"Bad\\Name", &second), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(LoaderTest, ShutdownUnloadsTheDriverAndWhatItWroteIsThereAfterTheReboot)
{
  ASSERT_NE(Load(), nullptr);
  ULONG value = 0xC0FFEE;
  EXPECT_EQ(Control(IOCTL_TDIO_WRITE_PARAMETER, &value, sizeof(value)), STATUS_SUCCESS);
  TakeDebugLines();
  RigShutdown();
  EXPECT_EQ(Texts(TakeDebugLines()), std::vector<std::string>{"[testdrv_io unload]\n"});
  ASSERT_EQ(RigBoot(), STATUS_SUCCESS);
  // The boot does not bring the driver back by itself; the test has to load it again, while the
  // value it wrote is still in the registry.
  EXPECT_EQ(RigDriverFind(SERVICE), nullptr);
  ULONG type = 0, got = 0, size = 0;
  EXPECT_EQ(RigRegistryQueryValue(PARAMETERS_KEY, TDIO_WRITTEN, &type, &got, 4, &size), STATUS_SUCCESS);
  EXPECT_EQ(type, (ULONG)REG_DWORD);
  EXPECT_EQ(got, value);
  ASSERT_NE(Load(), nullptr);
}

/* The checks of an unload and of a failed DriverEntry. */
class LoaderRuleTest : public LoaderTest {
protected:
  // Recording is switched on after the base fixture is up and off before it is torn down, so it
  // covers just the test body. The tests then read the recorded checks through TakeBugChecks or
  // OneBugCheck.
  void SetUp() override
  {
    LoaderTest::SetUp();
    RigVerifierRecord(1);
  }
  void TearDown() override
  {
    RigVerifierRecord(0);
    LoaderTest::TearDown();
  }
};

TEST_F(LoaderRuleTest, PoolLeftAtUnloadIsNamedByTag)
{
  PDRIVER_OBJECT driver = Load();
  ASSERT_EQ(AllocateInDriver(Tag("Lft1"), 10), STATUS_SUCCESS);
  ASSERT_EQ(AllocateInDriver(Tag("Lft1"), 20), STATUS_SUCCESS);
  ASSERT_EQ(AllocateInDriver(Tag("Lft2"), 4096), STATUS_SUCCESS);
  // The unload itself still succeeds; the leftover pool shows up only in the recorded check. One
  // report covers both tags, adding up the blocks of each: 10 + 20 = 30 bytes in two blocks for
  // Lft1.
  EXPECT_EQ(RigUnloadDriver(driver), STATUS_SUCCESS);
  std::vector<std::string> texts = TakeBugChecks();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("DRIVER_UNLOADED_WITHOUT_FREEING_POOL: \\Driver\\RigTestIo"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("'Lft1' 2 block(s) 30 bytes"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("'Lft2' 1 block(s) 4096 bytes"), std::string::npos) << texts[0];
  EXPECT_EQ(BlocksOf("Lft1"), 2u) << "what was left stays allocated";
}

TEST_F(LoaderRuleTest, DeviceLeftAtUnload)
{
  PDRIVER_OBJECT driver = Load();
  // Tells the driver to leave its device in place when it unloads, which is what the check is
  // meant to notice.
  ASSERT_EQ(Control(IOCTL_TDIO_KEEP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(RigUnloadDriver(driver), STATUS_SUCCESS);
  EXPECT_TRUE(OneBugCheck("DRIVER_LEFT_DEVICES: \\Driver\\RigTestIo left device object"));
}

TEST_F(LoaderRuleTest, PoolLeftByAFailedDriverEntry)
{
  // Both values are needed: one makes DriverEntry fail, the other makes it leave its block behind
  // while doing so.
  ULONG failure = (ULONG)STATUS_UNSUCCESSFUL, leak = 1;
  ASSERT_EQ(RigRegistrySetValue(PARAMETERS_KEY, TDIO_ENTRY_STATUS, REG_DWORD, &failure, 4), STATUS_SUCCESS);
  ASSERT_EQ(RigRegistrySetValue(PARAMETERS_KEY, TDIO_ENTRY_LEAK, REG_DWORD, &leak, 4), STATUS_SUCCESS);
  PDRIVER_OBJECT driver = NULL;
  EXPECT_EQ(RigLoadDriver(TDIO_IMAGE, SERVICE, &driver), STATUS_UNSUCCESSFUL);
  // The tag macro is joined with the literals around it at compile time, so it has to remain a
  // string literal.
  EXPECT_TRUE(OneBugCheck("'" TDIO_PATH_TAG_TEXT "' 1 block(s)"));
}
