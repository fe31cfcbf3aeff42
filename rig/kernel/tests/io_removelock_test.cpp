/*
 * The remove lock: references counted per acquisition, the final release
 * that waits for every other holder and then refuses new ones, and the
 * verifier's checks of unbalanced use.
 */
#include "rig/kernel/tests/io_test.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/test_bound.h"

using vktest::Eventually;

static const ULONG LOCK_TAG = Tag("RLck");

class RemoveLockTest : public IoVerifierTest {
protected:
  void SetUp() override
  {
    // The base boots the machine and starts the recording first, so the lock is initialised on a
    // running kernel and a bug check raised while doing so is kept as text.
    IoVerifierTest::SetUp();
    IoInitializeRemoveLock(&Lock, LOCK_TAG, 0, 0);
  }
  void TearDown() override
  {
    // The texts are taken before the base TearDown ends the recording. A test of this fixture
    // therefore fails if it leaves a bug check behind. left[0] in the message is evaluated only
    // when the expectation fails, so an empty list is never indexed.
    std::vector<std::string> left = TakeBugChecks();
    EXPECT_TRUE(left.empty()) << "unexpected bug check: " << left[0];
    IoVerifierTest::TearDown();
  }
  IO_REMOVE_LOCK Lock;
  int A = 0, B = 0, C = 0; /* their addresses are the tags */
};

TEST_F(RemoveLockTest, EachAcquisitionIsAReferenceUntilItsRelease)
{
  // A fresh lock starts at one, a reference of its own. Three acquisitions make it 4, and their
  // three releases bring it back to 1, not 0.
  EXPECT_EQ(Lock.Common.IoCount, 1);
  EXPECT_FALSE(Lock.Common.Removed);
  EXPECT_EQ(IoAcquireRemoveLock(&Lock, &A), STATUS_SUCCESS);
  EXPECT_EQ(IoAcquireRemoveLock(&Lock, &B), STATUS_SUCCESS);
  // A is acquired a second time while its first reference is still held. The same tag may hold
  // several references, and each needs its own release.
  EXPECT_EQ(IoAcquireRemoveLock(&Lock, &A), STATUS_SUCCESS);
  EXPECT_EQ(Lock.Common.IoCount, 4);
  IoReleaseRemoveLock(&Lock, &A);
  IoReleaseRemoveLock(&Lock, &B);
  IoReleaseRemoveLock(&Lock, &A);
  EXPECT_EQ(Lock.Common.IoCount, 1);
}

TEST_F(RemoveLockTest, FinalReleaseWaitsForTheOtherHoldersThenRefusesNewOnes)
{
  ASSERT_EQ(IoAcquireRemoveLock(&Lock, &A), STATUS_SUCCESS);
  ASSERT_EQ(IoAcquireRemoveLock(&Lock, &B), STATUS_SUCCESS);
  std::atomic<bool> done(false);
  // The final release blocks while B holds the lock, so it needs a thread of its own. On the
  // test's thread the release of B below would never be reached.
  std::thread remover([&] {
    IoReleaseRemoveLockAndWait(&Lock, &A);
    done = true;
  });
  // Removed is set while the remover is still waiting. The test must see it before it tries C, or
  // C could get in ahead of the final release and be granted a reference.
  EXPECT_TRUE(Eventually([&] { return Lock.Common.Removed != FALSE; }));
  EXPECT_EQ(IoAcquireRemoveLock(&Lock, &C), STATUS_DELETE_PENDING);
  // That something does not happen cannot be polled for, so a fixed pause gives the remover time
  // to return too early, if it would.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done) << "B still holds the lock";
  IoReleaseRemoveLock(&Lock, &B);
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  remover.join();
  // The count was 3: the lock's own reference, A's and B's. The final release gives up the first
  // two and B's release the third, so a removed lock ends at 0.
  EXPECT_EQ(Lock.Common.IoCount, 0);
  EXPECT_EQ(IoAcquireRemoveLock(&Lock, &C), STATUS_DELETE_PENDING);
  EXPECT_EQ(Lock.Common.IoCount, 0) << "a refused acquisition takes nothing";
}

TEST_F(RemoveLockTest, FinalReleaseWithNoOtherHolderReturnsAtOnce)
{
  ASSERT_EQ(IoAcquireRemoveLock(&Lock, &A), STATUS_SUCCESS);
  // This runs on the test's own thread, since nobody else holds the lock. If it did wait, the test
  // would hang here.
  IoReleaseRemoveLockAndWait(&Lock, &A);
  EXPECT_TRUE(Lock.Common.Removed);
  EXPECT_EQ(Lock.Common.IoCount, 0);
}

/* An unbalanced use of a remove lock, and what its bug check says. */
struct RemoveLockRuleCase {
  const char *Name;
  // Carries out the misuse and may check the lock's state on the way. The lambdas capture nothing,
  // so that they convert to a plain function pointer; the lock and the tags come in as arguments.
  // Only the addresses of Tags matter, not the values.
  void (*Break)(IO_REMOVE_LOCK *Lock, int *Tags);
  // A part of the expected text, not the whole of it.
  const char *Message;
};

// GoogleTest finds this by its name and signature and prints the case's name; without it a failure
// would show the raw bytes of the structure.
static void PrintTo(const RemoveLockRuleCase &Case, std::ostream *Out) { *Out << Case.Name; }

static const RemoveLockRuleCase REMOVE_LOCK_RULES[] = {
    {"release_of_a_tag_never_acquired",
     [](IO_REMOVE_LOCK *lock, int *tags) {
       IoAcquireRemoveLock(lock, &tags[0]);
       // The count stays at 2, the lock's own reference and that of tags[0].
       IoReleaseRemoveLock(lock, &tags[1]);
       EXPECT_EQ(lock->Common.IoCount, 2) << "the wrong release takes nothing";
     },
     "holds no reference"},
    {"released_twice",
     [](IO_REMOVE_LOCK *lock, int *tags) {
       IoAcquireRemoveLock(lock, &tags[0]);
       IoReleaseRemoveLock(lock, &tags[0]);
       // The first release used up the only reference of this tag, so the second finds none and
       // the count stays at 1.
       IoReleaseRemoveLock(lock, &tags[0]);
       EXPECT_EQ(lock->Common.IoCount, 1);
     },
     "holds no reference"},
    {"final_release_without_a_reference",
     [](IO_REMOVE_LOCK *lock, int *tags) {
       // The refused call returns at once and does not mark the lock as removed.
       IoReleaseRemoveLockAndWait(lock, &tags[0]);
       EXPECT_FALSE(lock->Common.Removed);
     },
     "IoReleaseRemoveLockAndWait on"},
    {"final_release_twice",
     [](IO_REMOVE_LOCK *lock, int *tags) {
       IoAcquireRemoveLock(lock, &tags[0]);
       // With no other holder this call completes the removal, so it is the next one that finds no
       // reference under the tag.
       IoReleaseRemoveLockAndWait(lock, &tags[0]);
       IoReleaseRemoveLockAndWait(lock, &tags[0]);
     },
     "holds no reference"},
    {"used_before_initialisation",
     [](IO_REMOVE_LOCK *lock, int *tags) {
       // The copy has the same field values at another address and still counts as never
       // initialised. A remove lock has to be initialised where it will be used.
       IO_REMOVE_LOCK other = *lock;
       EXPECT_EQ(IoAcquireRemoveLock(&other, &tags[0]), STATUS_INVALID_PARAMETER);
     },
     "never initialised"},
    {"wrong_structure_size",
     [](IO_REMOVE_LOCK *lock, int *tags) {
       // The last argument is the caller's idea of the structure's size. A wrong one fails the
       // acquisition, and the bug check quotes it.
       EXPECT_EQ(IoAcquireRemoveLockEx(lock, &tags[0], __FILE__, __LINE__, 7), STATUS_INVALID_PARAMETER);
     },
     "structure size 7"},
};

class RemoveLockRuleTest : public IoVerifierTest, public ::testing::WithParamInterface<RemoveLockRuleCase> {};

// Each case gets a fresh lock on a fresh machine. OneBugCheck wants exactly one text, so a misuse
// reported twice fails as well.
TEST_P(RemoveLockRuleTest, IsABugCheck)
{
  IO_REMOVE_LOCK lock;
  int tags[2];
  IoInitializeRemoveLock(&lock, LOCK_TAG, 0, 0);
  GetParam().Break(&lock, tags);
  EXPECT_TRUE(OneBugCheck(GetParam().Message));
}

INSTANTIATE_TEST_SUITE_P(Rules, RemoveLockRuleTest, ::testing::ValuesIn(REMOVE_LOCK_RULES),
                         [](const ::testing::TestParamInfo<RemoveLockRuleCase> &info) {
                           // GoogleTest accepts only letters, digits and underscores here, and
                           // each name must be unique within the suite.
                           return std::string(info.param.Name);
                         });

static NTSTATUS NTAPI NoDispatchEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  (void)Driver;
  (void)RegistryPath;
  return STATUS_SUCCESS;
}

// This is a plain test on the parameterized fixture: it has no parameter, so GetParam must not be
// called in it.
TEST_F(RemoveLockRuleTest, DeviceDeletedWhileItsRemoveLockIsHeld)
{
  PDRIVER_OBJECT driver = LoadEntry(NoDispatchEntry, L"RigRemoveLocks");
  PDEVICE_OBJECT device = NULL;
  ASSERT_EQ(IoCreateDevice(driver, 64 + sizeof(IO_REMOVE_LOCK), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_SUCCESS);
  // The lock lies 64 bytes into the extension, so the check at deletion has to find it away from
  // the start. The second device below has it at offset 0.
  IO_REMOVE_LOCK *lock = reinterpret_cast<IO_REMOVE_LOCK *>(static_cast<char *>(device->DeviceExtension) + 64);
  int tag;
  IoInitializeRemoveLock(lock, LOCK_TAG, 0, 0);
  IoAcquireRemoveLock(lock, &tag);
  IoDeleteDevice(device);
  // This also empties the record, so the check at the end sees only what the second device causes.
  EXPECT_TRUE(OneBugCheck("device deleted while its remove lock"));

  /* A balanced lock is no matter. */
  ASSERT_EQ(IoCreateDevice(driver, sizeof(IO_REMOVE_LOCK), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_SUCCESS);
  lock = static_cast<IO_REMOVE_LOCK *>(device->DeviceExtension);
  IoInitializeRemoveLock(lock, LOCK_TAG, 0, 0);
  IoAcquireRemoveLock(lock, &tag);
  // The final release takes the count to 0 before the device goes, which is what keeps the
  // deletion quiet.
  IoReleaseRemoveLockAndWait(lock, &tag);
  IoDeleteDevice(device);
  EXPECT_TRUE(TakeBugChecks().empty());
}
