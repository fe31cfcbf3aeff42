/*
 * Device objects and stacks: creation (extension, names, flags), deletion
 * deferred while referenced, attaching and detaching, the attached device
 * queries, files opened on devices, the WDM version, and the verifier's
 * checks of deletion and attachment.
 */
#include "rig/kernel/tests/io_test.h"

#include <string.h>

/* Declared by the file-system headers, which drivers of this kind do not use. */
extern "C" __declspec(dllimport) PDEVICE_OBJECT NTAPI IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject);

/* What the test driver's create, cleanup and close routines saw. */
struct FileEvent {
  UCHAR Major;
  // Compared as an address only; the tests do not follow it, as the file may be gone by then.
  PFILE_OBJECT File;
  std::wstring Name;
  // Taken from a create's security context; stays 0 for cleanup and close.
  ACCESS_MASK Access;
};
// Filled by LogFileRequest in the order of arrival and emptied by SetUp, so a test can tell by
// size and index which requests reached the driver.
static std::vector<FileEvent> FileEvents;
// What LogFileRequest answers to a create; a test sets an error here to have its opens refused.
// Cleanup and close succeed whatever it holds.
static NTSTATUS CreateStatus;

// Logs everything it needs from the IRP before completing it, because the IRP no longer belongs to
// the driver after IoCompleteRequest. The status is kept in a local for the same reason.
static NTSTATUS NTAPI LogFileRequest(PDEVICE_OBJECT Device, PIRP Irp)
{
  (void)Device;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  FileEvent event = {stack->MajorFunction, stack->FileObject, std::wstring(), 0};
  // Length counts bytes while assign wants characters: "\Sub" has a Length of 8, which gives 4
  // characters.
  if (stack->FileObject != NULL)
    event.Name.assign(stack->FileObject->FileName.Buffer, stack->FileObject->FileName.Length / sizeof(WCHAR));
  // The stack location's parameters are a union, so the security context may be read only when the
  // request is a create.
  if (stack->MajorFunction == IRP_MJ_CREATE)
    event.Access = stack->Parameters.Create.SecurityContext->DesiredAccess;
  FileEvents.push_back(event);
  NTSTATUS status = stack->MajorFunction == IRP_MJ_CREATE ? CreateStatus : STATUS_SUCCESS;
  Irp->IoStatus.Status = status;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

/* No unload routine: what a test leaves goes quietly at shutdown. */
static NTSTATUS NTAPI DeviceDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  (void)RegistryPath;
  Driver->MajorFunction[IRP_MJ_CREATE] = LogFileRequest;
  Driver->MajorFunction[IRP_MJ_CLEANUP] = LogFileRequest;
  Driver->MajorFunction[IRP_MJ_CLOSE] = LogFileRequest;
  return STATUS_SUCCESS;
}

// Gives each test a freshly loaded driver whose file requests are logged, an empty event log and
// creates that succeed.
class DeviceTest : public IoTest {
protected:
  void SetUp() override
  {
    IoTest::SetUp();
    FileEvents.clear();
    CreateStatus = STATUS_SUCCESS;
    Driver = LoadEntry(DeviceDriverEntry, L"RigDeviceTest");
    ASSERT_NE(Driver, nullptr);
  }
  // Creates a device of the test's driver, ready to be opened. A NULL name makes it unnamed; a
  // failure is recorded as a test failure and gives NULL.
  PDEVICE_OBJECT Create(const wchar_t *Name, ULONG ExtensionBytes = 0, ULONG Characteristics = 0,
                        BOOLEAN Exclusive = FALSE)
  {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    PDEVICE_OBJECT device = NULL;
    EXPECT_EQ(IoCreateDevice(Driver, ExtensionBytes, Name != NULL ? &name : NULL, FILE_DEVICE_UNKNOWN, Characteristics,
                             Exclusive, &device),
              STATUS_SUCCESS);
    // IoCreateDevice hands the device out with this flag set, and opens are refused until it is
    // cleared. Tests that need the flag call IoCreateDevice themselves.
    if (device != NULL)
      device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
  }
  PDRIVER_OBJECT Driver = NULL;
};

TEST_F(DeviceTest, CreatedDeviceHasAZeroedExtensionAndIsInItsDriversList)
{
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, L"\\Device\\RigFirst");
  PDEVICE_OBJECT first = NULL, second = NULL;
  ASSERT_EQ(IoCreateDevice(Driver, 200, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, TRUE, &first),
            STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(Driver, 0, NULL, FILE_DEVICE_SOUND, 0, FALSE, &second), STATUS_SUCCESS);

  EXPECT_EQ(first->Type, IO_TYPE_DEVICE);
  EXPECT_EQ(first->DriverObject, Driver);
  EXPECT_EQ(first->StackSize, 1);
  EXPECT_EQ(first->AttachedDevice, nullptr);
  EXPECT_EQ(first->Characteristics, (ULONG)FILE_DEVICE_SECURE_OPEN);
  EXPECT_EQ(first->Flags & (DO_DEVICE_INITIALIZING | DO_EXCLUSIVE | DO_DEVICE_HAS_NAME),
            (ULONG)(DO_DEVICE_INITIALIZING | DO_EXCLUSIVE | DO_DEVICE_HAS_NAME));
  ASSERT_NE(first->DeviceExtension, nullptr);
  // A driver may lay out any structure in its extension, so the extension has to start on a
  // 16-byte boundary.
  EXPECT_EQ((ULONG_PTR)first->DeviceExtension % 16, 0u);
  const UCHAR *extension = static_cast<const UCHAR *>(first->DeviceExtension);
  for (int i = 0; i < 200; i++)
    ASSERT_EQ(extension[i], 0) << "byte " << i;
  EXPECT_EQ(first->DeviceObjectExtension->DeviceObject, first);

  EXPECT_EQ(second->DeviceExtension, nullptr);
  EXPECT_EQ(second->DeviceType, (DEVICE_TYPE)FILE_DEVICE_SOUND);
  EXPECT_EQ(second->Flags & (DO_EXCLUSIVE | DO_DEVICE_HAS_NAME), 0u);
  /* The newest device comes first in the driver's list. */
  EXPECT_EQ(Driver->DeviceObject, second);
  EXPECT_EQ(second->NextDevice, first);
  EXPECT_EQ(first->NextDevice, nullptr);

  // Deleting the head of the list first shows that the driver's pointer moves on to the next
  // device, and then to NULL.
  IoDeleteDevice(second);
  EXPECT_EQ(Driver->DeviceObject, first);
  IoDeleteDevice(first);
  EXPECT_EQ(Driver->DeviceObject, nullptr);
}

TEST_F(DeviceTest, NamesAreUniqueAndFoundWithoutRegardToCase)
{
  PDEVICE_OBJECT device = Create(L"\\Device\\RigNamed");
  PDEVICE_OBJECT found = RigDeviceFind(L"\\device\\RIGNAMED");
  EXPECT_EQ(found, device);
  // RigDeviceFind returns the device with a reference added, which the caller has to give back;
  // otherwise the device would outlast its deletion.
  RigObjectDereference(found);

  UNICODE_STRING name;
  PDEVICE_OBJECT other = NULL;
  // The first two names collide with the existing device, the second although it differs in case.
  // The third has no leading backslash, so it is refused as a path before any collision matters.
  struct {
    const wchar_t *Name;
    NTSTATUS Status;
  } cases[] = {
      {L"\\Device\\RigNamed", STATUS_OBJECT_NAME_COLLISION},
      {L"\\DEVICE\\rignamed", STATUS_OBJECT_NAME_COLLISION},
      {L"RigNoDirectory", STATUS_OBJECT_PATH_SYNTAX_BAD},
  };
  for (auto &c : cases) {
    RtlInitUnicodeString(&name, c.Name);
    EXPECT_EQ(IoCreateDevice(Driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &other), c.Status);
    EXPECT_EQ(other, nullptr);
  }
  EXPECT_EQ(Driver->DeviceObject, device) << "a refused creation leaves no device behind";
  EXPECT_EQ(RigDeviceFind(L"\\Device\\RigUnknown"), nullptr);
}

TEST_F(DeviceTest, AutogeneratedNamesAreDistinctAndFindable)
{
  PDEVICE_OBJECT a = Create(NULL, 0, FILE_AUTOGENERATED_DEVICE_NAME);
  PDEVICE_OBJECT b = Create(NULL, 0, FILE_AUTOGENERATED_DEVICE_NAME);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->Flags & DO_DEVICE_HAS_NAME, 0u);
  // The characteristic is only a request to the kernel to choose a name; it is not kept on the
  // device, which shows DO_DEVICE_HAS_NAME instead.
  EXPECT_EQ(a->Characteristics & FILE_AUTOGENERATED_DEVICE_NAME, 0u);
  /* Find each by trying the names of the kernel's form. */
  int found = 0;
  for (ULONG n = 0; n < 4096 && found < 2; n++) {
    wchar_t name[32];
    // Names are eight hexadecimal digits, so n = 10 tries \Device\0000000a. The test does not know
    // where the numbering stands, hence the search over 4096 names, which ends early after two
    // finds.
    swprintf_s(name, 32, L"\\Device\\%08x", n);
    PDEVICE_OBJECT device = RigDeviceFind(name);
    if (device != NULL) {
      EXPECT_TRUE(device == a || device == b);
      found++;
      RigObjectDereference(device);
    }
  }
  EXPECT_EQ(found, 2);
}

TEST_F(DeviceTest, DeletionTakesTheNameAtOnceAndTheObjectWhenTheLastReferenceGoes)
{
  PDEVICE_OBJECT device = Create(L"\\Device\\RigDeleted", 16);
  PDEVICE_OBJECT held = RigDeviceFind(L"\\Device\\RigDeleted");
  // Taken while the device exists, so the count includes the reference that the device holds on
  // its driver.
  LONG driverReferences = RigObjectReferences(Driver);
  // One reference is from the creation and one from RigDeviceFind.
  EXPECT_EQ(RigObjectReferences(device), 2);
  IoDeleteDevice(device);
  EXPECT_EQ(RigDeviceFind(L"\\Device\\RigDeleted"), nullptr);
  EXPECT_EQ(Driver->DeviceObject, nullptr);
  EXPECT_EQ(RigObjectReferences(held), 1) << "the device stays while referenced";
  EXPECT_EQ(RigObjectReferences(Driver), driverReferences) << "and holds its driver";
  RigObjectDereference(held);
  // The device is gone here, and its old pointer serves only to ask for the count, which is
  // expected to read 0.
  EXPECT_EQ(RigObjectReferences(device), 0);
  EXPECT_EQ(RigObjectReferences(Driver), driverReferences - 1);
  /* The name is free again. */
  EXPECT_NE(Create(L"\\Device\\RigDeleted"), nullptr);
}

TEST_F(DeviceTest, AttachingBuildsAStackThatTheQueriesWalk)
{
  PDEVICE_OBJECT bottom = Create(NULL);
  PDEVICE_OBJECT middle = Create(NULL);
  PDEVICE_OBJECT top = Create(NULL);
  // Set before anything is attached, because attaching takes the requirement over from the device
  // below: bottom gives it to middle, and middle to top.
  bottom->AlignmentRequirement = FILE_LONG_ALIGNMENT;
  EXPECT_EQ(IoAttachDeviceToDeviceStack(middle, bottom), bottom);
  PDEVICE_OBJECT below = NULL;
  // The target named is bottom, yet top lands on middle, the highest device at that time. Each
  // attached device needs one stack location more than the one below it, hence sizes 1, 2 and 3.
  EXPECT_EQ(IoAttachDeviceToDeviceStackSafe(top, bottom, &below), STATUS_SUCCESS);
  EXPECT_EQ(below, middle) << "a device attaches to the top of the stack";
  EXPECT_EQ(bottom->StackSize, 1);
  EXPECT_EQ(middle->StackSize, 2);
  EXPECT_EQ(top->StackSize, 3);
  EXPECT_EQ(top->AlignmentRequirement, (ULONG)FILE_LONG_ALIGNMENT);
  EXPECT_EQ(bottom->AttachedDevice, middle);
  EXPECT_EQ(middle->AttachedDevice, top);

  EXPECT_EQ(IoGetAttachedDevice(bottom), top);
  LONG before = RigObjectReferences(top);
  PDEVICE_OBJECT referenced = IoGetAttachedDeviceReference(middle);
  EXPECT_EQ(referenced, top);
  EXPECT_EQ(RigObjectReferences(top), before + 1);
  // Unlike IoGetAttachedDevice, this query and IoGetLowerDeviceObject return referenced devices,
  // so each result that is not NULL must be dereferenced.
  ObDereferenceObject(referenced);
  PDEVICE_OBJECT lower = IoGetLowerDeviceObject(top);
  EXPECT_EQ(lower, middle);
  ObDereferenceObject(lower);
  EXPECT_EQ(IoGetLowerDeviceObject(bottom), nullptr);

  // IoDetachDevice is given the lower device and takes off the one above it: this call removes top
  // from middle, and the later one removes middle from bottom.
  IoDetachDevice(middle);
  EXPECT_EQ(middle->AttachedDevice, nullptr);
  EXPECT_EQ(IoGetLowerDeviceObject(top), nullptr);
  EXPECT_EQ(IoGetAttachedDevice(bottom), middle);
  IoDetachDevice(bottom);
  IoDeleteDevice(top);
  IoDeleteDevice(middle);
  IoDeleteDevice(bottom);
}

TEST_F(DeviceTest, NothingAttachesToADeviceBeingDeleted)
{
  PDEVICE_OBJECT bottom = Create(NULL);
  PDEVICE_OBJECT upper = Create(NULL);
  // The extra reference keeps the object in memory after its deletion, so the attach calls meet a
  // device marked as deleted and not freed memory.
  PDEVICE_OBJECT held = bottom;
  ObReferenceObject(held);
  IoDeleteDevice(bottom);
  // Starts as a real device so that the NULL expected below shows that the failed attach wrote it.
  PDEVICE_OBJECT below = upper;
  EXPECT_EQ(IoAttachDeviceToDeviceStackSafe(upper, held, &below), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(below, nullptr);
  EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, held), nullptr);
  ObDereferenceObject(held);
}

TEST_F(DeviceTest, FileOpenSendsCreateToTheTopAndCloseSendsCleanupThenClose)
{
  PDEVICE_OBJECT bottom = Create(L"\\Device\\RigFiles");
  PDEVICE_OBJECT top = Create(NULL);
  IoAttachDeviceToDeviceStack(top, bottom);
  PFILE_OBJECT file = NULL;
  ASSERT_EQ(RigFileOpen(bottom, L"\\Sub", GENERIC_READ, &file), STATUS_SUCCESS);
  EXPECT_EQ(file->Type, IO_TYPE_FILE);
  EXPECT_EQ(file->DeviceObject, bottom);
  // The file remembers the device that was opened, while its requests go to the top of that
  // device's stack.
  EXPECT_EQ(IoGetRelatedDeviceObject(file), top);
  // This field counts the open files of the device; it is separate from the object references that
  // RigObjectReferences reports.
  EXPECT_EQ(bottom->ReferenceCount, 1);
  // Both devices share the logging driver, but top completes the create without passing it down,
  // so there is one event and not two.
  ASSERT_EQ(FileEvents.size(), 1u);
  EXPECT_EQ(FileEvents[0].Major, IRP_MJ_CREATE);
  EXPECT_EQ(FileEvents[0].File, file);
  EXPECT_EQ(FileEvents[0].Name, L"\\Sub");
  EXPECT_EQ(FileEvents[0].Access, (ACCESS_MASK)GENERIC_READ);

  /* A reference keeps the file after its handle's close: cleanup now,
   * close with the last reference. */
  ObReferenceObject(file);
  EXPECT_EQ(RigFileClose(file), STATUS_SUCCESS);
  ASSERT_EQ(FileEvents.size(), 2u);
  EXPECT_EQ(FileEvents[1].Major, IRP_MJ_CLEANUP);
  ObDereferenceObject(file);
  ASSERT_EQ(FileEvents.size(), 3u);
  EXPECT_EQ(FileEvents[2].Major, IRP_MJ_CLOSE);
  EXPECT_EQ(FileEvents[2].File, file);
  EXPECT_EQ(bottom->ReferenceCount, 0);
  IoDetachDevice(bottom);
}

TEST_F(DeviceTest, OpensThatTheDeviceRefusesOrCannotTake)
{
  PDEVICE_OBJECT exclusive = Create(NULL, 0, 0, TRUE);
  PFILE_OBJECT file = NULL, second = NULL;
  ASSERT_EQ(RigFileOpen(exclusive, NULL, 0, &file), STATUS_SUCCESS);
  EXPECT_EQ(RigFileOpen(exclusive, NULL, 0, &second), STATUS_ACCESS_DENIED);
  // The second open is refused before a create is sent, so the driver has seen only the first.
  EXPECT_EQ(FileEvents.size(), 1u);
  RigFileClose(file);
  ASSERT_EQ(RigFileOpen(exclusive, NULL, 0, &file), STATUS_SUCCESS) << "free again after the close";
  RigFileClose(file);

  // Created directly because the fixture's Create would clear the initializing flag, which is what
  // makes this open fail.
  PDEVICE_OBJECT initializing = NULL;
  ASSERT_EQ(IoCreateDevice(Driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &initializing), STATUS_SUCCESS);
  EXPECT_EQ(RigFileOpen(initializing, NULL, 0, &file), STATUS_NO_SUCH_DEVICE);

  FileEvents.clear();
  CreateStatus = STATUS_ACCESS_DENIED;
  PDEVICE_OBJECT refusing = Create(NULL);
  EXPECT_EQ(RigFileOpen(refusing, NULL, 0, &file), STATUS_ACCESS_DENIED);
  EXPECT_EQ(file, nullptr);
  ASSERT_EQ(FileEvents.size(), 1u) << "a refused create is followed by no cleanup or close";
  // The open count taken for the attempt has to be given back when the driver refuses the create.
  EXPECT_EQ(refusing->ReferenceCount, 0);
}

TEST_F(DeviceTest, AnOpenFileKeepsADeletedDeviceUntilItsClose)
{
  PDEVICE_OBJECT device = Create(L"\\Device\\RigGoing");
  PFILE_OBJECT file = NULL;
  ASSERT_EQ(RigFileOpen(device, NULL, 0, &file), STATUS_SUCCESS);
  IoDeleteDevice(device);
  EXPECT_EQ(RigDeviceFind(L"\\Device\\RigGoing"), nullptr);
  // The open file keeps the device alive without its name, so that cleanup and close still have a
  // device to go to.
  EXPECT_GT(RigObjectReferences(device), 0);
  EXPECT_EQ(RigFileClose(file), STATUS_SUCCESS);
  ASSERT_EQ(FileEvents.size(), 3u);
  EXPECT_EQ(FileEvents[2].Major, IRP_MJ_CLOSE);
  EXPECT_EQ(RigObjectReferences(device), 0);
}

TEST_F(DeviceTest, WdmVersionIsWhatTheMachineOffers)
{
  // The major version decides first: a 6.1 machine offers 1.0x30 although 0x30 exceeds 1. With
  // equal majors the minor decides, so 6.2 is not offered. A machine set to 0.0 offers not even
  // 1.0.
  struct {
    UCHAR MachineMajor, MachineMinor, Major, Minor;
    BOOLEAN Available;
  } cases[] = {
      {6, 1, 1, 0, TRUE},  {6, 1, 1, 0x30, TRUE}, {6, 1, 6, 1, TRUE},
      {6, 1, 6, 2, FALSE}, {6, 1, 7, 0, FALSE},   {0, 0, 1, 0, FALSE},
  };
  for (auto &c : cases) {
    RigIoSetWdmVersion(c.MachineMajor, c.MachineMinor);
    EXPECT_EQ(IoIsWdmVersionAvailable(c.Major, c.Minor), c.Available)
        << (int)c.Major << "." << (int)c.Minor << " on " << (int)c.MachineMajor << "." << (int)c.MachineMinor;
  }
  // The last case left the machine at 0.0, where 1.0 is not available, so the answer after the
  // reboot can only come from the default.
  RigShutdown();
  ASSERT_EQ(RigBoot(), STATUS_SUCCESS);
  EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0)) << "each boot offers the default again";
}

// Starts each test with two unattached devices. A broken rule is recorded as a bug check and the
// call returns, so the test can go on and compare the message.
class DeviceRuleTest : public IoVerifierTest {
protected:
  void SetUp() override
  {
    IoVerifierTest::SetUp();
    Driver = LoadEntry(DeviceDriverEntry, L"RigDeviceRules");
    ASSERT_NE(Driver, nullptr);
    ASSERT_EQ(IoCreateDevice(Driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &Lower), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(Driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &Upper), STATUS_SUCCESS);
  }
  PDRIVER_OBJECT Driver = NULL;
  PDEVICE_OBJECT Lower = NULL;
  PDEVICE_OBJECT Upper = NULL;
};

TEST_F(DeviceRuleTest, DeletingTwice)
{
  // Keeps Lower in memory across the first deletion, so that the second one finds a deleted device
  // and not a freed one.
  ObReferenceObject(Lower);
  IoDeleteDevice(Lower);
  IoDeleteDevice(Lower);
  EXPECT_TRUE(OneBugCheck("DEVICE_DELETED_TWICE"));
  ObDereferenceObject(Lower);
}

TEST_F(DeviceRuleTest, DeletingADeviceStillAttachedBelowOrAbove)
{
  IoAttachDeviceToDeviceStack(Upper, Lower);
  ObReferenceObject(Upper);
  IoDeleteDevice(Upper);
  EXPECT_TRUE(OneBugCheck("deleted while attached to device"));
  // Upper's deletion left the attachment in place, so Lower still has a device above it and breaks
  // the opposite rule.
  ObReferenceObject(Lower);
  IoDeleteDevice(Lower);
  EXPECT_TRUE(OneBugCheck("DEVICE_DELETED_WITH_ATTACHED_DEVICE"));
  // The attachment is undone before the last references go, while both devices still exist.
  IoDetachDevice(Lower);
  ObDereferenceObject(Upper);
  ObDereferenceObject(Lower);
}

TEST_F(DeviceRuleTest, DetachingWhatIsNotAttached)
{
  IoDetachDevice(Lower);
  EXPECT_TRUE(OneBugCheck("DEVICE_NOT_ATTACHED"));
}

TEST_F(DeviceRuleTest, AttachingTwice)
{
  PDEVICE_OBJECT third = NULL;
  ASSERT_EQ(IoCreateDevice(Driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &third), STATUS_SUCCESS);
  IoAttachDeviceToDeviceStack(Upper, Lower);
  // Upper already sits on Lower. The refused call must return NULL and leave third without an
  // attached device.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(Upper, third), nullptr);
  EXPECT_TRUE(OneBugCheck("DEVICE_ATTACHED_TWICE"));
  EXPECT_EQ(third->AttachedDevice, nullptr);
}

TEST_F(DeviceRuleTest, ObjectsThatAreNone)
{
  static char notAnObject[64];
  // Pointing 32 bytes into the zeroed array leaves readable memory in front of the address, for a
  // check that looks at a header before the object's body.
  ObReferenceObject(notAnObject + 32);
  EXPECT_TRUE(OneBugCheck("INVALID_OBJECT_REFERENCE"));
  IoDeleteDevice(reinterpret_cast<PDEVICE_OBJECT>(notAnObject + 32));
  EXPECT_TRUE(OneBugCheck("INVALID_DEVICE_OBJECT"));
  PDEVICE_OBJECT device = NULL;
  EXPECT_EQ(IoCreateDevice(reinterpret_cast<PDRIVER_OBJECT>(notAnObject + 32), 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE,
                           &device),
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(OneBugCheck("INVALID_DRIVER_OBJECT"));
}
