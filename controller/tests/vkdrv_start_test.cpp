/*
 * vkdrv_start_test.cpp - the rig's PnP manager loads the controller for
 * the card and starts it: the interface, the common buffer, the hardware's
 * first initialisation from the stored or the factory mixer record, the
 * interrupt, the running engines and the child in the bus relations; the
 * banners of loading and unloading.
 */
#include "controller/tests/vkdrv_fixture.h"

#include "mixer_record.h"
#include "vk_ids.h"

#include <string.h>

#include <regex>

namespace {

// This is an exclusive end: a buffer whose base plus size equals 0x100000000 still passes, because
// its last byte lies at 0xFFFFFFFF.
const ULONGLONG FOUR_GB = 0x100000000ull;

// With flags 0, IoGetDeviceInterfaces lists enabled interfaces only, so a registered but disabled
// one doesn't appear. A failed query also gives an empty vector, so an empty result alone doesn't
// tell the two apart.
std::vector<std::wstring> ControllerInterfaces()
{
  PWSTR list = nullptr;
  std::vector<std::wstring> out;
  if (!NT_SUCCESS(IoGetDeviceInterfaces(&GUID_DEVINTERFACE_CONTROLLER, nullptr, 0, &list)))
    return out;
  // The list is a run of terminated strings closed by an empty one. Stepping by wcslen plus 1
  // passes each terminator, and an empty list ends the loop at once.
  for (PWSTR p = list; *p != 0; p += wcslen(p) + 1)
    out.push_back(p);
  // The caller owns the list that IoGetDeviceInterfaces allocated, so it is freed once the strings
  // are copied.
  ExFreePool(list);
  return out;
}

MixerRecord FactoryRecord()
{
  MixerRecord r;
  InitFactoryMixerRecord(&r);
  return r;
}

class StartTest : public VkdrvTest {
protected:
  // Call this before StartCard, since the start is what reads the value. A failed ASSERT leaves
  // only this helper; the calling test would go on.
  void StoreRecord(const MixerRecord &Record)
  {
    ASSERT_EQ(RigRegistrySetValue(DriverKeyPath().c_str(), L"MixerVL44Qvo", REG_BINARY, &Record, sizeof(Record)),
              STATUS_SUCCESS);
  }

  // Checks both halves of every engine's buffer against the DMA part of the common buffer. The
  // ends are exclusive, so a half may finish exactly at the limit.
  void ExpectEnginesRunning()
  {
    for (unsigned e = 0; e < CARD_ENGINE_COUNT; e++) {
      CardEngineView view;
      CardEngineInfo(Model(), e, &view);
      EXPECT_TRUE(view.Running) << "engine " << e;
      /* Every engine plays or records inside the common buffer. */
      ULONGLONG start = (ULONGLONG)Adapter()->CommonBufferPhysical.QuadPart;
      for (unsigned h = 0; h < 2; h++) {
        EXPECT_GE(view.HalfPhys[h], start) << "engine " << e;
        EXPECT_LE(view.HalfPhys[h] + view.HalfBytes[h], start + COMMON_BUFFER_DMA_BYTES) << "engine " << e;
      }
    }
  }
};

TEST_F(StartTest, TheCardStartsWithItsAdapter)
{
  ASSERT_EQ(StartCard(), STATUS_SUCCESS);
  EXPECT_EQ(RigPnpGetState(Node()), RigPnpStarted);
  ASSERT_NE(Fdo(), nullptr);
  FdoExtension *ext = Ext();
  EXPECT_EQ(ext->IsChild, 0u);
  EXPECT_EQ(ext->Fdo, Fdo());
  EXPECT_EQ(ext->Pdo, Pdo());
  // No filter sits in this fixture's stack, so the device directly below the FDO is the PDO
  // itself.
  EXPECT_EQ(ext->LowerDevice, Pdo());
  EXPECT_EQ(ext->PnpState, PNP_STARTED);
  EXPECT_EQ(ext->CurrentDeviceState, PowerDeviceD0);
  EXPECT_EQ(ext->CurrentSystemState, PowerSystemWorking);
  EXPECT_NE(Fdo()->Flags & DO_POWER_PAGABLE, 0u);
  // The I/O manager clears this flag only for devices created in DriverEntry. A device made when
  // the PnP manager adds the card has to have it cleared by the driver.
  EXPECT_EQ(Fdo()->Flags & DO_DEVICE_INITIALIZING, 0u);

  CardAdapter *a = Adapter();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Pdo, Pdo());
  EXPECT_EQ(a->FirstVolumePending, 1u);
  ASSERT_NE(a->Hardware, nullptr);
  EXPECT_NE(a->Engine.PeriodDpcObject, nullptr);
  EXPECT_NE(a->Engine.MidiDpcObject, nullptr);
}

TEST_F(StartTest, TheCommonBufferIsOneContiguousBlockBelowFourGigabytes)
{
  ASSERT_EQ(StartCard(), STATUS_SUCCESS);
  CardAdapter *a = Adapter();
  // 0x20180 is the 0x20000 bytes ahead of the status block plus 0x180 (384) bytes from its start
  // to the end of the buffer.
  EXPECT_EQ(a->CommonBufferSize, 0x20180u);
  EXPECT_LE((ULONGLONG)a->CommonBufferPhysical.QuadPart + a->CommonBufferSize, FOUR_GB);
  // The physical address must resolve to the very memory the driver uses, over the whole length,
  // or the card and the driver would work on different bytes.
  EXPECT_EQ(RigPhysToHost(a->CommonBufferPhysical, a->CommonBufferSize), a->CommonBuffer);
  EXPECT_EQ((PUCHAR)a->StatusBlockAddress, (PUCHAR)a->CommonBuffer + 0x20000);
  SIZE_T bytes = 0;
  // One allocation of exactly this size shows that the start holds no other contiguous memory.
  EXPECT_EQ(RigMemoryContiguousInUse(&bytes), 1u);
  EXPECT_EQ(bytes, 0x20180u);
}

TEST_F(StartTest, TheInterruptIsConnectedAndTheEnginesRun)
{
  ASSERT_EQ(StartCard(), STATUS_SUCCESS);
  EXPECT_NE(Adapter()->Interrupt, nullptr);
  EXPECT_EQ(RigInterruptConnectedCount(Line()), 1u);
  ExpectEnginesRunning();
}

TEST_F(StartTest, WithoutAStoredRecordTheFactoryRecordIsAppliedAndStored)
{
  ASSERT_EQ(StartCard(), STATUS_SUCCESS);
  MixerRecord factory = FactoryRecord();
  // The comparison is bytewise over the whole record, so a difference in any field fails it.
  EXPECT_EQ(memcmp(&Adapter()->Hardware->StoredRecord, &factory, sizeof(factory)), 0);
  EXPECT_EQ(CardSampleRate(Model()), VK_FACTORY_SAMPLE_RATE);
  EXPECT_EQ(Ext()->StartSampleRate, VK_FACTORY_SAMPLE_RATE);
  EXPECT_EQ(Adapter()->StatusBlockAddress->SampleRate, VK_FACTORY_SAMPLE_RATE);
  EXPECT_EQ(Adapter()->StatusBlockAddress->BufferFrames, MIXER_FACTORY_BUFFER_FRAMES);

  MixerRecord stored;
  ULONG type = 0, bytes = 0;
  ASSERT_EQ(RigRegistryQueryValue(DriverKeyPath().c_str(), L"MixerVL44Qvo", &type, &stored, sizeof(stored), &bytes),
            STATUS_SUCCESS);
  EXPECT_EQ(type, (ULONG)REG_BINARY);
  EXPECT_EQ(bytes, sizeof(stored));
  EXPECT_EQ(memcmp(&stored, &factory, sizeof(stored)), 0);
}

TEST_F(StartTest, TheStoredRecordIsAppliedAtTheStart)
{
  MixerRecord record = FactoryRecord();
  record.SampleRate = 48000;
  record.BufferFrames = 128;
  record.Output12LevelL = 60;
  StoreRecord(record);

  ASSERT_EQ(StartCard(), STATUS_SUCCESS);
  EXPECT_EQ(memcmp(&Adapter()->Hardware->StoredRecord, &record, sizeof(record)), 0);
  EXPECT_EQ(CardSampleRate(Model()), 48000u);
  EXPECT_EQ(Ext()->StartSampleRate, 48000u);
  EXPECT_EQ(Adapter()->StatusBlockAddress->BufferFrames, 128u);
  CardEngineView play;
  CardEngineInfo(Model(), CARD_ENGINE_PLAY12, &play);
  // A half holds one buffer of frames at 8 bytes each: 128 * 8 = 1024 bytes.
  EXPECT_EQ(play.HalfBytes[0], 128u * 8);
}

TEST_F(StartTest, TheControllerInterfaceIsEnabledWhileTheCardIsThere)
{
  ASSERT_EQ(StartCard(), STATUS_SUCCESS);
  std::vector<std::wstring> links = ControllerInterfaces();
  ASSERT_EQ(links.size(), 1u);
  UNICODE_STRING &name = Ext()->ControllerLinkName;
  // Length counts bytes, not characters, hence the division. The name is read before RemoveCard,
  // because the extension goes away with its device.
  EXPECT_EQ(std::wstring(name.Buffer, name.Length / sizeof(WCHAR)), links[0]);

  ASSERT_EQ(RemoveCard(), STATUS_SUCCESS);
  EXPECT_TRUE(ControllerInterfaces().empty());
}

TEST_F(StartTest, TheChildIsCreatedAndReportedButNotStarted)
{
  ASSERT_EQ(StartCard(), STATUS_SUCCESS);
  ASSERT_EQ(Ext()->ChildCount, 1u);
  PDEVICE_OBJECT child = Child();
  ASSERT_NE(child, nullptr);
  ChildExtension *c = ChildExtensionOf(child);
  EXPECT_EQ(c->IsChild, 1u);
  EXPECT_EQ(c->ChildIndex, 1u);
  EXPECT_EQ(c->Self, child);
  EXPECT_EQ(c->ParentFdo, Fdo());
  EXPECT_EQ(child->DriverObject, Driver());
  // Both flags must be clear here, whereas the FDO keeps DO_POWER_PAGABLE set.
  EXPECT_EQ(child->Flags & (DO_DEVICE_INITIALIZING | DO_POWER_PAGABLE), 0u);

  ASSERT_EQ(RigPnpChildCount(Node()), 1u);
  RigPnpDevice *childNode = RigPnpChild(Node(), 0);
  EXPECT_EQ(RigPnpPdo(childNode), child);
  // Enumerated means the bus relations reported the child and the PnP manager made a node for it,
  // but no start followed.
  EXPECT_EQ(RigPnpGetState(childNode), RigPnpEnumerated);
}

TEST_F(StartTest, TheRemovalTakesEverythingAway)
{
  ASSERT_EQ(StartCard(), STATUS_SUCCESS);
  ASSERT_EQ(RemoveCard(), STATUS_SUCCESS);
  EXPECT_EQ(RigPnpGetState(Node()), RigPnpRemoved);
  // The driver is unloaded once its last device is gone, so this also covers the child's deletion.
  EXPECT_EQ(Driver(), nullptr);
  ExpectNothingLeft();
  /* The engines were stopped before the hardware object went. */
  for (unsigned e = 0; e < CARD_ENGINE_COUNT; e++) {
    CardEngineView view;
    // The card model outlives the driver, so its engines can still be queried after the removal.
    CardEngineInfo(Model(), e, &view);
    EXPECT_FALSE(view.Running) << "engine " << e;
  }
}

/* The driver's own lines, in order. */
std::vector<std::string> DriverTexts(const std::vector<RigDebugLine> &Lines)
{
  std::vector<std::string> out;
  for (const RigDebugLine &l : Lines) {
    // A line with another component or level fails the test but is still collected, so the indexes
    // used by the caller stay true to the output.
    EXPECT_EQ(l.Component, 79u) << l.Text;
    EXPECT_EQ(l.Level, 0u) << l.Text;
    out.push_back(l.Text);
  }
  return out;
}

// The compiler pads a one-digit day with a space, as in "Feb  8 2021", which is why the date
// pattern accepts a space before the last digit of the day.
TEST_F(StartTest, BannersAtLoadAndUnload)
{
  ASSERT_EQ(StartCard(), STATUS_SUCCESS);
  std::vector<std::string> load = DriverTexts(DebugLines());
  ASSERT_GE(load.size(), 2u);
  /* The compiler's date and time: "Feb 18 2021" and "17:49:55". */
  EXPECT_TRUE(
      std::regex_match(load[0], std::regex(R"(\[ Built version - [A-Z][a-z]{2} [ 123]\d \d{4} -- \d\d:\d\d:\d\d\]\n)")))
      << load[0];
  EXPECT_EQ(load[1], "[ VELK44ZR Drv]\n");

  ASSERT_EQ(RemoveCard(), STATUS_SUCCESS);
  std::vector<std::string> unload = DriverTexts(DebugLines());
  // Only the last line is compared, since the removal may print others before the unload.
  ASSERT_FALSE(unload.empty());
  EXPECT_EQ(unload.back(), "[DriverUnload VELK44ZR Drv]\n");
}

TEST_F(StartTest, WithoutWdmSupportTheDriverDoesNotLoad)
{
  // The version must be set before the load, as the refusal is expected from loading itself. No
  // card is started here, so the status comes straight from RigLoadDriver.
  RigIoSetWdmVersion(0, 0);
  PDRIVER_OBJECT driver = nullptr;
  EXPECT_EQ(RigLoadDriver(VKDRV_IMAGE, VKDRV_SERVICE, &driver), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Driver(), nullptr);
}

} // namespace
