/*
 * pc_test.h - common ground of the tests of the emulated PC's buses and
 * managers: a freshly booted kernel for every test (with an empty
 * registry), the log of the managers' requests as readable lines, and the
 * drivers' debug lines.
 */
#ifndef RIG_KERNEL_TESTS_PC_TEST_H
#define RIG_KERNEL_TESTS_PC_TEST_H

#include "ddk.h"
#include "rig/prelude/rig_inline.h"

#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_ke.h"
#include "rig/kernel/rig_pci.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_power.h"
#include "rig/kernel/rig_reg.h"
#include "rig/kernel/tests/debug_lines.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

class PcTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    RigRegistryClear();
    ASSERT_EQ(RigBoot(), STATUS_SUCCESS);
  }
  void TearDown() override { RigShutdown(); }
};

/* One expected request of the log: who got it, what and how it ended. */
struct LoggedRequest {
  const char *Device;
  UCHAR Major;
  UCHAR Minor;
  ULONG Detail;
  LONG Status;
};

inline std::string RequestLine(const char *Device, UCHAR Major, UCHAR Minor, ULONG Detail, LONG Status)
{
  char text[160];
  snprintf(text, sizeof(text), "%s %s %u(%#lx) -> %#010lx", Device, Major == IRP_MJ_PNP ? "pnp" : "power", Minor,
           (unsigned long)Detail, (unsigned long)Status);
  return text;
}

inline std::vector<std::string> RequestLines(const std::vector<LoggedRequest> &Requests)
{
  std::vector<std::string> lines;
  for (const LoggedRequest &r : Requests)
    lines.push_back(RequestLine(r.Device, r.Major, r.Minor, r.Detail, r.Status));
  return lines;
}

/* A device by its device identifier (nodes live until shutdown). */
inline std::string DeviceName(RigPnpDevice *Device)
{
  wchar_t id[256];
  RigPnpGetText(Device, RigPnpTextDeviceId, id, 256);
  std::string name;
  for (const wchar_t *c = id; *c != 0; c++)
    name.push_back((char)*c);
  return name.empty() ? "?" : name;
}

/* Takes the whole log. */
inline std::vector<std::string> TakeRequestLines(void)
{
  std::vector<std::string> lines;
  RigPnpLogEntry entry;
  while (RigPnpLogTake(&entry, 1) == 1)
    lines.push_back(
        RequestLine(DeviceName(entry.Device).c_str(), entry.Major, entry.Minor, entry.Detail, entry.Status));
  return lines;
}

#endif
