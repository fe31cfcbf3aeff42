/*
 * pnp.cpp - the plug-and-play manager: the device tree, the driver table,
 * and the sequences that the manager runs on device stacks (identification
 * of a new device, adding its driver, resource assignment and start, bus
 * relations, stop, removal and surprise removal). Tests and host programs
 * drive them through the control interface (pnp_control.cpp, rig_pnp.h).
 *
 * Every request goes through PnpCall: "send this request to the top of the
 * device's stack and wait", with the status preset to STATUS_NOT_SUPPORTED
 * so that a request nobody handles is recognised. Removal runs children
 * first. The manager holds one reference on every physical device object
 * it knows: the one that came with the bus relations list (or, for the
 * rig's own buses, one it takes), dropped when the node is deleted; a
 * relations list that names a device already known gives its reference
 * back at once.
 *
 * This file also runs the boot and shutdown of the areas built on the
 * manager, in their order.
 */
#include "rig/kernel/pnp_private.h"

#include <algorithm>
#include <string.h>
#include <wchar.h>

#include "rig/kernel/boot.h"
#include "rig/kernel/host.h"
#include "rig/kernel/iomgr.h"
#include "rig/kernel/loader.h"
#include "rig/kernel/pool.h"
#include "rig/kernel/process.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_reg.h"
#include "rig/kernel/rig_verifier.h"

/* Interrupt levels that translated interrupt resources carry: device
 * interrupts take the levels above DISPATCH_LEVEL by line. */
static const ULONG FIRST_DEVICE_IRQL = 5;
static const ULONG DEVICE_IRQLS = 8;
/* The machine has one processor. */
static const KAFFINITY ONLY_PROCESSOR = 1;
/* The locale of the text queries (English). */
static const LCID TEXT_LOCALE = 0x409;
/* The instance identifier of a device whose bus gives none. */
static const WCHAR DEFAULT_INSTANCE_ID[] = L"0";

struct DriverTableEntry {
  std::wstring HardwareId;
  std::wstring Image;
  std::wstring Service;
};

static HostRecursiveLock SequenceLock;
/* Guards the nodes' handle counts and removal flags (pnp_private.h); taken
 * inside the sequence lock, never around it. */
static HostLock HandleLock;
static RigPnpDevice *Root;
static std::vector<RigPnpDevice *> AllNodes; /* every node of this boot */
static ULONG NextSequence;
static std::vector<DriverTableEntry> DriverTable;

void PnpLock(void) { HostRecursiveEnter(&SequenceLock); }
void PnpUnlock(void) { HostRecursiveLeave(&SequenceLock); }

/* ---- Nodes ---- */

RigPnpDevice *PnpNodeOf(PDEVICE_OBJECT Device)
{
  if (ObjectTypeOf(Device) != &DeviceObjectType)
    return NULL;
  return static_cast<RigPnpDevice *>(DeviceRecord(Device)->PnpContext);
}

RigPnpDevice *PnpNodeOfStack(PDEVICE_OBJECT Device)
{
  if (ObjectTypeOf(Device) != &DeviceObjectType)
    return NULL;
  RigPnpDevice *node = NULL;
  IoLock();
  for (PDEVICE_OBJECT d = Device; d != NULL && node == NULL; d = DeviceRecord(d)->AttachedTo)
    node = static_cast<RigPnpDevice *>(DeviceRecord(d)->PnpContext);
  IoUnlock();
  return node;
}

/* A node for Pdo under Parent; the reference on Pdo becomes the node's. */
static RigPnpDevice *NodeCreate(RigPnpDevice *Parent, PDEVICE_OBJECT Pdo)
{
  RigPnpDevice *node = new RigPnpDevice();
  node->State = RigPnpEnumerated;
  node->Parent = Parent;
  node->Pdo = Pdo;
  node->Sequence = NextSequence++;
  node->Reported = true;
  if (Pdo != NULL)
    DeviceRecord(Pdo)->PnpContext = node;
  if (Parent != NULL)
    Parent->Children.push_back(node);
  AllNodes.push_back(node);
  return node;
}

/* Takes the node and everything below it out of the tree and gives the
 * devices' references back. */
static void NodeDelete(RigPnpDevice *Node)
{
  while (!Node->Children.empty())
    NodeDelete(Node->Children.back());
  if (Node->Parent != NULL) {
    std::vector<RigPnpDevice *> &siblings = Node->Parent->Children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), Node), siblings.end());
  }
  if (Node->Pdo != NULL) {
    DeviceRecord(Node->Pdo)->PnpContext = NULL;
    ObjectDereference(Node->Pdo);
    Node->Pdo = NULL;
  }
  Node->State = RigPnpDeleted;
}

/* The node and all below it, children before their parent. */
void PnpSubtreeChildrenFirst(RigPnpDevice *Node, std::vector<RigPnpDevice *> *Nodes)
{
  for (RigPnpDevice *child : Node->Children)
    PnpSubtreeChildrenFirst(child, Nodes);
  Nodes->push_back(Node);
}

void PnpSubtreeParentsFirst(RigPnpDevice *Node, std::vector<RigPnpDevice *> *Nodes)
{
  Nodes->push_back(Node);
  for (RigPnpDevice *child : Node->Children)
    PnpSubtreeParentsFirst(child, Nodes);
}

/* Whether a driver's stack runs on the device (it takes stop, removal and
 * power requests). */
bool PnpHasStack(const RigPnpDevice *Node)
{
  switch (Node->State) {
  case RigPnpAdded:
  case RigPnpStarted:
  case RigPnpStopPending:
  case RigPnpStopped:
  case RigPnpRemovePending:
  case RigPnpSurpriseRemoved:
    return true;
  default:
    return false;
  }
}

bool PnpIsRunning(const RigPnpDevice *Node)
{
  return Node->State == RigPnpStarted || Node->State == RigPnpStopPending || Node->State == RigPnpRemovePending;
}

void PnpStartedNodes(bool ChildrenFirst, std::vector<RigPnpDevice *> *Nodes)
{
  PnpHold hold;
  std::vector<RigPnpDevice *> all;
  for (RigPnpDevice *child : Root->Children) {
    if (ChildrenFirst)
      PnpSubtreeChildrenFirst(child, &all);
    else
      PnpSubtreeParentsFirst(child, &all);
  }
  for (RigPnpDevice *node : all)
    if (PnpIsRunning(node))
      Nodes->push_back(node);
}

/* ---- Requests ---- */

/* Sends a plug-and-play request to the top of the node's stack and waits
 * for it. Parameters (may be NULL) gives the stack location's parameters,
 * Information the IRP's initial information; Result gets the final one. */
NTSTATUS PnpCall(RigPnpDevice *Node, UCHAR Minor, ULONG Detail, const IO_STACK_LOCATION *Parameters,
                 ULONG_PTR Information, ULONG_PTR *Result)
{
  if (Result != NULL)
    *Result = 0;
  RigIoRequest *request = RigIoRequestCreate(Node->Pdo, IRP_MJ_PNP, Minor, NULL);
  if (request == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  PIRP irp = RigIoRequestIrp(request);
  irp->IoStatus.Information = Information;
  if (Parameters != NULL)
    IoGetNextIrpStackLocation(irp)->Parameters = Parameters->Parameters;
  ULONG64 entry = PnpLogSent(Node, IRP_MJ_PNP, Minor, Detail);
  RigIoRequestSend(request);
  RigIoRequestWait(request, HOST_INFINITE);
  ULONG_PTR information = 0;
  NTSTATUS status = RigIoRequestStatus(request, &information);
  PnpLogCompleted(entry, status);
  RigIoRequestFree(request);
  if (Result != NULL)
    *Result = information;
  return status;
}

NTSTATUS PnpCallSimple(RigPnpDevice *Node, UCHAR Minor) { return PnpCall(Node, Minor, 0, NULL, 0, NULL); }

/* ---- Identification ---- */

/* Reads the strings of an answer (one string, or a multi-string) and frees
 * the answer. */
static void TakeStrings(ULONG_PTR Answer, bool Multi, std::vector<std::wstring> *Strings)
{
  const WCHAR *text = reinterpret_cast<const WCHAR *>(Answer);
  if (text == NULL)
    return;
  if (!Multi) {
    Strings->push_back(text);
  } else {
    for (const WCHAR *s = text; *s != 0; s += wcslen(s) + 1)
      Strings->push_back(s);
  }
  ExFreePool(reinterpret_cast<PVOID>(Answer));
}

static NTSTATUS QueryIds(RigPnpDevice *Node, BUS_QUERY_ID_TYPE Type, std::vector<std::wstring> *Ids)
{
  IO_STACK_LOCATION s = {};
  s.Parameters.QueryId.IdType = Type;
  ULONG_PTR answer = 0;
  NTSTATUS status = PnpCall(Node, IRP_MN_QUERY_ID, Type, &s, 0, &answer);
  if (NT_SUCCESS(status))
    TakeStrings(answer, Type == BusQueryHardwareIDs || Type == BusQueryCompatibleIDs, Ids);
  return status;
}

static std::wstring QueryId(RigPnpDevice *Node, BUS_QUERY_ID_TYPE Type, NTSTATUS *Status)
{
  std::vector<std::wstring> ids;
  *Status = QueryIds(Node, Type, &ids);
  return ids.empty() ? std::wstring() : ids[0];
}

static std::wstring QueryText(RigPnpDevice *Node, DEVICE_TEXT_TYPE Type)
{
  IO_STACK_LOCATION s = {};
  s.Parameters.QueryDeviceText.DeviceTextType = Type;
  s.Parameters.QueryDeviceText.LocaleId = TEXT_LOCALE;
  ULONG_PTR answer = 0;
  std::vector<std::wstring> text;
  if (NT_SUCCESS(PnpCall(Node, IRP_MN_QUERY_DEVICE_TEXT, Type, &s, 0, &answer)))
    TakeStrings(answer, false, &text);
  return text.empty() ? std::wstring() : text[0];
}

static void QueryCapabilities(RigPnpDevice *Node)
{
  DEVICE_CAPABILITIES caps = {};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  caps.Address = 0xFFFFFFFF;
  caps.UINumber = 0xFFFFFFFF;
  IO_STACK_LOCATION s = {};
  s.Parameters.DeviceCapabilities.Capabilities = &caps;
  if (NT_SUCCESS(PnpCall(Node, IRP_MN_QUERY_CAPABILITIES, 0, &s, 0, NULL))) {
    Node->Capabilities = caps;
    Node->HasCapabilities = true;
  }
}

static void QueryBusInformation(RigPnpDevice *Node)
{
  ULONG_PTR answer = 0;
  if (NT_SUCCESS(PnpCall(Node, IRP_MN_QUERY_BUS_INFORMATION, 0, NULL, 0, &answer)) && answer != 0) {
    Node->BusInformation = *reinterpret_cast<PPNP_BUS_INFORMATION>(answer);
    Node->HasBusInformation = true;
    ExFreePool(reinterpret_cast<PVOID>(answer));
  }
}

static void QueryRequirements(RigPnpDevice *Node)
{
  ULONG_PTR answer = 0;
  Node->Requirements.clear();
  if (NT_SUCCESS(PnpCall(Node, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, 0, NULL, 0, &answer)) && answer != 0) {
    const IO_RESOURCE_REQUIREMENTS_LIST *list = reinterpret_cast<const IO_RESOURCE_REQUIREMENTS_LIST *>(answer);
    const UCHAR *bytes = reinterpret_cast<const UCHAR *>(list);
    Node->Requirements.assign(bytes, bytes + list->ListSize);
    ExFreePool(reinterpret_cast<PVOID>(answer));
  }
}

static void QueryBootResources(RigPnpDevice *Node)
{
  ULONG_PTR answer = 0;
  if (NT_SUCCESS(PnpCall(Node, IRP_MN_QUERY_RESOURCES, 0, NULL, 0, &answer)) && answer != 0)
    ExFreePool(reinterpret_cast<PVOID>(answer));
}

/* Asks a new device who it is and what it needs, and gives it its keys. */
static void Identify(RigPnpDevice *Node)
{
  NTSTATUS status;
  Node->DeviceId = QueryId(Node, BusQueryDeviceID, &status);
  if (!NT_SUCCESS(status) || Node->DeviceId.empty())
    return; /* a device without an identifier cannot be installed */
  Node->InstanceId = QueryId(Node, BusQueryInstanceID, &status);
  if (Node->InstanceId.empty())
    Node->InstanceId = DEFAULT_INSTANCE_ID;
  Node->InstancePath = Node->DeviceId + L"\\" + Node->InstanceId;
  QueryIds(Node, BusQueryHardwareIDs, &Node->HardwareIds);
  QueryIds(Node, BusQueryCompatibleIDs, &Node->CompatibleIds);
  QueryCapabilities(Node);
  Node->Description = QueryText(Node, DeviceTextDescription);
  Node->Location = QueryText(Node, DeviceTextLocationInformation);
  QueryBusInformation(Node);
  QueryBootResources(Node);
  QueryRequirements(Node);
  RigIoAssignDeviceKeys(Node->Pdo, Node->InstancePath.c_str(), NULL);
  Node->Identified = true;
}

/* ---- Drivers ---- */

static const DriverTableEntry *DriverFor(const RigPnpDevice *Node)
{
  for (const std::vector<std::wstring> *ids : {&Node->HardwareIds, &Node->CompatibleIds})
    for (const std::wstring &id : *ids)
      for (const DriverTableEntry &entry : DriverTable)
        if (_wcsicmp(entry.HardwareId.c_str(), id.c_str()) == 0)
          return &entry;
  return NULL;
}

static bool DriverInUse(PDRIVER_OBJECT Driver)
{
  if (Driver->DeviceObject != NULL)
    return true;
  for (RigPnpDevice *node : AllNodes)
    if (node->Driver == Driver)
      return true;
  return false;
}

/* A driver with no device left is unloaded, as the platform does: once
 * its deleted device objects are let go too. */
static void UnloadIfUnused(PDRIVER_OBJECT Driver)
{
  if (Driver != NULL && !DriverInUse(Driver))
    LoaderUnloadWhenGone(Driver);
}

/* Loads the device's driver if needed and lets it add its device. */
static NTSTATUS AddDriver(RigPnpDevice *Node)
{
  const DriverTableEntry *entry = DriverFor(Node);
  if (entry == NULL)
    return STATUS_NO_SUCH_DEVICE;
  PDRIVER_OBJECT driver = RigDriverFind(entry->Service.c_str());
  if (driver == NULL) {
    NTSTATUS status = RigLoadDriver(entry->Image.c_str(), entry->Service.c_str(), &driver);
    if (!NT_SUCCESS(status))
      return status;
  }
  PDRIVER_ADD_DEVICE add = driver->DriverExtension->AddDevice;
  if (add == NULL) {
    UnloadIfUnused(driver);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  NTSTATUS status = add(driver, Node->Pdo);
  if (!NT_SUCCESS(status)) {
    UnloadIfUnused(driver);
    return status;
  }
  Node->Driver = driver;
  Node->State = RigPnpAdded;
  return STATUS_SUCCESS;
}

/* ---- Resources ---- */

static KIRQL InterruptIrql(ULONG Line) { return (KIRQL)(FIRST_DEVICE_IRQL + Line % DEVICE_IRQLS); }

static bool Assignable(const IO_RESOURCE_DESCRIPTOR *Descriptor)
{
  if (Descriptor->Option & IO_RESOURCE_ALTERNATIVE)
    return false; /* the first choice of each resource is taken */
  switch (Descriptor->Type) {
  case CmResourceTypePort:
  case CmResourceTypeMemory:
  case CmResourceTypeInterrupt:
  case CmResourceTypeDma:
    return true;
  default:
    return false;
  }
}

static void Assign(const IO_RESOURCE_DESCRIPTOR *From, bool Translated, CM_PARTIAL_RESOURCE_DESCRIPTOR *To)
{
  To->Type = From->Type;
  To->ShareDisposition = From->ShareDisposition;
  To->Flags = From->Flags;
  switch (From->Type) {
  case CmResourceTypePort:
    To->u.Port.Start = From->u.Port.MinimumAddress;
    To->u.Port.Length = From->u.Port.Length;
    break;
  case CmResourceTypeMemory:
    To->u.Memory.Start = From->u.Memory.MinimumAddress;
    To->u.Memory.Length = From->u.Memory.Length;
    break;
  case CmResourceTypeInterrupt:
    To->u.Interrupt.Vector = From->u.Interrupt.MinimumVector;
    To->u.Interrupt.Level =
        Translated ? InterruptIrql(From->u.Interrupt.MinimumVector) : From->u.Interrupt.MinimumVector;
    To->u.Interrupt.Affinity = ONLY_PROCESSOR;
    break;
  case CmResourceTypeDma:
    To->u.Dma.Channel = From->u.Dma.MinimumChannel;
    break;
  default:
    break;
  }
}

/* The resources of the requirements' first alternative: raw (as the bus
 * numbers them) or translated (as the processor sees them). */
static PCM_RESOURCE_LIST BuildResources(const IO_RESOURCE_REQUIREMENTS_LIST *Requirements, bool Translated)
{
  if (Requirements == NULL || Requirements->AlternativeLists == 0)
    return NULL;
  const IO_RESOURCE_LIST *choice = &Requirements->List[0];
  ULONG count = 0;
  for (ULONG i = 0; i < choice->Count; i++)
    count += Assignable(&choice->Descriptors[i]) ? 1 : 0;
  SIZE_T bytes = FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors) +
                 (SIZE_T)count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  PCM_RESOURCE_LIST list = static_cast<PCM_RESOURCE_LIST>(PoolAllocateKernel(PagedPool, bytes, TAG_PNP));
  if (list == NULL)
    return NULL;
  list->Count = 1;
  CM_FULL_RESOURCE_DESCRIPTOR *full = &list->List[0];
  full->InterfaceType = Requirements->InterfaceType;
  full->BusNumber = Requirements->BusNumber;
  full->PartialResourceList.Version = 1;
  full->PartialResourceList.Revision = 1;
  full->PartialResourceList.Count = count;
  ULONG at = 0;
  for (ULONG i = 0; i < choice->Count; i++)
    if (Assignable(&choice->Descriptors[i]))
      Assign(&choice->Descriptors[i], Translated, &full->PartialResourceList.PartialDescriptors[at++]);
  return list;
}

/* The requirements after the stack's filter request: the manager's copy,
 * or the list that a driver put in its place. NULL when there are none. */
static PIO_RESOURCE_REQUIREMENTS_LIST FilterRequirements(RigPnpDevice *Node)
{
  PIO_RESOURCE_REQUIREMENTS_LIST copy = NULL;
  if (!Node->Requirements.empty()) {
    copy =
        static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(PoolAllocateKernel(PagedPool, Node->Requirements.size(), TAG_PNP));
    if (copy != NULL)
      memcpy(copy, Node->Requirements.data(), Node->Requirements.size());
  }
  IO_STACK_LOCATION s = {};
  s.Parameters.FilterResourceRequirements.IoResourceRequirementList = copy;
  ULONG_PTR answer = 0;
  NTSTATUS status = PnpCall(Node, IRP_MN_FILTER_RESOURCE_REQUIREMENTS, 0, &s, (ULONG_PTR)copy, &answer);
  if (NT_SUCCESS(status) && answer != (ULONG_PTR)copy) {
    /* A driver that gives another list frees the one it was given. */
    return reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(answer);
  }
  return copy;
}

static void FreeList(void *List)
{
  if (List != NULL)
    ExFreePool(List);
}

/* ---- Sequences ---- */

static void SendRemove(RigPnpDevice *Node, PDRIVER_OBJECT *Driver)
{
  PnpCallSimple(Node, IRP_MN_REMOVE_DEVICE);
  InterfacesDeviceRemoved(Node->Pdo);
  *Driver = Node->Driver;
  Node->Driver = NULL;
  Node->State = RigPnpRemoved;
}

/* Removes the stacks of Target and everything below it, children first.
 * The nodes below Target go from the tree; Target too when DeleteTarget. */
static void SetDeparting(RigPnpDevice *Target, bool Departing)
{
  HostLockEnter(&HandleLock);
  Target->Departing = Departing;
  HostLockLeave(&HandleLock);
}

static void RemoveSubtree(RigPnpDevice *Target, bool DeleteTarget)
{
  SetDeparting(Target, true);
  std::vector<RigPnpDevice *> nodes;
  PnpSubtreeChildrenFirst(Target, &nodes);
  for (RigPnpDevice *node : nodes) {
    PDRIVER_OBJECT driver = NULL;
    bool removable = node->State != RigPnpRemoved && node->State != RigPnpStartFailed && node->State != RigPnpDeleted;
    if (removable)
      SendRemove(node, &driver);
    /* Its children were removed before it; they go with it. */
    while (!node->Children.empty())
      NodeDelete(node->Children.back());
    UnloadIfUnused(driver);
  }
  if (DeleteTarget)
    NodeDelete(Target);
  SetDeparting(Target, false);
}

static NTSTATUS StartStack(RigPnpDevice *Node, bool RequeryRequirements)
{
  if (RequeryRequirements)
    QueryRequirements(Node);
  PIO_RESOURCE_REQUIREMENTS_LIST requirements = FilterRequirements(Node);
  PCM_RESOURCE_LIST raw = BuildResources(requirements, false);
  PCM_RESOURCE_LIST translated = BuildResources(requirements, true);
  FreeList(requirements);
  if (Node->StartFaults & RIG_PNP_START_NO_RAW_LIST) {
    FreeList(raw);
    raw = NULL;
  }
  if (Node->StartFaults & RIG_PNP_START_NO_TRANSLATED_LIST) {
    FreeList(translated);
    translated = NULL;
  }
  IO_STACK_LOCATION s = {};
  s.Parameters.StartDevice.AllocatedResources = raw;
  s.Parameters.StartDevice.AllocatedResourcesTranslated = translated;
  NTSTATUS status = PnpCall(Node, IRP_MN_START_DEVICE, 0, &s, 0, NULL);
  FreeList(raw);
  FreeList(translated);
  Node->StartStatus = NT_SUCCESS(status) ? STATUS_SUCCESS : status;
  if (!NT_SUCCESS(status)) {
    /* A failed start is followed by the removal of the stack. */
    RemoveSubtree(Node, false);
    Node->State = RigPnpStartFailed;
    return status;
  }
  Node->State = RigPnpStarted;
  QueryCapabilities(Node);
  ULONG_PTR state = 0;
  if (NT_SUCCESS(PnpCall(Node, IRP_MN_QUERY_PNP_DEVICE_STATE, 0, NULL, 0, &state)))
    Node->DeviceState = (PNP_DEVICE_STATE)state;
  PnpEnumerateRelations(Node);
  return STATUS_SUCCESS;
}

NTSTATUS PnpAddAndStart(RigPnpDevice *Node)
{
  switch (Node->State) {
  case RigPnpEnumerated:
  case RigPnpRemoved:
  case RigPnpStartFailed: {
    /* A device that ran before asks for its resources afresh. */
    bool first = Node->State == RigPnpEnumerated;
    NTSTATUS status = AddDriver(Node);
    if (!NT_SUCCESS(status)) {
      Node->StartStatus = status;
      return status;
    }
    return StartStack(Node, !first);
  }
  case RigPnpAdded:
    return StartStack(Node, false);
  case RigPnpStopped:
    return StartStack(Node, true);
  default:
    return STATUS_INVALID_DEVICE_STATE;
  }
}

static void SurpriseRemoveSubtree(RigPnpDevice *Target)
{
  std::vector<RigPnpDevice *> nodes;
  PnpSubtreeChildrenFirst(Target, &nodes);
  for (RigPnpDevice *node : nodes) {
    if (PnpHasStack(node) && node->State != RigPnpSurpriseRemoved) {
      PnpCallSimple(node, IRP_MN_SURPRISE_REMOVAL);
      node->State = RigPnpSurpriseRemoved;
    }
  }
}

/* Surprise removal, and the removal at once or at the last handle's close:
 * the count and the choice are taken together, so that a handle closed
 * meanwhile either finds RemoveWhenClosed or left no count behind. */
void PnpSurpriseRemove(RigPnpDevice *Target)
{
  SurpriseRemoveSubtree(Target);
  HostLockEnter(&HandleLock);
  bool unused = Target->UserHandles == 0;
  if (unused)
    Target->Departing = true;
  else
    Target->RemoveWhenClosed = true;
  HostLockLeave(&HandleLock);
  if (unused)
    RemoveSubtree(Target, !Target->Reported);
}

/* A device that its bus no longer reports. */
static void DeviceGone(RigPnpDevice *Node)
{
  if (Node->RemoveWhenClosed)
    return; /* already on its way out */
  bool started = false;
  std::vector<RigPnpDevice *> nodes;
  PnpSubtreeChildrenFirst(Node, &nodes);
  for (RigPnpDevice *n : nodes)
    started = started || (PnpHasStack(n) && n->State != RigPnpAdded);
  if (started)
    PnpSurpriseRemove(Node);
  else
    RemoveSubtree(Node, true);
}

/* Deals with the children of a node after its relations changed: those
 * gone are removed, new ones identified, and those with a driver started. */
static void ProcessChildren(RigPnpDevice *Node)
{
  std::vector<RigPnpDevice *> children = Node->Children;
  for (RigPnpDevice *child : children)
    if (!child->Reported)
      DeviceGone(child);
  children = Node->Children;
  for (RigPnpDevice *child : children)
    if (child->Reported && !child->Identified && child->State == RigPnpEnumerated)
      Identify(child);
  for (RigPnpDevice *child : children)
    if (child->Reported && child->Identified && child->State == RigPnpEnumerated && DriverFor(child) != NULL)
      PnpAddAndStart(child);
}

static RigPnpDevice *ChildWithPdo(RigPnpDevice *Node, PDEVICE_OBJECT Pdo)
{
  for (RigPnpDevice *child : Node->Children)
    if (child->Pdo == Pdo)
      return child;
  return NULL;
}

NTSTATUS PnpEnumerateRelations(RigPnpDevice *Node)
{
  IO_STACK_LOCATION s = {};
  s.Parameters.QueryDeviceRelations.Type = BusRelations;
  ULONG_PTR answer = 0;
  NTSTATUS status = PnpCall(Node, IRP_MN_QUERY_DEVICE_RELATIONS, BusRelations, &s, 0, &answer);
  Node->RelationsInvalid = false;
  if (!NT_SUCCESS(status))
    return status; /* not a bus, or it failed: the children stay as they are */
  for (RigPnpDevice *child : Node->Children)
    child->Reported = false;
  PDEVICE_RELATIONS list = reinterpret_cast<PDEVICE_RELATIONS>(answer);
  for (ULONG i = 0; list != NULL && i < list->Count; i++) {
    PDEVICE_OBJECT pdo = list->Objects[i];
    if (ObjectTypeOf(pdo) != &DeviceObjectType) {
      RigBugCheck("PNP_DETECTED_FATAL_ERROR: the bus relations of %ls hold %p, which is no device object",
                  Node->DeviceId.c_str(), pdo);
      continue;
    }
    RigPnpDevice *known = ChildWithPdo(Node, pdo);
    if (known != NULL) {
      known->Reported = true;
      ObjectDereference(pdo); /* the manager holds one already */
    } else if (PnpNodeOf(pdo) != NULL) {
      RigBugCheck("PNP_DETECTED_FATAL_ERROR: device %p reported by %ls belongs to another bus", pdo,
                  Node->DeviceId.c_str());
      ObjectDereference(pdo);
    } else {
      NodeCreate(Node, pdo);
    }
  }
  if (list != NULL)
    ExFreePool(list);
  ProcessChildren(Node);
  return status;
}

/* ---- The rig's buses ---- */

void PnpReportDevice(PDEVICE_OBJECT Pdo)
{
  PnpHold hold;
  ObjectReference(Pdo);
  NodeCreate(Root, Pdo);
  Root->RelationsInvalid = true;
}

void PnpReportDeviceGone(PDEVICE_OBJECT Pdo)
{
  PnpHold hold;
  RigPnpDevice *node = PnpNodeOf(Pdo);
  if (node == NULL || node->Parent != Root)
    return;
  node->Reported = false;
  Root->RelationsInvalid = true;
}

/* A node's parent never changes, and nodes live until the machine shuts
 * down, so the chain of parents may be walked under the handle lock alone. */
bool PnpUserHandleOpening(RigPnpDevice *Node)
{
  HostLockEnter(&HandleLock);
  bool departing = false;
  for (RigPnpDevice *n = Node; n != NULL && !departing; n = n->Parent)
    departing = n->Departing;
  if (!departing)
    for (RigPnpDevice *n = Node; n != NULL; n = n->Parent)
      n->UserHandles++;
  HostLockLeave(&HandleLock);
  return !departing;
}

void PnpUserHandleClosed(RigPnpDevice *Node)
{
  RigPnpDevice *removal = NULL;
  HostLockEnter(&HandleLock);
  for (RigPnpDevice *n = Node; n != NULL; n = n->Parent) {
    if (n->UserHandles > 0)
      n->UserHandles--;
    if (removal == NULL && n->RemoveWhenClosed && n->UserHandles == 0) {
      n->RemoveWhenClosed = false;
      n->Departing = true;
      removal = n;
    }
  }
  HostLockLeave(&HandleLock);
  if (removal == NULL)
    return;
  PnpHold hold;
  if (removal->State != RigPnpDeleted)
    RemoveSubtree(removal, !removal->Reported);
  else
    SetDeparting(removal, false);
}

/* ---- Kernel exports ---- */

RIG_EXPORT VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
  RigPnpDevice *node = PnpNodeOf(DeviceObject);
  if (node == NULL) {
    RigBugCheck("PNP_DETECTED_FATAL_ERROR: IoInvalidateDeviceRelations of %p, which is no enumerated PDO",
                DeviceObject);
    return;
  }
  if (Type == BusRelations)
    node->RelationsInvalid = true; /* enumerated at the next settle */
}

/* ---- What the control interface works with (pnp_control.cpp) ---- */

RigPnpDevice *PnpRoot(void) { return Root; }

const std::vector<RigPnpDevice *> &PnpNodes(void) { return AllNodes; }

void PnpDriverTableRemove(const wchar_t *HardwareId)
{
  for (size_t i = 0; i < DriverTable.size(); i++) {
    if (_wcsicmp(DriverTable[i].HardwareId.c_str(), HardwareId) == 0) {
      DriverTable.erase(DriverTable.begin() + i);
      break;
    }
  }
}

void PnpDriverTableAdd(const wchar_t *HardwareId, const wchar_t *ImagePath, const wchar_t *ServiceName)
{
  DriverTable.push_back(DriverTableEntry{HardwareId, ImagePath, ServiceName});
}

void PnpDriverTableClear(void) { DriverTable.clear(); }

static bool SettleOnce(RigPnpDevice *Node)
{
  if (Node->RelationsInvalid) {
    if (Node == Root) {
      Node->RelationsInvalid = false;
      ProcessChildren(Node);
    } else if (PnpIsRunning(Node)) {
      PnpEnumerateRelations(Node);
    } else {
      Node->RelationsInvalid = false;
    }
    return true;
  }
  std::vector<RigPnpDevice *> children = Node->Children;
  for (RigPnpDevice *child : children)
    if (SettleOnce(child))
      return true;
  return false;
}

void PnpSettle(void)
{
  while (SettleOnce(Root)) {
  }
}

void PnpRemove(RigPnpDevice *Target)
{
  HostLockEnter(&HandleLock);
  Target->RemoveWhenClosed = false;
  HostLockLeave(&HandleLock);
  RemoveSubtree(Target, !Target->Reported);
}

/* ---- Boot and shutdown of the manager and the areas built on it ---- */

static void PnpBoot(void)
{
  ProcessBoot();
  PnpLogReset();
  DriverTable.clear();
  NextSequence = 0;
  Root = NodeCreate(NULL, NULL);
  Root->State = RigPnpStarted;
  Root->Identified = true;
  InterfacesBoot();
  UserIoBoot();
  PowerBoot();
  PciBoot();
}

/* The machine goes down with its devices removed, children first, so that
 * every driver is unloaded with its checks. */
static void PnpShutdown(void)
{
  {
    PnpHold hold;
    std::vector<RigPnpDevice *> children = Root->Children;
    for (size_t i = children.size(); i-- > 0;)
      RemoveSubtree(children[i], true);
  }
  PciShutdown();
  PowerShutdown();
  {
    PnpHold hold;
    for (RigPnpDevice *node : AllNodes)
      delete node;
    AllNodes.clear();
    Root = NULL;
  }
  ProcessShutdown();
}

static BootHook PnpHook = {PnpBoot, PnpShutdown, NULL};
static struct PnpHookRegistration {
  PnpHookRegistration() { BootHookRegister(&PnpHook); }
} PnpHookRegistered;
