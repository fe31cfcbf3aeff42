/*
 * rate_changes.cpp - rate changes and their announcement to the WDM driver
 * (see rate_changes.h).
 *
 * The hardware layer says whether it programmed the clock: SetSampleRate
 * by its result, a mixer record's application by a new ClockRate, and an
 * initialisation, which programs the clock anew from no rate, by any rate
 * in ClockRate at all. The WDM driver handles the announcement in this
 * thread and, meanwhile, asks only for the current rate, which takes no
 * mutex.
 */
#include "ddk.h"

#include "vk_ids.h"
#include "vk_ioctl.h"
#include "controller/card_adapter.h"
#include "controller/hw/hw_controller.h"
#include "controller/protocol/rate_changes.h"

/* Whether the initialisation programmed the clock: it does so anew from
 * no rate, so any rate at all counts. */
static NTSTATUS InitProgrammingClock(CardAdapter *Adapter, ULONG Reinit, BOOLEAN *Programmed)
{
  HwController *hw = Adapter->Hardware;
  NTSTATUS status = InitController(hw, Adapter->CommonBuffer, Adapter->CommonBufferPhysical.LowPart,
                                   Adapter->StatusBlockAddress, COMMON_BUFFER_DMA_BYTES, Reinit);
  *Programmed = hw->ClockRate != HW_NO_CLOCK_RATE;
  return status;
}

NTSTATUS InitAdapterController(CardAdapter *Adapter, ULONG Reinit)
{
  PAGED_CODE();
  BOOLEAN programmed;
  NTSTATUS status = InitProgrammingClock(Adapter, Reinit, &programmed);
  if (programmed)
    NotifyWdmRateChange(Adapter);
  return status;
}

NTSTATUS InitNewAdapterController(CardAdapter *Adapter)
{
  PAGED_CODE();
  BOOLEAN programmed;
  NTSTATUS status = InitProgrammingClock(Adapter, 0, &programmed);
  Adapter->StartRatePending = programmed ? 1 : 0;
  return status;
}

VOID AnnounceStartRate(CardAdapter *Adapter)
{
  PAGED_CODE();
  LockReconfiguration(Adapter->Hardware);
  if (Adapter->StartRatePending) {
    Adapter->StartRatePending = 0;
    NotifyWdmRateChange(Adapter);
  }
  UnlockReconfiguration(Adapter->Hardware);
}

VOID SetAdapterSampleRate(CardAdapter *Adapter, ULONG Rate)
{
  PAGED_CODE();
  if (SetSampleRate(Adapter->Hardware, Rate))
    NotifyWdmRateChange(Adapter);
}

NTSTATUS ApplyAdapterMixerRecord(CardAdapter *Adapter, const MixerRecord *Record)
{
  PAGED_CODE();
  HwController *hw = Adapter->Hardware;
  ULONG before = hw->ClockRate;
  NTSTATUS status = ApplyMixerRecord(hw, Record);
  if (hw->ClockRate != before)
    NotifyWdmRateChange(Adapter);
  return status;
}

VOID NotifyWdmRateChange(CardAdapter *Adapter)
{
  PAGED_CODE();
  PWSTR links = NULL;
  NTSTATUS status =
      IoGetDeviceInterfaces(&GUID_DEVINTERFACE_WDM_CONTROL, NULL, DEVICE_INTERFACE_INCLUDE_NONACTIVE, &links);
  if (!NT_SUCCESS(status) || links == NULL)
    return;
  if (links[0] == L'\0') {
    ExFreePool(links);
    return;
  }

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, links);
  PFILE_OBJECT file = NULL;
  PDEVICE_OBJECT device = NULL;
  status = IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device);
  if (!NT_SUCCESS(status)) {
    ExFreePool(links);
    return;
  }

  Adapter->WdmRateIn = (ULONG)Adapter->Hardware->StoredRecord.SampleRate;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_WDM_COMMAND, device, &Adapter->WdmRateIn, sizeof(Adapter->WdmRateIn),
                                           &Adapter->WdmRateOut, sizeof(Adapter->WdmRateOut), TRUE, &done, &iosb);
  if (irp != NULL) {
    if (IoCallDriver(device, irp) == STATUS_PENDING)
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
  }

  ObDereferenceObject(file);
  ExFreePool(links);
}
