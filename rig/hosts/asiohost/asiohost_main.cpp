/*
 * asiohost_main.cpp - asiohost.exe, the test ASIO host as a program: lists
 * the registered ASIO drivers, or loads one by name through COM and prints
 * what it says about itself, or streams through it for a while.
 *
 *   asiohost                       the registered drivers
 *   asiohost NAME                  loads NAME and describes it
 *   asiohost NAME stream SECONDS   streams every channel for SECONDS,
 *                                  playing a ramp, and reports the switches
 */
#include "rig/hosts/asiohost/asio_host.h"
#include "rig/hosts/asiohost/asio_stream.h"

#include <objbase.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int ListDrivers(void)
{
  for (const std::string &name : HostListDrivers())
    printf("%s\n", name.c_str());
  return 0;
}

static int DescribeDriver(const char *Name)
{
  CLSID classId;
  if (!HostFindDriver(Name, &classId)) {
    fprintf(stderr, "asiohost: no ASIO driver named \"%s\"\n", Name);
    return 1;
  }
  IASIO *driver = NULL;
  HRESULT result = HostCreateDriver(classId, &driver);
  if (FAILED(result)) {
    fprintf(stderr, "asiohost: creating \"%s\" failed: 0x%08lx\n", Name, (unsigned long)result);
    return 1;
  }
  HostDescription description = HostDescribe(driver);
  driver->Release();
  fputs(HostFormat(description).c_str(), stdout);
  return description.Initialised ? 0 : 2;
}

static int32_t Ramp(size_t Output, uint64_t Frame) { return (int32_t)(Frame * 16 + Output); }

/* Every input and output of the driver, output ready in each switch. */
static int StreamDriver(IASIO *Driver, DWORD Seconds)
{
  long inputs = 0, outputs = 0, minSize, maxSize, preferred, granularity;
  ASIOSampleRate rate = 0;
  if (Driver->init(NULL) != ASIOTrue || Driver->getChannels(&inputs, &outputs) != ASE_OK ||
      Driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK ||
      Driver->getSampleRate(&rate) != ASE_OK || preferred <= 0) {
    fprintf(stderr, "asiohost: the driver did not open\n");
    return 2;
  }
  HostStreamConfig config = {};
  for (long c = 0; c < inputs; c++)
    config.Channels.push_back({true, c});
  for (long c = 0; c < outputs; c++)
    config.Channels.push_back({false, c});
  config.Signal = Ramp;
  config.CallOutputReady = true;
  config.SupportsTimeInfo = true;
  config.SwitchRoom = (size_t)((Seconds + 1) * rate / preferred) + 16;
  config.RecordFrames = 0;
  HostStream stream{};
  ASIOError created = HostStreamCreate(&stream, Driver, config, preferred);
  ASIOError started = created == ASE_OK ? Driver->start() : created;
  if (started != ASE_OK) {
    fprintf(stderr, "asiohost: streaming did not start: %ld\n", (long)started);
    HostStreamClose(&stream);
    return 2;
  }
  Sleep(Seconds * 1000);
  ASIOError stopped = Driver->stop();
  LONG switches = HostStreamSwitchCount(&stream);
  ASIOSamples position = {};
  if (switches > 0 && (size_t)switches <= stream.Switches.size())
    position = stream.Switches[(size_t)switches - 1].Time.timeInfo.samplePosition;
  printf("streamed %ld in, %ld out at %.0f Hz, %ld frames per buffer: %ld switches, last at "
         "frame %llu, stop %ld\n",
         inputs, outputs, rate, preferred, (long)switches, ((unsigned long long)position.hi << 32) | position.lo,
         (long)stopped);
  HostStreamClose(&stream);
  return 0;
}

static int RunDriver(const char *Name, int argc, char **argv)
{
  if (argc < 4 || strcmp(argv[2], "stream") != 0)
    return DescribeDriver(Name);
  CLSID classId;
  IASIO *driver = NULL;
  if (!HostFindDriver(Name, &classId) || FAILED(HostCreateDriver(classId, &driver))) {
    fprintf(stderr, "asiohost: no ASIO driver named \"%s\" could be created\n", Name);
    return 1;
  }
  int status = StreamDriver(driver, (DWORD)atoi(argv[3]));
  driver->Release();
  return status;
}

int main(int argc, char **argv)
{
  CoInitialize(NULL);
  int status = argc < 2 ? ListDrivers() : RunDriver(argv[1], argc, argv);
  CoUninitialize();
  return status;
}
