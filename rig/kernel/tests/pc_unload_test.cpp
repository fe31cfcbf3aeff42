/*
 * pc_unload_test - a driver's unload waits for its device objects: the
 * child's function device is deleted at its removal while a file is open
 * on it; the driver stays until the file's close, which still reaches it,
 * and unloads after it. The deleted device takes no new file, and a driver
 * whose deleted device is never let go is named at the machine's shutdown,
 * with the device and the file that holds it.
 */
#include "rig/kernel/tests/fake_function.h"
#include "rig/kernel/tests/pc_test.h"
#include "rig/kernel/tests/testdrv_pnp.h"
#include "rig/kernel/rig_verifier.h"

namespace {

const wchar_t BUS_HARDWARE_ID[] = L"PCI\\VEN_5249&DEV_0001";
const wchar_t LEAF_SERVICE[] = L"testleaf";
const UCHAR BUS_SLOT = 4;

class UnloadTest : public PcTest {
protected:
  void SetUp() override
  {
    PcTest::SetUp();
    ASSERT_EQ(RigPnpSetDriver(BUS_HARDWARE_ID, L"testdrv_pnpbus.dll", L"testbus"), STATUS_SUCCESS);
    ASSERT_EQ(RigPnpSetDriver(TDPNP_CHILD_ID, L"testdrv_pnpleaf.dll", LEAF_SERVICE), STATUS_SUCCESS);
    FakeInit(&Fake, 0x5249, 0x0001, 0x00015249);
    RigPciFunctionConfig config = FakeConfig(&Fake, BUS_SLOT);
    ASSERT_NE(RigPciAddFunction(&config), nullptr);
    RigPnpSettle();
    Child = RigPnpFind(TDPNP_CHILD_ID, 0);
    ASSERT_NE(Child, nullptr);
    ASSERT_EQ(RigPnpGetState(Child), RigPnpStarted);
    /* The leaf's device, on top of the child's stack. */
    Leaf = IoGetAttachedDeviceReference(RigPnpPdo(Child));
    ASSERT_EQ(Leaf->DriverObject, RigDriverFind(LEAF_SERVICE));
    TakeDebugLines(TDPNP_COMPONENT);
    ASSERT_EQ(RigFileOpen(Leaf, NULL, GENERIC_READ, &File), STATUS_SUCCESS);
    ObDereferenceObject(Leaf); /* the file holds it now */
    ASSERT_EQ(TakeDebugLines(TDPNP_COMPONENT), std::vector<std::string>{"leaf: create\n"});
  }

  FakeFunction Fake;
  RigPnpDevice *Child = NULL;
  PDEVICE_OBJECT Leaf = NULL;
  PFILE_OBJECT File = NULL;
};

TEST_F(UnloadTest, TheUnloadWaitsForTheCloseOfAFileOnTheDeletedDevice)
{
  ASSERT_EQ(RigPnpRemove(Child, 0), STATUS_SUCCESS);
  EXPECT_EQ(TakeDebugLines(TDPNP_COMPONENT), std::vector<std::string>{}) << "no unload while the file is open";
  EXPECT_EQ(RigDriverFind(LEAF_SERVICE), Leaf->DriverObject) << "the image stays";
  EXPECT_EQ(RigObjectReferences(Leaf), 1) << "the file's reference alone";

  PFILE_OBJECT second = NULL;
  EXPECT_EQ(RigFileOpen(Leaf, NULL, GENERIC_READ, &second), STATUS_NO_SUCH_DEVICE) << "the device is deleted";
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(TakeDebugLines(TDPNP_COMPONENT), std::vector<std::string>{}) << "the refused open reaches no driver";

  EXPECT_EQ(RigFileClose(File), STATUS_SUCCESS);
  EXPECT_EQ(TakeDebugLines(TDPNP_COMPONENT),
            (std::vector<std::string>{"leaf: cleanup\n", "leaf: close\n", TDPNP_UNLOAD_LINE}))
      << "the close reaches the driver, which unloads after it";
  EXPECT_EQ(RigDriverFind(LEAF_SERVICE), nullptr);

  /* The child starts again with the driver loaded afresh. */
  ASSERT_EQ(RigPnpStart(Child), STATUS_SUCCESS);
  EXPECT_NE(RigDriverFind(LEAF_SERVICE), nullptr);
}

TEST_F(UnloadTest, ADeletedDeviceThatIsNeverLetGoIsNamedAtShutdown)
{
  ASSERT_EQ(RigPnpRemove(Child, 0), STATUS_SUCCESS);
  char device[32], file[32];
  snprintf(device, sizeof(device), "%016llX", (unsigned long long)(ULONG_PTR)Leaf);
  snprintf(file, sizeof(file), "file %016llX", (unsigned long long)(ULONG_PTR)File);
  RigVerifierRecord(1);
  RigShutdown();
  char texts[4][RIG_BUGCHECK_TEXT_CHARS];
  unsigned n = RigVerifierTake(texts, 4);
  RigVerifierRecord(0);
  ASSERT_EQ(n, 1u);
  const std::string text = texts[0];
  EXPECT_NE(text.find("DRIVER_UNLOAD_NEVER_RAN: \\Driver\\testleaf's device "), std::string::npos) << text;
  EXPECT_NE(text.find(device), std::string::npos) << "the device: " << text;
  EXPECT_NE(text.find("held by 1 reference(s), "), std::string::npos) << text;
  EXPECT_NE(text.find(file), std::string::npos) << "the file: " << text;
  ASSERT_EQ(RigBoot(), STATUS_SUCCESS); /* for the fixture's shutdown */
}

} // namespace
