/*
 * remove_lock_test.cpp - the card device's removal guard: references are
 * counted, the removal refuses new ones and waits for the old ones.
 */
#include "controller/tests/unit_test.h"

#include "controller/remove_lock.h"

namespace {

class RemoveLockTest : public KernelUnitTest {
protected:
  void SetUp() override
  {
    KernelUnitTest::SetUp();
    InitRemoveLock(&Lock);
  }

  /* Starts the removal on its own thread, holding one reference as the
   * removal request does. */
  void StartRemoval()
  {
    ASSERT_EQ(AcquireRemoveLock(&Lock), STATUS_SUCCESS);
    Remover = std::thread([this] {
      ReleaseRemoveLockAndWait(&Lock);
      Removed = true;
    });
  }

  void TearDown() override
  {
    if (Remover.joinable())
      vktest::JoinBounded(Remover, "the remove lock's final release");
    KernelUnitTest::TearDown();
  }

  RemoveLockRecord Lock;
  std::thread Remover;
  std::atomic<bool> Removed{false};
};

TEST_F(RemoveLockTest, StartsWithTheInitialReferenceOnly)
{
  EXPECT_EQ(Lock.Count, 1);
  EXPECT_EQ(Lock.Removing, 0);
  EXPECT_EQ(KeReadStateEvent(&Lock.Drained), 0);
}

TEST_F(RemoveLockTest, CountsEachAcquireUntilReleased)
{
  ASSERT_EQ(AcquireRemoveLock(&Lock), STATUS_SUCCESS);
  ASSERT_EQ(AcquireRemoveLock(&Lock), STATUS_SUCCESS);
  EXPECT_EQ(Lock.Count, 3);
  ReleaseRemoveLock(&Lock);
  ReleaseRemoveLock(&Lock);
  EXPECT_EQ(Lock.Count, 1);
  EXPECT_EQ(KeReadStateEvent(&Lock.Drained), 0);
}

TEST_F(RemoveLockTest, RemovalWithNoOtherHolderFinishesAtOnce)
{
  StartRemoval();
  vktest::JoinBounded(Remover, "the remove lock's final release");
  EXPECT_TRUE(Removed);
  EXPECT_EQ(Lock.Count, 0);
  EXPECT_NE(KeReadStateEvent(&Lock.Drained), 0);
}

TEST_F(RemoveLockTest, RemovalWaitsForEveryHolder)
{
  ASSERT_EQ(AcquireRemoveLock(&Lock), STATUS_SUCCESS);
  ASSERT_EQ(AcquireRemoveLock(&Lock), STATUS_SUCCESS);
  StartRemoval();
  EXPECT_TRUE(StillBlocked(Removed));
  ReleaseRemoveLock(&Lock);
  EXPECT_TRUE(StillBlocked(Removed));
  ReleaseRemoveLock(&Lock);
  EXPECT_TRUE(Eventually([&] { return Removed.load(); }));
}

TEST_F(RemoveLockTest, RefusesNewHoldersOnceTheRemovalHasBegun)
{
  ASSERT_EQ(AcquireRemoveLock(&Lock), STATUS_SUCCESS);
  StartRemoval();
  ASSERT_TRUE(Eventually([&] { return Lock.Removing != 0; }));
  EXPECT_EQ(AcquireRemoveLock(&Lock), STATUS_DELETE_PENDING);
  /* The refused attempt holds nothing: one release lets the removal go. */
  EXPECT_TRUE(StillBlocked(Removed));
  ReleaseRemoveLock(&Lock);
  EXPECT_TRUE(Eventually([&] { return Removed.load(); }));
  EXPECT_EQ(AcquireRemoveLock(&Lock), STATUS_DELETE_PENDING);
  EXPECT_EQ(Lock.Count, 0);
}

} // namespace
