/*
 * unit_test.h - common ground of the tests that take single modules of the
 * controller driver: kernel headers with the rig's redirected inlines, and
 * a freshly booted rig kernel for every test.
 */
#ifndef VK_CONTROLLER_TESTS_UNIT_TEST_H
#define VK_CONTROLLER_TESTS_UNIT_TEST_H

#include "ddk.h"
#include "rig/prelude/rig_inline.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/rig_waits.h"

class KernelUnitTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(RigBoot(), STATUS_SUCCESS); }
  void TearDown() override { RigShutdown(); }
};

using vktest::Eventually;

using vktest::StillBlocked;

#endif
