/*
 * ks_filter.cpp - a subdevice's filter as kernel streaming shows it: the
 * filter file (a create whose name is the subdevice's reference string),
 * the pin properties (count, instances, data flow, data ranges, data
 * intersection through the miniport and the platform's default match,
 * communication, category, name, physical connection), the topology
 * properties (categories, nodes, connections), and every other property
 * routed to the filter's or a node's automation table.
 */
#include "rig/portcls/pc_private.h"

const PCPIN_DESCRIPTOR *PcPinDescriptor(const PCFILTER_DESCRIPTOR *Filter, ULONG Pin)
{
  return reinterpret_cast<const PCPIN_DESCRIPTOR *>(reinterpret_cast<const UCHAR *>(Filter->Pins) +
                                                    (SIZE_T)Pin * Filter->PinSize);
}

const PCNODE_DESCRIPTOR *PcNodeDescriptor(const PCFILTER_DESCRIPTOR *Filter, ULONG Node)
{
  return reinterpret_cast<const PCNODE_DESCRIPTOR *>(reinterpret_cast<const UCHAR *>(Filter->Nodes) +
                                                     (SIZE_T)Node * Filter->NodeSize);
}

BOOLEAN PcGuidMatches(const GUID &A, const GUID &B)
{
  return IsEqualGUID(A, B) || IsEqualGUID(A, GUID_NULL) || IsEqualGUID(B, GUID_NULL);
}

static bool RangeMatches(const KSDATARANGE *A, const KSDATARANGE *B)
{
  return PcGuidMatches(A->MajorFormat, B->MajorFormat) && PcGuidMatches(A->SubFormat, B->SubFormat) &&
         PcGuidMatches(A->Specifier, B->Specifier);
}

BOOLEAN PcFormatMatchesPin(const PCPIN_DESCRIPTOR *Pin, const KSDATAFORMAT *Format)
{
  for (ULONG i = 0; i < Pin->KsPinDescriptor.DataRangesCount; i++)
    if (RangeMatches(Pin->KsPinDescriptor.DataRanges[i], Format))
      return TRUE;
  return FALSE;
}

/* ---- The filter file ---- */

NTSTATUS PcFilterCreate(PcAdapter *Adapter, PIRP Irp)
{
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  PcPort *port = PcSubdeviceOpen(Adapter, &file->FileName);
  if (port == NULL)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  PcFilter *filter = static_cast<PcFilter *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PcFilter), PC_TAG_FILE));
  if (filter == NULL) {
    PcPortRelease(port);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  filter->Header.Kind = PcFileFilter;
  filter->Port = port;
  file->FsContext = filter;
  return STATUS_SUCCESS;
}

NTSTATUS PcFilterClose(PcFilter *Filter)
{
  PcPortRelease(Filter->Port);
  ExFreePoolWithTag(Filter, PC_TAG_FILE);
  return STATUS_SUCCESS;
}

/* ---- Answers of lists ---- */

static ULONG GuidBytes(void *, ULONG) { return sizeof(GUID); }
static const void *GuidItem(void *Context, ULONG I) { return static_cast<const GUID *>(Context) + I; }

struct RangeList {
  const PKSDATARANGE *Ranges;
};
static ULONG RangeBytes(void *Context, ULONG I) { return static_cast<RangeList *>(Context)->Ranges[I]->FormatSize; }
static const void *RangeItem(void *Context, ULONG I) { return static_cast<RangeList *>(Context)->Ranges[I]; }

static ULONG NodeTypeBytes(void *, ULONG) { return sizeof(GUID); }
static const void *NodeTypeItem(void *Context, ULONG I)
{
  const GUID *type = PcNodeDescriptor(static_cast<const PCFILTER_DESCRIPTOR *>(Context), I)->Type;
  return type != NULL ? type : &GUID_NULL;
}

static ULONG ConnectionBytes(void *, ULONG) { return sizeof(KSTOPOLOGY_CONNECTION); }
static const void *ConnectionItem(void *Context, ULONG I)
{
  static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == sizeof(KSTOPOLOGY_CONNECTION), "one layout");
  return static_cast<const PCFILTER_DESCRIPTOR *>(Context)->Connections + I;
}

/* ---- Pin names ---- */

static void GuidText(const GUID &G, WCHAR *Text)
{
  static const WCHAR hex[] = L"0123456789ABCDEF";
  UCHAR bytes[16];
  bytes[0] = (UCHAR)(G.Data1 >> 24);
  bytes[1] = (UCHAR)(G.Data1 >> 16);
  bytes[2] = (UCHAR)(G.Data1 >> 8);
  bytes[3] = (UCHAR)G.Data1;
  bytes[4] = (UCHAR)(G.Data2 >> 8);
  bytes[5] = (UCHAR)G.Data2;
  bytes[6] = (UCHAR)(G.Data3 >> 8);
  bytes[7] = (UCHAR)G.Data3;
  for (int i = 0; i < 8; i++)
    bytes[8 + i] = G.Data4[i];
  WCHAR *t = Text;
  *t++ = L'{';
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      *t++ = L'-';
    *t++ = hex[bytes[i] >> 4];
    *t++ = hex[bytes[i] & 15];
  }
  *t++ = L'}';
  *t = 0;
}

/* The display name of a name identifier, as the system keeps it under
 * MediaCategories\{identifier}\Name. */
static NTSTATUS PinNameValue(PcPropertyCall *Call, const GUID &Name)
{
  WCHAR pathText[120] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\";
  SIZE_T used = wcslen(pathText);
  GuidText(Name, pathText + used);
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, pathText);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  HANDLE key;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
    return STATUS_NOT_FOUND;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, L"Name");
  ULONG bytes = 0;
  NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, NULL, 0, &bytes);
  PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
  if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
    info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, bytes, PC_TAG_FILE));
    status = info != NULL ? ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, bytes, &bytes)
                          : STATUS_INSUFFICIENT_RESOURCES;
  }
  ZwClose(key);
  if (NT_SUCCESS(status) && info->Type != REG_SZ)
    status = STATUS_NOT_FOUND;
  if (NT_SUCCESS(status)) {
    /* The value as a string with its terminator, whether or not it was
     * stored with one. */
    ULONG chars = info->DataLength / sizeof(WCHAR);
    const WCHAR *text = reinterpret_cast<const WCHAR *>(info->Data);
    while (chars > 0 && text[chars - 1] == 0)
      chars--;
    WCHAR *answer = static_cast<WCHAR *>(ExAllocatePoolWithTag(PagedPool, (chars + 1) * sizeof(WCHAR), PC_TAG_FILE));
    if (answer == NULL) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      RtlCopyMemory(answer, text, chars * sizeof(WCHAR));
      answer[chars] = 0;
      status = PcAnswerValue(Call, answer, (chars + 1) * sizeof(WCHAR));
      ExFreePoolWithTag(answer, PC_TAG_FILE);
    }
  } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    status = STATUS_NOT_FOUND;
  }
  if (info != NULL)
    ExFreePoolWithTag(info, PC_TAG_FILE);
  return status;
}

/* ---- Intersection ---- */

static NTSTATUS AnswerFormat(PcPropertyCall *Call, const void *Format, ULONG Bytes)
{
  return PcAnswerValue(Call, Format, Bytes);
}

/* The platform's own match, for miniports that leave it to the port: a
 * wave format within both audio ranges, or the plain format header of the
 * pin's range. */
static NTSTATUS DefaultIntersection(PcPropertyCall *Call, const KSDATARANGE *Client, const KSDATARANGE *Own)
{
  KSDATAFORMAT header = *reinterpret_cast<const KSDATAFORMAT *>(Own);
  if (IsEqualGUID(header.MajorFormat, GUID_NULL))
    header.MajorFormat = Client->MajorFormat;
  if (IsEqualGUID(header.SubFormat, GUID_NULL))
    header.SubFormat = Client->SubFormat;
  if (IsEqualGUID(header.Specifier, GUID_NULL))
    header.Specifier = Client->Specifier;
  header.Flags = 0;
  header.Reserved = 0;
  bool wave = IsEqualGUID(header.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
              Client->FormatSize >= sizeof(KSDATARANGE_AUDIO) && Own->FormatSize >= sizeof(KSDATARANGE_AUDIO);
  if (!wave) {
    header.FormatSize = sizeof(KSDATAFORMAT);
    return AnswerFormat(Call, &header, sizeof(header));
  }
  const KSDATARANGE_AUDIO *c = reinterpret_cast<const KSDATARANGE_AUDIO *>(Client);
  const KSDATARANGE_AUDIO *o = reinterpret_cast<const KSDATARANGE_AUDIO *>(Own);
  ULONG channels = c->MaximumChannels < o->MaximumChannels ? c->MaximumChannels : o->MaximumChannels;
  ULONG bits = c->MaximumBitsPerSample < o->MaximumBitsPerSample ? c->MaximumBitsPerSample : o->MaximumBitsPerSample;
  ULONG rate =
      c->MaximumSampleFrequency < o->MaximumSampleFrequency ? c->MaximumSampleFrequency : o->MaximumSampleFrequency;
  if (channels == 0 ||
      bits < (c->MinimumBitsPerSample > o->MinimumBitsPerSample ? c->MinimumBitsPerSample : o->MinimumBitsPerSample) ||
      rate < (c->MinimumSampleFrequency > o->MinimumSampleFrequency ? c->MinimumSampleFrequency
                                                                    : o->MinimumSampleFrequency))
    return STATUS_NO_MATCH;
  KSDATAFORMAT_WAVEFORMATEX format = {};
  format.DataFormat = header;
  format.DataFormat.FormatSize = sizeof(format);
  format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
  format.WaveFormatEx.nChannels = (WORD)channels;
  format.WaveFormatEx.nSamplesPerSec = rate;
  format.WaveFormatEx.wBitsPerSample = (WORD)bits;
  format.WaveFormatEx.nBlockAlign = (WORD)(channels * ((bits + 7) / 8));
  format.WaveFormatEx.nAvgBytesPerSec = rate * format.WaveFormatEx.nBlockAlign;
  format.DataFormat.SampleSize = format.WaveFormatEx.nBlockAlign;
  return AnswerFormat(Call, &format, sizeof(format));
}

static NTSTATUS Intersection(PcPort *Port, PcPropertyCall *Call, ULONG PinId)
{
  const PCPIN_DESCRIPTOR *pin = PcPinDescriptor(Port->Descriptor, PinId);
  if (Call->InputBytes < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM))
    return STATUS_INVALID_BUFFER_SIZE;
  const KSMULTIPLE_ITEM *list = reinterpret_cast<const KSMULTIPLE_ITEM *>(Call->Input + sizeof(KSP_PIN));
  if (list->Size < sizeof(KSMULTIPLE_ITEM) || list->Size > Call->InputBytes - sizeof(KSP_PIN))
    return STATUS_INVALID_BUFFER_SIZE;
  const UCHAR *at = reinterpret_cast<const UCHAR *>(list + 1);
  const UCHAR *end = reinterpret_cast<const UCHAR *>(list) + list->Size;
  for (ULONG i = 0; i < list->Count; i++) {
    const KSDATARANGE *client = reinterpret_cast<const KSDATARANGE *>(at);
    if ((SIZE_T)(end - at) < sizeof(KSDATARANGE) || client->FormatSize < sizeof(KSDATARANGE) ||
        client->FormatSize > (SIZE_T)(end - at))
      return STATUS_INVALID_BUFFER_SIZE;
    for (ULONG r = 0; r < pin->KsPinDescriptor.DataRangesCount; r++) {
      PKSDATARANGE own = pin->KsPinDescriptor.DataRanges[r];
      if (!RangeMatches(client, own))
        continue;
      ULONG resultBytes = 0;
      NTSTATUS status =
          Port->Miniport->DataRangeIntersection(PinId, const_cast<PKSDATARANGE>(client), own, Call->ValueBytes,
                                                Call->ValueBytes > 0 ? Call->Value : NULL, &resultBytes);
      if (status == STATUS_NOT_IMPLEMENTED)
        status = DefaultIntersection(Call, client, own);
      else
        Call->Information = resultBytes;
      if (status != STATUS_NO_MATCH) {
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW)
          Call->Information = 0;
        return status;
      }
    }
    at += (client->FormatSize + 7) & ~7u;
  }
  return STATUS_NO_MATCH;
}

/* ---- The pin and topology property sets ---- */

static NTSTATUS PhysicalConnection(PcPort *Port, PcPropertyCall *Call, ULONG PinId)
{
  PcPort *other = NULL;
  ULONG otherPin = 0;
  if (!PcPhysicalConnectionOf(Port, PinId, &other, &otherPin))
    return STATUS_NOT_FOUND;
  const ULONG chars = 512;
  ULONG bytes = FIELD_OFFSET(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) + chars * sizeof(WCHAR);
  PKSPIN_PHYSICALCONNECTION answer =
      static_cast<PKSPIN_PHYSICALCONNECTION>(ExAllocatePoolWithTag(PagedPool, bytes, PC_TAG_FILE));
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  ULONG length = 0;
  if (answer != NULL && !PcSubdeviceLink(other, answer->SymbolicLinkName, chars, &length))
    status = STATUS_NOT_FOUND; /* the other filter is not registered now */
  else if (answer != NULL && length >= chars)
    status = STATUS_NAME_TOO_LONG;
  else if (answer != NULL) {
    answer->Pin = otherPin;
    answer->Size = FIELD_OFFSET(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) + (length + 1) * sizeof(WCHAR);
    status = PcAnswerValue(Call, answer, answer->Size);
  }
  if (answer != NULL)
    ExFreePoolWithTag(answer, PC_TAG_FILE);
  PcPortRelease(other);
  return status;
}

static NTSTATUS PinProperty(PcPort *Port, PcPropertyCall *Call)
{
  const PCFILTER_DESCRIPTOR *d = Port->Descriptor;
  if ((Call->Flags & KSPROPERTY_TYPE_GET) == 0)
    return STATUS_INVALID_DEVICE_REQUEST;
  ULONG id = Call->Property->Id;
  if (id == KSPROPERTY_PIN_CTYPES) {
    ULONG count = d->PinCount;
    return PcAnswerValue(Call, &count, sizeof(count));
  }
  if (Call->InputBytes < sizeof(KSP_PIN))
    return STATUS_INVALID_BUFFER_SIZE;
  ULONG pinId = reinterpret_cast<const KSP_PIN *>(Call->Input)->PinId;
  if (pinId >= d->PinCount)
    return STATUS_INVALID_PARAMETER;
  const PCPIN_DESCRIPTOR *pin = PcPinDescriptor(d, pinId);
  const KSPIN_DESCRIPTOR &ks = pin->KsPinDescriptor;
  switch (id) {
  case KSPROPERTY_PIN_CINSTANCES: {
    KSPIN_CINSTANCES instances = {pin->MaxFilterInstanceCount, Port->PinInstances[pinId]};
    return PcAnswerValue(Call, &instances, sizeof(instances));
  }
  case KSPROPERTY_PIN_DATAFLOW: {
    KSPIN_DATAFLOW flow = ks.DataFlow;
    return PcAnswerValue(Call, &flow, sizeof(flow));
  }
  case KSPROPERTY_PIN_COMMUNICATION: {
    KSPIN_COMMUNICATION communication = ks.Communication;
    return PcAnswerValue(Call, &communication, sizeof(communication));
  }
  case KSPROPERTY_PIN_DATARANGES: {
    RangeList ranges = {ks.DataRanges};
    return PcAnswerMultiple(Call, ks.DataRangesCount, RangeBytes, RangeItem, &ranges, 8);
  }
  case KSPROPERTY_PIN_DATAINTERSECTION:
    return Intersection(Port, Call, pinId);
  case KSPROPERTY_PIN_CATEGORY:
    if (ks.Category == NULL)
      return STATUS_NOT_FOUND;
    return PcAnswerValue(Call, ks.Category, sizeof(GUID));
  case KSPROPERTY_PIN_NAME: {
    const GUID *name = ks.Name != NULL ? ks.Name : ks.Category;
    return name != NULL ? PinNameValue(Call, *name) : STATUS_NOT_FOUND;
  }
  case KSPROPERTY_PIN_PHYSICALCONNECTION:
    return PhysicalConnection(Port, Call, pinId);
  default:
    return STATUS_NOT_FOUND;
  }
}

static NTSTATUS TopologyProperty(PcPort *Port, PcPropertyCall *Call)
{
  const PCFILTER_DESCRIPTOR *d = Port->Descriptor;
  if ((Call->Flags & KSPROPERTY_TYPE_GET) == 0)
    return STATUS_INVALID_DEVICE_REQUEST;
  switch (Call->Property->Id) {
  case KSPROPERTY_TOPOLOGY_CATEGORIES: {
    GUID categories[PC_MAX_LINKS];
    ULONG count = PcFilterCategories(Port, categories);
    return PcAnswerMultiple(Call, count, GuidBytes, GuidItem, categories, 0);
  }
  case KSPROPERTY_TOPOLOGY_NODES:
    return PcAnswerMultiple(Call, d->NodeCount, NodeTypeBytes, NodeTypeItem, const_cast<PCFILTER_DESCRIPTOR *>(d), 0);
  case KSPROPERTY_TOPOLOGY_CONNECTIONS:
    return PcAnswerMultiple(Call, d->ConnectionCount, ConnectionBytes, ConnectionItem,
                            const_cast<PCFILTER_DESCRIPTOR *>(d), 0);
  default:
    return STATUS_NOT_FOUND;
  }
}

static NTSTATUS FilterPropertyCall(void *Context, PcPropertyCall *Call, PIRP Irp)
{
  PcPort *port = static_cast<PcFilter *>(Context)->Port;
  PcPortLock(port);
  NTSTATUS status;
  const PCFILTER_DESCRIPTOR *d = port->Descriptor;
  if (port->Miniport == NULL || d == NULL) {
    status = STATUS_DEVICE_REMOVED; /* the subdevice was unregistered */
  } else if (Call->Flags & KSPROPERTY_TYPE_TOPOLOGY) {
    if (Call->InputBytes < sizeof(KSNODEPROPERTY)) {
      status = STATUS_INVALID_BUFFER_SIZE;
    } else {
      ULONG node = reinterpret_cast<const KSNODEPROPERTY *>(Call->Input)->NodeId;
      status = node < d->NodeCount ? PcAutomationProperty(Call, PcNodeDescriptor(d, node)->AutomationTable,
                                                          port->Miniport, NULL, node, sizeof(KSNODEPROPERTY), Irp)
                                   : STATUS_INVALID_PARAMETER;
    }
  } else if (IsEqualGUID(Call->Property->Set, KSPROPSETID_Pin)) {
    status = PinProperty(port, Call);
  } else if (IsEqualGUID(Call->Property->Set, KSPROPSETID_Topology)) {
    status = TopologyProperty(port, Call);
  } else {
    status = PcAutomationProperty(Call, d->AutomationTable, port->Miniport, NULL, ULONG(-1), sizeof(KSPROPERTY), Irp);
  }
  PcPortUnlock(port);
  return status;
}

NTSTATUS PcFilterProperty(PcFilter *Filter, PIRP Irp) { return PcPropertyRequest(Irp, FilterPropertyCall, Filter); }
