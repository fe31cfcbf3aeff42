/*
 * vkdrv_fixture.cpp - the controller driver on a booted rig.
 */
#include "controller/tests/vkdrv_fixture.h"

#include "controller/vkdrv.h"

#include <stdio.h>

const ULONG DriverPoolTags[] = {
    CARD_ADAPTER_TAG,    HW_CONTROLLER_TAG, CODEC_DEVICE_TAG, DPC_OBJECT_TAG,
    REGISTRY_BUFFER_TAG, SHARED_AUDIO_TAG,  CHILD_DMA_TAG,    PNP_POWER_TAG,
};
const size_t DriverPoolTagCount = sizeof(DriverPoolTags) / sizeof(DriverPoolTags[0]);

/* The slot the card takes on the bus. */
static const UCHAR CARD_SLOT = 4;

void VkdrvTest::Boot(ULONG PciFaults)
{
  RigRegistryClear();
  ASSERT_EQ(RigBoot(), STATUS_SUCCESS);
  RigVerifierRecord(1);
  ASSERT_TRUE(PlugCard(&Slot, CARD_SLOT, PciFaults, CardPlugOptions));
  /* Enumerated, not started: nothing serves the card yet. */
  RigPnpClearDrivers();
  RigPnpSettle();
  ASSERT_NE(Node(), nullptr);
  ASSERT_EQ(RigPnpGetState(Node()), RigPnpEnumerated);
  if (WithFilter()) {
    /* The filter first, so that the driver above it unloads first. */
    ASSERT_EQ(LoadLowerFilter(VKDRV_SERVICE), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(RigLoadDriver(VKDRV_IMAGE, VKDRV_SERVICE, &driver), STATUS_SUCCESS);
    /* The manager finds the filter loaded under its service and never
     * loads the image named here. */
    RigPnpSetDriver(CARD_HARDWARE_ID, L"vkfilter.dll", LOWER_FILTER_SERVICE);
  }
}

void VkdrvTest::Shutdown()
{
  if (!RigBooted())
    return;
  RigShutdown();
  std::vector<std::string> left = BugChecks();
  for (const std::string &text : left)
    ADD_FAILURE() << "bug check: " << text;
  RigVerifierRecord(0);
  UnplugCard(&Slot);
}

LONG VkdrvTest::StartCard()
{
  if (!WithFilter())
    RigPnpSetDriver(CARD_HARDWARE_ID, VKDRV_IMAGE, VKDRV_SERVICE);
  return RigPnpStart(Node());
}

LONG VkdrvTest::UnloadDriver()
{
  LONG status = RigUnloadDriver(Driver());
  PDRIVER_OBJECT filter = RigDriverFind(LOWER_FILTER_SERVICE);
  if (filter != nullptr)
    RigUnloadDriver(filter);
  return status;
}

PDEVICE_OBJECT VkdrvTest::Fdo()
{
  PDRIVER_OBJECT driver = Driver();
  if (driver == nullptr)
    return nullptr;
  for (PDEVICE_OBJECT d = Pdo()->AttachedDevice; d != nullptr; d = d->AttachedDevice)
    if (d->DriverObject == driver)
      return d;
  return nullptr;
}

bool VkdrvTest::EnginesRun()
{
  for (unsigned e = 0; e < CARD_ENGINE_COUNT; e++) {
    CardEngineView view;
    CardEngineInfo(Model(), e, &view);
    if (!view.Running)
      return false;
  }
  return true;
}

std::wstring VkdrvTest::DriverKeyPath()
{
  wchar_t path[512];
  if (RigIoDeviceKeyPath(Pdo(), PLUGPLAY_REGKEY_DRIVER, path, 512) < 0)
    return L"";
  return path;
}

LONG VkdrvTest::SendPnp(UCHAR Minor, void (*Prepare)(PIO_STACK_LOCATION, void *), void *Context, ULONG_PTR *Information,
                        ULONG_PTR InitialInformation)
{
  RigIoRequest *request = RigIoRequestCreate(Fdo(), IRP_MJ_PNP, Minor, nullptr);
  if (request == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  PIRP irp = RigIoRequestIrp(request);
  irp->IoStatus.Information = InitialInformation;
  if (Prepare != nullptr)
    Prepare(IoGetNextIrpStackLocation(irp), Context);
  RigIoRequestSend(request);
  LONG status = RigIoRequestWait(request, 10000);
  ULONG_PTR information = 0;
  if (status != STATUS_TIMEOUT)
    status = RigIoRequestStatus(request, &information);
  if (Information != nullptr)
    *Information = information;
  if (status != STATUS_TIMEOUT)
    RigIoRequestFree(request);
  return status;
}

std::vector<RigDebugLine> VkdrvTest::DebugLines()
{
  std::vector<RigDebugLine> lines(RigDebugLineCount());
  lines.resize(RigDebugLines(lines.data(), (ULONG)lines.size()));
  return lines;
}

std::vector<std::string> VkdrvTest::BugChecks()
{
  std::vector<std::string> out;
  char records[16][RIG_BUGCHECK_TEXT_CHARS];
  for (;;) {
    unsigned n = RigVerifierTake(records, 16);
    for (unsigned i = 0; i < n; i++)
      out.push_back(records[i]);
    if (n < 16)
      return out;
  }
}

ULONG VkdrvTest::DriverPoolBlocks()
{
  ULONG blocks = 0;
  for (size_t i = 0; i < DriverPoolTagCount; i++)
    blocks += RigPoolBlocksInUse(DriverPoolTags[i], nullptr);
  return blocks;
}

void VkdrvTest::ExpectNothingLeft()
{
  for (size_t i = 0; i < DriverPoolTagCount; i++) {
    char tag[5] = {};
    memcpy(tag, &DriverPoolTags[i], 4);
    EXPECT_EQ(RigPoolBlocksInUse(DriverPoolTags[i], nullptr), 0u) << "pool tag " << tag;
  }
  SIZE_T bytes = 0;
  EXPECT_EQ(RigMemoryContiguousInUse(&bytes), 0u);
  EXPECT_EQ(RigInterruptConnectedCount(Line()), 0u);
  EXPECT_EQ(Fdo(), nullptr);
  std::vector<std::string> checks = BugChecks();
  EXPECT_TRUE(checks.empty()) << (checks.empty() ? "" : checks[0]);
}
