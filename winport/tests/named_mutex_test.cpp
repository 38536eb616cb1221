/*
 * Checks the Linux emulation of Windows named mutexes. create_mutex gives a handle for a name and
 * reports through already_exists() and last_error whether the name was already held. Each name has
 * a lock file, mutex-<name>.lock, kept in the folder that the fixture's RuntimeDirScope returns
 * from runtime(). The tests take, release and close these handles from this thread, from other
 * threads, and from child processes started through run_child or ChildProcess. The children answer
 * with "owned", "exists", "object_0" or "timeout".
 */
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "winport/linux/object_names.h"
#include "winport/process.h"
#include "winport/tests/test_support.h"

namespace quelto::winport {
namespace {

using test_support::ChildProcess;
using test_support::run_child;

// Has no prefix and no character outside the kept set, so it escapes to itself. That is why the
// lock file path in LockFileIsPrivateToTheUser can be built from it directly.
constexpr const char* kMutexName = "Quelto.Windows.SingleInstance";

class NamedMutexTest : public ::testing::Test {
 protected:
  test_support::RuntimeDirScope runtime_;
};

TEST(ObjectNames, EscapesEverythingOutsideTheSafeSet) {
  struct Case {
    const char* name;
    const char* file;
  };
  // Traced through the cases: a "Local\\" prefix is dropped, while "Global\\" is kept and its
  // backslash becomes %5C. A slash becomes %2F, a space %20 and '%' itself %25. Letters, digits,
  // '.', '-' and '_' pass unchanged.
  for (const Case& c : {Case{"Quelto.Windows.SingleInstance", "Quelto.Windows.SingleInstance"},
                        Case{"Local\\Quelto-GracefulExit", "Quelto-GracefulExit"},
                        Case{"Global\\X", "Global%5CX"}, Case{"../etc/passwd", "..%2Fetc%2Fpasswd"},
                        Case{"a b%c", "a%20b%25c"}, Case{"\xE5\xB2\x9A", "%E5%B2%9A"},
                        Case{"under_score", "under_score"}}) {
    // Because '%' is escaped too, "a%2Fb" becomes "a%252Fb" while "a/b" becomes "a%2Fb", so the
    // check after the loop holds.
    EXPECT_EQ(escape_object_name(c.name), c.file) << c.name;
  }
  // Escaping keeps distinct names apart.
  EXPECT_NE(escape_object_name("a%2Fb"), escape_object_name("a/b"));
}

TEST_F(NamedMutexTest, FirstHandleOwnsTheNameLaterOnesFindItTaken) {
  auto first = create_mutex(kMutexName);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->handle.valid());
  EXPECT_EQ(first->last_error, 0u);

  // Opening a name that is already held is not an error: the call succeeds with a valid handle,
  // and only last_error and already_exists() tell the caller that it is not the first.
  auto second = create_mutex(kMutexName);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->handle.valid());
  EXPECT_TRUE(second->already_exists());
  EXPECT_EQ(second->last_error, 183u);

  // The hold is seen across processes, not just across handles of this one.
  EXPECT_EQ(run_child({"create-mutex", kMutexName}), "exists");

  // Other names are unaffected.
  auto other = create_mutex("Local\\Other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->already_exists());

  // Only the first handle is closed, yet the child then owns the name while second and other are
  // still open here. The hold therefore belongs to the first creator's handle alone.
  first->handle.close();
  EXPECT_EQ(run_child({"create-mutex", kMutexName}), "owned");
}

TEST_F(NamedMutexTest, LockFileIsPrivateToTheUser) {
  auto m = create_mutex(kMutexName);
  ASSERT_TRUE(m);
  struct stat st {};
  ASSERT_EQ(::stat((runtime_.runtime() / (std::string("mutex-") + kMutexName + ".lock")).c_str(), &st), 0);
  // The lock file is readable and writable by its owner only, and the folder holding it is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(runtime_.runtime().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NamedMutexTest, AnotherProcessHoldsTheNameUntilItEnds) {
  ChildProcess holder({"hold-mutex", kMutexName});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.read_line(), "owned");

  auto taken = create_mutex(kMutexName);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->already_exists());

  // Killed, not closed: the lock goes with the process.
  holder.kill();
  // Waiting for the child to be gone before creating again keeps the test from racing the kernel's
  // cleanup of the lock.
  holder.wait();
  auto owned = create_mutex(kMutexName);
  ASSERT_TRUE(owned);
  EXPECT_FALSE(owned->already_exists());
}

TEST_F(NamedMutexTest, ChildrenDoNotInheritTheLock) {
  auto m = create_mutex(kMutexName);
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->already_exists());
  // The child stays alive past the close below. If it had inherited the lock, the later create in
  // another child would answer "exists" instead of "owned".
  ChildProcess idle({"idle"});  // started while this process holds the name
  ASSERT_TRUE(idle.started());
  m->handle.close();
  EXPECT_EQ(run_child({"create-mutex", kMutexName}), "owned");
}

TEST_F(NamedMutexTest, RefusedRuntimeFolderGivesNoHandle) {
  std::filesystem::create_directory(runtime_.runtime());
  // A folder with group access (0750) is refused rather than used, so no lock file is made there
  // and the error is kErrorAccessDenied.
  ASSERT_EQ(::chmod(runtime_.runtime().c_str(), 0750), 0);
  auto m = create_mutex(kMutexName);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, base::kErrorAccessDenied);
}

// The component maintenance lock's shape: CreateMutexW, then WaitForSingleObject(h, 0).
constexpr const char* kMaintenanceName = "Local\\Quelto.Maintenance.test";

// Opens and takes the name on a fresh thread and joins it before returning, so result is written
// by the time it is read. It stays failed if create_mutex fails. A successful take is released
// before the thread ends, so the probe never leaves the mutex owned.
MutexWaitResult take_on_other_thread(const char* name) {
  MutexWaitResult result = MutexWaitResult::failed;
  std::thread([&] {
    auto m = create_mutex(name);
    if (m) result = m->handle.try_take();
    if (result == MutexWaitResult::object_0 || result == MutexWaitResult::abandoned) (void)m->handle.release();
  }).join();
  return result;
}

TEST_F(NamedMutexTest, ZeroWaitTakeIsReentrantForItsThreadAndRefusedForOthers) {
  auto first = create_mutex(kMaintenanceName);
  ASSERT_TRUE(first) << first.error().message;
  // Ownership is counted per thread: a second handle on the same thread takes it again and raises
  // the count to two.
  ASSERT_EQ(first->handle.try_take(), MutexWaitResult::object_0);
  // A second lock of the same folder from the same thread: a new handle, taken again.
  auto second = create_mutex(kMaintenanceName);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->already_exists());
  ASSERT_EQ(second->handle.try_take(), MutexWaitResult::object_0);

  // Another thread and another process are both refused at once, while a different name stays
  // free.
  EXPECT_EQ(take_on_other_thread(kMaintenanceName), MutexWaitResult::timeout);
  EXPECT_EQ(run_child({"take-mutex", kMaintenanceName}), "timeout");
  EXPECT_EQ(take_on_other_thread("Local\\Quelto.Maintenance.other"), MutexWaitResult::object_0);

  // Each take needs its own release; until the last one the mutex stays owned.
  ASSERT_TRUE(first->handle.release());
  first->handle.close();
  EXPECT_EQ(take_on_other_thread(kMaintenanceName), MutexWaitResult::timeout);
  EXPECT_EQ(run_child({"take-mutex", kMaintenanceName}), "timeout");
  ASSERT_TRUE(second->handle.release());
  // Two takes were followed by two releases, so a third release finds no ownership left and fails
  // with kErrorNotOwner.
  auto extra = second->handle.release();
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().code, kErrorNotOwner);

  // Free again: an orderly release is not reported as abandoned.
  EXPECT_EQ(take_on_other_thread(kMaintenanceName), MutexWaitResult::object_0);
  EXPECT_EQ(run_child({"take-mutex", kMaintenanceName}), "object_0");
}

TEST_F(NamedMutexTest, OnlyTheOwningThreadReleases) {
  auto m = create_mutex(kMaintenanceName);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->handle.try_take(), MutexWaitResult::object_0);
  base::Result<void> released_elsewhere;
  // The release runs on a thread that never took the mutex. It fails, and the take stays in place:
  // the probe still times out, and the owning thread's own release succeeds afterwards.
  std::thread([&] { released_elsewhere = m->handle.release(); }).join();
  ASSERT_FALSE(released_elsewhere);
  EXPECT_EQ(released_elsewhere.error().code, kErrorNotOwner);
  EXPECT_EQ(take_on_other_thread(kMaintenanceName), MutexWaitResult::timeout);
  EXPECT_TRUE(m->handle.release());
}

TEST_F(NamedMutexTest, ClosingTheHandleDoesNotReleaseATakenMutex) {
  auto m = create_mutex(kMaintenanceName);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->handle.try_take(), MutexWaitResult::object_0);
  // Closing a taken handle leaves the take in place, so the count seen by the handle below is two,
  // one per take, and it needs two releases.
  m->handle.close();
  EXPECT_EQ(run_child({"take-mutex", kMaintenanceName}), "timeout");
  // Still owned by this thread: another handle takes it again and releases both takes.
  auto again = create_mutex(kMaintenanceName);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->handle.try_take(), MutexWaitResult::object_0);
  ASSERT_TRUE(again->handle.release());
  ASSERT_TRUE(again->handle.release());
  EXPECT_EQ(run_child({"take-mutex", kMaintenanceName}), "object_0");
}

TEST_F(NamedMutexTest, AHolderKilledMidMaintenanceLeavesTheMutexAbandoned) {
  ChildProcess holder({"take-mutex", kMaintenanceName});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.read_line(), "object_0");

  auto m = create_mutex(kMaintenanceName);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->handle.try_take(), MutexWaitResult::timeout);  // refused at once

  holder.kill();  // SIGKILL: no release, the kernel drops the flock
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  // The kill freed the lock without a release, so the next take is reported as abandoned. That
  // take also makes this thread the owner, so another thread is refused until the release.
  EXPECT_EQ(m->handle.try_take(), MutexWaitResult::abandoned);
  EXPECT_EQ(take_on_other_thread(kMaintenanceName), MutexWaitResult::timeout);
  ASSERT_TRUE(m->handle.release());

  // Reported once: after an orderly release the next owner takes it plainly, and a holder
  // that releases before it exits leaves nothing behind either.
  ChildProcess orderly({"take-mutex", kMaintenanceName});
  ASSERT_TRUE(orderly.started());
  ASSERT_EQ(orderly.read_line(), "object_0");
  // Closing its input lets the child release and end with exit code 0. Since nothing was abandoned
  // this time, the next take here is a plain object_0.
  orderly.close_stdin();
  EXPECT_EQ(orderly.wait(), 0);
  EXPECT_EQ(m->handle.try_take(), MutexWaitResult::object_0);
  ASSERT_TRUE(m->handle.release());
}

TEST_F(NamedMutexTest, ClosedHandleCannotTakeOrRelease) {
  NamedMutex empty;
  // A default-constructed NamedMutex has no name behind it: taking fails outright, and releasing
  // reports that the caller is not the owner.
  EXPECT_EQ(empty.try_take(), MutexWaitResult::failed);
  auto released = empty.release();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().code, kErrorNotOwner);
}

TEST_F(NamedMutexTest, EmptyNameIsRefused) { EXPECT_FALSE(create_mutex("")); }

}  // namespace
}  // namespace quelto::winport
