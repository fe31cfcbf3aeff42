/*
 * wdm_announce_test.cpp - the announcement of each new rate to the WDM
 * driver's control device, by the rate changes of the driver's requests on
 * a card adapter around the hardware object. A small stand-in registers the
 * control interface on a device of the test bus, records every request it
 * is sent and completes the rate requests late, from another thread, so
 * that a caller that did not wait would be seen returning first.
 */
#include "controller/card_adapter.h"
#include "controller/hw/tests/hw_fixture.h"
#include "controller/protocol/rate_changes.h"
#include "rig/kernel/rig_pci.h"
#include "rig/kernel/rig_pnp.h"
#include "vk_ids.h"
#include "vk_ioctl.h"
#include "tests/support/test_bound.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

struct Announcement {
  UCHAR Major;
  ULONG Code;
  ULONG Rate;
  ULONG InputBytes, OutputBytes;
  ULONG ClockRateSeen; /* the controller's state while it is asked */
  ULONG PublishedRateSeen;
};

struct StandIn {
  HwController *Hw = nullptr;
  std::mutex Lock;
  std::vector<Announcement> Seen;
  ULONG Creates = 0, Closes = 0;
  std::atomic<bool> Completed{false};
  std::vector<std::thread> Completers;
};

StandIn *Current;

NTSTATUS Complete(PIRP Irp, NTSTATUS Status)
{
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

NTSTATUS NTAPI StandInCreateClose(PDEVICE_OBJECT, PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  {
    std::lock_guard<std::mutex> hold(Current->Lock);
    if (stack->MajorFunction == IRP_MJ_CREATE)
      Current->Creates++;
    else if (stack->MajorFunction == IRP_MJ_CLOSE)
      Current->Closes++;
  }
  return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI StandInControl(PDEVICE_OBJECT, PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  Announcement a = {};
  a.Major = stack->MajorFunction;
  a.Code = stack->Parameters.DeviceIoControl.IoControlCode;
  a.InputBytes = stack->Parameters.DeviceIoControl.InputBufferLength;
  a.OutputBytes = stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (a.InputBytes >= sizeof(ULONG))
    a.Rate = *(ULONG *)Irp->AssociatedIrp.SystemBuffer;
  a.ClockRateSeen = Current->Hw->ClockRate;
  a.PublishedRateSeen = Current->Hw->StatusBlock ? Current->Hw->StatusBlock->SampleRate : 0;
  {
    std::lock_guard<std::mutex> hold(Current->Lock);
    Current->Seen.push_back(a);
  }
  /* Answered late, from elsewhere, as the WDM driver's re-registration
   * would take its time. */
  Current->Completed = false;
  IoMarkIrpPending(Irp);
  Current->Completers.emplace_back([Irp] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Current->Completed = true;
    Irp->IoStatus.Information = 0;
    Complete(Irp, STATUS_SUCCESS);
  });
  return STATUS_PENDING;
}

VOID NTAPI StandInUnload(PDRIVER_OBJECT) {}

/* The stand-in's own bus device: configuration space with an identity and
 * nothing else. */
ULONG BareConfigRead(void *, ULONG Offset, ULONG Width)
{
  const ULONG identity = 0x5A5A1AF4u; /* vendor 0x1AF4, device 0x5A5A */
  if (Offset >= 4)
    return 0;
  return (identity >> (8 * Offset)) & (Width == 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1);
}
void BareConfigWrite(void *, ULONG, ULONG, ULONG) {}
ULONG BareMemoryRead(void *, ULONG, ULONG) { return 0; }
void BareMemoryWrite(void *, ULONG, ULONG, ULONG) {}
void BarePower(void *, ULONG) {}
const RigPciFunctionOps BareOps = {BareConfigRead, BareConfigWrite, BareMemoryRead, BareMemoryWrite, BarePower};

NTSTATUS NTAPI StandInEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
  Driver->MajorFunction[IRP_MJ_CREATE] = StandInCreateClose;
  Driver->MajorFunction[IRP_MJ_CLEANUP] = StandInCreateClose;
  Driver->MajorFunction[IRP_MJ_CLOSE] = StandInCreateClose;
  Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = StandInControl;
  Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = StandInControl;
  Driver->DriverUnload = StandInUnload;
  return STATUS_SUCCESS;
}

class AnnounceTest : public HwTest {
protected:
  void SetUp() override
  {
    HwTest::SetUp();
    if (HasFatalFailure())
      return;
    Current = &State;
    State.Hw = Hw;
    Adapter.Hardware = Hw;
    Adapter.CommonBuffer = Buffer();
    Adapter.CommonBufferPhysical.QuadPart = BufferPhysical();
    Adapter.CommonBufferSize = HW_COMMON_BUFFER_BYTES;
    Adapter.StatusBlockAddress = Status();
  }

  /* The first initialisation (Reinit 0) or the one after power-up. */
  NTSTATUS Init(ULONG Reinit = 0) { return InitAdapterController(&Adapter, Reinit); }
  void SetRate(ULONG Rate) { SetAdapterSampleRate(&Adapter, Rate); }
  void Apply(const MixerRecord &Record) { ApplyAdapterMixerRecord(&Adapter, &Record); }

  void TearDown() override
  {
    for (std::thread &t : State.Completers)
      vktest::JoinBounded(t, "a thread completing the WDM stand-in's request");
    State.Completers.clear();
    if (Device != nullptr) {
      if (Link.Buffer != nullptr) {
        IoSetDeviceInterfaceState(&Link, FALSE);
        RtlFreeUnicodeString(&Link);
      }
      IoDetachDevice(ChildPdo);
      IoDeleteDevice(Device);
    }
    HwTest::TearDown();
    Current = nullptr;
  }

  /* The WDM driver's control device, with the control interface
   * registered (and enabled when Active). */
  void Install(bool Active = true)
  {
    ASSERT_GE(RigLoadDriverEntry(StandInEntry, L"vkwdmstandin", &StandInDriver), 0);
    RigPciFunctionConfig config = {};
    config.Ops = &BareOps;
    config.Device = 7;
    RigPciFunction *function = RigPciAddFunction(&config);
    ASSERT_NE(function, nullptr);
    RigPnpSettle();
    ChildPdo = RigPciFunctionPdo(function);
    ASSERT_NE(ChildPdo, nullptr);
    ASSERT_EQ(IoCreateDevice(StandInDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Device), STATUS_SUCCESS);
    ASSERT_NE(IoAttachDeviceToDeviceStack(Device, ChildPdo), nullptr);
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, VK_WDM_CONTROL_REFERENCE);
    ASSERT_EQ(IoRegisterDeviceInterface(ChildPdo, &GUID_DEVINTERFACE_WDM_CONTROL, &reference, &Link), STATUS_SUCCESS);
    if (Active) {
      ASSERT_EQ(IoSetDeviceInterfaceState(&Link, TRUE), STATUS_SUCCESS);
    }
  }

  std::vector<ULONG> Rates()
  {
    std::lock_guard<std::mutex> hold(State.Lock);
    std::vector<ULONG> out;
    for (const Announcement &a : State.Seen)
      out.push_back(a.Rate);
    return out;
  }

  StandIn State;
  CardAdapter Adapter = {};
  PDRIVER_OBJECT StandInDriver = nullptr;
  PDEVICE_OBJECT ChildPdo = nullptr, Device = nullptr;
  UNICODE_STRING Link = {};
};

TEST_F(AnnounceTest, EveryRealRateChangeIsAnnouncedOnceAndOnlyThose)
{
  Install();
  ASSERT_EQ(Init(), STATUS_SUCCESS); /* 44100, from no rate */
  SetRate(44100);                    /* the same rate */
  SetRate(48000);
  SetRate(192000); /* refused */
  MixerRecord next = Hw->StoredRecord;
  Apply(next); /* the same rate */
  next.SampleRate = 32000;
  Apply(next);
  next.SampleRate = 176000; /* refused */
  Apply(next);
  ASSERT_EQ(Init(1), STATUS_SUCCESS); /* 176000 stored: refused */
  Hw->StoredRecord.SampleRate = 32000;
  ASSERT_EQ(Init(1), STATUS_SUCCESS); /* the same rate, but anew */
  EXPECT_EQ(Rates(), (std::vector<ULONG>{44100, 48000, 32000, 32000}));
}

TEST_F(AnnounceTest, TheAnnouncementIsAnInternalRequestWithTheNewRateAndTheCallerWaitsForIt)
{
  Install();
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  SetRate(96000);
  EXPECT_TRUE(State.Completed.load()) << "returned before the WDM driver answered";
  ASSERT_EQ(State.Seen.size(), 2u);
  const Announcement &a = State.Seen[1];
  EXPECT_EQ(a.Major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
  EXPECT_EQ(a.Code, (ULONG)IOCTL_WDM_COMMAND);
  EXPECT_EQ(a.Rate, 96000u);
  EXPECT_EQ(a.InputBytes, 4u);
  EXPECT_EQ(a.OutputBytes, 4u);
  EXPECT_EQ(a.ClockRateSeen, 96000u);
  EXPECT_EQ(a.PublishedRateSeen, 96000u);

  MixerRecord next = Hw->StoredRecord;
  next.SampleRate = 88200;
  Apply(next);
  EXPECT_TRUE(State.Completed.load());
  EXPECT_EQ(Rates().back(), 88200u);
  /* Each announcement opened the device and let it go again. */
  EXPECT_EQ(State.Creates, 3u);
  EXPECT_EQ(State.Closes, 3u);
}

TEST_F(AnnounceTest, AnInterfaceThatCannotBeOpenedLeavesTheRateChangeSilent)
{
  Install(false);
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  SetRate(48000);
  EXPECT_TRUE(Rates().empty());
  EXPECT_EQ(Hw->ClockRate, 48000u);
  EXPECT_EQ(Status()->SampleRate, 48000u);
}

TEST_F(AnnounceTest, WithoutAWdmDriverTheRateChangesSilently)
{
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  SetRate(48000);
  EXPECT_EQ(Hw->ClockRate, 48000u);
  EXPECT_EQ(Status()->SampleRate, 48000u);
  EXPECT_EQ(Hw->StoredRecord.SampleRate, 48000);
  EXPECT_TRUE(Rates().empty());
}

} // namespace
