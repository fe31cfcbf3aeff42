/*
 * interface_test - device interfaces as drivers see them: the names they
 * are registered under, their states and lists, opening a device by an
 * interface's name or by its own (IoGetDeviceObjectPointer: the create,
 * the cleanup of the handle it closes, the close at the file's last
 * dereference) and the interfaces of a removed device.
 */
#include "rig/kernel/tests/fake_function.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rig/bridge/tests/bridge_rig.h"
#include "rig/bridge/tests/testdrv_usercall.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/tests/debug_lines.h"

namespace {

const GUID CLASS = TDUC_CLASS_INIT;
const wchar_t FIRST_BASE[] =
    L"\\??\\PCI#VEN_5249&DEV_0002&SUBSYS_00025249&REV_01#1&00000000&0&28#{5b0c2f31-8e46-4a7d-9c1b-3f6a2d7e4c90}";

// Pdo limits the list to one device, and NULL asks for the interfaces of all devices. A failed
// query also gives an empty vector.
std::vector<std::wstring> Interfaces(PDEVICE_OBJECT Pdo, ULONG Flags)
{
  PWSTR list = NULL;
  std::vector<std::wstring> names;
  if (!NT_SUCCESS(IoGetDeviceInterfaces(&CLASS, Pdo, Flags, &list)))
    return names;
  // The list is a row of null-terminated strings ended by an empty one. For "ab", "c" and the end,
  // the pointer moves by 3, then by 2, and stops at the null. An empty list stops at once.
  for (PWSTR s = list; *s != 0; s += wcslen(s) + 1)
    names.push_back(s);
  // The list belongs to the caller of IoGetDeviceInterfaces. The names have been copied by now, so
  // it can go.
  ExFreePool(list);
  return names;
}

std::vector<std::string> DriverLines(void) { return TakeDebugLines(TDUC_COMPONENT); }

/* A counted string over Text, which must outlive it. */
UNICODE_STRING Counted(const wchar_t *Text)
{
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, Text);
  return s;
}

class InterfaceTest : public ::testing::Test {
protected:
  // Two devices are booted so that the tests can tell the interfaces of one from those of the
  // other.
  void SetUp() override { ASSERT_TRUE(BridgeRigBoot(2)); }
  void TearDown() override { BridgeRigShutdown(); }
  PDEVICE_OBJECT Pdo(unsigned Index) { return RigPnpPdo(BridgeRigDevice(Index)); }
};

TEST_F(InterfaceTest, TheDriversInterfacesAreListedByClassAndDevice)
{
  std::vector<std::wstring> all = Interfaces(NULL, 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], std::wstring(FIRST_BASE) + L"\\usercall");
  // The query for the second device must give the second entry of the full list, so the list runs
  // in the order of the devices.
  EXPECT_EQ(Interfaces(Pdo(1), 0), std::vector<std::wstring>{all[1]});
}

TEST_F(InterfaceTest, RegisteringAgainGivesTheSameNameAndEnablingTwiceIsNoted)
{
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, TDUC_REFERENCE);
  UNICODE_STRING link = {};
  ASSERT_EQ(IoRegisterDeviceInterface(Pdo(0), &CLASS, &reference, &link), STATUS_SUCCESS);
  // Length counts bytes, so it is divided to get the number of characters.
  EXPECT_EQ(std::wstring(link.Buffer, link.Length / sizeof(WCHAR)), std::wstring(FIRST_BASE) + L"\\usercall");
  // The driver enabled this interface when the device started. The status is a success code that
  // only says that nothing changed, so NT_SUCCESS would not tell it from STATUS_SUCCESS.
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
  RtlFreeUnicodeString(&link);
}

TEST_F(InterfaceTest, ADisabledInterfaceIsListedOnlyWhenAskedFor)
{
  UNICODE_STRING link = {};
  // Without a reference string this is a second interface of the device, next to the one the
  // driver registered. Registering does not enable it.
  ASSERT_EQ(IoRegisterDeviceInterface(Pdo(0), &CLASS, NULL, &link), STATUS_SUCCESS);
  std::wstring name(link.Buffer, link.Length / sizeof(WCHAR));
  EXPECT_EQ(name, FIRST_BASE);
  // The driver's interface is counted throughout, so the count goes 1, then 2 with the disabled
  // one included, 2 once it is enabled and 1 after it is disabled.
  EXPECT_EQ(Interfaces(Pdo(0), 0).size(), 1u);
  EXPECT_EQ(Interfaces(Pdo(0), DEVICE_INTERFACE_INCLUDE_NONACTIVE).size(), 2u);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(Interfaces(Pdo(0), 0).size(), 2u);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Interfaces(Pdo(0), 0).size(), 1u);
  RtlFreeUnicodeString(&link);
  UNICODE_STRING unknown = Counted(L"\\??\\NoSuchInterface");
  EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(InterfaceTest, OpeningByNameCreatesCleansUpAndClosesAtTheLastDereference)
{
  std::wstring name = Interfaces(Pdo(0), 0)[0];
  UNICODE_STRING counted = Counted(name.c_str());
  DriverLines();
  PFILE_OBJECT file = NULL;
  PDEVICE_OBJECT device = NULL;
  ASSERT_EQ(IoGetDeviceObjectPointer(&counted, FILE_ALL_ACCESS, &file, &device), STATUS_SUCCESS);
  // The caller gets the top of the device's stack, which is the driver's device and not the one
  // that was enumerated.
  EXPECT_EQ(device, IoGetAttachedDevice(Pdo(0)));
  EXPECT_EQ(std::wstring(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR)), L"\\usercall");
  // The handle used for the open is already closed when the call returns, so the cleanup has come.
  // The close is missing because the file object is still referenced.
  EXPECT_EQ(DriverLines(), (std::vector<std::string>{"usercall: create \\usercall\n", "usercall: cleanup undid 0\n"}));
  // An extra reference taken and dropped must not bring the close, since the first one remains.
  ObReferenceObject(file);
  ObDereferenceObject(file);
  EXPECT_TRUE(DriverLines().empty());
  ObDereferenceObject(file);
  EXPECT_EQ(DriverLines(), std::vector<std::string>{"usercall: close\n"});
}

TEST_F(InterfaceTest, ADeviceOpensByItsOwnNameWithNothingLeftForTheFile)
{
  WCHAR name[128];
  ULONG bytes = 0;
  ASSERT_EQ(IoGetDeviceProperty(Pdo(0), DevicePropertyPhysicalDeviceObjectName, sizeof(name), name, &bytes),
            STATUS_SUCCESS);
  UNICODE_STRING counted = Counted(name);
  DriverLines();
  PFILE_OBJECT file = NULL;
  PDEVICE_OBJECT device = NULL;
  ASSERT_EQ(IoGetDeviceObjectPointer(&counted, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
  // The whole name belongs to the device, so the file name is empty and the driver prints nothing
  // after "create". Only the first line is checked; the cleanup follows it.
  EXPECT_EQ(DriverLines()[0], "usercall: create \n");
  ObDereferenceObject(file);
}

TEST_F(InterfaceTest, NamesThatNothingHasAreNotFound)
{
  /* An interface of a class that nothing of the device has enabled. */
  const GUID other = {0x1e2d3c4b, 0x5a69, 0x4788, {0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0, 0x0f}};
  UNICODE_STRING link = {};
  // Registration succeeds and gives a well-formed name, but the interface is never enabled, so
  // opening it must fail just as for a name that does not exist.
  ASSERT_EQ(IoRegisterDeviceInterface(Pdo(0), &other, NULL, &link), STATUS_SUCCESS);
  PFILE_OBJECT file = NULL;
  PDEVICE_OBJECT device = NULL;
  EXPECT_EQ(IoGetDeviceObjectPointer(&link, FILE_ALL_ACCESS, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
  RtlFreeUnicodeString(&link);
  UNICODE_STRING unknown = Counted(L"\\Device\\NoSuchDevice");
  EXPECT_EQ(IoGetDeviceObjectPointer(&unknown, FILE_ALL_ACCESS, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
  // Neither failed open may have left a file object behind, since nobody would dereference it.
  EXPECT_EQ(file, nullptr);
}

TEST_F(InterfaceTest, TheInterfacesOfARemovedDeviceGoWithIt)
{
  UNICODE_STRING link = {};
  ASSERT_EQ(IoRegisterDeviceInterface(Pdo(0), &CLASS, NULL, &link), STATUS_SUCCESS);
  // The test's interface is enabled first, so that two active ones have to disappear with the
  // device.
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  ASSERT_EQ(RigPnpRemove(BridgeRigDevice(0), 0), STATUS_SUCCESS);
  EXPECT_TRUE(Interfaces(Pdo(0), 0).empty()); /* its driver's and the test's */
  EXPECT_EQ(Interfaces(NULL, 0).size(), 1u);  /* the other device's */
  // The string in link is still intact, but its device is gone. The status differs from the one
  // for a name that was never registered.
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_INVALID_DEVICE_REQUEST);
  RtlFreeUnicodeString(&link);
}

TEST_F(InterfaceTest, OnlyAnEnumeratedDeviceMayRegister)
{
  UNICODE_STRING link = {};
  // The top of the stack is the device that the driver created in AddDevice. Interfaces belong to
  // the enumerated device below it, so registering on this one is refused.
  PDEVICE_OBJECT fdo = IoGetAttachedDevice(Pdo(0));
  EXPECT_EQ(IoRegisterDeviceInterface(fdo, &CLASS, NULL, &link), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(link.Buffer, nullptr);
}

} // namespace
