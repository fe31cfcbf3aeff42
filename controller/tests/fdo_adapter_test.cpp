/*
 * fdo_adapter_test.cpp - the card FDO's hold on its adapter: requests get
 * the adapter only while it is installed, and its destruction waits for
 * the requests that have it.
 */
#include "controller/tests/unit_test.h"

#include "controller/card_adapter.h"
#include "controller/fdo_adapter.h"
#include "controller/vkdrv.h"

#include <string.h>

namespace {

// Runs the adapter hold on a bare, zeroed FDO extension with no driver loaded. A destruction that
// has to block runs on the Destroyer thread, so the test thread stays free to give back the
// references it waits for.
class FdoAdapterTest : public KernelUnitTest {
protected:
  void SetUp() override
  {
    KernelUnitTest::SetUp();
    memset(&Extension, 0, sizeof(Extension));
    InitFdoAdapterHold(&Extension);
  }

  void TearDown() override
  {
    // Only some cases start the thread. It must be joined before the fixture goes, because it
    // works on Extension and a std::thread destroyed while joinable ends the process.
    if (Destroyer.joinable())
      vktest::JoinBounded(Destroyer, "the adapter's destruction");
    KernelUnitTest::TearDown();
  }

  /* An adapter that owns nothing yet, as the creation allocates it. */
  CardAdapter *NewAdapter()
  {
    CardAdapter *a = (CardAdapter *)ExAllocatePoolWithTag(NonPagedPool, sizeof(CardAdapter), CARD_ADAPTER_TAG);
    memset(a, 0, sizeof(*a));
    return a;
  }

  ULONG AdaptersInPool() { return RigPoolBlocksInUse(CARD_ADAPTER_TAG, NULL); }

  void StartDestroy()
  {
    Destroyer = std::thread([this] {
      DestroyFdoAdapter(&Extension);
      // Set only once DestroyFdoAdapter has returned, so false means that the destruction has not
      // finished.
      Destroyed = true;
    });
  }

  FdoExtension Extension;
  std::thread Destroyer;
  std::atomic<bool> Destroyed{false};
};

TEST_F(FdoAdapterTest, NoAdapterIsHandedOutBeforeOneIsInstalled)
{
  EXPECT_EQ(ReferenceFdoAdapter(&Extension), nullptr);
  EXPECT_EQ(Extension.AdapterUsers, 0);
}

TEST_F(FdoAdapterTest, EachReferenceIsCountedUntilGivenBack)
{
  CardAdapter *a = NewAdapter();
  InstallFdoAdapter(&Extension, a);
  EXPECT_EQ(ReferenceFdoAdapter(&Extension), a);
  EXPECT_EQ(ReferenceFdoAdapter(&Extension), a);
  EXPECT_EQ(Extension.AdapterUsers, 2);
  // The event follows the count: clear while there are users, signaled again when the last
  // reference is given back.
  EXPECT_EQ(KeReadStateEvent(&Extension.AdapterIdle), 0);
  DereferenceFdoAdapter(&Extension);
  DereferenceFdoAdapter(&Extension);
  EXPECT_EQ(Extension.AdapterUsers, 0);
  EXPECT_NE(KeReadStateEvent(&Extension.AdapterIdle), 0);
  DestroyFdoAdapter(&Extension);
}

TEST_F(FdoAdapterTest, DestructionWithoutUsersFreesTheAdapterAtOnce)
{
  InstallFdoAdapter(&Extension, NewAdapter());
  ASSERT_EQ(AdaptersInPool(), 1u);
  DestroyFdoAdapter(&Extension);
  EXPECT_EQ(Extension.Adapter, nullptr);
  EXPECT_EQ(AdaptersInPool(), 0u);
}

TEST_F(FdoAdapterTest, DestructionWaitsForTheRequestsThatHaveTheAdapter)
{
  CardAdapter *a = NewAdapter();
  InstallFdoAdapter(&Extension, a);
  ASSERT_EQ(ReferenceFdoAdapter(&Extension), a);
  ASSERT_EQ(ReferenceFdoAdapter(&Extension), a);
  StartDestroy();
  // Once the pointer is cleared, the destruction has detached the adapter. Without this wait the
  // next reference could still succeed, raising the count to 3 and holding the destruction past
  // the two dereferences below.
  ASSERT_TRUE(Eventually([&] { return Extension.Adapter == nullptr; }));
  /* A request that comes now finds no adapter... */
  EXPECT_EQ(ReferenceFdoAdapter(&Extension), nullptr);
  /* ...while the two that have it keep it. */
  EXPECT_TRUE(StillBlocked(Destroyed));
  EXPECT_EQ(AdaptersInPool(), 1u);
  DereferenceFdoAdapter(&Extension);
  // One of the two references is back, and the remaining one must still hold the destruction.
  EXPECT_TRUE(StillBlocked(Destroyed));
  DereferenceFdoAdapter(&Extension);
  EXPECT_TRUE(Eventually([&] { return Destroyed.load(); }));
  EXPECT_EQ(AdaptersInPool(), 0u);
}

TEST_F(FdoAdapterTest, OnlyTheFirstOfSeveralDestructionsDestroys)
{
  InstallFdoAdapter(&Extension, NewAdapter());
  DestroyFdoAdapter(&Extension);
  // The first call left no adapter in the extension, so the later ones must neither wait nor free
  // the block a second time.
  DestroyFdoAdapter(&Extension);
  DestroyFdoAdapter(&Extension);
  EXPECT_EQ(AdaptersInPool(), 0u);
}

} // namespace
