/*
 * ks_client.cpp - the kernel-streaming client (see ks_client.h).
 */
#include <windows.h>
#include <mmreg.h>
#include <setupapi.h>
#include <ks.h>
#include <ksmedia.h>

#include "rig/hosts/ksclient/ks_client.h"

#include <string.h>

// Wraps SetupAPI enumeration and blocking device control calls for one client of an audio filter.
// A path found here is opened as a filter handle, which serves the pin and topology reads and the
// format intersection, and from which a pin handle is created for state, position and streaming.
// Property requests all pass through KsProperty, and answers of unknown length go through
// SizedGet, which asks for the size first. No state is kept between calls: handles belong to the
// caller, who closes them with KsClose.
DWORD KsFindFilters(const GUID &Category, std::vector<std::wstring> *Paths)
{
  Paths->clear();
  HDEVINFO set = SetupDiGetClassDevsW(&Category, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE)
    return GetLastError();
  SP_DEVICE_INTERFACE_DATA data = {};
  data.cbSize = sizeof(data);
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, NULL, &Category, i, &data); i++) {
    DWORD needed = 0;
    // Called without a buffer only to learn the size, so its failure is expected and only needed
    // is looked at.
    SetupDiGetDeviceInterfaceDetailW(set, &data, NULL, 0, &needed, NULL);
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
      continue;
    std::vector<BYTE> buffer(needed);
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    // SetupAPI wants the size of the fixed structure here, not that of the buffer; with any other
    // value the call fails.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, NULL, NULL))
      Paths->push_back(detail->DevicePath);
  }
  // The loop ends on a failed enumeration, and running out of items is the normal end. The code is
  // read before the list is destroyed, as that call may overwrite it.
  DWORD error = GetLastError();
  SetupDiDestroyDeviceInfoList(set);
  return error == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : error;
}

std::wstring KsFilterName(const std::wstring &Path)
{
  size_t slash = Path.rfind(L'\\');
  // A path without a backslash is returned whole; one that ends in a\Wave gives Wave.
  return slash == std::wstring::npos ? Path : Path.substr(slash + 1);
}

// Opened without the overlapped flag, so device controls on the handle return only once the
// request is complete.
DWORD KsOpenFilter(const std::wstring &Path, HANDLE *Filter)
{
  *Filter =
      CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  return *Filter != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
}

void KsClose(HANDLE Object)
{
  // Both empty values occur: a failed CreateFileW leaves INVALID_HANDLE_VALUE, while pin creation
  // starts from NULL.
  if (Object != NULL && Object != INVALID_HANDLE_VALUE)
    CloseHandle(Object);
}

DWORD KsProperty(HANDLE Object, const void *Request, ULONG RequestBytes, void *Value, ULONG ValueBytes, ULONG *Returned)
{
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(Object, IOCTL_KS_PROPERTY, const_cast<void *>(Request), RequestBytes, Value, ValueBytes,
                            &returned, NULL);
  // Stored on failure too, because SizedGet needs the count that comes with ERROR_MORE_DATA.
  if (Returned != NULL)
    *Returned = returned;
  return ok ? ERROR_SUCCESS : GetLastError();
}

static KSP_PIN PinRequest(ULONG Pin, ULONG Id)
{
  KSP_PIN request = {};
  request.Property.Set = KSPROPSETID_Pin;
  request.Property.Id = Id;
  request.Property.Flags = KSPROPERTY_TYPE_GET;
  request.PinId = Pin;
  return request;
}

/* A GET whose size is asked first. */
static DWORD SizedGet(HANDLE Object, const void *Request, ULONG RequestBytes, std::vector<BYTE> *Value)
{
  ULONG needed = 0;
  DWORD error = KsProperty(Object, Request, RequestBytes, NULL, 0, &needed);
  Value->clear();
  // Success without a buffer means that the answer has no bytes, so the empty vector is the
  // result.
  if (error == ERROR_SUCCESS)
    return ERROR_SUCCESS;
  if (error != ERROR_MORE_DATA || needed == 0)
    return error;
  Value->resize(needed);
  ULONG returned = 0;
  error = KsProperty(Object, Request, RequestBytes, Value->data(), needed, &returned);
  // Cut to the bytes really answered, since callers take size() as the limit for parsing; a
  // failure leaves the vector empty.
  Value->resize(error == ERROR_SUCCESS ? returned : 0);
  return error;
}

DWORD KsPinProperty(HANDLE Filter, ULONG Pin, ULONG Id, std::vector<BYTE> *Value)
{
  KSP_PIN request = PinRequest(Pin, Id);
  return SizedGet(Filter, &request, sizeof(request), Value);
}

// For answers of a fixed size: T must be the property's own answer type, as its size is the buffer
// size sent.
template <typename T> static DWORD FixedPinGet(HANDLE Filter, ULONG Pin, ULONG Id, T *Value)
{
  KSP_PIN request = PinRequest(Pin, Id);
  return KsProperty(Filter, &request, sizeof(request), Value, sizeof(*Value), NULL);
}

DWORD KsPinCount(HANDLE Filter, ULONG *Count)
{
  KSPROPERTY request = {KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  return KsProperty(Filter, &request, sizeof(request), Count, sizeof(*Count), NULL);
}

/* The items of a KSMULTIPLE_ITEM answer, each of ItemBytes. */
template <typename T> static DWORD MultipleItems(const std::vector<BYTE> &Answer, std::vector<T> *Items)
{
  Items->clear();
  if (Answer.size() < sizeof(KSMULTIPLE_ITEM))
    return ERROR_INVALID_DATA;
  const KSMULTIPLE_ITEM *list = reinterpret_cast<const KSMULTIPLE_ITEM *>(Answer.data());
  if (list->Size > Answer.size() || (list->Size - sizeof(KSMULTIPLE_ITEM)) / sizeof(T) < list->Count)
    return ERROR_INVALID_DATA;
  // The items start right behind the header and are copied, so they stay valid after Answer is
  // reused.
  const T *first = reinterpret_cast<const T *>(list + 1);
  Items->assign(first, first + list->Count);
  return ERROR_SUCCESS;
}

DWORD KsReadPin(HANDLE Filter, ULONG Pin, KsPinInfo *Info)
{
  *Info = KsPinInfo();
  // These four properties are required: the first failure skips the rest and is returned.
  DWORD error = FixedPinGet(Filter, Pin, KSPROPERTY_PIN_DATAFLOW, &Info->DataFlow);
  if (error == ERROR_SUCCESS)
    error = FixedPinGet(Filter, Pin, KSPROPERTY_PIN_COMMUNICATION, &Info->Communication);
  if (error == ERROR_SUCCESS)
    error = FixedPinGet(Filter, Pin, KSPROPERTY_PIN_CINSTANCES, &Info->Instances);
  if (error == ERROR_SUCCESS)
    error = FixedPinGet(Filter, Pin, KSPROPERTY_PIN_CATEGORY, &Info->Category);
  if (error != ERROR_SUCCESS)
    return error;
  std::vector<BYTE> value;
  // The name is optional, so an error only leaves it empty. The size counts the terminating zero:
  // 10 bytes are 5 characters, of which 4 are kept. The size check keeps the subtraction from
  // going below zero.
  if (KsPinProperty(Filter, Pin, KSPROPERTY_PIN_NAME, &value) == ERROR_SUCCESS && value.size() >= sizeof(wchar_t))
    Info->Name.assign(reinterpret_cast<const wchar_t *>(value.data()), value.size() / sizeof(wchar_t) - 1);
  error = KsPinProperty(Filter, Pin, KSPROPERTY_PIN_DATARANGES, &value);
  if (error != ERROR_SUCCESS)
    return error;
  if (value.size() < sizeof(KSMULTIPLE_ITEM))
    return ERROR_INVALID_DATA;
  const KSMULTIPLE_ITEM *list = reinterpret_cast<const KSMULTIPLE_ITEM *>(value.data());
  size_t at = sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < list->Count; i++) {
    if (at + sizeof(KSDATARANGE) > value.size())
      return ERROR_INVALID_DATA;
    const KSDATARANGE *range = reinterpret_cast<const KSDATARANGE *>(value.data() + at);
    // A range must hold at least its fixed part, so that the walk moves forward, and must end
    // inside the answer.
    if (range->FormatSize < sizeof(KSDATARANGE) || at + range->FormatSize > value.size())
      return ERROR_INVALID_DATA;
    Info->Ranges.emplace_back(value.data() + at, value.data() + at + range->FormatSize);
    // The next range starts on an 8-byte boundary: after one of 84 bytes the step is 88, after one
    // of 64 it is 64. The padding is not copied into Ranges.
    at += (range->FormatSize + 7) & ~7u;
  }
  // Also optional: without an answer the pin counts as unconnected and the read still succeeds.
  if (KsPinProperty(Filter, Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, &value) == ERROR_SUCCESS &&
      value.size() > sizeof(KSPIN_PHYSICALCONNECTION)) {
    const KSPIN_PHYSICALCONNECTION *c = reinterpret_cast<const KSPIN_PHYSICALCONNECTION *>(value.data());
    std::wstring link = c->SymbolicLinkName;
    /* The kernel's \??\ form, as a program opens it. */
    if (link.compare(0, 4, L"\\??\\") == 0)
      link = L"\\\\?\\" + link.substr(4);
    Info->Connected = true;
    Info->ConnectedPath = link;
    Info->ConnectedPin = c->Pin;
  }
  return ERROR_SUCCESS;
}

DWORD KsReadTopology(HANDLE Filter, KsTopology *Topology)
{
  *Topology = KsTopology();
  std::vector<BYTE> value;
  KSPROPERTY request = {KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES, KSPROPERTY_TYPE_GET};
  DWORD error = SizedGet(Filter, &request, sizeof(request), &value);
  if (error == ERROR_SUCCESS)
    error = MultipleItems(value, &Topology->Categories);
  // The same request is sent again with only the Id changed. Once a step fails the later ones are
  // skipped, but lists already read stay filled.
  request.Id = KSPROPERTY_TOPOLOGY_NODES;
  if (error == ERROR_SUCCESS)
    error = SizedGet(Filter, &request, sizeof(request), &value);
  if (error == ERROR_SUCCESS)
    error = MultipleItems(value, &Topology->Nodes);
  request.Id = KSPROPERTY_TOPOLOGY_CONNECTIONS;
  if (error == ERROR_SUCCESS)
    error = SizedGet(Filter, &request, sizeof(request), &value);
  if (error == ERROR_SUCCESS)
    error = MultipleItems(value, &Topology->Connections);
  return error;
}

DWORD KsIntersect(HANDLE Filter, ULONG Pin, const KSDATARANGE *Range, std::vector<BYTE> *Format)
{
  // The request is the pin, a list header and the range, back to back. The list's Size counts
  // header and range but not the pin: a 64-byte range gives Size 72 and Count 1.
  std::vector<BYTE> request(sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) + Range->FormatSize);
  KSP_PIN pin = PinRequest(Pin, KSPROPERTY_PIN_DATAINTERSECTION);
  KSMULTIPLE_ITEM list = {(ULONG)(sizeof(KSMULTIPLE_ITEM) + Range->FormatSize), 1};
  memcpy(request.data(), &pin, sizeof(pin));
  memcpy(request.data() + sizeof(pin), &list, sizeof(list));
  memcpy(request.data() + sizeof(pin) + sizeof(list), Range, Range->FormatSize);
  return SizedGet(Filter, request.data(), (ULONG)request.size(), Format);
}

DWORD KsCreatePinWithFormat(HANDLE Filter, ULONG Pin, const KSDATAFORMAT *Format, ACCESS_MASK Access, HANDLE *PinHandle)
{
  // The format must directly follow the connect structure, so both share one buffer. FormatSize
  // has to cover the whole format, including what follows KSDATAFORMAT, or the tail is not sent.
  std::vector<BYTE> connect(sizeof(KSPIN_CONNECT) + Format->FormatSize);
  KSPIN_CONNECT *c = reinterpret_cast<KSPIN_CONNECT *>(connect.data());
  c->Interface.Set = KSINTERFACESETID_Standard;
  c->Interface.Id = KSINTERFACE_STANDARD_STREAMING;
  c->Medium.Set = KSMEDIUMSETID_Standard;
  c->Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
  c->PinId = Pin;
  // No peer pin: the program itself supplies or takes the data.
  c->PinToHandle = NULL;
  c->Priority.PriorityClass = KSPRIORITY_NORMAL;
  c->Priority.PrioritySubClass = 1;
  memcpy(c + 1, Format, Format->FormatSize);
  *PinHandle = NULL;
  // KsCreatePin returns its error code directly, so GetLastError is not needed.
  return KsCreatePin(Filter, c, Access, PinHandle);
}

DWORD KsSetState(HANDLE Pin, KSSTATE State)
{
  // The state travels as the value, not in the request, and goes to a pin handle, not to the
  // filter's.
  KSPROPERTY request = {KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
  return KsProperty(Pin, &request, sizeof(request), &State, sizeof(State), NULL);
}

DWORD KsGetState(HANDLE Pin, KSSTATE *State)
{
  KSPROPERTY request = {KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
  return KsProperty(Pin, &request, sizeof(request), State, sizeof(*State), NULL);
}

DWORD KsGetPosition(HANDLE Pin, KSAUDIO_POSITION *Position)
{
  KSPROPERTY request = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
  return KsProperty(Pin, &request, sizeof(request), Position, sizeof(*Position), NULL);
}

static DWORD Stream(HANDLE Pin, ULONG Code, KSSTREAM_HEADER *Header)
{
  DWORD returned = 0;
  // The header is passed as the output buffer in both directions, which lets the driver write the
  // used byte count back into it.
  return DeviceIoControl(Pin, Code, NULL, 0, Header, sizeof(*Header), &returned, NULL) ? ERROR_SUCCESS : GetLastError();
}

DWORD KsWriteStream(HANDLE Pin, const void *Data, ULONG Bytes)
{
  KSSTREAM_HEADER header = {};
  header.Size = sizeof(header);
  // FrameExtent is the size of the buffer and DataUsed the valid part of it; for a write the two
  // are equal.
  header.FrameExtent = Bytes;
  header.DataUsed = Bytes;
  header.Data = const_cast<void *>(Data);
  return Stream(Pin, IOCTL_KS_WRITE_STREAM, &header);
}

DWORD KsReadStream(HANDLE Pin, void *Data, ULONG Bytes, ULONG *Used)
{
  KSSTREAM_HEADER header = {};
  header.Size = sizeof(header);
  header.FrameExtent = Bytes;
  // DataUsed stays zero on the way in; the driver sets it to what it captured.
  header.Data = Data;
  DWORD error = Stream(Pin, IOCTL_KS_READ_STREAM, &header);
  *Used = error == ERROR_SUCCESS ? header.DataUsed : 0;
  return error;
}

KSDATAFORMAT_WAVEFORMATEX KsPcmFormat(ULONG Rate, USHORT Channels, USHORT Bits)
{
  KSDATAFORMAT_WAVEFORMATEX f = {};
  f.DataFormat.FormatSize = sizeof(f);
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  f.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
  f.WaveFormatEx.nChannels = Channels;
  f.WaveFormatEx.nSamplesPerSec = Rate;
  f.WaveFormatEx.wBitsPerSample = Bits;
  // Bytes of one frame over all channels: 2 channels of 16 bits give 4, and at 48000 Hz 192000
  // bytes per second.
  f.WaveFormatEx.nBlockAlign = (WORD)(Channels * Bits / 8);
  f.WaveFormatEx.nAvgBytesPerSec = Rate * f.WaveFormatEx.nBlockAlign;
  f.DataFormat.SampleSize = f.WaveFormatEx.nBlockAlign;
  return f;
}
