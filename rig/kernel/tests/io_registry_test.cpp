/*
 * The registry as drivers use it (keys, values, the information classes of
 * a query with their buffer-size statuses, the keys of a device) and as the
 * machine keeps it: across a shutdown and boot, and in a store file.
 */
#include "rig/kernel/tests/io_test.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const wchar_t TEST_KEY[] = L"\\Registry\\Machine\\Software\\RigTest";

// With Root NULL the path must be absolute, otherwise it is relative to that key. Options and
// Disposition matter just when Create is set. A created key is opened for all access, an existing
// one opened without Create for reading.
static NTSTATUS OpenKey(const wchar_t *Path, HANDLE *Key, bool Create, ULONG Options = 0, ULONG *Disposition = NULL,
                        HANDLE Root = NULL)
{
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, Path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Root, NULL);
  if (Create)
    return ZwCreateKey(Key, KEY_ALL_ACCESS, &attributes, 0, NULL, Options, Disposition);
  return ZwOpenKey(Key, KEY_READ, &attributes);
}

// Bytes is stored as given, so a string's caller must count its terminating zero: L"x" takes 4
// bytes.
static NTSTATUS SetValue(HANDLE Key, const wchar_t *Name, ULONG Type, const void *Data, ULONG Bytes)
{
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, Name);
  return ZwSetValueKey(Key, &name, 0, Type, const_cast<void *>(Data), Bytes);
}

static NTSTATUS QueryValue(HANDLE Key, const wchar_t *Name, KEY_VALUE_INFORMATION_CLASS Class, void *Buffer,
                           ULONG Length, ULONG *Result)
{
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, Name);
  return ZwQueryValueKey(Key, &name, Class, Buffer, Length, Result);
}

// The registry outlives a shutdown and boot, so a fresh boot alone would not remove the keys of an
// earlier test. Each test therefore starts by clearing it.
class RegistryTest : public IoTest {
protected:
  void SetUp() override
  {
    IoTest::SetUp();
    RigRegistryClear();
  }
};

TEST_F(RegistryTest, KeysAreCreatedOnceAndOpenedAfterwards)
{
  HANDLE key = NULL, again = NULL;
  ULONG disposition = 0;
  ASSERT_EQ(OpenKey(TEST_KEY, &key, true, 0, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
  // The path differs from TEST_KEY in the case of its letters alone, so creating it must find the
  // existing key and report that in the disposition.
  EXPECT_EQ(OpenKey(L"\\REGISTRY\\machine\\SOFTWARE\\rigtest", &again, true, 0, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
  ZwClose(again);
  EXPECT_EQ(OpenKey(L"\\Registry\\Machine\\Software\\RIGTEST", &again, false), STATUS_SUCCESS);
  ZwClose(again);

  /* Relative to an open key. */
  HANDLE child = NULL;
  ASSERT_EQ(OpenKey(L"Child", &child, true, 0, &disposition, key), STATUS_SUCCESS);
  EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
  ZwClose(child);
  // Looked up by its absolute path, which shows that the relative name was joined to the key
  // behind the Root handle.
  EXPECT_TRUE(RigRegistryKeyExists(L"\\Registry\\Machine\\Software\\RigTest\\Child"));
  ZwClose(key);
}

TEST_F(RegistryTest, PathsThatNameNoKey)
{
  HANDLE key = NULL;
  struct {
    const wchar_t *Path;
    bool Create;
    NTSTATUS Status;
  } cases[] = {
      {L"\\Registry\\Machine\\Software\\RigMissing", false, STATUS_OBJECT_NAME_NOT_FOUND},
      {L"\\Registry\\Machine\\Software\\RigMissing\\Deeper", true, STATUS_OBJECT_NAME_NOT_FOUND},
      {L"\\Registry\\Machine\\\\Software", false, STATUS_OBJECT_NAME_INVALID},
      {L"\\NotTheRegistry\\Key", false, STATUS_OBJECT_NAME_NOT_FOUND},
      {L"Registry\\Machine", false, STATUS_OBJECT_PATH_SYNTAX_BAD},
  };
  // Creating makes just the last part of a path, so "RigMissing\Deeper" fails for want of its
  // parent. A doubled backslash leaves an empty part, which is an invalid name. A path with
  // neither a leading backslash nor a Root is a syntax error.
  for (auto &c : cases) {
    EXPECT_EQ(OpenKey(c.Path, &key, c.Create), c.Status) << "path " << (const void *)c.Path;
    // key is shared by all the rows and starts as NULL, so a failed call must not leave a handle
    // in it.
    EXPECT_EQ(key, nullptr);
  }
}

TEST_F(RegistryTest, ValuesAreSetReplacedAndDeleted)
{
  HANDLE key;
  ASSERT_EQ(OpenKey(TEST_KEY, &key, true), STATUS_SUCCESS);
  ULONG dword = 7;
  EXPECT_EQ(SetValue(key, L"Number", REG_DWORD, &dword, 4), STATUS_SUCCESS);
  dword = 9;
  // Value names ignore case, so this replaces "Number" instead of adding a second value. The 9
  // read back below proves it.
  EXPECT_EQ(SetValue(key, L"NUMBER", REG_DWORD, &dword, 4), STATUS_SUCCESS);
  // The empty name is the key's default value. Its 16 bytes are seven letters and the terminating
  // zero, two bytes each, which just fill text[8] below.
  EXPECT_EQ(SetValue(key, L"", REG_SZ, L"default", 16), STATUS_SUCCESS);

  ULONG type = 0, got = 0, size = 0;
  EXPECT_EQ(RigRegistryQueryValue(TEST_KEY, L"number", &type, &got, 4, &size), STATUS_SUCCESS);
  EXPECT_EQ(type, (ULONG)REG_DWORD);
  EXPECT_EQ(got, 9u);
  wchar_t text[8];
  EXPECT_EQ(RigRegistryQueryValue(TEST_KEY, L"", &type, text, sizeof(text), &size), STATUS_SUCCESS);
  EXPECT_STREQ(text, L"default");

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, L"Number");
  EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
  // The same call again shows that the first one removed the value, and that deleting a missing
  // one is an error.
  EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RigRegistryQueryValue(TEST_KEY, L"Number", &type, &got, 4, &size), STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(key);
}

/* A query of the value "Value" (REG_BINARY, 5 bytes) with one information
 * class and buffer length. */
struct QueryCase {
  const char *Name;
  KEY_VALUE_INFORMATION_CLASS Class;
  // The length the query is told, not the size of the real buffer. It must stay below 64, because
  // the test reads the byte just after it.
  ULONG Length;
  NTSTATUS Status;
  // The size the whole answer needs, reported even when the buffer is too small for it. An unknown
  // class reports 0.
  ULONG Result; /* ResultLength */
};

static void PrintTo(const QueryCase &Case, std::ostream *Out) { *Out << Case.Name; }

class RegistryQueryTest : public RegistryTest, public ::testing::WithParamInterface<QueryCase> {};

static const UCHAR FIVE_BYTES[5] = {1, 2, 3, 4, 5};
/* Fixed parts: basic 12, full 20, partial 12; the name "Value" is 10 bytes. */
static const ULONG BASIC_SIZE = 12 + 10;
// The name ends at 20 + 10 = 30, and the data starts at the next multiple of 4: 33 with its low
// two bits cleared is 32.
static const ULONG FULL_DATA_OFFSET = (20 + 10 + 3) & ~3u;
// 32 + 5 = 37 bytes, of which two are padding between the name and the data.
static const ULONG FULL_SIZE = FULL_DATA_OFFSET + 5;
static const ULONG PARTIAL_SIZE = 12 + 5;

// There are three outcomes by length. Below the fixed part the answer is STATUS_BUFFER_TOO_SMALL
// and the buffer stays untouched. From there up to the full size it is STATUS_BUFFER_OVERFLOW with
// the fixed fields filled in. At the full size or more it is success.
TEST_P(RegistryQueryTest, AnswersAsTheBufferAllows)
{
  const QueryCase &c = GetParam();
  HANDLE key;
  ASSERT_EQ(OpenKey(TEST_KEY, &key, true), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(key, L"Value", REG_BINARY, FIVE_BYTES, 5), STATUS_SUCCESS);
  UCHAR buffer[64];
  // The fill makes a stray write visible, both past c.Length and in a buffer that should not be
  // written at all.
  memset(buffer, 0xEE, sizeof(buffer));
  ULONG result = 0;
  EXPECT_EQ(QueryValue(key, L"Value", c.Class, buffer, c.Length, &result), c.Status);
  EXPECT_EQ(result, c.Result);
  EXPECT_EQ(buffer[c.Length], 0xEE) << "nothing is written past the buffer";
  if (c.Status == STATUS_BUFFER_TOO_SMALL) {
    EXPECT_EQ(buffer[0], 0xEE) << "nothing is written at all";
  }
  // An overflow still fills the fixed fields, so a caller can learn the type and lengths from a
  // short buffer. The name and data are compared on success alone, because after an overflow they
  // may be cut off.
  if (c.Status == STATUS_SUCCESS || c.Status == STATUS_BUFFER_OVERFLOW) {
    switch (c.Class) {
    case KeyValueBasicInformation: {
      PKEY_VALUE_BASIC_INFORMATION basic = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
      EXPECT_EQ(basic->Type, (ULONG)REG_BINARY);
      EXPECT_EQ(basic->NameLength, 10u);
      if (c.Status == STATUS_SUCCESS) {
        EXPECT_EQ(memcmp(basic->Name, L"Value", 10), 0);
      }
      break;
    }
    case KeyValueFullInformation: {
      PKEY_VALUE_FULL_INFORMATION full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
      EXPECT_EQ(full->Type, (ULONG)REG_BINARY);
      EXPECT_EQ(full->DataOffset, FULL_DATA_OFFSET);
      EXPECT_EQ(full->DataLength, 5u);
      EXPECT_EQ(full->NameLength, 10u);
      if (c.Status == STATUS_SUCCESS) {
        EXPECT_EQ(memcmp(full->Name, L"Value", 10), 0);
        EXPECT_EQ(memcmp(buffer + full->DataOffset, FIVE_BYTES, 5), 0);
      }
      break;
    }
    // This is the partial class. The unknown class never gets here, since its status is
    // STATUS_INVALID_PARAMETER.
    default: {
      PKEY_VALUE_PARTIAL_INFORMATION partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
      EXPECT_EQ(partial->Type, (ULONG)REG_BINARY);
      EXPECT_EQ(partial->DataLength, 5u);
      if (c.Status == STATUS_SUCCESS) {
        EXPECT_EQ(memcmp(partial->Data, FIVE_BYTES, 5), 0);
      }
      break;
    }
    }
  }
  ZwClose(key);
}

// For the full class, 19 bytes are too few for the fixed part, 20 hold just that, 36 are one short
// of the whole and 37 hold it. The result is 37 in each of these, and also with 60 bytes, so it
// tells the size needed and not the size offered.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryQueryTest,
    ::testing::Values(
        QueryCase{"basic_empty", KeyValueBasicInformation, 0, STATUS_BUFFER_TOO_SMALL, BASIC_SIZE},
        QueryCase{"basic_short_of_fixed", KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, BASIC_SIZE},
        QueryCase{"basic_fixed_only", KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, BASIC_SIZE},
        QueryCase{"basic_whole", KeyValueBasicInformation, BASIC_SIZE, STATUS_SUCCESS, BASIC_SIZE},
        QueryCase{"full_short_of_fixed", KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, FULL_SIZE},
        QueryCase{"full_fixed_only", KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, FULL_SIZE},
        QueryCase{"full_one_short", KeyValueFullInformation, FULL_SIZE - 1, STATUS_BUFFER_OVERFLOW, FULL_SIZE},
        QueryCase{"full_whole", KeyValueFullInformation, FULL_SIZE, STATUS_SUCCESS, FULL_SIZE},
        QueryCase{"full_more", KeyValueFullInformation, 60, STATUS_SUCCESS, FULL_SIZE},
        QueryCase{"partial_short_of_fixed", KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, PARTIAL_SIZE},
        QueryCase{"partial_fixed_only", KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, PARTIAL_SIZE},
        QueryCase{"partial_whole", KeyValuePartialInformation, PARTIAL_SIZE, STATUS_SUCCESS, PARTIAL_SIZE},
        QueryCase{"unknown_class", (KEY_VALUE_INFORMATION_CLASS)99, 60, STATUS_INVALID_PARAMETER, 0}),
    [](const ::testing::TestParamInfo<QueryCase> &info) { return std::string(info.param.Name); });

TEST_F(RegistryTest, QueryOfAMissingValue)
{
  HANDLE key;
  ASSERT_EQ(OpenKey(TEST_KEY, &key, true), STATUS_SUCCESS);
  UCHAR buffer[64];
  ULONG result = 123;
  EXPECT_EQ(QueryValue(key, L"Nothing", KeyValuePartialInformation, buffer, sizeof(buffer), &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(key);
}

TEST_F(RegistryTest, ValuesSurviveAShutdownAndBoot)
{
  HANDLE key;
  ASSERT_EQ(OpenKey(TEST_KEY, &key, true), STATUS_SUCCESS);
  const char record[] = "kept across boots";
  // sizeof counts the terminating zero, 18 bytes in all, so the data read back can be compared as
  // a C string.
  ASSERT_EQ(SetValue(key, L"Kept", REG_BINARY, record, sizeof(record)), STATUS_SUCCESS);
  // Closed before the shutdown, because the handle belongs to this boot. The key is opened anew
  // after the next one.
  ZwClose(key);
  RigShutdown();
  ASSERT_EQ(RigBoot(), STATUS_SUCCESS);

  // Opened without Create, so a key lost in the boot fails here instead of being made again empty.
  ASSERT_EQ(OpenKey(TEST_KEY, &key, false), STATUS_SUCCESS);
  UCHAR buffer[128];
  ULONG result;
  ASSERT_EQ(QueryValue(key, L"Kept", KeyValuePartialInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
  PKEY_VALUE_PARTIAL_INFORMATION partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  EXPECT_EQ(partial->DataLength, sizeof(record));
  EXPECT_STREQ(reinterpret_cast<const char *>(partial->Data), record);
  ZwClose(key);
}

TEST_F(RegistryTest, VolatileKeysGoAtTheNextBoot)
{
  HANDLE key, child;
  ASSERT_EQ(OpenKey(TEST_KEY, &key, true, REG_OPTION_VOLATILE), STATUS_SUCCESS);
  // A lasting key under a volatile one would lose its parent at the next boot, so it is refused.
  // No handle results, and child is free for the next call.
  EXPECT_EQ(OpenKey(L"Lasting", &child, true, REG_OPTION_NON_VOLATILE, NULL, key), STATUS_CHILD_MUST_BE_VOLATILE);
  ASSERT_EQ(OpenKey(L"Passing", &child, true, REG_OPTION_VOLATILE, NULL, key), STATUS_SUCCESS);
  ZwClose(child);
  ZwClose(key);
  // Shows that the key outlived its last handle, so its absence after the boot is due to the boot
  // and not to ZwClose.
  EXPECT_TRUE(RigRegistryKeyExists(TEST_KEY));
  RigShutdown();
  ASSERT_EQ(RigBoot(), STATUS_SUCCESS);
  EXPECT_FALSE(RigRegistryKeyExists(TEST_KEY));
}

TEST_F(RegistryTest, StoreFileKeepsTheRegistryForAnotherRun)
{
  // Falls back to the current directory when TEMP is not set.
  const char *temporary = getenv("TEMP");
  std::string path = std::string(temporary != NULL ? temporary : ".") + "\\io_registry_store.bin";
  std::wstring widePath(path.begin(), path.end());
  const char *file = path.c_str();
  const wchar_t *wideFile = widePath.c_str();
  // Removes what an aborted run may have left, so the store starts without a file. Using a store
  // whose file does not exist yet must succeed.
  remove(file);
  ASSERT_EQ(RigRegistryUseStore(wideFile), STATUS_SUCCESS);
  ULONG value = 0x1234;
  ASSERT_EQ(RigRegistrySetValue(TEST_KEY, L"Stored", REG_DWORD, &value, 4), STATUS_SUCCESS);
  HANDLE key, child;
  ASSERT_EQ(OpenKey(L"\\Registry\\Machine\\Software\\RigTest\\Sub", &key, true), STATUS_SUCCESS);
  // Written through a handle, where "Stored" went in through the test interface. Both routes must
  // reach the file.
  ASSERT_EQ(SetValue(key, L"ByDriver", REG_SZ, L"x", 4), STATUS_SUCCESS);
  ASSERT_EQ(OpenKey(L"Volatile", &child, true, REG_OPTION_VOLATILE, NULL, key), STATUS_SUCCESS);
  ZwClose(child);
  ZwClose(key);

  /* Another run: the registry in memory is gone, the file brings it back. */
  ASSERT_EQ(RigRegistryUseStore(NULL), STATUS_SUCCESS);
  // The store was detached first, so that this clears the registry in memory and leaves the file
  // with its content.
  RigRegistryClear();
  // Without this check, the values found below could have come from memory and not from the file.
  EXPECT_FALSE(RigRegistryKeyExists(TEST_KEY));
  ASSERT_EQ(RigRegistryUseStore(wideFile), STATUS_SUCCESS);
  ULONG got = 0, type = 0, size = 0;
  EXPECT_EQ(RigRegistryQueryValue(TEST_KEY, L"Stored", &type, &got, 4, &size), STATUS_SUCCESS);
  EXPECT_EQ(got, 0x1234u);
  wchar_t text[2];
  EXPECT_EQ(RigRegistryQueryValue(L"\\Registry\\Machine\\Software\\RigTest\\Sub", L"ByDriver", &type, text, 4, &size),
            STATUS_SUCCESS);
  EXPECT_FALSE(RigRegistryKeyExists(L"\\Registry\\Machine\\Software\\RigTest\\Sub\\Volatile"))
      << "volatile keys are not stored";
  // The machine's standard keys must be there as well after a store is loaded.
  EXPECT_TRUE(RigRegistryKeyExists(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services"));
  // Detached before the test overwrites the file, so the store and the bad content do not get in
  // each other's way.
  ASSERT_EQ(RigRegistryUseStore(NULL), STATUS_SUCCESS);

  /* A file that is no store changes nothing. */
  FILE *bad = fopen(file, "wb");
  ASSERT_NE(bad, nullptr);
  fputs("RIGREG01 truncated", bad);
  fclose(bad);
  EXPECT_EQ(RigRegistryUseStore(wideFile), STATUS_REGISTRY_CORRUPT);
  // The value is still there after the failed load, so a bad file must be recognised before
  // anything in memory is replaced.
  EXPECT_EQ(RigRegistryQueryValue(TEST_KEY, L"Stored", &type, &got, 4, &size), STATUS_SUCCESS);
  remove(file);
}

TEST_F(RegistryTest, TestInterfaceReportsSizesAndDeletes)
{
  UCHAR data[10] = {0};
  ASSERT_EQ(RigRegistrySetValue(TEST_KEY, L"Ten", REG_BINARY, data, 10), STATUS_SUCCESS);
  ULONG type = 0, size = 0;
  UCHAR small[4];
  // Four bytes of room for a value of ten: the status is an overflow, and size still reports the
  // full 10.
  EXPECT_EQ(RigRegistryQueryValue(TEST_KEY, L"Ten", &type, small, 4, &size), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(RigRegistryDeleteValue(TEST_KEY, L"Ten"), STATUS_SUCCESS);
  EXPECT_EQ(RigRegistryDeleteValue(TEST_KEY, L"Ten"), STATUS_OBJECT_NAME_NOT_FOUND);
  // Neither A nor B exists, nor need TEST_KEY: the test interface creates the missing parents
  // itself. ZwCreateKey does not, as PathsThatNameNoKey shows.
  ASSERT_EQ(RigRegistrySetValue(L"\\Registry\\Machine\\Software\\RigTest\\A\\B", L"V", REG_DWORD, data, 4),
            STATUS_SUCCESS);
  // Deletes the whole tree below the key, unlike ZwDeleteKey, which refuses a key that has a
  // subkey.
  EXPECT_EQ(RigRegistryDeleteKey(TEST_KEY), STATUS_SUCCESS) << "with everything below it";
  EXPECT_FALSE(RigRegistryKeyExists(L"\\Registry\\Machine\\Software\\RigTest\\A"));
  EXPECT_EQ(RigRegistryDeleteKey(TEST_KEY), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, DeletedKeyLeavesItsHandlesReportingIt)
{
  HANDLE parent, key;
  ASSERT_EQ(OpenKey(TEST_KEY, &parent, true), STATUS_SUCCESS);
  ASSERT_EQ(OpenKey(L"Leaf", &key, true, 0, NULL, parent), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE) << "it has a subkey";
  // Deletes the key while its handle stays open. The handle remains valid but leads to a deleted
  // key, so the calls below get STATUS_KEY_DELETED and not STATUS_INVALID_HANDLE.
  EXPECT_EQ(ZwDeleteKey(key), STATUS_SUCCESS);
  ULONG dword = 1;
  EXPECT_EQ(SetValue(key, L"Late", REG_DWORD, &dword, 4), STATUS_KEY_DELETED);
  ULONG result;
  UCHAR buffer[32];
  EXPECT_EQ(QueryValue(key, L"Late", KeyValuePartialInformation, buffer, sizeof(buffer), &result), STATUS_KEY_DELETED);
  EXPECT_FALSE(RigRegistryKeyExists(L"\\Registry\\Machine\\Software\\RigTest\\Leaf"));
  // The handle of a deleted key must still be closed.
  ZwClose(key);
  ZwClose(parent);
}

// Does nothing but succeed. The test needs a driver object to own its devices, and no dispatch
// routines.
static NTSTATUS NTAPI KeylessEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  (void)Driver;
  (void)RegistryPath;
  return STATUS_SUCCESS;
}

TEST_F(RegistryTest, DeviceKeysAreTheSameAtEveryBootForTheSameInstance)
{
  PDRIVER_OBJECT driver = LoadEntry(KeylessEntry, L"RigKeys");
  PDEVICE_OBJECT pdo = NULL, other = NULL;
  ASSERT_EQ(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo),
            STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &other),
            STATUS_SUCCESS);
  HANDLE key = NULL;
  // Must come before RigIoAssignDeviceKeys, since it checks a device that has no keys yet.
  EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key), STATUS_INVALID_DEVICE_REQUEST)
      << "a device without keys";
  ASSERT_EQ(RigIoAssignDeviceKeys(pdo, L"ROOT\\RIGTEST\\0000", L"RigClass"), STATUS_SUCCESS);
  // The same class with another instance path, so both driver keys lie under RigClass and must
  // still differ.
  ASSERT_EQ(RigIoAssignDeviceKeys(other, L"ROOT\\RIGTEST\\0001", L"RigClass"), STATUS_SUCCESS);
  wchar_t driverKey[256], otherKey[256], deviceKey[256];
  ASSERT_EQ(RigIoDeviceKeyPath(pdo, PLUGPLAY_REGKEY_DRIVER, driverKey, 256), STATUS_SUCCESS);
  ASSERT_EQ(RigIoDeviceKeyPath(other, PLUGPLAY_REGKEY_DRIVER, otherKey, 256), STATUS_SUCCESS);
  ASSERT_EQ(RigIoDeviceKeyPath(pdo, PLUGPLAY_REGKEY_DEVICE, deviceKey, 256), STATUS_SUCCESS);
  EXPECT_STREQ(deviceKey,
               L"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ROOT\\RIGTEST\\0000\\Device Parameters");
  // Position 0 means that the path starts with this prefix. The part after it is not fixed by the
  // test, which just requires it to differ between devices and to stay the same across boots.
  EXPECT_EQ(std::wstring(driverKey).find(L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\RigClass\\"),
            0u);
  EXPECT_STRNE(driverKey, otherKey);
  // The size is counted in characters, and 10 are far too few for the path. deviceKey serves again
  // here because its content was compared above.
  EXPECT_EQ(RigIoDeviceKeyPath(pdo, PLUGPLAY_REGKEY_DRIVER, deviceKey, 10), STATUS_BUFFER_TOO_SMALL);

  ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, 0x1F0000, &key), STATUS_SUCCESS);
  // Stored under the driver key now and read back after the boot, to prove that the same path also
  // leads to the same content.
  ULONG written = 540;
  EXPECT_EQ(SetValue(key, L"Setting", REG_DWORD, &written, 4), STATUS_SUCCESS);
  ZwClose(key);
  ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
  ZwClose(key);
  // The hardware profile flag is not accepted along with the driver key.
  EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_CURRENT_HWPROFILE | PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
            STATUS_INVALID_PARAMETER);

  RigShutdown();
  ASSERT_EQ(RigBoot(), STATUS_SUCCESS);
  // The shutdown ended the life of the driver and its devices, so both are made again. What
  // carries over is the registry, and driverKey on the test's own stack.
  driver = LoadEntry(KeylessEntry, L"RigKeys");
  ASSERT_EQ(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo),
            STATUS_SUCCESS);
  // The same instance path and class as before the boot. They, and not the new device object, must
  // decide which driver key is chosen.
  ASSERT_EQ(RigIoAssignDeviceKeys(pdo, L"ROOT\\RIGTEST\\0000", L"RigClass"), STATUS_SUCCESS);
  wchar_t again[256];
  ASSERT_EQ(RigIoDeviceKeyPath(pdo, PLUGPLAY_REGKEY_DRIVER, again, 256), STATUS_SUCCESS);
  EXPECT_STREQ(again, driverKey);
  ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
  UCHAR buffer[64];
  ULONG result;
  ASSERT_EQ(QueryValue(key, L"Setting", KeyValuePartialInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
  EXPECT_EQ(*reinterpret_cast<ULONG *>(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Data), 540u);
  ZwClose(key);
}

class RegistryRuleTest : public IoVerifierTest {};

TEST_F(RegistryRuleTest, ClosingWhatIsNoOpenHandle)
{
  HANDLE key;
  ASSERT_EQ(OpenKey(L"\\Registry\\Machine\\Software", &key, false), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  // The first close of a valid handle must raise no bug check, so the report expected below comes
  // from the second close.
  EXPECT_TRUE(TakeBugChecks().empty());
  EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
  EXPECT_TRUE(OneBugCheck("INVALID_KERNEL_HANDLE"));
  // A number that was never returned as a handle is treated like one already closed.
  EXPECT_EQ(ZwClose((HANDLE)(ULONG_PTR)0x1234), STATUS_INVALID_HANDLE);
  EXPECT_TRUE(OneBugCheck("INVALID_KERNEL_HANDLE"));
  UCHAR buffer[32];
  ULONG result;
  // Using a closed handle in a query is answered with a status, whereas closing it again also
  // raises a bug check.
  EXPECT_EQ(QueryValue(key, L"X", KeyValuePartialInformation, buffer, sizeof(buffer), &result), STATUS_INVALID_HANDLE)
      << "a closed handle names nothing";
}

TEST_F(RegistryRuleTest, RegistryRoutinesAboveThePassiveLevel)
{
  HANDLE key = NULL;
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  // Any failure will do here, since the rule under test is the bug check and not the exact status.
  EXPECT_NE(OpenKey(L"\\Registry\\Machine\\Software", &key, false), STATUS_SUCCESS);
  // Lowered before the result is examined. APC_LEVEL is 1, the level named in the message, and
  // OpenKey without Create calls ZwOpenKey.
  KeLowerIrql(old);
  EXPECT_TRUE(OneBugCheck("ZwOpenKey called at IRQL 1"));
}
