/*
 * io_dma_test.cpp - IoGetDmaAdapter: the adapter comes from the bus
 * interface of the device's stack; without a device, or on a stack that
 * has no bus interface, there is none and the log says why; only at
 * PASSIVE_LEVEL.
 */
#include "rig/kernel/tests/io_test.h"

#include "rig/kernel/tests/debug_lines.h"

namespace {

/* A driver that answers no plug-and-play request. */
static NTSTATUS NTAPI NoBusEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  (void)Driver;
  (void)RegistryPath;
  return STATUS_SUCCESS;
}

class DmaTest : public IoVerifierTest {};

bool LogSays(const char *Text)
{
  for (const std::string &line : TakeDebugLines(DPFLTR_IHVDRIVER_ID))
    if (line.find(Text) != std::string::npos)
      return true;
  return false;
}

TEST_F(DmaTest, WithoutADeviceThereIsNoAdapter)
{
  DEVICE_DESCRIPTION description = {};
  ULONG registers = 7;
  EXPECT_EQ(IoGetDmaAdapter(NULL, &description, &registers), nullptr);
  EXPECT_EQ(registers, 7u);
  EXPECT_TRUE(LogSays("no system DMA controller"));
  EXPECT_TRUE(TakeBugChecks().empty());
}

TEST_F(DmaTest, AStackWithoutABusInterfaceGivesNoAdapter)
{
  PDRIVER_OBJECT driver = LoadEntry(NoBusEntry, L"RigDmaTest");
  ASSERT_NE(driver, nullptr);
  PDEVICE_OBJECT device = NULL;
  ASSERT_EQ(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  DEVICE_DESCRIPTION description = {};
  ULONG registers = 0;
  EXPECT_EQ(IoGetDmaAdapter(device, &description, &registers), nullptr);
  EXPECT_TRUE(LogSays("no bus interface"));
  EXPECT_TRUE(TakeBugChecks().empty());
  IoDeleteDevice(device);
}

TEST_F(DmaTest, OnlyAtPassiveLevel)
{
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  DEVICE_DESCRIPTION description = {};
  ULONG registers = 0;
  EXPECT_EQ(IoGetDmaAdapter(NULL, &description, &registers), nullptr);
  KeLowerIrql(old);
  EXPECT_TRUE(OneBugCheck("IoGetDmaAdapter at IRQL 2"));
}

} // namespace
