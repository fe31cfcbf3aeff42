/*
 * period_test.h - the fixture of the period engine's tests: the period rig
 * started for each test, and the expectations that every scenario shares.
 */
#ifndef VK_CONTROLLER_TESTS_PERIOD_TEST_H
#define VK_CONTROLLER_TESTS_PERIOD_TEST_H

#include "controller/tests/period_rig.h"

#include <gtest/gtest.h>

class PeriodTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(Rig.Start()) << Rig.Error; }
  void TearDown() override { Rig.Stop(); }

  ULONG N() const { return Rig.Frames(); }

  /* Output Output of the card, over every captured frame, against Expected
   * (engine frame -> sample). Reports the first frame that differs. */
  ::testing::AssertionResult OutputIs(ULONG Output, const std::function<int32_t(uint64_t)> &Expected,
                                      uint64_t From = 0);

  /* Every delivery of a capture stream channel against Expected (engine
   * frame of the recorded sample -> value); the delivery of period e holds
   * the half recorded in engine frames (e - 1) N to e N. */
  ::testing::AssertionResult RecordedIs(const WdmStream &Stream, ULONG Index,
                                        const std::function<int32_t(uint64_t)> &Expected);

  PeriodRig Rig;
};

#endif
