/*
 * The bug check itself: outside a recording it ends the process with its
 * exit code and says why; while a test records, it keeps the text (formatted
 * by the kernel's own printf) and returns.
 */
#include "rig/kernel/tests/io_test.h"

TEST(BugCheckDeathTest, StopsTheProcessWithItsExitCodeAndSaysWhy)
{
  // In this style the child process starts the test program anew and runs only this test, instead
  // of going on from a fork in which other threads are missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RigBugCheck("TEST_RULE: %ws broken %d times", L"this rule", 3),
              ::testing::ExitedWithCode(RIG_BUGCHECK_EXIT_CODE), "RIG BUGCHECK: TEST_RULE: this rule broken 3 times");
}

// There is no fixture, so the child boots the machine itself. Nothing turns recording on, and the
// second free therefore ends the process. The pattern leaves open how the message describes the
// block.
TEST(BugCheckDeathTest, AnUnexpectedViolationInAnyAreaStopsTheProcess)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RigBoot();
        void *block = ExAllocatePoolWithTag(NonPagedPool, 8, Tag("Dead"));
        ExFreePoolWithTag(block, Tag("Dead"));
        ExFreePoolWithTag(block, Tag("Dead"));
      },
      ::testing::ExitedWithCode(RIG_BUGCHECK_EXIT_CODE), "RIG BUGCHECK: BAD_POOL_CALLER: pool block .* freed twice");
}

class BugCheckRecordTest : public IoTest {
protected:
  void TearDown() override
  {
    // The tests turn recording on in their own bodies. It is turned off here, so that it stops
    // even when a failed assertion leaves a test early.
    RigVerifierRecord(0);
    IoTest::TearDown();
  }
};

TEST_F(BugCheckRecordTest, RecordedTextsComeBackInOrderAndSwitchingDropsThem)
{
  RigVerifierRecord(1);
  RigBugCheck("FIRST: %u", 1u);
  RigBugCheck("SECOND: %wZ", (UNICODE_STRING *)NULL);
  RigBugCheck("THIRD");
  EXPECT_EQ(RigVerifierPending(), 3u);
  // Room for two of the three texts: the call hands out the oldest two and leaves the third
  // pending.
  char records[2][RIG_BUGCHECK_TEXT_CHARS];
  ASSERT_EQ(RigVerifierTake(records, 2), 2u);
  EXPECT_STREQ(records[0], "FIRST: 1");
  EXPECT_STREQ(records[1], "SECOND: (null)");
  EXPECT_EQ(RigVerifierPending(), 1u);
  // Recording is already on, yet switching it on again drops the text still pending.
  RigVerifierRecord(1);
  EXPECT_EQ(RigVerifierPending(), 0u);
}

TEST_F(BugCheckRecordTest, LongTextsAreCutToTheRecordSize)
{
  RigVerifierRecord(1);
  // Twice the record's size is sure to be cut, and one place of the record goes to the terminator.
  std::string text(2 * RIG_BUGCHECK_TEXT_CHARS, 'x');
  RigBugCheck("%s", text.c_str());
  std::vector<std::string> texts = TakeBugChecks();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].size(), (size_t)RIG_BUGCHECK_TEXT_CHARS - 1);
}
