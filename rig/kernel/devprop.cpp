/*
 * devprop.cpp - IoGetDeviceProperty: what the plug-and-play manager
 * learnt about a physical device object when it identified it (its
 * identifiers, texts, capabilities and bus information) and the names and
 * keys it gave it.
 */
#include "rig/kernel/pnp_private.h"

#include <string.h>
#include <wchar.h>

#include "rig/kernel/iomgr.h"
#include "rig/kernel/rig_reg.h"
#include "rig/kernel/rig_verifier.h"

/* Capabilities that hold no address or number carry all ones. */
static const ULONG NO_NUMBER = 0xFFFFFFFF;
/* Driver keys are named relative to the class key. */
static const WCHAR CLASS_KEY_MARK[] = L"\\Class\\";
static const ULONG KEY_PATH_CHARS = 512;

/* An answer being put together: its bytes, or why there is none. */
struct PropertyAnswer {
  std::vector<UCHAR> Bytes;
  NTSTATUS Status = STATUS_SUCCESS;
};

static void AnswerBytes(PropertyAnswer *Answer, const void *Data, size_t Bytes)
{
  const UCHAR *b = static_cast<const UCHAR *>(Data);
  Answer->Bytes.assign(b, b + Bytes);
}

static void AnswerString(PropertyAnswer *Answer, const std::wstring &Text)
{
  if (Text.empty()) {
    Answer->Status = STATUS_OBJECT_NAME_NOT_FOUND;
    return;
  }
  AnswerBytes(Answer, Text.c_str(), (Text.size() + 1) * sizeof(WCHAR));
}

static void AnswerStrings(PropertyAnswer *Answer, const std::vector<std::wstring> &Strings)
{
  if (Strings.empty()) {
    Answer->Status = STATUS_OBJECT_NAME_NOT_FOUND;
    return;
  }
  std::wstring all;
  for (const std::wstring &s : Strings) {
    all += s;
    all.push_back(0);
  }
  all.push_back(0);
  AnswerBytes(Answer, all.data(), all.size() * sizeof(WCHAR));
}

static void AnswerNumber(PropertyAnswer *Answer, bool Known, ULONG Value)
{
  if (!Known)
    Answer->Status = STATUS_OBJECT_NAME_NOT_FOUND;
  else
    AnswerBytes(Answer, &Value, sizeof(Value));
}

static std::wstring DriverKeyName(PDEVICE_OBJECT Pdo)
{
  WCHAR path[KEY_PATH_CHARS];
  if (!NT_SUCCESS(RigIoDeviceKeyPath(Pdo, PLUGPLAY_REGKEY_DRIVER, path, KEY_PATH_CHARS)))
    return std::wstring();
  const WCHAR *mark = wcsstr(path, CLASS_KEY_MARK);
  return mark != NULL ? std::wstring(mark + wcslen(CLASS_KEY_MARK)) : std::wstring(path);
}

static void Answer(const RigPnpDevice *Node, DEVICE_REGISTRY_PROPERTY Property, PropertyAnswer *Answer)
{
  const DEVICE_CAPABILITIES &caps = Node->Capabilities;
  const PNP_BUS_INFORMATION &bus = Node->BusInformation;
  switch (Property) {
  case DevicePropertyDeviceDescription:
    AnswerString(Answer, Node->Description);
    break;
  case DevicePropertyHardwareID:
    AnswerStrings(Answer, Node->HardwareIds);
    break;
  case DevicePropertyCompatibleIDs:
    AnswerStrings(Answer, Node->CompatibleIds);
    break;
  case DevicePropertyLocationInformation:
    AnswerString(Answer, Node->Location);
    break;
  case DevicePropertyPhysicalDeviceObjectName:
    AnswerString(Answer, std::wstring(DeviceRecord(Node->Pdo)->NameBuffer));
    break;
  case DevicePropertyEnumeratorName:
    AnswerString(Answer, Node->DeviceId.substr(0, Node->DeviceId.find(L'\\')));
    break;
  case DevicePropertyDriverKeyName:
    AnswerString(Answer, DriverKeyName(Node->Pdo));
    break;
  case DevicePropertyBusTypeGuid:
    if (!Node->HasBusInformation)
      Answer->Status = STATUS_OBJECT_NAME_NOT_FOUND;
    else
      AnswerBytes(Answer, &bus.BusTypeGuid, sizeof(bus.BusTypeGuid));
    break;
  case DevicePropertyLegacyBusType:
    AnswerNumber(Answer, Node->HasBusInformation, (ULONG)bus.LegacyBusType);
    break;
  case DevicePropertyBusNumber:
    AnswerNumber(Answer, Node->HasBusInformation, bus.BusNumber);
    break;
  case DevicePropertyAddress:
    AnswerNumber(Answer, Node->HasCapabilities && caps.Address != NO_NUMBER, caps.Address);
    break;
  case DevicePropertyUINumber:
    AnswerNumber(Answer, Node->HasCapabilities && caps.UINumber != NO_NUMBER, caps.UINumber);
    break;
  case DevicePropertyInstallState: {
    ULONG state = Node->Driver != NULL ? InstallStateInstalled : InstallStateNeedsReinstall;
    AnswerBytes(Answer, &state, sizeof(state));
    break;
  }
  default:
    Answer->Status = STATUS_INVALID_PARAMETER_2;
    break;
  }
}

RIG_EXPORT NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                              ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
  *ResultLength = 0;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    RigBugCheck("IRQL_NOT_LESS_OR_EQUAL: IoGetDeviceProperty at IRQL %u", KeGetCurrentIrql());
    return STATUS_INVALID_LEVEL;
  }
  RigPnpDevice *node = PnpNodeOf(DeviceObject);
  if (node == NULL) {
    RigBugCheck("PNP_DETECTED_FATAL_ERROR: IoGetDeviceProperty of %p, which is no enumerated PDO", DeviceObject);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  PropertyAnswer answer;
  Answer(node, DeviceProperty, &answer);
  if (!NT_SUCCESS(answer.Status))
    return answer.Status;
  *ResultLength = (ULONG)answer.Bytes.size();
  if (BufferLength < answer.Bytes.size())
    return STATUS_BUFFER_TOO_SMALL;
  memcpy(PropertyBuffer, answer.Bytes.data(), answer.Bytes.size());
  return STATUS_SUCCESS;
}
