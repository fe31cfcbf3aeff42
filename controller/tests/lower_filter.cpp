/*
 * lower_filter.cpp - the tests' lower filter below the card's FDO.
 */
#include "ddk.h"

#include "controller/tests/lower_filter.h"
#include "rig/kernel/rig_io.h"

#include <string.h>

#include <map>
#include <string>
#include <mutex>

namespace {

struct FilterExtension {
  PDEVICE_OBJECT Lower;
};

struct FilterState {
  std::mutex Lock;
  std::wstring UpperService;
  std::vector<UCHAR> Seen;
  std::map<UCHAR, NTSTATUS> Answers;
  bool MoveResources = false;
  LONGLONG MovedWindow = 0;
  ULONG MovedLine = 0;
  std::map<UCHAR, std::pair<void (*)(void *), void *>> Hooks;
  std::vector<UCHAR> SeenOther;
  std::vector<FilterPowerRequest> SeenPower;
  std::map<std::pair<UCHAR, int>, NTSTATUS> PowerAnswers;
  std::vector<UCHAR> StartRaw;
  std::vector<UCHAR> StartTranslated;
};

FilterState State;

PDEVICE_OBJECT LowerOf(PDEVICE_OBJECT Device) { return ((FilterExtension *)Device->DeviceExtension)->Lower; }

NTSTATUS PassOn(PDEVICE_OBJECT Device, PIRP Irp)
{
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(LowerOf(Device), Irp);
}

std::vector<UCHAR> CopyList(const CM_RESOURCE_LIST *List)
{
  if (List == nullptr || List->Count == 0)
    return {};
  SIZE_T bytes = FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors) +
                 List->List[0].PartialResourceList.Count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  const UCHAR *from = (const UCHAR *)List;
  return std::vector<UCHAR>(from, from + bytes);
}

/* The bus's requirements with the memory range and the interrupt moved;
 * the list given is freed, as a driver that replaces it must. */
PIO_RESOURCE_REQUIREMENTS_LIST MovedRequirements(PIO_RESOURCE_REQUIREMENTS_LIST Given, LONGLONG Window, ULONG Line)
{
  if (Given == nullptr)
    return nullptr;
  PIO_RESOURCE_REQUIREMENTS_LIST moved =
      (PIO_RESOURCE_REQUIREMENTS_LIST)ExAllocatePoolWithTag(PagedPool, Given->ListSize, 'tliF');
  if (moved == nullptr)
    return nullptr;
  memcpy(moved, Given, Given->ListSize);
  ExFreePool(Given);
  IO_RESOURCE_LIST *list = &moved->List[0];
  for (ULONG i = 0; i < list->Count; i++) {
    IO_RESOURCE_DESCRIPTOR *d = &list->Descriptors[i];
    if (d->Type == CmResourceTypeMemory) {
      d->u.Memory.MinimumAddress.QuadPart = Window;
      d->u.Memory.MaximumAddress.QuadPart = Window + d->u.Memory.Length - 1;
    } else if (d->Type == CmResourceTypeInterrupt) {
      d->u.Interrupt.MinimumVector = Line;
      d->u.Interrupt.MaximumVector = Line;
    }
  }
  return moved;
}

NTSTATUS FilterRequirements(PDEVICE_OBJECT Device, PIRP Irp)
{
  bool move;
  LONGLONG window;
  ULONG line;
  {
    std::lock_guard<std::mutex> hold(State.Lock);
    move = State.MoveResources;
    window = State.MovedWindow;
    line = State.MovedLine;
    State.MoveResources = false;
  }
  if (!move)
    return PassOn(Device, Irp);
  PIO_RESOURCE_REQUIREMENTS_LIST moved =
      MovedRequirements((PIO_RESOURCE_REQUIREMENTS_LIST)Irp->IoStatus.Information, window, line);
  if (moved == nullptr)
    return PassOn(Device, Irp);
  Irp->IoStatus.Information = (ULONG_PTR)moved;
  Irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI FilterPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  UCHAR minor = stack->MinorFunction;
  bool answer = false;
  NTSTATUS status = STATUS_SUCCESS;
  void (*hook)(void *) = nullptr;
  void *hookContext = nullptr;
  {
    std::lock_guard<std::mutex> hold(State.Lock);
    State.Seen.push_back(minor);
    if (minor == IRP_MN_START_DEVICE) {
      State.StartRaw = CopyList(stack->Parameters.StartDevice.AllocatedResources);
      State.StartTranslated = CopyList(stack->Parameters.StartDevice.AllocatedResourcesTranslated);
    }
    auto h = State.Hooks.find(minor);
    if (h != State.Hooks.end()) {
      hook = h->second.first;
      hookContext = h->second.second;
    }
    auto it = State.Answers.find(minor);
    if (it != State.Answers.end() && minor != IRP_MN_REMOVE_DEVICE) {
      answer = true;
      status = it->second;
    }
  }
  if (hook != nullptr)
    hook(hookContext);
  if (answer) {
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
  }
  if (minor == IRP_MN_FILTER_RESOURCE_REQUIREMENTS)
    return FilterRequirements(Device, Irp);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    /* The FDO above is still attached: the device is deleted at the
     * filter's unload. */
    PDEVICE_OBJECT lower = LowerOf(Device);
    status = PassOn(Device, Irp);
    IoDetachDevice(lower);
    ((FilterExtension *)Device->DeviceExtension)->Lower = nullptr;
    return status;
  }
  return PassOn(Device, Irp);
}

NTSTATUS NTAPI FilterPower(PDEVICE_OBJECT Device, PIRP Irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  POWER_STATE_TYPE type = stack->Parameters.Power.Type;
  ULONG state = type == SystemPowerState ? (ULONG)stack->Parameters.Power.State.SystemState
                                         : (ULONG)stack->Parameters.Power.State.DeviceState;
  bool answer = false;
  NTSTATUS status = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> hold(State.Lock);
    State.SeenPower.push_back(FilterPowerRequest{stack->MinorFunction, type, state});
    auto it = State.PowerAnswers.find(std::make_pair(stack->MinorFunction, (int)type));
    if (it != State.PowerAnswers.end()) {
      answer = true;
      status = it->second;
    }
  }
  PoStartNextPowerIrp(Irp);
  if (answer) {
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
  }
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(LowerOf(Device), Irp);
}

NTSTATUS NTAPI FilterOther(PDEVICE_OBJECT Device, PIRP Irp)
{
  {
    std::lock_guard<std::mutex> hold(State.Lock);
    State.SeenOther.push_back(IoGetCurrentIrpStackLocation(Irp)->MajorFunction);
  }
  return PassOn(Device, Irp);
}

NTSTATUS NTAPI FilterAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(Driver, sizeof(FilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status))
    return status;
  PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, Pdo);
  if (lower == nullptr) {
    IoDeleteDevice(device);
    return STATUS_DEVICE_REMOVED;
  }
  ((FilterExtension *)device->DeviceExtension)->Lower = lower;
  device->Flags |= lower->Flags & DO_POWER_PAGABLE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  std::wstring service;
  {
    std::lock_guard<std::mutex> hold(State.Lock);
    service = State.UpperService;
  }
  PDRIVER_OBJECT upper = RigDriverFind(service.c_str());
  status = upper != nullptr ? upper->DriverExtension->AddDevice(upper, Pdo) : STATUS_NO_SUCH_DEVICE;
  if (!NT_SUCCESS(status)) {
    IoDetachDevice(lower);
    IoDeleteDevice(device);
  }
  return status;
}

VOID NTAPI FilterUnload(PDRIVER_OBJECT Driver)
{
  while (Driver->DeviceObject != nullptr) {
    PDEVICE_OBJECT device = Driver->DeviceObject;
    if (LowerOf(device) != nullptr)
      IoDetachDevice(LowerOf(device));
    IoDeleteDevice(device);
  }
}

NTSTATUS NTAPI FilterEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
  for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
    Driver->MajorFunction[i] = FilterOther;
  Driver->MajorFunction[IRP_MJ_PNP] = FilterPnp;
  Driver->MajorFunction[IRP_MJ_POWER] = FilterPower;
  Driver->DriverExtension->AddDevice = FilterAddDevice;
  Driver->DriverUnload = FilterUnload;
  return STATUS_SUCCESS;
}

} // namespace

NTSTATUS LoadLowerFilter(const wchar_t *UpperService)
{
  {
    std::lock_guard<std::mutex> hold(State.Lock);
    State.UpperService = UpperService;
    State.Seen.clear();
    State.Answers.clear();
    State.MoveResources = false;
    State.Hooks.clear();
    State.SeenOther.clear();
    State.SeenPower.clear();
    State.PowerAnswers.clear();
    State.StartRaw.clear();
    State.StartTranslated.clear();
  }
  PDRIVER_OBJECT driver = nullptr;
  return RigLoadDriverEntry((RigDriverInitialize)FilterEntry, LOWER_FILTER_SERVICE, &driver);
}

std::vector<UCHAR> FilterSeen()
{
  std::lock_guard<std::mutex> hold(State.Lock);
  return State.Seen;
}

void FilterClearSeen()
{
  std::lock_guard<std::mutex> hold(State.Lock);
  State.Seen.clear();
  State.SeenOther.clear();
  State.SeenPower.clear();
}

void FilterAnswer(UCHAR Minor, NTSTATUS Status)
{
  std::lock_guard<std::mutex> hold(State.Lock);
  State.Answers[Minor] = Status;
}

void FilterPassAll()
{
  std::lock_guard<std::mutex> hold(State.Lock);
  State.Answers.clear();
  State.PowerAnswers.clear();
}

void FilterOnRequest(UCHAR Minor, void (*Hook)(void *Context), void *Context)
{
  std::lock_guard<std::mutex> hold(State.Lock);
  if (Hook == nullptr)
    State.Hooks.erase(Minor);
  else
    State.Hooks[Minor] = std::make_pair(Hook, Context);
}

std::vector<UCHAR> FilterSeenOther()
{
  std::lock_guard<std::mutex> hold(State.Lock);
  return State.SeenOther;
}

void FilterMoveResources(LONGLONG Window, ULONG Line)
{
  std::lock_guard<std::mutex> hold(State.Lock);
  State.MoveResources = true;
  State.MovedWindow = Window;
  State.MovedLine = Line;
}

std::vector<UCHAR> FilterLastStartRaw()
{
  std::lock_guard<std::mutex> hold(State.Lock);
  return State.StartRaw;
}

std::vector<UCHAR> FilterLastStartTranslated()
{
  std::lock_guard<std::mutex> hold(State.Lock);
  return State.StartTranslated;
}

std::vector<FilterPowerRequest> FilterSeenPower()
{
  std::lock_guard<std::mutex> hold(State.Lock);
  return State.SeenPower;
}

void FilterAnswerPower(UCHAR Minor, POWER_STATE_TYPE Type, NTSTATUS Status)
{
  std::lock_guard<std::mutex> hold(State.Lock);
  State.PowerAnswers[std::make_pair(Minor, (int)Type)] = Status;
}
