/*
 * machine_host_fixture.h - a test with vkmachine in a process of its own
 * on a virtual clock, card 0 open through a device list with its status
 * block mapped, and an ASIO host in the test program whose driver is the
 * rig build of the ASIO driver. Period() moves the clock through one
 * period of the card and waits until the host and the driver have
 * answered it.
 */
#ifndef RIG_HOSTS_VKMACHINE_TESTS_MACHINE_HOST_FIXTURE_H
#define RIG_HOSTS_VKMACHINE_TESTS_MACHINE_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <windows.h>

#include "devaccess/device_commands.h"
#include "rig/hosts/asiohost/asio_host.h"
#include "rig/hosts/asiohost/asio_stream.h"
#include "rig/hosts/vkmachine/tests/machine_process.h"

class MachineHostTest : public ::testing::Test {
protected:
  /* Periods of Frames at Rate, each moved through in PERIOD_STEPS steps. */
  MachineHostTest(uint32_t Rate, long Frames) : PeriodUnits(Frames * 10000000LL / Rate) {}

  void SetUp() override;
  void TearDown() override;

  /* The ASIO driver registered (as the test host registers it), found
   * and created into Driver. */
  void CreateDriver();
  /* One period of the card, answered: the clock moves in small steps
   * until the period's end has counted the stall counter up (or the host
   * has already switched), then the host's switch and the driver's clear
   * of the counter are awaited. */
  void Period();
  /* The stall counter at 0: the driver's last switch is complete. */
  bool StallCleared();

  static const LONG PERIOD_STEPS = 10;
  static const DWORD WAIT_MS = 20000;
  const LONGLONG PeriodUnits; /* in 100-ns units, about */
  MachineProcess M = {};
  DeviceList *List = nullptr;
  StatusBlock *Status = nullptr;
  uint64_t Mapping = 0;
  IASIO *Driver = nullptr;
  HostStream Stream{};
  bool RegisteredBefore = false;
};

#endif
