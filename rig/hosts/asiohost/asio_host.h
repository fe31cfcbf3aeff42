/*
 * asio_host.h - a small ASIO host: finds a driver the way hosts do, loads
 * it through COM and asks it to describe itself.
 *
 * Hosts find drivers under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO, one subkey per
 * driver with its class identifier in the value "CLSID", and create the
 * driver with CoCreateInstance, passing the class identifier as the
 * interface identifier as well. The registration (normally the installer's)
 * is done here for tests and live runs: the COM class under
 * HKEY_CLASSES_ROOT\CLSID and the driver's subkey. HostUnregisterDriver
 * removes only the keys that this process made: a driver that is
 * installed stays registered.
 */
#ifndef VK_RIG_HOSTS_ASIO_HOST_H
#define VK_RIG_HOSTS_ASIO_HOST_H

#include "asio/asio_interface.h"

#include <string>
#include <vector>

#define HOST_DRIVERS_KEY "SOFTWARE\\ASIO"

/* Registers DllPath as the in-process server of ClassId (apartment
 * threaded) and Name as an ASIO driver of that class. A key that exists
 * already is left untouched; false when it names another server or
 * class. */
bool HostRegisterDriver(const char *Name, const CLSID &ClassId, const char *DllPath);
/* Removes the keys of both registrations that this process made; true
 * when none of them is left. */
bool HostUnregisterDriver(const char *Name, const CLSID &ClassId);

/* Whether Name is in the driver list or ClassId has a registration. */
bool HostDriverRegistered(const char *Name, const CLSID &ClassId);
/* Removes both registrations whoever made them: for a test that ended a
 * host by force, which could not remove its own. */
bool HostRemoveRegistration(const char *Name, const CLSID &ClassId);

/* The names of the registered drivers. */
std::vector<std::string> HostListDrivers();
/* The class identifier of the driver Name, as the registry gives it. */
bool HostFindDriver(const char *Name, CLSID *ClassId);

/* Creates the driver (COM must be initialised on the thread); the
 * HRESULT of the creation. */
HRESULT HostCreateDriver(const CLSID &ClassId, IASIO **Driver);

/* What a driver says about itself after init, in the order hosts ask. */
struct HostChannel {
  bool IsInput;
  long Channel;
  ASIOError Result;
  ASIOBool IsActive;
  long Group;
  ASIOSampleType Type;
  std::string Name;
};

struct HostDescription {
  ASIOBool Initialised;
  std::string DriverName;
  long Version;
  std::string ErrorText;
  ASIOError ChannelsResult;
  long Inputs, Outputs;
  ASIOError LatenciesResult;
  long InputLatency, OutputLatency;
  ASIOError BufferSizeResult;
  long MinSize, MaxSize, PreferredSize, Granularity;
  ASIOError SampleRateResult;
  ASIOSampleRate SampleRate;
  std::vector<ASIOSampleRate> Rates; /* canSampleRate answered ASE_OK */
  ASIOError ClockSourcesResult;
  std::vector<ASIOClockSource> Clocks;
  std::vector<HostChannel> Channels; /* inputs, then outputs */
};

/* Runs init and every describing call; channel information is asked for
 * each channel that getChannels reports. */
HostDescription HostDescribe(IASIO *Driver);

/* The description as lines of text. */
std::string HostFormat(const HostDescription &Description);

#endif
