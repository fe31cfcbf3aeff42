/*
 * asio_host.cpp - finding, registering, creating and describing an ASIO
 * driver as a host program does.
 */
#include "rig/hosts/asiohost/asio_host.h"

#include <objbase.h>

#include <stdio.h>

#include <algorithm>

// Registers an ASIO driver as a COM server in the registry, finds and creates it, and turns its
// answers into text. Registration has two halves, a class key under HKEY_CLASSES_ROOT and a driver
// key under HKEY_LOCAL_MACHINE that names the class. Two process-wide lists record which of these
// keys were created here, and HostUnregisterDriver relies on them. The usual path is
// HostFindDriver for the class, HostCreateDriver for the object, HostDescribe to query it and
// HostFormat to print the result. COM must already be initialised on the calling thread before a
// driver is created.
static const char CLASSES_KEY[] = "CLSID";
static const char SERVER_SUBKEY[] = "InprocServer32";
static const char THREADING_MODEL[] = "Apartment";

/* Rates a host commonly asks about. */
static const ASIOSampleRate CANDIDATE_RATES[] = {8000,  11025, 16000, 22050,  32000, 44100,
                                                 48000, 88200, 96000, 176400, 192000};

// Number of clock entries offered to the driver, and the most that a description keeps.
static const long CLOCK_ROOM = 4;

static std::string ClassString(const CLSID &ClassId)
{
  // A class ID in braces is 38 characters plus the terminator, so 40 is enough; all of them are
  // ASCII and take one byte each in the narrow copy.
  wchar_t wide[40];
  char narrow[40];
  StringFromGUID2(ClassId, wide, 40);
  WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof(narrow), NULL, NULL);
  return narrow;
}

static bool SetString(HKEY Key, const char *Name, const std::string &Value)
{
  // The size of a REG_SZ value counts its terminator: "Apartment" is 9 characters and is stored as
  // 10 bytes. A NULL Name sets the key's default value.
  return RegSetValueExA(Key, Name, 0, REG_SZ, reinterpret_cast<const BYTE *>(Value.c_str()), (DWORD)Value.size() + 1) ==
         ERROR_SUCCESS;
}

static bool SetString(HKEY Root, const std::string &Path, const char *Name, const std::string &Value)
{
  HKEY key;
  // Creates any missing keys along Path, which is how the server subkey comes into being under the
  // class key.
  if (RegCreateKeyExA(Root, Path.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL, &key, NULL) !=
      ERROR_SUCCESS)
    return false;
  bool set = SetString(key, Name, Value);
  RegCloseKey(key);
  return set;
}

static std::string GetString(HKEY Root, const std::string &Path, const char *Name)
{
  char text[MAX_PATH];
  DWORD bytes = sizeof(text);
  // RegGetValueA terminates the text. A missing value, one of another type and one too long for
  // the buffer all come back as an empty string, so callers cannot tell them apart.
  if (RegGetValueA(Root, Path.c_str(), Name, RRF_RT_REG_SZ, NULL, text, &bytes) != ERROR_SUCCESS)
    return std::string();
  return text;
}

static std::string ClassPath(const CLSID &ClassId) { return std::string(CLASSES_KEY) + "\\" + ClassString(ClassId); }

static std::string DriverPath(const char *Name) { return std::string(HOST_DRIVERS_KEY) + "\\" + Name; }

/* The keys this process has made: only these are removed again. */
static std::vector<std::string> MadeClasses, MadeDrivers;

static void Remember(std::vector<std::string> *Made, const std::string &Path)
{
  // Each path is kept once, so the single erase in DeleteMade forgets it completely.
  if (std::find(Made->begin(), Made->end(), Path) == Made->end())
    Made->push_back(Path);
}

/* Makes the key Path unless it exists; true when this call made it. */
static bool MakeKey(HKEY Root, const std::string &Path, bool *Made)
{
  HKEY key;
  DWORD disposition = 0;
  // The return value tells whether the key now exists; *Made tells whether this call created it,
  // and is written only on success.
  if (RegCreateKeyExA(Root, Path.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL, &key, &disposition) !=
      ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  *Made = disposition == REG_CREATED_NEW_KEY;
  return true;
}

/* A registration that is already there (an installed driver, or this
 * one's from an earlier run) is left as it is; it serves only when it
 * names the same server and class. */
bool HostRegisterDriver(const char *Name, const CLSID &ClassId, const char *DllPath)
{
  std::string classPath = ClassPath(ClassId);
  std::string serverPath = classPath + "\\" + SERVER_SUBKEY;
  std::string driverPath = DriverPath(Name);
  bool madeClass = false, madeDriver = false;
  if (!MakeKey(HKEY_CLASSES_ROOT, classPath, &madeClass))
    return false;
  if (madeClass) {
    // Noted before the values are written, so if one of them fails HostUnregisterDriver can still
    // remove the half-filled key.
    Remember(&MadeClasses, classPath);
    if (!SetString(HKEY_CLASSES_ROOT, classPath, NULL, Name) ||
        !SetString(HKEY_CLASSES_ROOT, serverPath, NULL, DllPath) ||
        !SetString(HKEY_CLASSES_ROOT, serverPath, "ThreadingModel", THREADING_MODEL))
      return false;
  } else if (lstrcmpiA(GetString(HKEY_CLASSES_ROOT, serverPath, NULL).c_str(), DllPath) != 0) {
    // The paths are compared as text without regard to case: two spellings of the same file, such
    // as a short and a long path, count as different. This exit comes before the driver key is
    // touched.
    return false;
  }
  // Returning false from here on undoes nothing; a class key made above stays listed until
  // HostUnregisterDriver is called.
  if (!MakeKey(HKEY_LOCAL_MACHINE, driverPath, &madeDriver))
    return false;
  if (madeDriver) {
    Remember(&MadeDrivers, driverPath);
    return SetString(HKEY_LOCAL_MACHINE, driverPath, "CLSID", ClassString(ClassId)) &&
           SetString(HKEY_LOCAL_MACHINE, driverPath, "Description", Name);
  }
  // Ignores case because the hexadecimal digits of a class ID may be stored in either.
  return lstrcmpiA(GetString(HKEY_LOCAL_MACHINE, driverPath, "CLSID").c_str(), ClassString(ClassId).c_str()) == 0;
}

static bool DeleteMade(HKEY Root, std::vector<std::string> *Made, const std::string &Path)
{
  std::vector<std::string>::iterator at = std::find(Made->begin(), Made->end(), Path);
  // A key this process did not create is left in place, and that counts as success.
  if (at == Made->end())
    return true;
  LONG error = RegDeleteTreeA(Root, Path.c_str());
  // A key that is already gone counts as deleted and leaves the list. After any other error the
  // entry stays, so a later call can try again.
  if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
    return false;
  Made->erase(at);
  return true;
}

bool HostUnregisterDriver(const char *Name, const CLSID &ClassId)
{
  // Both deletions run before the results are combined; joining the calls with && would skip the
  // class key when the driver key fails.
  bool driver = DeleteMade(HKEY_LOCAL_MACHINE, &MadeDrivers, DriverPath(Name));
  bool server = DeleteMade(HKEY_CLASSES_ROOT, &MadeClasses, ClassPath(ClassId));
  return driver && server;
}

static bool KeyExists(HKEY Root, const std::string &Path)
{
  HKEY key;
  if (RegOpenKeyExA(Root, Path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

bool HostDriverRegistered(const char *Name, const CLSID &ClassId)
{
  // Either half is enough, so a partial registration is reported too.
  return KeyExists(HKEY_LOCAL_MACHINE, DriverPath(Name)) || KeyExists(HKEY_CLASSES_ROOT, ClassPath(ClassId));
}

// Deletes both keys without consulting the lists, so it also removes a registration made by an
// installer or an earlier run. The lists keep their entries, and a later HostUnregisterDriver
// finds the keys gone and drops them.
bool HostRemoveRegistration(const char *Name, const CLSID &ClassId)
{
  bool removed = true;
  const std::pair<HKEY, std::string> keys[] = {{HKEY_LOCAL_MACHINE, DriverPath(Name)},
                                               {HKEY_CLASSES_ROOT, ClassPath(ClassId)}};
  for (const std::pair<HKEY, std::string> &k : keys) {
    LONG error = RegDeleteTreeA(k.first, k.second.c_str());
    removed = removed && (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND);
  }
  return removed;
}

std::vector<std::string> HostListDrivers()
{
  std::vector<std::string> names;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, HOST_DRIVERS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return names;
  // A registry key name has at most 255 characters, so it fits with its terminator.
  char name[256];
  for (DWORD i = 0;; i++) {
    // Reset on every pass, because RegEnumKeyExA replaces the buffer size with the length of the
    // name it returned.
    DWORD length = sizeof(name);
    if (RegEnumKeyExA(key, i, name, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
      break;
    names.push_back(name);
  }
  RegCloseKey(key);
  return names;
}

bool HostFindDriver(const char *Name, CLSID *ClassId)
{
  std::string path = DriverPath(Name);
  // Room for the 38 characters of a class ID in braces; a value that does not fit makes the lookup
  // fail.
  char text[64];
  DWORD bytes = sizeof(text);
  if (RegGetValueA(HKEY_LOCAL_MACHINE, path.c_str(), "CLSID", RRF_RT_REG_SZ, NULL, text, &bytes) != ERROR_SUCCESS)
    return false;
  wchar_t wide[64];
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 64);
  return SUCCEEDED(CLSIDFromString(wide, ClassId));
}

HRESULT HostCreateDriver(const CLSID &ClassId, IASIO **Driver)
{
  *Driver = NULL;
  // ASIO defines no separate interface ID: a driver hands out IASIO when asked for its own class
  // ID, hence ClassId in both places. On success the caller owns the reference and must release
  // it.
  return CoCreateInstance(ClassId, NULL, CLSCTX_INPROC_SERVER, ClassId, reinterpret_cast<void **>(Driver));
}

static std::string DriverText(void (IASIO::*Get)(char *), IASIO *Driver, size_t Chars)
{
  // Zeroed and one byte longer than Chars, so a driver that writes nothing gives an empty string
  // and one that fills all Chars bytes still gives a terminated one.
  std::vector<char> text(Chars + 1, '\0');
  (Driver->*Get)(text.data());
  text[Chars] = '\0';
  return text.data();
}

static void DescribeChannels(IASIO *Driver, bool IsInput, long Count, HostDescription *Description)
{
  for (long c = 0; c < Count; c++) {
    // channel and isInput tell the driver which channel is meant; the rest starts at zero. A
    // failed query still adds an entry, with the error in Result.
    ASIOChannelInfo info = {};
    info.channel = c;
    info.isInput = IsInput ? ASIOTrue : ASIOFalse;
    HostChannel channel;
    channel.IsInput = IsInput;
    channel.Channel = c;
    channel.Result = Driver->getChannelInfo(&info);
    channel.IsActive = info.isActive;
    channel.Group = info.channelGroup;
    channel.Type = info.type;
    info.name[sizeof(info.name) - 1] = '\0';
    channel.Name = info.name;
    Description->Channels.push_back(channel);
  }
}

HostDescription HostDescribe(IASIO *Driver)
{
  HostDescription d = {};
  // Has to come first, as ASIO drivers expect init before other calls. The queries go on even if
  // it fails, so the error text can be collected.
  d.Initialised = Driver->init(NULL);
  d.DriverName = DriverText(&IASIO::getDriverName, Driver, ASIO_DRIVER_NAME_CHARS);
  d.Version = Driver->getDriverVersion();
  d.ErrorText = DriverText(&IASIO::getErrorMessage, Driver, ASIO_ERROR_MESSAGE_CHARS);
  d.ChannelsResult = Driver->getChannels(&d.Inputs, &d.Outputs);
  d.LatenciesResult = Driver->getLatencies(&d.InputLatency, &d.OutputLatency);
  d.BufferSizeResult = Driver->getBufferSize(&d.MinSize, &d.MaxSize, &d.PreferredSize, &d.Granularity);
  d.SampleRateResult = Driver->getSampleRate(&d.SampleRate);
  for (ASIOSampleRate rate : CANDIDATE_RATES) {
    if (Driver->canSampleRate(rate) == ASE_OK)
      d.Rates.push_back(rate);
  }
  ASIOClockSource clocks[CLOCK_ROOM] = {};
  // Passes the room in and receives the driver's number of sources.
  long count = CLOCK_ROOM;
  d.ClockSourcesResult = Driver->getClockSources(clocks, &count);
  // Bounded by both numbers: if a driver reports 6 sources, the 4 that fit in the array are
  // copied.
  for (long i = 0; d.ClockSourcesResult == ASE_OK && i < count && i < CLOCK_ROOM; i++)
    d.Clocks.push_back(clocks[i]);
  // The counts mean something only when getChannels succeeded.
  if (d.ChannelsResult == ASE_OK) {
    DescribeChannels(Driver, true, d.Inputs, &d);
    DescribeChannels(Driver, false, d.Outputs, &d);
  }
  return d;
}

std::string HostFormat(const HostDescription &d)
{
  std::string text;
  char line[256];
  snprintf(line, sizeof(line), "driver: %s (version %ld), init %s\n", d.DriverName.c_str(), d.Version,
           d.Initialised ? "succeeded" : "failed");
  text += line;
  if (!d.Initialised) {
    // Appended directly, so the error text is not cut to the size of line.
    text += "error: " + d.ErrorText + "\n";
    return text;
  }
  snprintf(line, sizeof(line), "channels: %ld in, %ld out\n", d.Inputs, d.Outputs);
  text += line;
  snprintf(line, sizeof(line), "latencies: %ld in, %ld out\n", d.InputLatency, d.OutputLatency);
  text += line;
  snprintf(line, sizeof(line), "buffer size: min %ld, max %ld, preferred %ld, granularity %ld\n", d.MinSize, d.MaxSize,
           d.PreferredSize, d.Granularity);
  text += line;
  // Ends the sample rate line and opens the next one, which the loop extends and the newline after
  // it closes. With no accepted rates it reads just "rates:".
  snprintf(line, sizeof(line), "sample rate: %.0f\nrates:", d.SampleRate);
  text += line;
  for (ASIOSampleRate rate : d.Rates) {
    snprintf(line, sizeof(line), " %.0f", rate);
    text += line;
  }
  text += "\n";
  for (const ASIOClockSource &clock : d.Clocks) {
    // The precision stops at 32 characters because the name is a fixed array that a driver may
    // fill without a terminator. Channel names need no such limit, as DescribeChannels has
    // terminated them.
    snprintf(line, sizeof(line), "clock %ld: %.32s%s\n", clock.index, clock.name,
             clock.isCurrentSource ? " (current)" : "");
    text += line;
  }
  for (const HostChannel &channel : d.Channels) {
    snprintf(line, sizeof(line), "%s %ld: %s, group %ld, type %ld\n", channel.IsInput ? "input" : "output",
             channel.Channel, channel.Name.c_str(), channel.Group, channel.Type);
    text += line;
  }
  return text;
}
