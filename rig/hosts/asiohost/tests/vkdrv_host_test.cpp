/*
 * vkdrv_host_test.cpp - the test host with the driver built against the
 * rig's bridge (vkasio_rig.dll), on the rig's machine with the controller
 * driver started on every card: what the host sees comes from vkdrv and
 * the cards themselves.
 */
#include <gtest/gtest.h>

#include "mixer_record.h"
#include "rig/hosts/asiohost/asio_host.h"
#include "rig/kernel/rig_reg.h"
#include "rig/machine/machine.h"
#include "vk_ids.h"
#include "tests/support/vkdrv_machine.h"

#include <objbase.h>

#include <string>

namespace {

// The tests register the driver DLL, boot a machine with a chosen number of cards, create the
// driver through the host's own lookup and compare what its IASIO interface reports with the state
// of the cards. The fixture holds the machine and the driver between these steps. A test must boot
// before it initialises the driver, and TearDown undoes the steps with the driver first and the
// machine last.
#define DRIVER_NAME ASIO_DRIVER_NAME

std::string RigDriverPath()
{
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(NULL, path, sizeof(path));
  std::string folder(path, length);
  // Keeps the folder with its final backslash: C:\bin\t.exe becomes C:\bin\vkasio_rig.dll. Without
  // a backslash npos + 1 wraps to 0, which leaves the bare file name.
  return folder.substr(0, folder.rfind('\\') + 1) + "vkasio_rig.dll";
}

class VkdrvHostTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
    ASSERT_TRUE(HostRegisterDriver(DRIVER_NAME, CLSID_AsioDriver, RigDriverPath().c_str()));
  }
  void TearDown() override
  {
    // The driver goes while COM and its machine are both still up. It is NULL here when a test
    // ended before creating one or released it itself.
    if (Driver != NULL)
      Driver->Release();
    EXPECT_TRUE(HostUnregisterDriver(DRIVER_NAME, CLSID_AsioDriver));
    CoUninitialize();
    if (M != NULL)
      MachineShutdown(M);
  }

  void Boot(ULONG Cards)
  {
    std::string error;
    ASSERT_TRUE(VkdrvMachineBoot(Cards, RigClockVirtual, &M, &error)) << error;
  }

  IASIO *Create()
  {
    CLSID classId;
    EXPECT_TRUE(HostFindDriver(DRIVER_NAME, &classId));
    // The pointer lands in the fixture, so TearDown releases it even if the test stops early. A
    // function that returns a value cannot use ASSERT_, so callers check the result for null.
    EXPECT_EQ(HostCreateDriver(classId, &Driver), S_OK);
    return Driver;
  }

  Machine *M = NULL;
  IASIO *Driver = NULL;
};

class VkdrvDescribeTest : public VkdrvHostTest, public ::testing::WithParamInterface<ULONG> {};

} // namespace

TEST_F(VkdrvHostTest, WithoutACardInitFails)
{
  Boot(0);
  // Creating the object succeeds even with no card; the failure shows only at init.
  ASSERT_NE(Create(), nullptr);
  HostDescription d = HostDescribe(Driver);
  EXPECT_EQ(d.Initialised, ASIOFalse);
  EXPECT_EQ(d.ErrorText, DRIVER_NAME "ASIO Open Fails");
  EXPECT_EQ(d.ChannelsResult, ASE_NotPresent);
}

TEST_P(VkdrvDescribeTest, HostSeesTheCardsAsTheControllerRunsThem)
{
  const ULONG cards = GetParam();
  Boot(cards);
  ASSERT_NE(Create(), nullptr);

  HostDescription d = HostDescribe(Driver);

  ASSERT_EQ(d.Initialised, ASIOTrue) << d.ErrorText;
  // Four channels each way per card: two cards give 8 inputs, 8 outputs and 16 channel entries
  // below.
  EXPECT_EQ(d.Inputs, (long)(4 * cards));
  EXPECT_EQ(d.Outputs, (long)(4 * cards));
  EXPECT_EQ(d.PreferredSize, MIXER_FACTORY_BUFFER_FRAMES) << "the controller's frames per half";
  EXPECT_EQ(d.MinSize, d.PreferredSize);
  EXPECT_EQ(d.MaxSize, d.PreferredSize);
  EXPECT_EQ(d.InputLatency, d.PreferredSize);
  EXPECT_EQ(d.OutputLatency, d.PreferredSize);
  EXPECT_EQ(d.SampleRate, (double)CardSampleRate(MachineCard(M, cards - 1)));
  EXPECT_EQ(d.Rates.size(), 5u);
  ASSERT_EQ(d.Clocks.size(), 1u);
  EXPECT_STREQ(d.Clocks[0].name, DRIVER_NAME " Clock");
  ASSERT_EQ(d.Channels.size(), 8u * cards);
  EXPECT_EQ(d.Channels.back().Name, cards == 1 ? DRIVER_NAME " 3/4:R" : DRIVER_NAME " 7/8:R");
}

INSTANTIATE_TEST_SUITE_P(Cards, VkdrvDescribeTest, ::testing::Values(1u, 2u));

TEST_F(VkdrvHostTest, SetSampleRateChangesEveryCardsClock)
{
  Boot(2);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Driver->init(NULL), ASIOTrue);

  EXPECT_EQ(Driver->setSampleRate(48000.0), ASE_OK);

  EXPECT_EQ(CardSampleRate(MachineCard(M, 0)), 48000u);
  EXPECT_EQ(CardSampleRate(MachineCard(M, 1)), 48000u);
  ASIOSampleRate rate = 0;
  EXPECT_EQ(Driver->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 48000.0) << "read from card 0's status block";

  // A second, different rate shows that the cards follow each call and do not just keep the first
  // value.
  EXPECT_EQ(Driver->setSampleRate(96000.0), ASE_OK);
  EXPECT_EQ(CardSampleRate(MachineCard(M, 0)), 96000u);
  EXPECT_EQ(CardSampleRate(MachineCard(M, 1)), 96000u);
}

TEST_F(VkdrvHostTest, ReleasedDriverLeavesTheCardsFreeForTheNext)
{
  Boot(1);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Driver->init(NULL), ASIOTrue);
  EXPECT_EQ(Driver->Release(), 0u);
  // Cleared because the object is gone after the last reference; otherwise TearDown would release
  // it again.
  Driver = NULL;

  ASSERT_NE(Create(), nullptr);
  EXPECT_EQ(Driver->init(NULL), ASIOTrue);
  long inputs = 0, outputs = 0;
  EXPECT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
  EXPECT_EQ(inputs, 4);
}
